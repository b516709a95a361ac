// File names of the parts of a decoded MMS.  A part's name comes from the
// sender (its Content-Location, Name parameter or Content-ID), so every
// name is cut to a last component and cleaned before it becomes a file in
// the part directory: it can never climb out of it or name a device.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// The longest part file name kept; longer names are cut in their stem so
// that the extension survives.
inline constexpr size_t kMaxPartFileNameLength = 200;

// 1 when the text holds none of "?", "*", ":", "/", "\", "|", else 0.
int IsValidFileName(std::string_view text);

// Replaces each of "?", "*", ":", "/", "\", "|" by "-", in place (the
// gateway's set); `alsoAngleBrackets` adds "<" and ">" (the relay's set).
void SanitizeFileName(std::string& text, bool alsoAngleBrackets = false);

// While the text begins and ends with the same quoting (double quotes,
// single quotes, or "<" with ">"), removes the first and the last
// character, in place.
void StripQuotes(std::string& text);

// When `path` names an existing file (found ignoring case), changes it in
// place to the first free name of base1.ext to base100.ext (the number goes
// before the last "." of the file name; a name without one just gets the
// number).  When all 100 exist the path is left as it was.
void MakeUniqueFileName(std::string& path);

// The file name a sender's part name gives: quotes stripped, only what
// follows the last "\", then "/", then ":", the sanitiser's characters
// (and ";", which ends a location in the header file) replaced by "-",
// control characters by "-", cut to kMaxPartFileNameLength.  A result of
// only dots ("." and ".." name directories) is empty.
std::string MakePartFileName(std::string_view name, bool alsoAngleBrackets);

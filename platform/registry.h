// The system tables that Windows keeps in its registry and national-language
// support, built in here: the MIME charset database (charset names, their
// aliases and code pages) and the conversions between UCS-2 and the Windows
// code pages (done by glibc's iconv under the code page's iconv name).  The
// content types of file extensions belong to this layer as well.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// --- MIME charset database ---------------------------------------------------

// One key of the charset database: either an alias (aliasFor names another
// key) or a code page.  Names are matched ignoring case.
struct CharsetEntry {
  const char* name;
  const char* aliasFor;  // null when the entry holds a code page
  unsigned codePage;
};

// Aliases followed before the lookup gives up, and the longest alias taken.
constexpr int kMaxCharsetAliases = 10;
constexpr size_t kMaxCharsetAliasLength = 100;

// The code page of a charset name in the built-in database, following
// aliases (at most kMaxCharsetAliases); 0 when the name is unknown, an alias
// leads nowhere or the chain is longer than that.
unsigned LookUpCharsetCodePage(std::string_view name);

// The same over a table the caller gives (the built-in one is
// GetCharsetDatabase()).
unsigned LookUpCharsetCodePageIn(std::span<const CharsetEntry> table, std::string_view name);
std::span<const CharsetEntry> GetCharsetDatabase();

// --- Code pages ----------------------------------------------------------------

// The system error numbers the conversions report, as the system they were
// designed for numbers them.
constexpr unsigned kErrorInvalidParameter = 87;     // unknown code page
constexpr unsigned kErrorInsufficientBuffer = 122;  // result longer than the room given

// The iconv name of a Windows code page ("CP1252", "ISO-8859-5", "UTF-8"),
// or null when the code page is not known here.
const char* GetIconvNameForCodePage(unsigned codePage);

// 1 when text can be converted to and from the code page.
int IsCodePageValid(unsigned codePage);

// UCS-2 units to the code page, replacing `out`.  A unit the code page lacks
// (a lone surrogate included) becomes the default character "?".  Result 1,
// or 0 with `error` set (kErrorInvalidParameter for an unknown code page).
int WideCharToCodePage(unsigned codePage, std::span<const uint16_t> units, std::string& out,
                       unsigned& error);

// Bytes in the code page to UTF-16 units, replacing `out`.  A byte sequence
// the code page does not define becomes U+FFFD and the conversion goes on
// after its first byte; a sequence cut short at the end becomes U+FFFD.
// Result 1, or 0 with `error` set.
int CodePageToWideChar(unsigned codePage, std::string_view bytes, std::vector<uint16_t>& out,
                       unsigned& error);

// The same two conversions without a default character (the system's
// "no best fit, fail on invalid characters" flags): a unit the code page
// lacks, a byte sequence it does not define or one cut short at the end
// fails the whole conversion.  Result 1, or 0 with `out` empty.
int WideCharToCodePageNoDefault(unsigned codePage, std::span<const uint16_t> units,
                                std::string& out);
int CodePageToWideCharNoDefault(unsigned codePage, std::string_view bytes,
                                std::vector<uint16_t>& out);

// 1 when `byte` is a lead byte of the code page's double-byte set, one that
// takes a second byte to make a character (Shift-JIS 0x81-0x9F, GBK
// 0x81-0xFE ...).  iconv tells a lone lead byte by calling it an incomplete
// sequence; the table of each code page is worked out at its first use and
// kept.  Single-byte code pages, the Unicode forms and unknown code pages
// have none, and no byte below 0x80 is one.
int IsCodePageLeadByte(unsigned codePage, unsigned char byte);

// The system's ANSI code page, which code-page text falls back to when no
// other is named: Windows-1252 on Linux, as on a Western European Windows.
unsigned GetAnsiCodePage();

// --- Content types of file extensions ----------------------------------------

// The content type the system's table gives for an extension (".png" or
// "png", compared ignoring case), or empty when it has none.  The table is
// "/etc/mime.types" (lines of a type followed by its extensions, "#"
// comments), read again when the file changes.
std::string GetSystemContentType(std::string_view extension);

// The other way round: the extension, with its dot, of the first line of
// the table that lists the content type (compared ignoring case), or empty
// when no line names it or its line lists no extension (the "Extension" of
// the system's MIME database).
std::string GetSystemExtension(std::string_view contentType);

// File extensions of content types, for the part files of a decoded MMS,
// and the one reader of "MIRELTYPE.INI", the program directory's table of
// types that the system's MIME database lacks or spells otherwise:
//
//   [Extensions]            ".amr=audio/amr"    extension -> content type
//   [MMS Content Types]     "audio/amr=.amr"    content type -> extension
//
// The gateway's web pages and the compiler Gossen read [Extensions]
// (FindContentTypeForExtensionIn); the relay's decoder reads [MMS Content
// Types].  The file ships beside the
// programs (core/wsp/MIRELTYPE.INI) and an operator may add to it; it is
// read on every lookup, never written.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

inline constexpr char kMirelTypeIniName[] = "MIRELTYPE.INI";
inline constexpr char kMirelTypeExtensionsSection[] = "Extensions";
inline constexpr char kMirelTypeContentTypesSection[] = "MMS Content Types";

// The longest extension a lookup answers (the callers' 50-byte buffers).
inline constexpr size_t kMaxExtensionLength = 49;

// Halden's program directory followed by "MIRELTYPE.INI".
std::string MirelTypeIniPath();

// One key of a section of the table file at `path`, cut to `maxLength`
// bytes; empty when the file, the section or the key is missing.
std::string ReadMirelTypeValue(const std::string& path, const char* section, std::string_view key,
                               size_t maxLength);

// The gateway's lookup: ".jpg", ".gif", ".wbmp", ".txt", ".smil" for the
// five built-in types (ignoring case), else the system MIME database's
// extension for the type, else empty.  The dot is included.
std::string GetExtensionForMimeType(std::string_view contentType);

// The relay's lookup: the built-in types, then [MMS Content Types] of
// "MIRELTYPE.INI" in the program directory, then the MIME database; empty
// when none knows the type.
std::string GetExtensionForContentType(std::string_view contentType);
// The same with the table file named by the caller.
std::string GetExtensionForContentTypeIn(const std::string& typesIniPath,
                                         std::string_view contentType);

// The longest content type an [Extensions] lookup answers (the callers'
// 150-byte buffers).
inline constexpr size_t kMaxContentTypeLength = 149;

// The content type of a file extension (".amr" or "amr", ignoring case):
// the built-in types of the web pages (".dm", ".mms", ".jpg", ".jpeg",
// ".gif", ".wbmp", ".txt", ".smil", ".wml"), then [Extensions] of the table
// file at `typesIniPath`, then the system MIME database; empty when none
// knows it.  Neither caller passes a type on: the gateway's pages fall back
// to "application/" and the extension, Gossen to application/octet-stream.
std::string FindContentTypeForExtensionIn(const std::string& typesIniPath,
                                          std::string_view extension);

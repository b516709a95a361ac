// SMS character sets: text inside the gateway is UTF-8; on the air an SMS
// carries GSM 7-bit septets (the default alphabet with its extension table,
// packed seven bits per character after the fill bits of a user data
// header), UCS-2 or 8-bit data.  Here are the conversions between those
// forms, the test whether a text can go as GSM 7-bit, the data coding scheme
// classes, the conversions between UTF-8 and Windows code pages, and the code
// page of a MIME charset name.
//
// Texts are NUL-terminated.  A septet string holds one byte per GSM
// character (0-127); the escape 0x1B and a second byte select the extension
// table, and such a pair counts as two septets.  No function here fails on
// odd input: a character a target lacks becomes "-", a look-alike or "?".
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// The hex readers (ReadHexByte, ParseHexNumber) that callers of the
// packing use beside it.
#include "core/base/text_utils.h"

// Fixed working areas: longer input is cut at these limits.
constexpr int kMaxGsmCharacters = 8192;                // characters taken by Utf8ToGsm
constexpr int kMaxGsmSeptets = 2 * kMaxGsmCharacters;  // room Utf8ToGsm needs with no maximum
constexpr int kMaxUnpackedSeptets = 8192;              // septets unpacked by HexSeptetsTo*
constexpr int kMaxUcs2HexUnits = 8191;                 // units read by Ucs2HexToUtf8
constexpr int kMaxCodePageCharacters = 8192;         // Utf8ToLatin, UTF8ToLocalString, LatinToUtf8
constexpr int kMaxCodePageToUtf8Characters = 16384;  // CodePageToUtf8

// --- Data coding schemes ---------------------------------------------------

// 1 when the scheme selects the GSM 7-bit alphabet: 0x00-0x3F with alphabet
// bits (3-2) 00 or 11, 0xC0-0xDF, 0xF0-0xFF with bit 2 clear.
int IsGsmAlphabetDcs(int dcs);
// 1 when the scheme selects UCS-2: 0x00-0x3F with alphabet bits 10,
// 0xE0-0xEF, and 0x48.
int IsUcs2Dcs(int dcs);

// --- UTF-8 and GSM ------------------------------------------------------------

// Decodes UTF-8 into at most maxUnits 16-bit units (code points cut to their
// low 16 bits) and terminates them with a 0 unit: `units` must hold
// maxUnits + 1.  A sequence cut short by the end of the text or by a byte
// that is not a continuation byte, and a character that decodes to 0, become
// "-"; a stray continuation byte stands for its own value.  Result the
// position after the last byte consumed.
const char* Utf8ToUcs2(const char* text, uint16_t* units, size_t maxUnits);

// The text (at most kMaxGsmCharacters characters) as septets.  `count` in:
// the room in `septets`, 0 for kMaxGsmSeptets; out: septets written.  An
// escape pair that does not fit whole is left out.  The septets are not
// terminated.  Result the count written.
int Utf8ToGsm(const char* text, char* septets, int* count);

// The number of septets the text takes as GSM 7-bit (escape pairs count 2).
int CountGsmSeptets(const char* text);

// `count` septets to UTF-8 in `text` of `size` bytes (2 * count + 1 is
// always enough), terminated.  Bytes of 0x80 and more are skipped; an escape
// with nothing after it writes nothing.  A character that does not fit ends
// the text.  Result the length written.
int GsmToUtf8(const char* septets, int count, char* text, size_t size);

// 0 when the text survives the round trip through GSM 7-bit unchanged, 1
// (with three lines in the debug log) when it needs UCS-2.
int UTF8StringRequiresUnicodeEncoding(const char* text);

// Replaces, in place, the Greek capitals that look like Latin ones (Alpha to
// A, Beta to B, ...); every other byte is kept.  Result the number replaced.
int FoldGreekCapitals(char* text, size_t size);
// Folds the text's Greek capitals (as FoldGreekCapitals) only when the
// folded text then fits the GSM 7-bit alphabet, as a text chosen for UCS-2
// would lose its letters for nothing.  Result 1 when the text was folded.
int FoldGreekCapitalsForGsm(std::string& text);

// --- Packing --------------------------------------------------------------------

// The header offset is the length of the user data header in octets; only
// its value modulo 7 counts: 6 octets give 1 fill bit, 1 octet 6 fill bits,
// 0 or 7 none.

// The octets `count` septets pack into after the fill bits of the header.
int PackedSeptetOctets(int count, int headerOffset);

// Packs the septets (fill bits 0) and writes each octet as "%02X" into `hex`
// of `size` bytes, terminated.  Result the octets written, or -1 (and an
// empty text) when `size` is less than 2 * PackedSeptetOctets + 1.
int PackSeptetsToHex(const char* septets, int count, char* hex, size_t size, int headerOffset);

// The same as the submit encoders and the SMPP receive path write it, as a
// string ("" for no septets): when the septets leave exactly seven spare
// bits in the last octet, those carry a space septet, so that the receiver
// does not read a trailing "@".
std::string PackGsm7BitHex(const char* septets, int count, int headerOffset);

// Unpacks the octets of the hex text (two digits each; a lone last digit is
// ignored, any other character counts as 0) after the header's fill bits.
// `count` in: the most septets to return (`septets` must hold count + 1);
// out: septets read.  When the text ends with a whole spare septet of value
// 0 (the padding of a packer) it is dropped.  The septets are terminated.
// Result the count read.
int UnpackHexSeptets(const char* hex, char* septets, int* count, int headerOffset);

// Packed hex septets (at most kMaxUnpackedSeptets) to UTF-8 as GsmToUtf8
// does, or to Windows-1252 (the Greek capitals as "-").  Result the length.
int HexSeptetsToUtf8(const char* hex, char* text, size_t size, int headerOffset);
int HexSeptetsToLatin(const char* hex, char* text, size_t size, int headerOffset);

// --- UCS-2 and code pages ---------------------------------------------------

// UCS-2 hexadecimal text (four digits a unit, high byte first) to UTF-8 in
// `text` of `size` bytes.  Reading stops at the first character that is not
// a digit, at a 0 unit or after kMaxUcs2HexUnits; a last group of fewer than
// four digits is an incomplete unit and is dropped.  A high surrogate
// followed by a low one is one character (four UTF-8 bytes); a lone half
// becomes U+FFFD, so the text is always valid UTF-8.  Result the length.
int Ucs2HexToUtf8(const char* hex, char* text, size_t size);

// UTF-8 to Windows-1252 in place; characters it lacks become "?".  Result
// the length.
int Utf8ToLatin(char* text, size_t size);

// UTF-8 to the code page in place (for 1256 the Arabic-Indic digits become
// ASCII digits first).  Result 1; 0 when the code page is unknown or the
// result does not fit in `size`: the text is then left as it was and
// "Error %u from WideCharToMultiByte" is written to the debug log.
int UTF8ToLocalString(char* text, size_t size, unsigned codePage);

// Windows-1252 or the given code page to UTF-8 in place, writing while at
// least 8 bytes of `size` remain.  Result the length; an unknown code page
// leaves the text as it was and gives -1.
int LatinToUtf8(char* text, size_t size);
int CodePageToUtf8(char* text, size_t size, unsigned codePage);

// Single characters, for encoders that write a character at a time and
// need to know when the code page lacks one: no default character is ever
// written.  (The lead-byte test and the ANSI code page are the platform's,
// IsCodePageLeadByte and GetAnsiCodePage of platform/registry.h.)
// One character of the code page, a byte or a lead byte and its trail byte,
// as a UCS-2 unit.  Result 1, or 0 when the code page does not define it.
int CodePageCharToUcs2(unsigned codePage, std::string_view bytes, uint16_t* unit);
// One UCS-2 unit in the code page, its bytes appended to `bytes`.  Result 1,
// or 0 with nothing appended when the code page lacks it.
int Ucs2ToCodePageChar(unsigned codePage, uint16_t unit, std::string& bytes);

// 1 when any byte of the text is 0x80 or more.
int HasHighBitChars(const char* text);

// The Windows code page of a MIME charset name (case ignored): first the
// built-in list, then the system's charset database; 0 when not found.
unsigned GetCodePageForCharset(const char* charset);

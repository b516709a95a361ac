// The character sets of MMS and mail, all turned into UTF-8, the form every
// text has inside both services: GSM septets, UTF-16 units, texts in a
// Windows code page or a named MIME charset, ISO-2022-JP (read through
// Shift_JIS), RFC 2047 encoded words in headers, and XML character
// references.  Built over the SMS conversions of sms_charsets.h and the
// charset database and code pages of platform/registry.h.
//
// Every function is bounded: a std::string form grows as it needs, a
// buffer form takes the buffer's size with its terminating NUL and never
// writes past it.  Nothing here reports an error: a character a target lacks
// becomes "-", an unknown charset leaves the text as it is, and a malformed
// encoded word or reference stays as it stands.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

// --- GSM septets ----------------------------------------------------------------
// Unpacked septets, one byte each; 0x1B and a second septet select the
// extension table.  These are the core's SMS conversions (Utf8ToGsm,
// GsmToUtf8): an escape pair that would pass the limit is left out whole,
// and an escape as the last septet gives nothing.

// The text as septets, not terminated.  `count` in: the most septets to
// write, 0 for no limit (septets must then hold kMaxGsmSeptets); out: the
// septets written.  Result that count.
int ConvertUTF8ToGSM(const char* text, char* septets, int* count);
// `count` septets as UTF-8 in `text` of `size` bytes (3 * count + 1 is
// always enough), terminated.  Result the position of the terminator.
char* ConvertGSMToUTF8(const char* septets, int count, char* text, size_t size);

// --- UTF-8 -----------------------------------------------------------------------

// The character at `at` in UTF-8 text, `at` moved behind it (by at least
// one byte while `at` is within the text).  A 4-byte character keeps its
// whole code point (UTF-16 readers keep only 16 bits of it); a sequence cut
// short by the end or by a byte that is no continuation byte gives "-", as
// Utf8ToUcs2 has it, and a stray continuation byte stands for its own
// value.  0 at the end of the text.
char32_t ReadUtf8Char(std::string_view text, size_t& at);

// --- UTF-16 and code pages ------------------------------------------------------

// UTF-16 units up to the first 0 unit or the end of the span as UTF-8.
// Byte-order marks (U+FEFF) are skipped wherever they stand; a surrogate
// pair becomes one 4-byte character, a lone surrogate half U+FFFD.
std::string ConvertUTF16ToUTF8(std::span<const uint16_t> units);
// The same into `text` of `size` bytes, whole characters while they fit
// with the terminator.  Result the length written.
size_t ConvertUTF16ToUTF8(std::span<const uint16_t> units, char* text, size_t size);

// A text in the Windows code page converted to UTF-8 in place (a sequence
// the code page does not define becomes U+FFFD).  Result 1; 0 with the text
// as it was for an unknown code page.  The buffer form keeps the whole
// characters that fit in `size` with the terminator.
int ConvertCodePageToUTF8(std::string& text, unsigned codePage);
int ConvertCodePageToUTF8(char* text, size_t size, unsigned codePage);

// The Windows code page of a MIME charset name, case ignored: the built-in
// list, then the platform's charset database through at most ten aliases.
// 0 when unknown.
unsigned CharsetToCodePage(std::string_view charset);

// The text in `charset` converted to UTF-8 in place.  "ISO-2022-JP" text
// with escape sequences is read as Shift_JIS, and `charset` then becomes
// "shift-jis".  Result true when the text was converted; false, the text
// as it was, for an empty text, "utf-8", or a name without a code page.
// The buffer form also leaves a text whose UTF-8 form would not fit.
bool ConvertCharsetToUTF8(std::string& charset, std::string& text);
bool ConvertCharsetToUTF8(std::string& charset, char* text, size_t size);

// ISO-2022-JP in place to Shift_JIS: the escapes ESC "(B", ESC "(J" (one
// byte a character) and ESC "$@", ESC "$B" (JIS X 0208 pairs), in either
// case, are removed and each pair in two-byte mode becomes its Shift_JIS
// pair; a byte outside 0x21-0x7E is copied in either mode, so a line break
// never joins a pair.  The text never grows.  Result true when it held an
// escape sequence.
bool ConvertISO2022JPToShiftJIS(std::string& text);
bool ConvertISO2022JPToShiftJIS(char* text);

// --- Headers and XML ----------------------------------------------------------------

// Decodes every RFC 2047 encoded word ("=?charset?B?...?=", "=?charset?Q?...?=",
// the letter in either case) of a header in place into UTF-8; white space
// between two encoded words is dropped.  A header holding raw ISO-2022-JP
// escapes is read as Shift_JIS as a whole instead.  Text outside the words,
// a word with another encoding letter or without its "?=", and decoded text
// are never decoded again.  A CR, LF or NUL a word decodes to becomes a
// blank, so that a decoded header stays one line.  The result is cut, at a
// character's start, to maximumLength - 1 bytes (maximumLength counts the
// terminator, as a caller's buffer does; std::string::npos: no limit).
void DecodeRFC2047ToUTF8(std::string& header, size_t maximumLength = std::string::npos);
void DecodeRFC2047ToUTF8(char* header, size_t size);

// The other way, for the headers of mails the relay writes: `text` as RFC
// 2047 "Q" encoded words naming `charset`, each at most 75 characters,
// joined by CR LF and a blank (a folded header line).  Every octet outside
// 0x21-0x7E, and "=", "?" and "_", is written "=XX", a blank "_", so that
// no octet of the text can end the word or the line.  A "utf-8" text is cut
// between characters only.  An empty text gives "".
std::string EncodeRFC2047Words(std::string_view charset, std::string_view text);

// One parameter of a MIME header ("; " not included): name="value" for a
// value of printable ASCII without a double quote or backslash, otherwise
// RFC 2231's name*=utf-8''value with every octet but letters, digits and
// "!#$&+-.^_`|~" as "%XX".  A value can never end its header line.
std::string FormatMimeParameter(std::string_view name, std::string_view value);

// Replaces in place each character reference ("&#233;", "&#x20AC;") and
// each entity quot, amp, apos, lt, gt, nbsp and shy (case ignored) that ends
// with ";" by its character in UTF-8; a reference to 0 gives nothing, one
// to a surrogate or past U+10FFFF gives U+FFFD.  Anything else stays.  The
// text never grows.
void DecodeXmlEntities(std::string& text);
void DecodeXmlEntities(char* text);

// Escapes "&", "<" and ">" in place in `text` of `size` bytes; a character
// whose entity would no longer fit becomes "-".
void EscapeXmlInPlace(char* text, size_t size);

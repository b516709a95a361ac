// Small text helpers shared by the gateway, the relay, the SMPP library and
// the configuration program: scanning and searching in NUL-terminated texts,
// the INI boolean rule, host and port splitting, IPv4 tests, the CR/LF
// escapes of queue files, path pieces, hexadecimal digits and octets, MD5.
//
// Texts are 8-bit (UTF-8 or Windows-1252).  Functions that change a text do
// it in place and never grow it unless the comment says so.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// --- Scanning and searching ---------------------------------------------------
// Each returns a position within the given text, or null.  A null text gives
// null.

// First character that is not a blank (0x20).
const char* SkipSpaces(const char* text);
char* SkipSpaces(char* text);
// First byte that is not in 0x01-0x20.
const char* SkipBlanks(const char* text);
char* SkipBlanks(char* text);

// First occurrence of `pattern`, ignoring case; the position just after it.
const char* FindTextAfter(const char* text, const char* pattern);
// First occurrence of `pattern`, ignoring case; the position of its start.
// A pattern beginning "@@" is a placeholder: in a run of three or more "@"
// it is the last two that start the match ("x@@@TEXT@@" finds "@@TEXT@@" at
// the second "@").
const char* FindText(const char* text, const char* pattern);
char* FindText(char* text, const char* pattern);
// First exact occurrence (case matters) of `pattern` within the first
// `length` bytes of `buffer`, which need not be terminated and may hold NULs.
const char* FindInBuffer(const char* buffer, const char* pattern, size_t length);

// Cuts the text at its first blank (0x20).
void CutAtBlank(char* text);
// Removes trailing bytes in 0x01-0x20.
void TrimTrailingBlanks(char* text);
void TrimTrailingBlanks(std::string& text);
// The lines of `text`, split at LF, each without its LF or the CR before
// it; a last line without a line end counts, an empty text has none.
std::vector<std::string_view> SplitLines(std::string_view text);
// The longest start of `text` of at most `limit` bytes that ends between two
// UTF-8 characters: a cut that would fall inside a character backs off to
// its first byte.  Where the bytes are no UTF-8 (more than three continuation
// bytes in a row) the cut stays at the limit.
std::string_view CutUtf8(std::string_view text, size_t limit);

// The text printf would make of `format` and `args` (which it uses up),
// however long; "" when the format is bad.
std::string FormatTextV(const char* format, va_list args);

// Upper- and lower-case form of one 8-bit character.  Only ASCII letters
// change: bytes of 0x80 and above are UTF-8 pieces as often as Latin-1
// letters, and folding them would make different UTF-8 texts compare equal.
int ToUpperChar(int c);
int ToLowerChar(int c);
// Comparisons that ignore the case of ASCII letters only (as ToLowerChar).
// Result 1 or 0.
int StartsWithNoCase(std::string_view text, std::string_view prefix);
int EqualsNoCase(std::string_view a, std::string_view b);
// The position of the first occurrence of `pattern` in `text`, ignoring
// ASCII case; npos when there is none (an empty pattern is found at 0).
size_t FindTextNoCase(std::string_view text, std::string_view pattern);

// --- Settings and small parsers ------------------------------------------------

// 1 when the text starts with "Y", "y" or "1", or is "TRUE" or "On" in any
// case; 0 otherwise (an empty or null text included).  Every boolean INI key
// the services read is read with this rule.
int ParseBoolSetting(const char* text);
// The configuration program's yes test: the same rule without "On" (an "On"
// the services take as yes shows as no there).
int IsYesText(std::string_view text);

// `host` gets the text; when it holds ":" the host is cut there and `port`
// becomes the decimal number after it (no digits: 0).  Without ":" `port`
// keeps the caller's value.  Result 1 when a ":" was found.
int SplitHostPort(std::string_view text, std::string& host, int& port);

// The host of a URL: a leading "http://" and then a leading "https://"
// (ignoring case) removed, cut at the first "\" and then at the first "/".
// A port stays attached ("host:port").
std::string GetHostFromURL(std::string_view url);

// 1 for a dotted IPv4 address: digits and dots only, exactly three dots,
// each number at most 255 (an empty number counts as 0) and a first number
// that is not 0; blanks around it are ignored.  The char* form also removes
// the trailing blanks from the text.
int IsDottedIPAddress(std::string_view text);
int IsDottedIPAddress(char* text);

// 1 when `text` equals, ignoring case, one entry of the comma-separated
// `list`; blanks after each comma are skipped, trailing blanks count.
int IsInCommaList(const char* text, const char* list);

// 1 when `pattern` and `address` are dotted IPv4 forms of one to four
// numbers (blanks around them ignored, a missing number counting as 0), every
// number at most 255, the pattern may hold "*" for a whole number, and each
// number of the pattern that is not "*" equals the address's number in the
// same place.  Anything but digits, dots and (in the pattern) "*", or more
// than three dots, gives 0.
int MatchIPPattern(const char* pattern, const char* address);

// 1 when `list` (at most 499 characters are looked at; blanks removed;
// entries split at "," and ";") is empty or one of its entries matches
// `address` by MatchIPPattern.
int MatchIPAddressList(const char* address, const char* list);

struct StringList;
// 1 when the first word of `text` (up to its first blank, at most 249
// characters) equals, ignoring case, the first word of an entry of `list`;
// 0 otherwise and for no list.
int FindNameInList(StringList* list, const char* text);

// --- Escapes and hexadecimal digits -----------------------------------------------
// Queue files and per-account logs store multi-line texts with CR as the two
// characters "\r" and LF as "\n".  A backslash itself has no escape (other
// programs read these files), so a text that already held "\r" or "\n"
// comes back with a line break in its place.

// Escapes every CR and LF.  The string grows by one byte per line break.
void EscapeLineBreaks(std::string& text);
// The same in a buffer of `size` bytes.  Result 1; 0 with the text unchanged
// when the escaped text would not fit.
int EscapeLineBreaks(char* text, size_t size);
// Turns every "\r" back into CR and every "\n" into LF.  A backslash at the
// very end stays as it is.
void UnescapeLineBreaks(char* text);
void UnescapeLineBreaks(std::string& text);

// "=" with two upper-case hexadecimal digits for "=", every byte below 0x20
// but ESC, and every byte of 0x80 or above: the escape of web form texts
// and of the text inside the MMS decoders' encoded words.
std::string QuotedPrintableEscape(std::string_view text);

// "0"-"9" give 0-9, "a"-"f" and "A"-"F" 10-15, anything else 0.
int HexDigitValue(int c);
// 1 for "0"-"9", "a"-"f" and "A"-"F", else 0.
int IsHexDigit(int c);
// 0-9 give "0"-"9", 10-15 give "A"-"F", anything else "0".
char HexDigitChar(int value);
// 1 when every character of the text is a hexadecimal digit (an empty text
// included; callers that need whole octets test the length themselves).
int IsHexText(std::string_view text);
// Appends two hexadecimal digits per octet, high half first, upper case
// unless `lowerCase`.
void AppendHexOctets(std::string& out, std::string_view octets, bool lowerCase = false);
std::string HexOctetsText(std::string_view octets, bool lowerCase = false);
// The low octet of `value` as one upper-case digit pair.
std::string HexOctet(unsigned value);
// Two hexadecimal digits as one octet; the position moves over each
// character that is not the end of the text, and a character that is not a
// digit counts as 0.
int ReadHexByte(const char*& position);
// The value of the leading hexadecimal digits, 0 when there are none.
uint32_t ParseHexNumber(const char* text);
// Decodes whole pairs of hexadecimal digits (either case) from the start of
// `hex` into `octets` (which it replaces), stopping at the first pair that
// holds a character that is no digit, or a lone last digit.  Result the
// number of characters decoded: hex.size() when the whole text was octets.
size_t DecodeHexOctets(std::string_view hex, std::vector<uint8_t>& octets);
// The octets of the hexadecimal digit pairs in `text`, every character that
// is no digit skipped (the blanks and line breaks of pasted hex); a lone
// last digit is dropped.
std::string DecodeHexSkippingOthers(std::string_view text);

// Appends as much of `text` as fits so that `buffer` holds at most size - 1
// characters and its terminator; a buffer already that long is unchanged.
void AppendBounded(char* buffer, const char* text, size_t size);

// Every ":", "/" and "\" becomes "-" (link names made safe for file names).
void ReplacePathChars(char* text);
void ReplacePathChars(std::string& text);

// The part after the last "\" (the whole path when there is none).
std::string GetFileNamePart(std::string_view path);
// The part after the last "\" or "/".  (UTF-8 pieces are never below 0x80,
// so no byte of a multi-byte character can pass for a separator.)
std::string GetLastPathComponent(std::string_view path);

// --- Authentication pieces -----------------------------------------------------------

inline constexpr size_t kMD5HexSize = 33;  // 32 digits and the terminator
// MD5 (RFC 1321) of the text as 32 lower-case hexadecimal digits.
void ComputeMD5Hex(const char* text, char* out);
std::string ComputeMD5Hex(std::string_view text);

// The basic value encodings of the Wireless Session Protocol that every
// binary push, MMS header and WBXML document is made of: the uintvar, the
// Long-integer, the Integer-value, the Value-length, the Encoded-string-value
// and the HTTP date behind a WSP Date-value.  WBXML's multi-byte integers
// (mb_u_int32) are the same uintvar.  Pure functions, no state.
//
// Encoders come in two forms.  The raw form writes at `*position` in the
// caller's buffer and advances it by the bytes written; it does not check
// room, so the caller sizes the buffer (a uintvar, a Long-integer and an
// Integer-value take at most 5 bytes each).  The BoundedOutput form is for
// encoders of outside input: it writes nothing and returns false when the
// value does not fit (see bounded_output.h).
//
// Decoders read at `*cursor` and leave it on the byte after the value.  They
// take the end of the data and read no byte at or past it: a value cut short
// by the end gives 0 and leaves the cursor at the end, as does a cursor
// already at or past the end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "core/wsp/bounded_output.h"
#include "platform/clock.h"

// --- uintvar ---------------------------------------------------------------

// Writes `value` as a uintvar: seven bits an octet, most significant group
// first, the top bit set on every octet but the last.  0 is the single byte 00.
void EncodeWspUintvar(uint32_t value, unsigned char* buffer, uint32_t* position);

// Reads a uintvar at `*cursor`.  This form has no end: only for bytes that
// are known to hold a complete value (the program's own output).  Any
// number of octets is read; the arithmetic wraps at 32 bits.
uint32_t DecodeWspUintvar(const unsigned char** cursor);
// The same for data from outside, which ends at `end`.
uint32_t DecodeWspUintvar(const unsigned char** cursor, const unsigned char* end);

// --- Long-integer and Integer-value ----------------------------------------

// A length octet n (the value's significant bytes, at least 1), then those
// n bytes, most significant first: 0 is 01 00, 256 is 02 01 00.
void EncodeWspLongInteger(uint32_t value, unsigned char* buffer, uint32_t* position);
bool EncodeWspLongInteger(uint32_t value, BoundedOutput& out);
// A length octet n and n bytes, most significant first.  n is not limited
// to 4: earlier bytes are shifted out of the 32-bit result.
uint32_t DecodeWspLongInteger(const unsigned char** cursor, const unsigned char* end);

// 0 to 126 as the Short-integer value | 0x80; 127 and above as a
// Long-integer (so 127 is 01 7F).
void EncodeWspIntegerValue(uint32_t value, unsigned char* buffer, uint32_t* position);
bool EncodeWspIntegerValue(uint32_t value, BoundedOutput& out);
// The writer of content-type parameter values: the Short-integer form
// reaches 127 (written FF), everything above is a Long-integer.
void EncodeWspIntegerValueUpTo127(uint32_t value, unsigned char* buffer, uint32_t* position);
bool EncodeWspIntegerValueUpTo127(uint32_t value, BoundedOutput& out);
// A byte with the top bit set is a Short-integer (its low 7 bits, one
// byte); any other starts a Long-integer.
uint32_t DecodeWspIntegerValue(const unsigned char** cursor, const unsigned char* end);

// --- Value-length and texts --------------------------------------------------

// A length of 0 to 30 as one octet, anything longer as the length quote
// 0x1F and a uintvar.
void EncodeWspValueLength(uint32_t length, unsigned char* buffer, uint32_t* position);
bool EncodeWspValueLength(uint32_t length, BoundedOutput& out);

// A plain NUL-terminated text, or, for a text holding a byte of 0x80 or
// above, a Value-length (text length + 2), the charset octet EA (UTF-8) and
// the NUL-terminated text.  Result the text length plus one (the length and
// charset octets are not counted; callers use the advanced position).  The
// raw form needs room for the text and 7 bytes.
uint32_t EncodeWspEncodedString(unsigned char* buffer, uint32_t* position, const char* text);
// Result as above, or 0 (and the output failed) when it does not fit.
uint32_t EncodeWspEncodedString(BoundedOutput& out, std::string_view text);

// A header text of an MMS (a subject, a sender, a recipient) as an
// Encoded-string-value.  RFC 2047 encoded words in it ("=?iso-8859-1?Q?...?=",
// "?B?" for base64) are decoded and their bytes kept in the word's charset,
// which then labels the whole value.  Since one charset labels it all,
// words of different charsets, or a word beside 8-bit plain text (taken as
// UTF-8), are all converted to UTF-8 rather than sent mislabelled.  Plain
// text around the words stays as it is, and a word's decoded bytes are not
// searched for words again.  Control
// bytes other than ESC (which ISO-2022-JP needs) become blanks, so no line
// break or NUL reaches the PDU.  Without a word the text goes out plain, or,
// holding a byte of 0x80 or above, as UTF-8 (charset octet EA).  With a
// charset: a Value-length, the charset as an Integer-value (its MIBenum, 106
// for a name the table does not know) and the NUL-terminated text.  Result
// the bytes written, 0 (the output failed) when they do not fit.  Room for
// the text, its NUL and 11 bytes is enough unless words are converted to
// UTF-8, which can grow them: three times the text's length and 12 bytes
// always are (kHeaderTextRoomFactor).
inline constexpr size_t kHeaderTextRoomFactor = 3;
uint32_t EncodeHeaderTextAsWSPString(BoundedOutput& out, std::string_view text);

// --- Growing outputs ---------------------------------------------------------
// The same encodings appended to a vector that grows as needed: for
// encoders whose output has no fixed bound (an MMS body, a multipart).

void AppendWspUintvar(std::vector<unsigned char>& out, uint32_t value);
void AppendWspLongInteger(std::vector<unsigned char>& out, uint32_t value);
void AppendWspIntegerValue(std::vector<unsigned char>& out, uint32_t value);
void AppendWspValueLength(std::vector<unsigned char>& out, uint32_t length);
// The bytes of a text and its terminating NUL, every control byte but ESC
// (a NUL, a line break, a TAB) and 0x7F written as a blank, so that the
// text ends where its NUL says.
void AppendWspText(std::vector<unsigned char>& out, std::string_view text);
// A Text-string: as AppendWspText, with the Quote octet 0x7F in front of a
// text whose first byte has the top bit set, so that no reader takes that
// byte for a Short-integer.
void AppendWspTextString(std::vector<unsigned char>& out, std::string_view text);

// --- Dates -----------------------------------------------------------------

// Reads an HTTP date ("Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94
// 08:49:37 GMT" and looser forms) into calendar fields; day of week and
// milliseconds are 0.  It never fails: missing pieces take defaults (day 1,
// January, 1980, midnight), a two-digit year below 80 is 20xx and others
// 19xx, an hour, minute or second out of range is 0, a date before 1980
// becomes 1980-02-02 00:00:00, and fields that name no day of the calendar
// (31 February) give the current UTC time of the clock (GetClockSeconds).
void ParseHttpDate(std::string_view text, LocalTime* date);

// WSP integer and text primitives (see wsp_primitives.h).
#include "core/wsp/wsp_primitives.h"

#include <cstring>
#include <string>
#include <vector>

#include "core/base/base64.h"
#include "core/base/text_utils.h"
#include "core/wsp/wsp_tables.h"
#include "platform/registry.h"

namespace {

// The Long-integer form of `value` in `bytes` (at most 5); result its size.
uint32_t LongIntegerBytes(uint32_t value, unsigned char* bytes) {
  // Four octets hold any 32-bit value. They are collected lowest first and copied out in reverse:
  // 256 gives 00, 01 and is written 02 01 00. The loop tests at its end, so 0 still gets one
  // octet.
  unsigned char digits[4];
  uint32_t count = 0;
  do {
    digits[count++] = static_cast<unsigned char>(value & 0xFF);
    value >>= 8;
  } while (value != 0);
  bytes[0] = static_cast<unsigned char>(count);
  for (uint32_t i = 0; i < count; ++i) bytes[1 + i] = digits[count - 1 - i];
  return count + 1;
}

// An Integer-value whose Short-integer form reaches `shortLimit`.
uint32_t IntegerValueBytes(uint32_t value, uint32_t shortLimit, unsigned char* bytes) {
  // The limit decides what becomes of 127: with 126 it is written as the Long-integer 01 7F, with
  // 127 as the single octet FF.
  if (value <= shortLimit) {
    bytes[0] = static_cast<unsigned char>(value | 0x80);
    return 1;
  }
  return LongIntegerBytes(value, bytes);
}
// Binds the limit so that the function has the two-argument shape of FormBytes and can be handed
// to the writers below.
uint32_t IntegerValueTo126Bytes(uint32_t value, unsigned char* bytes) {
  return IntegerValueBytes(value, 126, bytes);
}
uint32_t IntegerValueTo127Bytes(uint32_t value, unsigned char* bytes) {
  return IntegerValueBytes(value, 127, bytes);
}

uint32_t ValueLengthBytes(uint32_t length, unsigned char* bytes) {
  // 0x1F is itself the quote octet, so 30 is the longest length that one octet can give; 31 is
  // written 1F 1F.
  if (length <= 30) {
    bytes[0] = static_cast<unsigned char>(length);
    return 1;
  }
  bytes[0] = 0x1F;
  // The size starts at 1 to put the uintvar behind the quote. With its five octets at most this is
  // the longest form, six bytes, which sets the size of the local arrays in the writers.
  uint32_t size = 1;
  EncodeWspUintvar(length, bytes, &size);
  return size;
}

// The two forms of every encoder over one function that gives the bytes
// (at most 6) of a value.
using FormBytes = uint32_t (*)(uint32_t, unsigned char*);

void Write(const unsigned char* bytes, uint32_t count, unsigned char* buffer, uint32_t* position) {
  std::memcpy(buffer + *position, bytes, count);
  *position += count;
}

void WriteForm(FormBytes form, uint32_t value, unsigned char* buffer, uint32_t* position) {
  // The form fills this array and returns its count while the arguments are evaluated, so the
  // bytes are ready when Write copies them.
  unsigned char bytes[6];
  Write(bytes, form(value, bytes), buffer, position);
}

bool AppendForm(FormBytes form, uint32_t value, BoundedOutput& out) {
  unsigned char bytes[6];
  // The complete encoding goes out in a single Append, so a value that does not fit leaves no
  // first half behind.
  return out.Append(bytes, form(value, bytes));
}

bool HasHighByte(std::string_view text) {
  // The loop variable is unsigned on purpose: where plain char is signed, no char would compare as
  // 0x80 or above.
  for (unsigned char c : text)
    if (c >= 0x80) return true;
  return false;
}

}  // namespace

// --- uintvar ---------------------------------------------------------------

void EncodeWspUintvar(uint32_t value, unsigned char* buffer, uint32_t* position) {
  // Five groups of seven bits cover 32 bits. The groups are collected lowest first and written
  // from the last one back: 300 gives 2C, 02 and is written 82 2C.
  unsigned char groups[5];
  int count = 0;
  do {
    groups[count++] = static_cast<unsigned char>(value & 0x7F);
    value >>= 7;
  } while (value != 0);
  while (count > 1) buffer[(*position)++] = static_cast<unsigned char>(groups[--count] | 0x80);
  // The lowest group goes last and without the top bit, which is how a decoder knows where the
  // value ends.
  buffer[(*position)++] = groups[0];
}

uint32_t DecodeWspUintvar(const unsigned char** cursor) {
  uint32_t result = 0;
  const unsigned char* p = *cursor;
  while (*p & 0x80) result = result * 128 + (*p++ & 0x7F);
  result = result * 128 + *p++;
  *cursor = p;
  return result;
}

uint32_t DecodeWspUintvar(const unsigned char** cursor, const unsigned char* end) {
  uint32_t result = 0;
  // The walk uses a copy of the cursor, which is moved once the closing octet is found: 82 2C
  // gives 2 * 128 + 44 = 300.
  for (const unsigned char* p = *cursor; p < end; ++p) {
    result = result * 128 + (*p & 0x7F);
    if ((*p & 0x80) == 0) {
      *cursor = p + 1;
      return result;
    }
  }
  // Reached when no octet before the end closes the value. A cursor that was already past the end
  // stays where it is and is not pulled back.
  if (*cursor < end) *cursor = end;
  return 0;
}

// --- Long-integer and Integer-value ----------------------------------------

void EncodeWspLongInteger(uint32_t value, unsigned char* buffer, uint32_t* position) {
  WriteForm(LongIntegerBytes, value, buffer, position);
}

bool EncodeWspLongInteger(uint32_t value, BoundedOutput& out) {
  return AppendForm(LongIntegerBytes, value, out);
}

uint32_t DecodeWspLongInteger(const unsigned char** cursor, const unsigned char* end) {
  const unsigned char* p = *cursor;
  if (p >= end) return 0;
  const uint32_t length = *p++;
  // The length is compared with the bytes that remain, not added to the pointer, so a huge length
  // can't form an address beyond the data.
  if (length > static_cast<uint32_t>(end - p)) {
    *cursor = end;
    return 0;
  }
  uint32_t result = 0;
  // Shifting by eight drops what no longer fits: 05 01 00 00 00 02 gives 2, and the cursor still
  // passes all six bytes.
  for (uint32_t i = 0; i < length; ++i) result = (result << 8) | *p++;
  *cursor = p;
  return result;
}

void EncodeWspIntegerValue(uint32_t value, unsigned char* buffer, uint32_t* position) {
  WriteForm(IntegerValueTo126Bytes, value, buffer, position);
}

bool EncodeWspIntegerValue(uint32_t value, BoundedOutput& out) {
  return AppendForm(IntegerValueTo126Bytes, value, out);
}

void EncodeWspIntegerValueUpTo127(uint32_t value, unsigned char* buffer, uint32_t* position) {
  WriteForm(IntegerValueTo127Bytes, value, buffer, position);
}

bool EncodeWspIntegerValueUpTo127(uint32_t value, BoundedOutput& out) {
  return AppendForm(IntegerValueTo127Bytes, value, out);
}

uint32_t DecodeWspIntegerValue(const unsigned char** cursor, const unsigned char* end) {
  const unsigned char* p = *cursor;
  if (p >= end) return 0;
  // Only the copy p has been read so far. For a byte without the top bit the cursor is thus still
  // on the length octet, where DecodeWspLongInteger expects it. 85 gives 5, and 02 01 00 gives
  // 256.
  if (*p & 0x80) {
    *cursor = p + 1;
    return *p & 0x7F;
  }
  return DecodeWspLongInteger(cursor, end);
}

// --- Value-length and texts --------------------------------------------------

void EncodeWspValueLength(uint32_t length, unsigned char* buffer, uint32_t* position) {
  WriteForm(ValueLengthBytes, length, buffer, position);
}

bool EncodeWspValueLength(uint32_t length, BoundedOutput& out) {
  return AppendForm(ValueLengthBytes, length, out);
}

uint32_t EncodeWspEncodedString(unsigned char* buffer, uint32_t* position, const char* text) {
  const uint32_t length = static_cast<uint32_t>(std::strlen(text));
  if (HasHighByte(text)) {
    // The added 2 covers the charset octet and the NUL. The two UTF-8 bytes C3 A9 become 04 EA C3
    // A9 00, and the result is 3. EA is 106 with the top bit set.
    EncodeWspValueLength(length + 2, buffer, position);
    buffer[(*position)++] = 0xEA;
  }
  Write(reinterpret_cast<const unsigned char*>(text), length + 1, buffer, position);
  return length + 1;
}

uint32_t EncodeWspEncodedString(BoundedOutput& out, std::string_view text) {
  // The text ends at its first NUL, as strlen ends it in the raw form, so both forms encode the
  // same bytes.
  text = text.substr(0, text.find('\0'));
  const uint32_t length = static_cast<uint32_t>(text.size());
  // Room for the longest Value-length, six bytes, and the charset octet. For plain ASCII the
  // prefix stays empty.
  unsigned char prefix[7];
  uint32_t prefixSize = 0;
  if (HasHighByte(text)) {
    EncodeWspValueLength(length + 2, prefix, &prefixSize);
    prefix[prefixSize++] = 0xEA;
  }
  // These are two appends, so the prefix may already be in the output when the text does not fit.
  // A caller must check for 0 before using what was written.
  if (!out.Append(prefix, prefixSize) || !out.AppendTerminated(text)) return 0;
  return length + 1;
}

// --- Growing outputs ---------------------------------------------------------

namespace {

void AppendForm(FormBytes form, uint32_t value, std::vector<unsigned char>& out) {
  unsigned char bytes[6];
  // The end of the range comes from the call that fills the array, and arguments are evaluated
  // before insert runs, so it copies finished bytes.
  out.insert(out.end(), bytes, bytes + form(value, bytes));
}

// Gives the uintvar the shape of FormBytes; the size starts at 0 because nothing stands before it.
uint32_t UintvarBytes(uint32_t value, unsigned char* bytes) {
  uint32_t size = 0;
  EncodeWspUintvar(value, bytes, &size);
  return size;
}

}  // namespace

void AppendWspUintvar(std::vector<unsigned char>& out, uint32_t value) {
  AppendForm(UintvarBytes, value, out);
}
void AppendWspLongInteger(std::vector<unsigned char>& out, uint32_t value) {
  AppendForm(LongIntegerBytes, value, out);
}
void AppendWspIntegerValue(std::vector<unsigned char>& out, uint32_t value) {
  AppendForm(IntegerValueTo126Bytes, value, out);
}
void AppendWspValueLength(std::vector<unsigned char>& out, uint32_t length) {
  AppendForm(ValueLengthBytes, length, out);
}

void AppendWspText(std::vector<unsigned char>& out, std::string_view text) {
  for (char c : text) {
    // Without the unsigned cast a byte of 0x80 or above could be negative, compare below 0x20 and
    // be turned into a blank.
    const auto byte = static_cast<unsigned char>(c);
    out.push_back((byte < 0x20 && byte != 0x1B) || byte == 0x7F ? ' ' : byte);
  }
  out.push_back(0);
}

void AppendWspTextString(std::vector<unsigned char>& out, std::string_view text) {
  // A reader tells the kind of a value from its first byte, so high bytes further on need no
  // quote. The test for empty comes first because front() needs a character.
  if (!text.empty() && static_cast<unsigned char>(text.front()) >= 0x80) out.push_back(0x7F);
  AppendWspText(out, text);
}

// --- Dates -----------------------------------------------------------------

namespace {

// The order counts: ReadMonth takes the index plus one as the month number.
constexpr const char* kMonthNames[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
// The last year a Windows file time can hold, which the dates of our
// peers never pass.
constexpr uint16_t kLastCalendarYear = 30827;

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}
bool IsLetter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Skips to the next digit and reads the run as a 16-bit number (wrapping).
uint16_t ReadNextNumber(std::string_view text, size_t& at) {
  while (at < text.size() && !IsDigit(text[at])) ++at;
  // With no digit left the result is 0, which ParseHttpDate takes as a missing field. Overlong
  // runs wrap: 65537 reads as 1.
  uint16_t value = 0;
  for (; at < text.size() && IsDigit(text[at]); ++at)
    value = static_cast<uint16_t>(value * 10 + (text[at] - '0'));
  return value;
}

// Skips to the next letter and names the month its three letters begin;
// January when they name none.  The position stays on the name.
uint16_t ReadMonth(std::string_view text, size_t& at) {
  while (at < text.size() && !IsLetter(text[at])) ++at;
  // Comparing the beginning makes "November" match "Nov". The position can stay on the name
  // because ReadNextNumber skips letters by itself.
  for (uint16_t m = 0; m < 12; ++m) {
    if (StartsWithNoCase(text.substr(at), kMonthNames[m])) return static_cast<uint16_t>(m + 1);
  }
  return 1;
}

}  // namespace

void ParseHttpDate(std::string_view text, LocalTime* date) {
  text = text.substr(0, text.find('\0'));
  LocalTime t;
  // One position runs through all the reads, so they must stay in the order day, month, year,
  // time. The first read passes over a weekday name while looking for a digit.
  size_t at = 0;
  t.day = ReadNextNumber(text, at);
  if (t.day == 0) t.day = 1;
  t.month = ReadMonth(text, at);
  t.year = ReadNextNumber(text, at);
  if (t.year == 0) t.year = 1980;
  // Two digits are expanded before the range test further down: 94 becomes 1994, 79 becomes 2079
  // and 80 becomes 1980.
  if (t.year < 100) t.year = static_cast<uint16_t>(t.year + (t.year < 80 ? 2000 : 1900));
  t.hour = ReadNextNumber(text, at);
  t.minute = ReadNextNumber(text, at);
  t.second = ReadNextNumber(text, at);
  if (t.hour > 23) t.hour = 0;
  if (t.minute > 59) t.minute = 0;
  if (t.second > 59) t.second = 0;
  // Missing and two-digit years are at least 1980 by now, so this catches written years from 100
  // to 1979, and the whole date is replaced, time included.
  if (t.year < 1980) {
    t = LocalTime{};
    t.year = 1980;
    t.month = 2;
    t.day = 2;
  }
  // The year is tested first, so FromUtcTime is not asked about years past the limit. Its -1 marks
  // fields that form no date, such as 31 February.
  if (t.year > kLastCalendarYear || FromUtcTime(t) == -1) {
    t = ToUtcTime(GetClockSeconds());
    // The clock's time could carry a weekday; clearing it keeps the rule that a parsed date has 0
    // there.
    t.dayOfWeek = 0;
  }
  *date = t;
}

// --- Header texts with encoded words ------------------------------------------

namespace {

constexpr size_t kMaxCharsetName = 100;
constexpr unsigned kUtf8CodePage = 65001;

// The decoded bytes of the encoded word at `word` (on its "=?") of `text`,
// its charset and the position after it; false when no charset ends in "?"
// (the "=?" is then plain text).
bool DecodeEncodedWord(std::string_view text, size_t word, std::string& bytes, std::string& charset,
                       size_t& after) {
  size_t at = word + 2;
  const size_t question = text.find('?', at);
  if (question == std::string_view::npos || question - at > kMaxCharsetName) return false;
  charset.assign(text.substr(at, question - at));
  at = question + 1;
  // When no B or Q follows the charset, nothing is skipped and the rest is read by the Q rules:
  // "=?utf-8?Hi?=" gives "Hi".
  bool base64 = false;
  if (at < text.size() &&
      (text[at] == 'B' || text[at] == 'b' || text[at] == 'Q' || text[at] == 'q')) {
    base64 = text[at] == 'B' || text[at] == 'b';
    ++at;
    if (at < text.size() && text[at] == '?') ++at;
  }
  bytes.clear();
  if (base64) {
    // Whole groups of four up to the "?" that ends the encoded text; the
    // characters of a last, incomplete group are dropped.
    size_t end = at;
    while (end + 4 <= text.size() && text.substr(end, 4).find('?') == std::string_view::npos)
      end += 4;
    // Four characters give at most three bytes. Padding makes it fewer, so the count from the
    // decoder, not the buffer's size, decides how much is kept.
    std::string decoded((end - at) / 4 * 3 + 1, '\0');
    size_t count = 0;
    Base64DecodeLength(text.data() + at, end - at, reinterpret_cast<unsigned char*>(decoded.data()),
                       decoded.size(), &count);
    bytes.assign(decoded, 0, count);
    // The search starts behind the whole groups, which passes over the dropped characters. Without
    // a closing "?" the word takes the rest of the text.
    at = text.find('?', end);
    at = at == std::string_view::npos ? text.size() : at + 1;
  } else {
    // Only "?=" ends the text, so a lone "?" inside is kept. "=E9t_a" gives E9, "t", a blank and
    // "a".
    while (at < text.size() && text.substr(at, 2) != "?=") {
      const char c = text[at];
      if (c == '_') {
        bytes += ' ';
      } else if (c == '=' && at + 2 < text.size() && IsHexDigit(text[at + 1]) &&
                 IsHexDigit(text[at + 2])) {
        bytes += static_cast<char>(HexDigitValue(text[at + 1]) * 16 + HexDigitValue(text[at + 2]));
        // Passes over the two hex digits; the step at the loop's end takes the "=". An "=" without
        // two hex digits after it is kept as an ordinary character.
        at += 2;
      } else {
        bytes += c;
      }
      ++at;
    }
    if (at < text.size()) ++at;  // the "?"
  }
  // Both branches stop behind the "?", so the closing "=" is taken here for both. A word cut off
  // by the end of the text is still accepted.
  if (at < text.size() && text[at] == '=') ++at;
  after = at;
  return true;
}

}  // namespace

uint32_t EncodeHeaderTextAsWSPString(BoundedOutput& out, std::string_view text) {
  text = text.substr(0, text.find('\0'));
  // The text as pieces: plain runs (charset empty) and decoded words.
  struct Piece {
    std::string bytes;
    // An empty charset is the mark of plain text, so a word written with an empty charset name is
    // treated as plain from here on.
    std::string charset;
  };
  std::vector<Piece> pieces;
  for (size_t at = 0; at < text.size();) {
    const size_t word = text.find("=?", at);
    Piece decodedWord;
    size_t after = 0;
    if (word == std::string_view::npos ||
        !DecodeEncodedWord(text, word, decodedWord.bytes, decodedWord.charset, after)) {
      pieces.push_back({std::string(text.substr(at)), ""});
      break;
    }
    if (word > at) pieces.push_back({std::string(text.substr(at, word - at)), ""});
    pieces.push_back(std::move(decodedWord));
    // The position returned lies at least three characters past the start of the word, so the loop
    // makes progress.
    at = after;
  }
  std::string charset;
  bool mixed = false;
  bool plainHighByte = false;
  for (const Piece& piece : pieces) {
    if (piece.charset.empty()) {
      plainHighByte = plainHighByte || HasHighByte(piece.bytes);
    } else {
      // Comparing with the word before is enough: if no neighbours differ, no two words do. Case
      // is ignored, so "UTF-8" beside "utf-8" is not mixed.
      if (!charset.empty() && !EqualsNoCase(charset, piece.charset)) mixed = true;
      charset = piece.charset;
    }
  }
  // One charset labels the whole value: words in different charsets, or a
  // word beside 8-bit plain text (UTF-8, as the services write it), would
  // be mislabelled, so then every word is converted to UTF-8.
  if (!charset.empty() && (mixed || (plainHighByte && !EqualsNoCase(charset, "utf-8")))) {
    for (Piece& piece : pieces) {
      const unsigned codePage = piece.charset.empty() ? 0 : LookUpCharsetCodePage(piece.charset);
      // Plain pieces have code page 0 and are left alone, as are words that are UTF-8 already.
      if (codePage == 0 || codePage == kUtf8CodePage) continue;
      std::vector<uint16_t> units;
      std::string utf8;
      unsigned error = 0;
      if (CodePageToWideChar(codePage, piece.bytes, units, error) &&
          WideCharToCodePage(kUtf8CodePage, units, utf8, error))
        piece.bytes = std::move(utf8);
    }
    charset = "utf-8";
  }
  std::string decoded;
  for (const Piece& piece : pieces) decoded += piece.bytes;
  const bool anyWord = !charset.empty();
  bool highByte = false;
  for (char& c : decoded) {
    const auto byte = static_cast<unsigned char>(c);
    // Blanking after the pieces are joined also reaches bytes that came out of words, so "=0D=0A"
    // can't bring in a line break. It replaces one byte by one, and the length stays.
    if ((byte < 0x20 && byte != 0x1B) || byte == 0x7F) c = ' ';
    // ESC counts here too, so a text without words that holds one is labelled with a charset
    // instead of going out plain.
    if (byte >= 0x80 || byte == 0x1B) highByte = true;
  }
  if (!anyWord) {
    if (!highByte)
      return out.AppendTerminated(decoded) ? static_cast<uint32_t>(decoded.size() + 1) : 0;
    charset = "utf-8";
  }
  uint32_t code = WspCharsetCode(charset);
  if (code == 0) code = 106;
  // The Value-length must count the charset octets, so the charset is encoded first, at offset 8,
  // out of the way of the at most six length bytes.
  unsigned char prefix[16];
  uint32_t charsetSize = 0;
  EncodeWspIntegerValue(code, prefix + 8, &charsetSize);
  // The text after the charset is a Text-string: one whose first octet is
  // 0x80 or above (Shift_JIS, UTF-8 beginning with a letter beyond ASCII)
  // takes the Quote 0x7F before it, or a reader takes that octet for a
  // field code.
  const bool quote = !decoded.empty() && static_cast<unsigned char>(decoded.front()) >= 0x80;
  uint32_t prefixSize = 0;
  // Counts the charset, the optional quote, the text and its NUL. A UTF-8 word of the bytes C3 A9
  // gives 1 + 1 + 2 + 1 = 5 and is written 05 EA 7F C3 A9 00.
  EncodeWspValueLength(static_cast<uint32_t>(decoded.size()) + charsetSize + 1 + (quote ? 1 : 0),
                       prefix, &prefixSize);
  // Closes the gap between the length and the charset. The two ranges can overlap, hence memmove.
  std::memmove(prefix + prefixSize, prefix + 8, charsetSize);
  prefixSize += charsetSize;
  if (quote) prefix[prefixSize++] = 0x7F;
  if (!out.Append(prefix, prefixSize) || !out.AppendTerminated(decoded)) return 0;
  // Unlike EncodeWspEncodedString, this result includes the prefix: 3 + 2 + 1 = 6 for the example
  // above.
  return prefixSize + static_cast<uint32_t>(decoded.size()) + 1;
}

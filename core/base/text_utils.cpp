// Small text helpers shared by every deliverable; see text_utils.h.

#include "core/base/text_utils.h"

#include <md5.h>

#include <cstdio>
#include <cstring>

#include "core/base/string_list.h"

namespace {

// The cap counts characters of the list as given, before its blanks are removed, so padding uses
// up part of it.
constexpr size_t kMaxAddressList = 499;
constexpr size_t kMaxListName = 249;

// Zero is left out on purpose: the loops that skip blanks forward stop at the terminator because
// it is not a blank. The unsigned parameter keeps bytes of 0x80 and above out of the range.
bool IsBlankByte(unsigned char c) {
  return c >= 0x01 && c <= 0x20;
}

// Case-blind comparison of `pattern` with the text at `text`; the text must
// hold at least as many characters as the pattern up to its terminator.
bool MatchesAtNoCase(const char* text, const char* pattern) {
  // The terminator test on the text comes first, so a text shorter than the pattern fails here and
  // is never read past its end. An empty pattern matches anywhere.
  for (; *pattern != '\0'; ++text, ++pattern) {
    if (*text == '\0' || ToLowerChar(static_cast<unsigned char>(*text)) !=
                             ToLowerChar(static_cast<unsigned char>(*pattern)))
      return false;
  }
  return true;
}

std::string_view StripBlanks(std::string_view text) {
  while (!text.empty() && IsBlankByte(static_cast<unsigned char>(text.front())))
    text.remove_prefix(1);
  while (!text.empty() && IsBlankByte(static_cast<unsigned char>(text.back())))
    text.remove_suffix(1);
  return text;
}

// Splits a dotted form into its numbers; "*" is taken as -1 when allowed.
// Result the count of numbers (1-4), 0 when the text is not such a form.
int ParseDottedNumbers(std::string_view text, bool allowStar, int numbers[4]) {
  // The numbers are filled in as they are parsed, so after a result of 0 the array may hold a
  // partial form and must not be used. Places beyond the returned count are left untouched, which
  // is why MatchIPPattern starts its arrays at zero.
  text = StripBlanks(text);
  if (text.empty()) return 0;
  int count = 0;
  size_t start = 0;
  while (true) {
    size_t dot = text.find('.', start);
    std::string_view piece = text.substr(start, dot == std::string_view::npos ? dot : dot - start);
    // A fifth piece is refused before it could be stored past the end of the array: "1.2.3.4.5"
    // ends here with count at 4.
    if (count == 4) return 0;  // more than three dots
    int value = 0;
    if (allowStar && piece == "*") {
      value = -1;
    } else {
      // An empty piece skips this loop and counts as 0, so "1." gives two numbers, 1 and 0.
      // Testing the limit after every digit also keeps long digit runs from overflowing.
      for (char c : piece) {
        if (c < '0' || c > '9') return 0;
        value = value * 10 + (c - '0');
        if (value > 255) return 0;
      }
    }
    numbers[count++] = value;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return count;
}

}  // namespace

// --- Scanning and searching ---------------------------------------------------

const char* SkipSpaces(const char* text) {
  if (text == nullptr) return nullptr;
  while (*text == ' ') ++text;
  return text;
}

char* SkipSpaces(char* text) {
  // The cast to const char* selects the const overload; without it this function would call
  // itself. Casting the result back is allowed because it points into the caller's own writable
  // text.
  return const_cast<char*>(SkipSpaces(static_cast<const char*>(text)));
}

const char* SkipBlanks(const char* text) {
  if (text == nullptr) return nullptr;
  while (IsBlankByte(static_cast<unsigned char>(*text))) ++text;
  return text;
}

char* SkipBlanks(char* text) {
  return const_cast<char*>(SkipBlanks(static_cast<const char*>(text)));
}

const char* FindTextAfter(const char* text, const char* pattern) {
  // Goes through FindText, so the "@@" placeholder rule applies here too, and the returned
  // position may be the terminator when the match ends the text.
  const char* hit = FindText(text, pattern);
  if (hit == nullptr) return nullptr;
  return hit + std::strlen(pattern);
}

const char* FindText(const char* text, const char* pattern) {
  if (text == nullptr || pattern == nullptr) return nullptr;
  if (pattern[0] == '@' && pattern[1] == '@') {
    // Placeholders: "@@@NAME@@" holds the placeholder at its last two "@".
    const char* hit = std::strstr(text, "@@");
    // In "x@@@TEXT@@" the first hit is at index 1; the character two places on is another "@", so
    // the hit moves to index 2, where "@@TEXT@@" matches. Reading two places on is within the
    // text, since both characters before it are "@" and it is at worst the terminator.
    while (hit != nullptr) {
      while (hit[2] == '@') ++hit;
      if (MatchesAtNoCase(hit, pattern)) return hit;
      // The run of "@" ended at this pair, so the search resumes behind it. The closing "@@" of
      // one placeholder can still be tried as the start of the next.
      hit = std::strstr(hit + 2, "@@");
    }
    return nullptr;
  }
  for (const char* p = text; *p != '\0'; ++p) {
    if (MatchesAtNoCase(p, pattern)) return p;
  }
  // The loop never runs for an empty text, so an empty pattern is answered here to be found at the
  // start of that text as well.
  return pattern[0] == '\0' ? text : nullptr;
}

char* FindText(char* text, const char* pattern) {
  return const_cast<char*>(FindText(static_cast<const char*>(text), pattern));
}

const char* FindInBuffer(const char* buffer, const char* pattern, size_t length) {
  if (buffer == nullptr || pattern == nullptr) return nullptr;
  // The view carries the length, so a NUL inside the buffer does not end the search; the pattern
  // still ends at its own terminator.
  std::string_view haystack(buffer, length);
  size_t at = haystack.find(pattern);
  return at == std::string_view::npos ? nullptr : buffer + at;
}

void CutAtBlank(char* text) {
  if (text == nullptr) return;
  char* blank = std::strchr(text, ' ');
  if (blank != nullptr) *blank = '\0';
}

void TrimTrailingBlanks(char* text) {
  if (text == nullptr) return;
  size_t length = std::strlen(text);
  while (length > 0 && IsBlankByte(static_cast<unsigned char>(text[length - 1]))) --length;
  text[length] = '\0';
}

void TrimTrailingBlanks(std::string& text) {
  while (!text.empty() && IsBlankByte(static_cast<unsigned char>(text.back()))) text.pop_back();
}

std::vector<std::string_view> SplitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  // "a\r\n\r\nb\n" gives "a", "" and "b": after the last LF nothing is left, so no extra empty
  // line is added. The views point into the caller's text and are valid only as long as it is.
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

std::string_view CutUtf8(std::string_view text, size_t limit) {
  if (text.size() <= limit) return text;
  const auto continues = [&text](size_t at) {
    return (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80;
  };
  // A character has at most three bytes after its first.
  size_t end = limit;
  // The byte at the cut is the first one dropped; if it is a continuation byte, the cut is inside
  // a character. For the bytes 61 C3 A9 with limit 2, A9 is such a byte, so the cut moves back to
  // C3 and only 61 remains. The early return above guarantees that a byte exists at the limit. The
  // result is empty when the first character alone exceeds the limit.
  for (int back = 0; back < 3 && end > 0 && continues(end); ++back) --end;
  if (continues(end)) end = limit;
  return text.substr(0, end);
}

int ToUpperChar(int c) {
  return (c >= 'a' && c <= 'z') ? c - 'a' + 'A' : c;
}

int ToLowerChar(int c) {
  return (c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c;
}

int StartsWithNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && EqualsNoCase(text.substr(0, prefix.size()), prefix) ? 1
                                                                                             : 0;
}

int EqualsNoCase(std::string_view a, std::string_view b) {
  // Lengths decide first, so the loop can index both views with one counter, and NUL bytes are
  // compared like any others.
  if (a.size() != b.size()) return 0;
  for (size_t i = 0; i < a.size(); ++i) {
    if (ToLowerChar(static_cast<unsigned char>(a[i])) !=
        ToLowerChar(static_cast<unsigned char>(b[i])))
      return 0;
  }
  return 1;
}

// --- Settings and small parsers ------------------------------------------------

int IsYesText(std::string_view text) {
  if (text.empty()) return 0;
  // Only the first character counts here, so "yes", "Y" and "10" are all yes, while "TRUE" must
  // match as a whole word.
  if (text[0] == 'Y' || text[0] == 'y' || text[0] == '1') return 1;
  return EqualsNoCase(text, "TRUE");
}

int ParseBoolSetting(const char* text) {
  if (text == nullptr) return 0;
  return (IsYesText(text) || EqualsNoCase(text, "On")) ? 1 : 0;
}

int SplitHostPort(std::string_view text, std::string& host, int& port) {
  size_t colon = text.find(':');
  host.assign(text.substr(0, colon));
  if (colon == std::string_view::npos) return 0;
  int value = 0;
  for (size_t i = colon + 1; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    // Once the value has six digits the rest are passed over: "1234567" gives 123456. The result
    // can therefore exceed 65535, the highest port number, and is not range-checked here.
    if (value <= 99999) value = value * 10 + (text[i] - '0');  // stays far from overflow
  }
  port = value;
  return 1;
}

std::string GetHostFromURL(std::string_view url) {
  auto dropPrefix = [&url](std::string_view prefix) {
    if (url.size() >= prefix.size() && EqualsNoCase(url.substr(0, prefix.size()), prefix))
      url.remove_prefix(prefix.size());
  };
  dropPrefix("http://");
  dropPrefix("https://");
  url = url.substr(0, url.find('\\'));
  url = url.substr(0, url.find('/'));
  return std::string(url);
}

int IsDottedIPAddress(std::string_view text) {
  text = StripBlanks(text);
  if (text.empty()) return 0;
  int dots = 0;
  for (char c : text) {
    if (c == '.') {
      ++dots;
    } else if (c < '0' || c > '9') {
      return 0;
    }
  }
  if (dots != 3) return 0;
  int numbers[4];
  if (ParseDottedNumbers(text, false, numbers) != 4) return 0;
  return numbers[0] != 0 ? 1 : 0;
}

int IsDottedIPAddress(char* text) {
  if (text == nullptr) return 0;
  // This changes the caller's buffer even when the answer is 0.
  TrimTrailingBlanks(text);
  return IsDottedIPAddress(std::string_view(text));
}

int IsInCommaList(const char* text, const char* list) {
  if (text == nullptr || list == nullptr) return 0;
  std::string_view rest(list);
  while (true) {
    size_t comma = rest.find(',');
    // Each entry is compared whole, so an empty text matches an empty entry, as in "a,,b" or an
    // empty list. Blanks before the very first entry are not skipped.
    if (EqualsNoCase(rest.substr(0, comma), text)) return 1;
    if (comma == std::string_view::npos) return 0;
    rest.remove_prefix(comma + 1);
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  }
}

int MatchIPPattern(const char* pattern, const char* address) {
  if (pattern == nullptr || address == nullptr) return 0;
  int want[4] = {0, 0, 0, 0};
  int have[4] = {0, 0, 0, 0};
  if (ParseDottedNumbers(pattern, true, want) == 0) return 0;
  if (ParseDottedNumbers(address, false, have) == 0) return 0;
  for (int i = 0; i < 4; ++i) {
    if (want[i] != -1 && want[i] != have[i]) return 0;
  }
  return 1;
}

int MatchIPAddressList(const char* address, const char* list) {
  if (list == nullptr) return 1;
  std::string compact;
  for (size_t i = 0; list[i] != '\0' && i < kMaxAddressList; ++i) {
    if (list[i] != ' ') compact += list[i];
  }
  // No list, or one of blanks only, means no restriction and matches whatever the address is, even
  // null. A list of separators alone is not empty in this sense and matches nothing.
  if (compact.empty()) return 1;
  size_t start = 0;
  // The bound includes the size itself so that a trailing separator yields one last empty entry,
  // which is skipped; the next start is then size + 1 and ends the loop.
  while (start <= compact.size()) {
    size_t end = compact.find_first_of(",;", start);
    if (end == std::string::npos) end = compact.size();
    std::string entry = compact.substr(start, end - start);
    if (!entry.empty() && MatchIPPattern(entry.c_str(), address)) return 1;
    start = end + 1;
  }
  return 0;
}

int FindNameInList(StringList* list, const char* text) {
  if (list == nullptr || text == nullptr) return 0;
  std::string_view name(text);
  // The length cap applies to the searched name only, not to the entries. An empty name matches an
  // entry that is empty or begins with a blank.
  name = name.substr(0, name.find(' ')).substr(0, kMaxListName);
  int count = StringListCount(*list);
  for (int i = 0; i < count; ++i) {
    std::string_view entry(StringListGet(*list, i));
    if (EqualsNoCase(entry.substr(0, entry.find(' ')), name)) return 1;
  }
  return 0;
}

// --- Escapes and hexadecimal digits -----------------------------------------------

void EscapeLineBreaks(std::string& text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (char c : text) {
    if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  text.swap(out);
}

int EscapeLineBreaks(char* text, size_t size) {
  if (text == nullptr) return 0;
  std::string escaped(text);
  EscapeLineBreaks(escaped);
  // The extra one is for the terminator: "a" followed by LF becomes three characters and needs a
  // size of at least 4. The work is done in a separate string so that the buffer is untouched on
  // failure.
  if (escaped.size() + 1 > size) return 0;
  std::memcpy(text, escaped.c_str(), escaped.size() + 1);
  return 1;
}

void UnescapeLineBreaks(char* text) {
  if (text == nullptr) return;
  char* out = text;
  for (const char* in = text; *in != '\0'; ++in) {
    // in[1] is at worst the terminator, so a backslash at the end is safe.
    if (in[0] == '\\' && (in[1] == 'r' || in[1] == 'n')) {
      *out++ = in[1] == 'r' ? '\r' : '\n';
      ++in;
    } else {
      *out++ = *in;
    }
  }
  *out = '\0';
}

void UnescapeLineBreaks(std::string& text) {
  size_t out = 0;
  for (size_t in = 0; in < text.size(); ++in) {
    // The length test precedes the look at the next character, so a lone backslash at the end is
    // copied as it is. The write index never passes the read index, which lets the string be
    // rewritten in place before it is shortened.
    if (text[in] == '\\' && in + 1 < text.size() && (text[in + 1] == 'r' || text[in + 1] == 'n')) {
      text[out++] = text[in + 1] == 'r' ? '\r' : '\n';
      ++in;
    } else {
      text[out++] = text[in];
    }
  }
  text.resize(out);
}

int HexDigitValue(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 0;
}

int IsHexDigit(int c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

char HexDigitChar(int value) {
  if (value >= 0 && value <= 9) return static_cast<char>('0' + value);
  if (value >= 10 && value <= 15) return static_cast<char>('A' + value - 10);
  return '0';
}

int IsHexText(std::string_view text) {
  for (char c : text)
    if (!IsHexDigit(static_cast<unsigned char>(c))) return 0;
  return 1;
}

void AppendHexOctets(std::string& out, std::string_view octets, bool lowerCase) {
  static constexpr char kUpper[] = "0123456789ABCDEF";
  static constexpr char kLower[] = "0123456789abcdef";
  const char* digits = lowerCase ? kLower : kUpper;
  out.reserve(out.size() + 2 * octets.size());
  // Taking each byte as unsigned keeps the shifted value in 0-15; a negative char would index
  // outside the digit table.
  for (unsigned char c : octets) {
    out += digits[c >> 4];
    out += digits[c & 0x0F];
  }
}

std::string HexOctetsText(std::string_view octets, bool lowerCase) {
  std::string hex;
  AppendHexOctets(hex, octets, lowerCase);
  return hex;
}

std::string HexOctet(unsigned value) {
  // Higher bits are masked away: 0x1F3 gives "F3".
  return {HexDigitChar(static_cast<int>(value >> 4 & 0x0F)),
          HexDigitChar(static_cast<int>(value & 0x0F))};
}

int ReadHexByte(const char*& position) {
  int value = 0;
  for (int digit = 0; digit < 2; ++digit) {
    // The shift happens even when the text has ended, so a single digit "4" becomes 0x40, not
    // 0x04. The position stays on the terminator and never moves beyond it. It must not be null.
    value <<= 4;
    if (*position != 0) {
      value |= HexDigitValue(static_cast<unsigned char>(*position));
      ++position;
    }
  }
  return value;
}

uint32_t ParseHexNumber(const char* text) {
  // Each digit shifts the value by four bits, so of more than eight digits only the last eight
  // count: "123456789" gives 0x23456789. A null text gives 0.
  uint32_t value = 0;
  for (const char* p = text; p != nullptr && IsHexDigit(static_cast<unsigned char>(*p)); ++p)
    value = value << 4 | static_cast<uint32_t>(HexDigitValue(static_cast<unsigned char>(*p)));
  return value;
}

size_t DecodeHexOctets(std::string_view hex, std::vector<uint8_t>& octets) {
  octets.clear();
  octets.reserve(hex.size() / 2);
  size_t at = 0;
  // Requiring a full pair leaves a lone last digit undecoded: "41427" gives 0x41 and 0x42 and
  // returns 4. Comparing the result with the input size tells a caller whether everything was
  // decoded.
  for (; at + 1 < hex.size(); at += 2) {
    const auto high = static_cast<unsigned char>(hex[at]);
    const auto low = static_cast<unsigned char>(hex[at + 1]);
    if (!IsHexDigit(high) || !IsHexDigit(low)) break;
    octets.push_back(static_cast<uint8_t>(HexDigitValue(high) << 4 | HexDigitValue(low)));
  }
  return at;
}

std::string DecodeHexSkippingOthers(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size() / 2);
  // Holds the first digit of a pair until the second arrives; -1 means none is waiting, since 0 is
  // a valid digit. Skipped characters do not break a pair: "4 1-42 5" gives 0x41 and 0x42, and the
  // 5 is dropped.
  int high = -1;
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (!IsHexDigit(u)) continue;
    if (high < 0) {
      high = HexDigitValue(u);
    } else {
      bytes.push_back(static_cast<char>(high << 4 | HexDigitValue(u)));
      high = -1;
    }
  }
  return bytes;
}

void AppendBounded(char* buffer, const char* text, size_t size) {
  if (buffer == nullptr || text == nullptr || size == 0) return;
  size_t used = strnlen(buffer, size);
  // Also covers a buffer without a terminator in its first size bytes: strnlen then returns size
  // and nothing is written.
  if (used + 1 >= size) return;
  // With size 8, "hello" in the buffer and "world" to add, the room is 2 and the result is
  // "hellowo" with its terminator in the last byte.
  size_t room = size - 1 - used;
  size_t add = strnlen(text, room);
  std::memcpy(buffer + used, text, add);
  buffer[used + add] = '\0';
}

void ReplacePathChars(char* text) {
  if (text == nullptr) return;
  for (; *text != '\0'; ++text) {
    if (*text == ':' || *text == '/' || *text == '\\') *text = '-';
  }
}

void ReplacePathChars(std::string& text) {
  for (char& c : text) {
    if (c == ':' || c == '/' || c == '\\') c = '-';
  }
}

std::string GetFileNamePart(std::string_view path) {
  // Only the backslash separates here, so "a/b" comes back whole, unlike in GetLastPathComponent.
  // A path that ends in the separator gives an empty name.
  size_t slash = path.rfind('\\');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string GetLastPathComponent(std::string_view path) {
  size_t slash = path.find_last_of("\\/");
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// --- Authentication pieces -----------------------------------------------------------

void ComputeMD5Hex(const char* text, char* out) {
  std::string hex = ComputeMD5Hex(std::string_view(text == nullptr ? "" : text));
  // The caller's buffer must hold kMD5HexSize bytes, as the terminator is copied along with the
  // digits. A null text is hashed as an empty one.
  std::memcpy(out, hex.c_str(), kMD5HexSize);
}

std::string ComputeMD5Hex(std::string_view text) {
  MD5_CTX context;
  MD5Init(&context);
  MD5Update(&context, reinterpret_cast<const uint8_t*>(text.data()), text.size());
  uint8_t digest[MD5_DIGEST_LENGTH];
  MD5Final(digest, &context);
  return HexOctetsText(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest),
                       true);
}

std::string FormatTextV(const char* format, va_list args) {
  char small[512];
  va_list copy;
  // vsnprintf consumes the list it is given, so the first try works on a copy and the original
  // stays usable for a second pass.
  va_copy(copy, args);
  const int n = std::vsnprintf(small, sizeof small, format, copy);
  va_end(copy);
  if (n < 0) return {};
  // The returned length excludes the terminator, so 511 characters still fit the small buffer,
  // while 512 were cut off and need the second pass.
  if (static_cast<size_t>(n) < sizeof small) return std::string(small, static_cast<size_t>(n));
  // The one extra byte takes the terminator that vsnprintf writes; the resize afterwards removes
  // it from the text.
  std::string text(static_cast<size_t>(n) + 1, '\0');
  std::vsnprintf(text.data(), text.size(), format, args);
  text.resize(static_cast<size_t>(n));
  return text;
}

std::string QuotedPrintableEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 16);
  for (char c : text) {
    unsigned char u = static_cast<unsigned char>(c);
    // Line breaks are escaped as well: CR LF becomes "=0D=0A", and the UTF-8 bytes C3 A9 become
    // "=C3=A9". Escaping "=" itself keeps the result unambiguous.
    if (c == '=' || (u < 0x20 && u != 0x1B) || u >= 0x80) {
      out += '=';
      out += HexDigitChar(u >> 4);
      out += HexDigitChar(u & 15);
    } else {
      out += c;
    }
  }
  return out;
}

size_t FindTextNoCase(std::string_view text, std::string_view pattern) {
  // Both lengths are explicit, so NUL bytes take part in the comparison. The "@@" rule of FindText
  // does not apply here.
  if (pattern.size() > text.size()) return std::string_view::npos;
  for (size_t at = 0; at + pattern.size() <= text.size(); ++at) {
    if (EqualsNoCase(text.substr(at, pattern.size()), pattern)) return at;
  }
  return std::string_view::npos;
}

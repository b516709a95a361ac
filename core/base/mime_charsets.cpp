// Character sets of MMS and mail to UTF-8.
#include "core/base/mime_charsets.h"

#include <cstring>
#include <vector>

#include "core/base/base64.h"
#include "core/base/sms_charsets.h"
#include "core/base/text_utils.h"
#include "platform/registry.h"

namespace {

constexpr char32_t kReplacementChar = 0xFFFD;
constexpr char kEscape = 0x1B;
// A longer charset name in an encoded word is no charset anyone sends.
constexpr size_t kMaxWordCharsetLength = 100;

void AppendUtf8(std::string& out, char32_t c) {
  if (c >= 0xD800 && (c <= 0xDFFF || c > 0x10FFFF)) c = kReplacementChar;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | c >> 6);
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | c >> 12);
    out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | c >> 18);
    out += static_cast<char>(0x80 | (c >> 12 & 0x3F));
    out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// UTF-16 to UTF-8 with real 4-byte characters for surrogate pairs (never
// one 3-byte form per half, which no UTF-8 reader accepts).
std::string Utf16ToUtf8(std::span<const uint16_t> units, bool skipByteOrderMarks) {
  std::string out;
  out.reserve(units.size());
  for (size_t i = 0; i < units.size() && units[i] != 0; ++i) {
    const char32_t unit = units[i];
    if (unit == 0xFEFF && skipByteOrderMarks) continue;
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
        units[i + 1] <= 0xDFFF) {
      AppendUtf8(out, 0x10000 + ((unit - 0xD800) << 10) + (units[i + 1] - 0xDC00));
      ++i;
    } else {
      AppendUtf8(out, unit);  // a lone half becomes U+FFFD there
    }
  }
  return out;
}

// Copies `text` into a buffer of `size` bytes, cut at a character's start.
size_t CopyToBuffer(std::string_view text, char* buffer, size_t size) {
  if (size == 0) return 0;
  const std::string_view kept = CutUtf8(text, size - 1);
  std::memcpy(buffer, kept.data(), kept.size());
  buffer[kept.size()] = 0;
  return kept.size();
}

int CodePageTextToUtf8(std::string_view text, unsigned codePage, std::string& out) {
  std::vector<uint16_t> units;
  unsigned error = 0;
  if (codePage == 0 || !CodePageToWideChar(codePage, text, units, error)) return 0;
  out = Utf16ToUtf8(units, false);
  return 1;
}

// The code page a text in `charset` is converted from, 0 for none (UTF-8
// itself, or a name nobody knows).  ISO-2022-JP text with escapes is
// turned into Shift_JIS on the way, and the name changes with it.
unsigned PrepareCharsetText(std::string& charset, std::string& text) {
  if (text.empty()) return 0;
  if (EqualsNoCase(charset, "ISO-2022-JP") && ConvertISO2022JPToShiftJIS(text)) {
    charset = "shift-jis";
  }
  if (charset.empty() || EqualsNoCase(charset, "utf-8")) return 0;
  // The built-in list gives the ISO-8859 charsets past Latin-1 a Windows
  // code page that only resembles them (ISO-8859-5 as 1251 puts other
  // Cyrillic letters at the same bytes); text is read in the charset's own
  // code page from the database.  Latin-1 keeps 1252, its superset, which
  // mail labelled Latin-1 relies on for quotes and the euro sign.
  if (StartsWithNoCase(charset, "iso-8859-") && !EqualsNoCase(charset, "iso-8859-1")) {
    const unsigned exact = LookUpCharsetCodePage(charset);
    if (exact != 0) return exact;
  }
  return CharsetToCodePage(charset);
}

// One encoded word at `at` ("=?" found there): its charset, encoding letter
// and encoded text, and the position behind its "?=".  As every mail reader
// takes them: the charset holds no "?", the letter is B or Q, and the
// encoded text runs to the first "?=".
struct EncodedWord {
  std::string_view charset;
  char encoding = 0;
  std::string_view encoded;
  size_t end = 0;
};

bool ReadEncodedWord(std::string_view header, size_t at, EncodedWord& word) {
  const size_t charsetStart = at + 2;
  const size_t charsetEnd = header.find('?', charsetStart);
  if (charsetEnd == std::string_view::npos || charsetEnd - charsetStart > kMaxWordCharsetLength ||
      charsetEnd + 2 >= header.size() || header[charsetEnd + 2] != '?') {
    return false;
  }
  const char letter =
      static_cast<char>(ToUpperChar(static_cast<unsigned char>(header[charsetEnd + 1])));
  if (letter != 'B' && letter != 'Q') return false;
  const size_t encodedStart = charsetEnd + 3;
  const size_t close = header.find("?=", encodedStart);
  if (close == std::string_view::npos) return false;
  const std::string_view encoded = header.substr(encodedStart, close - encodedStart);
  // A word lies within one line.
  if (encoded.find_first_of("\r\n") != std::string_view::npos ||
      header.substr(charsetStart, charsetEnd - charsetStart).find_first_of("\r\n") !=
          std::string_view::npos) {
    return false;
  }
  word.charset = header.substr(charsetStart, charsetEnd - charsetStart);
  word.encoding = letter;
  word.encoded = encoded;
  word.end = close + 2;
  return true;
}

std::string DecodeQuotedPrintableWord(std::string_view encoded) {
  std::string out;
  for (size_t i = 0; i < encoded.size(); ++i) {
    const char c = encoded[i];
    if (c == '_') {
      out += ' ';
    } else if (c == '=' && i + 2 < encoded.size() && IsHexDigit(encoded[i + 1]) &&
               IsHexDigit(encoded[i + 2])) {
      out += static_cast<char>(HexDigitValue(encoded[i + 1]) << 4 | HexDigitValue(encoded[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

std::string DecodeWord(const EncodedWord& word) {
  std::string text = word.encoding == 'B' ? Base64Decode(std::string(word.encoded).c_str())
                                          : DecodeQuotedPrintableWord(word.encoded);
  // RFC 2231 lets a language follow the charset ("utf-8*en").
  std::string charset(word.charset.substr(0, word.charset.find('*')));
  ConvertCharsetToUTF8(charset, text);
  // The header stays one line and one C string.
  for (char& c : text) {
    if (c == '\r' || c == '\n' || c == '\0') c = ' ';
  }
  return text;
}

bool IsAllWhiteSpace(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c != ' ' && c != '\t') return false;
  }
  return true;
}

struct NamedEntity {
  const char* name;  // with its ";"
  char32_t value;
};
constexpr NamedEntity kNamedEntities[] = {
    {"quot;", '"'}, {"amp;", '&'},     {"apos;", '\''},  {"lt;", '<'},
    {"gt;", '>'},   {"nbsp;", 0x00A0}, {"shy;", 0x00AD},
};

// The reference or entity at `at` ("&" there): its value and length.
bool ReadXmlReference(std::string_view text, size_t at, char32_t& value, size_t& length) {
  size_t i = at + 1;
  if (i < text.size() && text[i] == '#') {
    const bool hex = i + 1 < text.size() && text[i + 1] == 'x';
    i += hex ? 2 : 1;
    const size_t digitsStart = i;
    char32_t number = 0;
    for (; i < text.size() && (hex ? IsHexDigit(text[i]) : (text[i] >= '0' && text[i] <= '9'));
         ++i) {
      number = number * (hex ? 16 : 10) + static_cast<char32_t>(HexDigitValue(text[i]));
      if (number > 0x10FFFF) number = 0x110000;  // past Unicode, and no overflow
    }
    if (i == digitsStart || i >= text.size() || text[i] != ';') return false;
    value = number;
    length = i + 1 - at;
    return true;
  }
  for (const NamedEntity& entity : kNamedEntities) {
    if (StartsWithNoCase(text.substr(i), entity.name)) {
      value = entity.value;
      length = 1 + std::strlen(entity.name);
      return true;
    }
  }
  return false;
}

}  // namespace

char32_t ReadUtf8Char(std::string_view text, size_t& at) {
  if (at >= text.size()) return 0;
  const auto lead = static_cast<unsigned char>(text[at++]);
  int more = lead >= 0xF0 && lead <= 0xF7   ? 3
             : lead >= 0xE0 && lead <= 0xEF ? 2
             : lead >= 0xC0 && lead <= 0xDF ? 1
                                            : 0;
  if (more == 0) return lead;  // ASCII, or a byte that starts nothing
  char32_t c = lead & (0x3F >> more);
  for (; more > 0; --more) {
    if (at >= text.size() || (static_cast<unsigned char>(text[at]) & 0xC0) != 0x80) return '-';
    c = c << 6 | (static_cast<unsigned char>(text[at++]) & 0x3F);
  }
  if (c == 0) return '-';  // an overlong NUL would end a C string early
  return c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF) ? kReplacementChar : c;
}

int ConvertUTF8ToGSM(const char* text, char* septets, int* count) {
  return Utf8ToGsm(text != nullptr ? text : "", septets, count);
}

char* ConvertGSMToUTF8(const char* septets, int count, char* text, size_t size) {
  if (size == 0) return text;
  return text + GsmToUtf8(septets, count, text, size);
}

std::string ConvertUTF16ToUTF8(std::span<const uint16_t> units) {
  return Utf16ToUtf8(units, true);
}

size_t ConvertUTF16ToUTF8(std::span<const uint16_t> units, char* text, size_t size) {
  return CopyToBuffer(Utf16ToUtf8(units, true), text, size);
}

int ConvertCodePageToUTF8(std::string& text, unsigned codePage) {
  std::string out;
  if (!CodePageTextToUtf8(text, codePage, out)) return 0;
  text = std::move(out);
  return 1;
}

int ConvertCodePageToUTF8(char* text, size_t size, unsigned codePage) {
  if (text == nullptr || size == 0) return 0;
  std::string out;
  if (!CodePageTextToUtf8(std::string_view(text, strnlen(text, size - 1)), codePage, out)) return 0;
  CopyToBuffer(out, text, size);
  return 1;
}

unsigned CharsetToCodePage(std::string_view charset) {
  return GetCodePageForCharset(std::string(charset).c_str());
}

bool ConvertCharsetToUTF8(std::string& charset, std::string& text) {
  std::string work = text;
  const unsigned codePage = PrepareCharsetText(charset, work);
  std::string out;
  if (codePage == 0 || !CodePageTextToUtf8(work, codePage, out)) return false;
  text = std::move(out);
  return true;
}

bool ConvertCharsetToUTF8(std::string& charset, char* text, size_t size) {
  if (text == nullptr || size == 0) return false;
  std::string work(text, strnlen(text, size - 1));
  std::string name = charset;
  if (!ConvertCharsetToUTF8(name, work) || work.size() + 1 > size) return false;
  charset = name;
  std::memcpy(text, work.c_str(), work.size() + 1);
  return true;
}

bool ConvertISO2022JPToShiftJIS(std::string& text) {
  std::string out;
  out.reserve(text.size());
  bool found = false;
  bool twoByte = false;
  for (size_t i = 0; i < text.size();) {
    if (text[i] == kEscape && i + 2 < text.size()) {
      const char a = text[i + 1];
      const char b = static_cast<char>(ToUpperChar(static_cast<unsigned char>(text[i + 2])));
      if (a == '(' && (b == 'B' || b == 'J')) {
        twoByte = false, found = true, i += 3;
        continue;
      }
      if (a == '$' && (b == '@' || b == 'B')) {
        twoByte = true, found = true, i += 3;
        continue;
      }
    }
    const auto j1 = static_cast<unsigned char>(text[i]);
    const auto j2 = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
    if (twoByte && j1 >= 0x21 && j1 <= 0x7E && j2 >= 0x21 && j2 <= 0x7E) {
      out += static_cast<char>(((j1 + 1) >> 1) + (j1 <= 0x5E ? 0x70 : 0xB0));
      out += static_cast<char>(j2 + ((j1 & 1) == 0 ? 0x7E : (j2 < 0x60 ? 0x1F : 0x20)));
      i += 2;
    } else {
      out += text[i++];
    }
  }
  if (found) text = std::move(out);
  return found;
}

bool ConvertISO2022JPToShiftJIS(char* text) {
  if (text == nullptr) return false;
  std::string work(text);
  if (!ConvertISO2022JPToShiftJIS(work)) return false;
  std::memcpy(text, work.c_str(), work.size() + 1);  // never longer
  return true;
}

void DecodeRFC2047ToUTF8(std::string& header, size_t maximumLength) {
  std::string whole = header;
  if (ConvertISO2022JPToShiftJIS(whole)) {
    std::string charset = "shift-jis";
    if (ConvertCharsetToUTF8(charset, whole)) header = std::move(whole);
  } else {
    std::string out;
    size_t from = 0;    // start of the text not yet copied
    size_t search = 0;  // where the next "=?" is looked for
    bool afterWord = false;
    for (size_t at; (at = header.find("=?", search)) != std::string::npos;) {
      EncodedWord word;
      if (!ReadEncodedWord(header, at, word)) {
        search = at + 1;
        continue;
      }
      const std::string_view between(header.data() + from, at - from);
      // Blanks between two encoded words only separate them.
      if (!(afterWord && IsAllWhiteSpace(between))) out += between;
      out += DecodeWord(word);
      from = search = word.end;
      afterWord = true;
    }
    out.append(header, from);
    header = std::move(out);
  }
  if (maximumLength == 0) {
    header.clear();
  } else if (header.size() > maximumLength - 1) {
    header.resize(CutUtf8(header, maximumLength - 1).size());
  }
}

void DecodeRFC2047ToUTF8(char* header, size_t size) {
  if (header == nullptr || size == 0) return;
  std::string work(header, strnlen(header, size - 1));
  DecodeRFC2047ToUTF8(work, size);
  std::memcpy(header, work.c_str(), work.size() + 1);
}

std::string EncodeRFC2047Words(std::string_view charset, std::string_view text) {
  constexpr size_t kMaxWordLength = 75;
  const std::string open = "=?" + std::string(charset) + "?Q?";
  const size_t room = kMaxWordLength - open.size() - 2;
  const bool utf8 = EqualsNoCase(charset, "utf-8") != 0;
  std::string out;
  std::string word;
  auto flush = [&] {
    if (word.empty()) return;
    if (!out.empty()) out += "\r\n ";
    out += open + word + "?=";
    word.clear();
  };
  size_t at = 0;
  while (at < text.size()) {
    // One character's octets (one octet outside UTF-8) go into one word.
    size_t next = at + 1;
    if (utf8)
      while (next < text.size() && (static_cast<unsigned char>(text[next]) & 0xC0) == 0x80 &&
             next - at < 4)
        ++next;
    std::string piece;
    for (size_t i = at; i < next; ++i) {
      const auto u = static_cast<unsigned char>(text[i]);
      if (u == ' ') {
        piece += '_';
      } else if (u <= 0x20 || u >= 0x7F || u == '=' || u == '?' || u == '_') {
        piece += '=';
        piece += HexDigitChar(u >> 4);
        piece += HexDigitChar(u & 0x0F);
      } else {
        piece += static_cast<char>(u);
      }
    }
    if (word.size() + piece.size() > room) flush();
    word += piece;
    at = next;
  }
  flush();
  return out;
}

std::string FormatMimeParameter(std::string_view name, std::string_view value) {
  bool plain = true;
  for (char c : value) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u >= 0x7F || c == '"' || c == '\\') plain = false;
  }
  if (plain) return std::string(name) + "=\"" + std::string(value) + "\"";
  std::string out = std::string(name) + "*=utf-8''";
  constexpr std::string_view kKept = "!#$&+-.^_`|~";
  for (char c : value) {
    const auto u = static_cast<unsigned char>(c);
    if ((u >= '0' && u <= '9') || (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') ||
        kKept.find(c) != std::string_view::npos) {
      out += c;
    } else {
      out += '%';
      out += HexDigitChar(u >> 4);
      out += HexDigitChar(u & 0x0F);
    }
  }
  return out;
}

void DecodeXmlEntities(std::string& text) {
  if (text.find('&') == std::string::npos) return;
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    char32_t value = 0;
    size_t length = 0;
    if (text[i] == '&' && ReadXmlReference(text, i, value, length)) {
      if (value != 0) AppendUtf8(out, value);
      i += length;
    } else {
      out += text[i++];
    }
  }
  text = std::move(out);
}

void DecodeXmlEntities(char* text) {
  if (text == nullptr) return;
  std::string work(text);
  DecodeXmlEntities(work);
  std::memcpy(text, work.c_str(), work.size() + 1);  // never longer
}

void EscapeXmlInPlace(char* text, size_t size) {
  if (text == nullptr || size == 0) return;
  size_t length = strnlen(text, size);
  if (length == size) text[--length] = 0;
  for (size_t i = 0; i < length; ++i) {
    const char* entity = text[i] == '&'   ? "&amp;"
                         : text[i] == '<' ? "&lt;"
                         : text[i] == '>' ? "&gt;"
                                          : nullptr;
    if (entity == nullptr) continue;
    const size_t entityLength = std::strlen(entity);
    if (length - 1 + entityLength + 1 > size) {
      text[i] = '-';
      continue;
    }
    std::memmove(text + i + entityLength, text + i + 1, length - i);  // the rest and its NUL
    std::memcpy(text + i, entity, entityLength);
    length += entityLength - 1;
    i += entityLength - 1;
  }
}

// The WBXML text encoder and the start-tag readers (see wbxml_text.h).
//
// EncodeWbxmlText walks the text once.  At each position, in this order: a
// "&#36;" or "&#x24;" becomes "$"; a named entity becomes its byte (written
// as ENTITY in content, kept as a character in attributes); a "$" starts a
// WML variable reference ("$$" is a plain "$"); when the rest of the text is
// a string-table entry it is written as STR_T and the text ends; otherwise
// the character goes into the open inline string, converted on the way.
#include "gateway/wap/wbxml_text.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "core/base/sms_charsets.h"
#include "core/base/text_utils.h"
#include "platform/registry.h"

// --- String table ----------------------------------------------------------------

long WbxmlStringTable::Find(std::string_view text) const {
  for (const Entry& entry : entries_) {
    if (entry.length == text.size() &&
        std::memcmp(bytes_.data() + entry.offset, text.data(), text.size()) == 0)
      return static_cast<long>(entry.offset);
  }
  return -1;
}

long WbxmlStringTable::FindNoCase(std::string_view text) const {
  for (const Entry& entry : entries_) {
    if (entry.length == text.size() &&
        EqualsNoCase(std::string_view(bytes_.data() + entry.offset, entry.length), text))
      return static_cast<long>(entry.offset);
  }
  return -1;
}

long WbxmlStringTable::Add(std::string_view text) {
  if (text.size() + 1 > maximum_ - std::min(maximum_, bytes_.size())) return -1;
  const auto offset = static_cast<uint32_t>(bytes_.size());
  bytes_.append(text);
  bytes_.push_back('\0');
  entries_.push_back({offset, static_cast<uint32_t>(text.size())});
  return offset;
}

namespace {

enum class Escaping { kEscape = 0, kUnescape = 1, kNone = 2 };
constexpr unsigned char kExtI0 = 0x40;  // EXT_I_0..2: the name inline
constexpr unsigned char kExtT0 = 0x80;  // EXT_T_0..2: a string-table offset

// The inline string of one call: opened by the first character that goes
// into one, closed before every other token and at the end.
struct InlineString {
  BoundedOutput& out;
  bool open = false;
  void Open() {
    if (!open) out.Put(kWbxmlStrI);
    open = true;
  }
  void Close() {
    if (open) out.Put(0x00);
    open = false;
  }
};

bool IsDigit(unsigned char c) {
  return c >= '0' && c <= '9';
}
bool IsNameChar(unsigned char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

unsigned char At(const std::string& text, size_t i) {
  return i < text.size() ? static_cast<unsigned char>(text[i]) : 0;
}

bool StartsAt(const std::string& text, size_t i, std::string_view what) {
  return i <= text.size() && StartsWithNoCase(std::string_view(text).substr(i), what);
}

// A numeric reference "&#x" hex digits or "&#" decimal digits, with an
// optional ";", at `i` (which holds "&#").  Result the value kept to `mask`;
// `i` moves behind the reference.
uint32_t ReadNumericReference(const std::string& text, size_t& i, uint32_t mask) {
  i += 2;
  uint32_t value = 0;
  if (At(text, i) == 'x' || At(text, i) == 'X') {
    ++i;
    while (IsHexDigit(At(text, i))) value = (value * 16 + HexDigitValue(text[i++])) & mask;
  } else {
    while (IsDigit(At(text, i))) value = (value * 10 + (text[i++] - '0')) & mask;
  }
  if (At(text, i) == ';') ++i;
  return value;
}

void PutUtf8(BoundedOutput& out, uint16_t w) {
  if (w < 0x80) {
    out.Put(static_cast<unsigned char>(w));
  } else if (w < 0x800) {
    out.Put(static_cast<unsigned char>(0xC0 | w >> 6));
    out.Put(static_cast<unsigned char>(0x80 | (w & 0x3F)));
  } else {
    out.Put(static_cast<unsigned char>(0xE0 | w >> 12));
    out.Put(static_cast<unsigned char>(0x80 | ((w >> 6) & 0x3F)));
    out.Put(static_cast<unsigned char>(0x80 | (w & 0x3F)));
  }
}

// `w` in the code page; when the code page lacks it, its low byte, and "-"
// for a low byte of 0, which would end the inline string.
void PutCodePageChar(BoundedOutput& out, unsigned codePage, uint16_t w) {
  std::string bytes;
  if (Ucs2ToCodePageChar(codePage, w, bytes)) {
    out.Append(bytes);
    return;
  }
  const auto low = static_cast<unsigned char>(w & 0xFF);
  out.Put(low != 0 ? low : '-');
}

// A character of a code-page text, or an ASCII byte of a UTF-8 text, at
// `i`; `i` moves behind what it takes.
void ConvertCodePageCharacter(const std::string& text, size_t& i, BoundedOutput& out,
                              const WbxmlTextCoding& coding) {
  const unsigned codePage = coding.codePage != 0 ? coding.codePage : GetAnsiCodePage();
  const unsigned char b = At(text, i);
  const bool reference = b == '&' && At(text, i + 1) == '#';
  const bool lead = IsCodePageLeadByte(codePage, b) != 0;
  if (b < 0x80 && !lead && !reference) {
    out.Put(b);
    ++i;
    return;
  }
  uint16_t w = 0;
  if (reference) {
    w = static_cast<uint16_t>(ReadNumericReference(text, i, 0xFFFF));
    if (w == 0) w = '-';
  } else {
    const size_t count = lead && At(text, i + 1) != 0 ? 2 : 1;
    if (!CodePageCharToUcs2(codePage, std::string_view(text).substr(i, count), &w)) w = b;
    i += count;
  }
  if (coding.outputUtf8) {
    PutUtf8(out, w);
  } else {
    PutCodePageChar(out, codePage, w);
  }
}

// A UTF-8 sequence of a UTF-8 text at `i` (its lead byte 0x80 or above).
void ConvertUtf8Sequence(const std::string& text, size_t& i, BoundedOutput& out,
                         const WbxmlTextCoding& coding) {
  const unsigned char b0 = At(text, i);
  size_t length = 1;
  if ((b0 & 0xFC) == 0xFC) {
    length = 6;
  } else if ((b0 & 0xF8) == 0xF8) {
    length = 5;
  } else if ((b0 & 0xF0) == 0xF0) {
    length = 4;
  } else if ((b0 & 0xE0) == 0xE0) {
    length = 3;
  } else if ((b0 & 0xC0) == 0xC0) {
    length = 2;
  }
  const size_t available = std::min(length, text.size() - i);  // a cut sequence stops at the end
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data() + i);
  i += available;
  if (coding.outputUtf8) {
    out.Append(bytes, available);
    return;
  }
  uint16_t w = 0;
  if (available == length && length == 2) {
    w = static_cast<uint16_t>((bytes[0] & 0x1F) << 6 | (bytes[1] & 0x3F));
  } else if (available == length && length >= 3) {
    const unsigned char* last = bytes + length - 3;  // longer forms: their last three bytes
    w = static_cast<uint16_t>((last[0] & 0x0F) << 12 | (last[1] & 0x3F) << 6 | (last[2] & 0x3F));
  }
  if (w == 0) w = '-';
  PutCodePageChar(out, GetAnsiCodePage(), w);
}

// A variable reference at `i` (a "$" not followed by another).  Writes the
// reference token when the name is not empty; `i` moves behind the whole
// reference with its brackets and suffix.
void EncodeVariable(const WbxmlStringTable& table, const std::string& text, size_t& i,
                    InlineString& inlineString, bool escapeByDefault) {
  size_t p = i + 1;
  const bool bracketed = At(text, p) == '(';
  if (bracketed) ++p;
  std::string name;
  for (;;) {
    const unsigned char c = At(text, p);
    if (IsNameChar(c)) {
      if (name.size() < kMaxWbxmlVariableName) name.push_back(static_cast<char>(c));
      ++p;
    } else if (c == '&' && At(text, p + 1) == '#') {
      const auto value = static_cast<char>(ReadNumericReference(text, p, 0xFF));
      if (value != 0 && name.size() < kMaxWbxmlVariableName) name.push_back(value);
    } else {
      break;
    }
  }
  Escaping escaping = escapeByDefault ? Escaping::kEscape : Escaping::kNone;
  if (At(text, p) == ':') {
    ++p;
    static constexpr struct {
      std::string_view suffix;
      Escaping escaping;
    } kSuffixes[] = {{"noesc", Escaping::kNone},    {"n", Escaping::kNone},
                     {"escape", Escaping::kEscape}, {"esc", Escaping::kEscape},
                     {"e", Escaping::kEscape},      {"unesc", Escaping::kUnescape},
                     {"u", Escaping::kUnescape}};
    for (const auto& s : kSuffixes) {
      if (StartsAt(text, p, s.suffix)) {
        escaping = s.escaping;
        p += s.suffix.size();
        break;
      }
    }
  }
  if (bracketed && At(text, p) == ')') ++p;
  i = p;
  if (name.empty()) return;
  inlineString.Close();
  BoundedOutput& out = inlineString.out;
  const auto mode = static_cast<unsigned char>(escaping);
  const long offset = table.FindNoCase(name);
  if (offset >= 0) {
    out.Put(static_cast<unsigned char>(kExtT0 + mode));
    out.PutUintvar(static_cast<uint32_t>(offset));
  } else {
    out.Put(static_cast<unsigned char>(kExtI0 + mode));
    out.AppendTerminated(name);
  }
}

// The six named entities and their bytes.
struct NamedEntity {
  std::string_view name;
  char byte;
};
constexpr NamedEntity kEntities[] = {{"&amp;", '&'}, {"&quot;", '"'},  {"&lt;", '<'},
                                     {"&gt;", '>'},  {"&apos;", '\''}, {"&nbsp;", '\xA0'}};

}  // namespace

void EncodeWbxmlText(const WbxmlStringTable& table, std::string& text, BoundedOutput& out,
                     bool attributeMode, const WbxmlTextCoding& coding, bool escapeByDefault) {
  if (const size_t nul = text.find('\0'); nul != std::string::npos) text.resize(nul);
  InlineString inlineString{out};
  size_t i = 0;
  while (i < text.size()) {
    if (StartsAt(text, i, "&#36;")) {
      text.replace(i, 5, 1, '$');
    } else if (StartsAt(text, i, "&#x24;")) {
      text.replace(i, 6, 1, '$');
    }
    if (text[i] == '&') {
      bool entityWritten = false;
      for (const NamedEntity& entity : kEntities) {
        if (!StartsAt(text, i, entity.name)) continue;
        text.replace(i, entity.name.size(), 1, entity.byte);
        if (!attributeMode) {
          inlineString.Close();
          out.Put(kWbxmlEntity);
          out.PutUintvar(static_cast<unsigned char>(entity.byte));
          ++i;
          entityWritten = true;
        }
        break;
      }
      if (entityWritten) continue;
    } else if (text[i] == '$') {
      if (At(text, i + 1) == '$') {
        text.erase(i, 1);
      } else {
        EncodeVariable(table, text, i, inlineString, escapeByDefault);
        continue;
      }
    }
    if (i >= text.size()) break;
    const std::string_view rest = std::string_view(text).substr(i);
    if (!table.empty() && (!attributeMode || !EqualsNoCase(rest, "MAXPTIME"))) {
      const long offset = table.Find(rest);
      if (offset >= 0) {
        inlineString.Close();
        out.Put(kWbxmlStrT);
        out.PutUintvar(static_cast<uint32_t>(offset));
        i = text.size();
        break;
      }
    }
    inlineString.Open();
    if (coding.inputUtf8 && static_cast<unsigned char>(text[i]) >= 0x80) {
      ConvertUtf8Sequence(text, i, out, coding);
    } else {
      ConvertCodePageCharacter(text, i, out, coding);
    }
  }
  inlineString.Close();
}

void EncodeWbxmlAttributeText(const WbxmlStringTable& table, std::string& text, BoundedOutput& out,
                              const WbxmlTextCoding& coding, bool escapeByDefault) {
  EncodeWbxmlText(table, text, out, true, coding, escapeByDefault);
}

void EncodeWbxmlContentText(const WbxmlStringTable& table, std::string& text, BoundedOutput& out,
                            const WbxmlTextCoding& coding) {
  EncodeWbxmlText(table, text, out, false, coding, false);
}

// --- Start-tag readers -------------------------------------------------------------

int PackDateTimeOctets(char* text) {
  size_t digits = 0;
  for (const char* p = text; *p != 0; ++p) {
    if (IsDigit(static_cast<unsigned char>(*p))) text[digits++] = *p;
  }
  if (digits == 0) {
    text[0] = 0;
    return 0;
  }
  size_t octets = 0;
  for (size_t d = 0; d < digits; d += 2) {
    const int high = text[d] - '0';
    const int low = d + 1 < digits ? text[d + 1] - '0' : 0;
    text[octets++] = static_cast<char>(high << 4 | low);  // never ahead of the digits read
  }
  while (octets > 1 && text[octets - 1] == 0) --octets;
  return static_cast<int>(octets);
}

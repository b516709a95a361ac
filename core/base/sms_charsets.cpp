// SMS character sets: the GSM 7-bit tables and septet packing, UTF-8
// decoding and encoding of 16-bit units, and the code-page conversions over
// the platform's UCS-2 converters.
#include "core/base/sms_charsets.h"

#include <strings.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/debug_log.h"
#include "core/base/text_utils.h"
#include "platform/registry.h"

namespace {

constexpr unsigned char kEscape = 0x1B;
constexpr unsigned char kNoChar = '-';  // what a target alphabet writes for a character it lacks
constexpr unsigned char kEuroLatin = 0x80;  // the euro sign in Windows-1252
constexpr uint16_t kEuroUnicode = 0x20AC;

// The GSM default alphabet in Windows-1252.  The Greek capitals and the
// escape have no Windows-1252 form and hold "-".
constexpr unsigned char kGsmToLatin[128] = {
    '@',  0xA3, '$', 0xA5, 0xE8, 0xE9, 0xF9, 0xEC, 0xF2, 0xC7, '\n', 0xD8, 0xF8, '\r', 0xC5, 0xE5,
    '-',  '_',  '-', '-',  '-',  '-',  '-',  '-',  '-',  '-',  '-',  '-',  0xC6, 0xE6, 0xDF, 0xC9,
    ' ',  '!',  '"', '#',  0xA4, '%',  '&',  '\'', '(',  ')',  '*',  '+',  ',',  '-',  '.',  '/',
    '0',  '1',  '2', '3',  '4',  '5',  '6',  '7',  '8',  '9',  ':',  ';',  '<',  '=',  '>',  '?',
    0xA1, 'A',  'B', 'C',  'D',  'E',  'F',  'G',  'H',  'I',  'J',  'K',  'L',  'M',  'N',  'O',
    'P',  'Q',  'R', 'S',  'T',  'U',  'V',  'W',  'X',  'Y',  'Z',  0xC4, 0xD6, 0xD1, 0xDC, 0xA7,
    0xBF, 'a',  'b', 'c',  'd',  'e',  'f',  'g',  'h',  'i',  'j',  'k',  'l',  'm',  'n',  'o',
    'p',  'q',  'r', 's',  't',  'u',  'v',  'w',  'x',  'y',  'z',  0xE4, 0xF6, 0xF1, 0xFC, 0xE0,
};

struct GsmExtension {
  unsigned char code;
  unsigned char latin;
};

// The extension table after the escape.  Its form feed (0x0A) is left out
// on purpose: it has no place in a message text.
constexpr GsmExtension kGsmExtensions[] = {
    {0x14, '^'}, {0x28, '{'}, {0x29, '}'}, {0x2F, '\\'},       {0x3C, '['},
    {0x3D, '~'}, {0x3E, ']'}, {0x40, '|'}, {0x65, kEuroLatin},
};

struct GreekCapital {
  uint16_t unicode;
  unsigned char gsm;
};

constexpr GreekCapital kGreekCapitals[] = {
    {0x0393, 0x13}, {0x0394, 0x10}, {0x0398, 0x19}, {0x039B, 0x14}, {0x039E, 0x1A},
    {0x03A0, 0x16}, {0x03A3, 0x18}, {0x03A6, 0x12}, {0x03A8, 0x17}, {0x03A9, 0x15},
};

struct LookAlike {
  const char* latin;  // Windows-1252 characters
  unsigned char gsm;
};

// Windows-1252 characters without a GSM form and the GSM character that
// stands in for them.
constexpr LookAlike kLookAlikes[] = {
    {"\xC0\xC1\xC2\xC3", 'A'},
    {"\xC8\xCA\xCB", 'E'},
    {"\xCC\xCD\xCE\xCF", 'I'},
    {"\xD2\xD3\xD4\xD5\x8C", 'O'},
    {"\xD9\xDA\xDB", 'U'},
    {"\xDD\x9F", 'Y'},
    {"\xD0", 'D'},
    {"\x8A", 'S'},
    {"\x8E", 'Z'},
    {"\xE1\xE2\xE3\xAA", 'a'},
    {"\xEA\xEB", 'e'},
    {"\xED\xEE\xEF", 'i'},
    {"\xF3\xF4\xF5\x9C\xB0", 'o'},
    {"\xFA\xFB\xB5", 'u'},
    {"\xFD\xFF", 'y'},
    {"\xF0", 'd'},
    {"\x9A", 's'},
    {"\x9E", 'z'},
    {"\xE7", 0x09},  // c cedilla as the GSM capital C cedilla
    {"\x83", 'f'},
    {"\x86", 't'},
    {"\xA2\xA9", 'c'},
    {"\xAE", 'R'},
    {"\xD7", 'x'},
    {"\xB2", '2'},
    {"\xB3", '3'},
    {"\xB9", '1'},
    {"\xBA", '0'},
    {"`\x82\x8B\x9B\x91\x92\xB4", '\''},
    {"\x84\x93\x94\xAB\xBB", '"'},
    {"\x85\x95\xB7", '.'},
    {"\xA0", ' '},
};

struct Tables {
  unsigned char gsmExtToLatin[128];
  unsigned char latinToGsm[256];
  unsigned char latinToGsmExt[256];
  uint16_t gsmToGreek[128];  // 0 where the code is no Greek capital
};

constexpr Tables BuildTables() {
  Tables t{};
  for (int i = 0; i < 128; ++i) t.gsmExtToLatin[i] = kNoChar;
  for (int i = 0; i < 256; ++i) t.latinToGsm[i] = t.latinToGsmExt[i] = kNoChar;
  for (int code = 0; code < 128; ++code) {
    const unsigned char latin = kGsmToLatin[code];
    if (latin == kNoChar && code != '-') continue;
    t.latinToGsm[latin] = static_cast<unsigned char>(code);
  }
  for (const GsmExtension& e : kGsmExtensions) {
    t.gsmExtToLatin[e.code] = e.latin;
    t.latinToGsm[e.latin] = kEscape;
    t.latinToGsmExt[e.latin] = e.code;
  }
  // The small tilde and the broken bar go as the tilde and the bar.
  t.latinToGsm[0x98] = kEscape;
  t.latinToGsmExt[0x98] = 0x3D;
  t.latinToGsm[0xA6] = kEscape;
  t.latinToGsmExt[0xA6] = 0x40;
  for (const LookAlike& l : kLookAlikes) {
    for (const char* p = l.latin; *p != 0; ++p)
      t.latinToGsm[static_cast<unsigned char>(*p)] = l.gsm;
  }
  for (const GreekCapital& g : kGreekCapitals) t.gsmToGreek[g.gsm] = g.unicode;
  return t;
}

constexpr Tables kTables = BuildTables();

// The built-in charset list, consulted before the system's database.
constexpr const char* kBuiltInCharsets =
    "[Charset]\r\n"
    "iso-8859-1=1252\r\n"
    "us-ascii=1252\r\n"
    "big5=950\r\n"
    "big-5=950\r\n"
    "gbk=936\r\n"
    "gb2312=936\r\n"
    "gb2312-80=936\r\n"
    "shift-jis=932\r\n"
    "shift_jis=932\r\n"
    "iso-8859-2=1250\r\n"
    "iso-8859-4=1257\r\n"
    "iso-8859-5=1251\r\n"
    "iso-8859-6=1256\r\n"
    "iso-8859-7=1253\r\n"
    "iso-8859-8=1255\r\n"
    "iso-8859-9=1254\r\n";

// One unit as UTF-8, each unit on its own (a surrogate gets a three-byte
// form of its own).  Result the byte count.
int EncodeUtf8(uint16_t unit, char out[3]) {
  if (unit < 0x80) {
    out[0] = static_cast<char>(unit);
    return 1;
  }
  if (unit < 0x800) {
    out[0] = static_cast<char>(0xC0 | unit >> 6);
    out[1] = static_cast<char>(0x80 | (unit & 0x3F));
    return 2;
  }
  out[0] = static_cast<char>(0xE0 | unit >> 12);
  out[1] = static_cast<char>(0x80 | (unit >> 6 & 0x3F));
  out[2] = static_cast<char>(0x80 | (unit & 0x3F));
  return 3;
}

// Writes characters into a caller's buffer and keeps it terminated.  An
// exact writer takes a character while it fits with the terminator; an
// in-place writer (the rule of the in-place conversions) only while at
// least 8 bytes remain.
struct TextWriter {
  char* text;
  size_t size;
  bool inPlace;
  size_t length = 0;

  TextWriter(char* text, size_t size, bool inPlace) : text(text), size(size), inPlace(inPlace) {}

  bool Put(const char* bytes, size_t count) {
    const size_t room = size > length ? size - length : 0;
    if (inPlace ? room < 8 : room < count + 1) return false;
    std::memcpy(text + length, bytes, count);
    length += count;
    return true;
  }
  bool PutUnit(uint16_t unit) {
    char bytes[3];
    return Put(bytes, static_cast<size_t>(EncodeUtf8(unit, bytes)));
  }
  bool PutByte(unsigned char byte) {
    const char c = static_cast<char>(byte);
    return Put(&c, 1);
  }
  int Finish() {
    if (size > 0) text[length] = 0;
    return static_cast<int>(length);
  }
};

// One character as GSM: one septet, or an escape pair.  Result the count.
int UnitToGsm(uint16_t unit, unsigned char out[2]) {
  if (unit <= 0xFF) {
    out[0] = kTables.latinToGsm[unit];
    if (out[0] != kEscape) return 1;
    out[1] = kTables.latinToGsmExt[unit];
    return 2;
  }
  if (unit == kEuroUnicode) {
    out[0] = kEscape;
    out[1] = 0x65;
    return 2;
  }
  for (const GreekCapital& g : kGreekCapitals) {
    if (g.unicode == unit) {
      out[0] = g.gsm;
      return 1;
    }
  }
  out[0] = kNoChar;
  return 1;
}

// The text as GSM septets, at most `room` of them (an escape pair that does
// not fit whole is left out); appended to `out` when it is given.  Result
// the count.
int ConvertToGsm(const char* text, std::string* out, int room) {
  // A text of n bytes has at most n UCS-2 units; a buffer of that size,
  // not of the longest text, keeps a short message cheap.
  const size_t maxUnits = std::min<size_t>(kMaxGsmCharacters, std::strlen(text));
  uint16_t shortText[161];
  std::vector<uint16_t> longText;
  uint16_t* units = shortText;
  if (maxUnits >= std::size(shortText)) {
    longText.resize(maxUnits + 1);
    units = longText.data();
  }
  Utf8ToUcs2(text, units, maxUnits);
  // Every unit gives one or two septets.
  const size_t start = out != nullptr ? out->size() : 0;
  if (out != nullptr) out->resize(start + 2 * maxUnits);
  int written = 0;
  for (size_t i = 0; units[i] != 0; ++i) {
    unsigned char septets[2];
    const int count = UnitToGsm(units[i], septets);
    if (written + count > room) break;
    if (out != nullptr) {
      char* to = out->data() + start + written;
      to[0] = static_cast<char>(septets[0]);
      if (count == 2) to[1] = static_cast<char>(septets[1]);
    }
    written += count;
  }
  if (out != nullptr) out->resize(start + static_cast<size_t>(written));
  return written;
}

int FillBits(int headerOffset) {
  const int phase = (headerOffset % 7 + 7) % 7;
  return (7 - phase) % 7;
}

// The septets of a hex text (see UnpackHexSeptets) into a vector.
std::vector<char> UnpackToVector(const char* hex, int headerOffset) {
  // Two hex digits are eight bits, at most 8/7 of a septet.
  const size_t room = std::min<size_t>(kMaxUnpackedSeptets, std::strlen(hex) * 4 / 7 + 2);
  std::vector<char> septets(room + 1);
  int count = static_cast<int>(room);
  UnpackHexSeptets(hex, septets.data(), &count, headerOffset);
  septets.resize(static_cast<size_t>(count));
  return septets;
}

size_t TextLength(const char* text, size_t size) {
  return strnlen(text, size);
}

// Text in a code page to UTF-8 in place, at most `maxUnits` characters.
int ConvertCodePageToUtf8(char* text, size_t size, unsigned codePage, size_t maxUnits) {
  if (text == nullptr || size == 0) return 0;
  std::vector<uint16_t> units;
  unsigned error = 0;
  if (!CodePageToWideChar(codePage, std::string_view(text, TextLength(text, size)), units, error)) {
    return -1;
  }
  if (units.size() > maxUnits) units.resize(maxUnits);
  TextWriter writer(text, size, true);
  for (uint16_t unit : units) {
    if (!writer.PutUnit(unit)) break;
  }
  return writer.Finish();
}

// UTF-8 in place to the code page through its UCS-2 form.  Result 1, or 0
// with `error` set and the text unchanged.
int ConvertUtf8ToCodePage(char* text, size_t size, unsigned codePage, unsigned& error) {
  std::vector<uint16_t> units(kMaxCodePageCharacters + 1);
  Utf8ToUcs2(text, units.data(), kMaxCodePageCharacters);
  size_t count = 0;
  while (units[count] != 0) ++count;
  if (codePage == 1256) {
    // Arabic-Indic digits go as the ASCII digits.
    for (size_t i = 0; i < count; ++i) {
      if (units[i] >= 0x0660 && units[i] <= 0x0669)
        units[i] = static_cast<uint16_t>('0' + units[i] - 0x0660);
    }
  }
  std::string converted;
  if (!WideCharToCodePage(codePage, std::span<const uint16_t>(units.data(), count), converted,
                          error)) {
    return 0;
  }
  if (converted.size() + 1 > size) {
    error = kErrorInsufficientBuffer;
    return 0;
  }
  std::memcpy(text, converted.data(), converted.size());
  text[converted.size()] = 0;
  return 1;
}

}  // namespace

// --- Data coding schemes -------------------------------------------------------

int IsGsmAlphabetDcs(int dcs) {
  dcs &= 0xFF;
  if (dcs <= 0x3F) {
    const int alphabet = dcs >> 2 & 0x03;
    return alphabet == 0 || alphabet == 3 ? 1 : 0;
  }
  if (dcs >= 0xC0 && dcs <= 0xDF) return 1;
  if (dcs >= 0xF0) return (dcs & 0x04) == 0 ? 1 : 0;
  return 0;
}

int IsUcs2Dcs(int dcs) {
  dcs &= 0xFF;
  if (dcs <= 0x3F) return (dcs >> 2 & 0x03) == 2 ? 1 : 0;
  if (dcs >= 0xE0 && dcs <= 0xEF) return 1;
  return dcs == 0x48 ? 1 : 0;
}

// --- UTF-8 and GSM ------------------------------------------------------------

const char* Utf8ToUcs2(const char* text, uint16_t* units, size_t maxUnits) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
  size_t count = 0;
  while (p != nullptr && *p != 0 && count < maxUnits) {
    const unsigned lead = *p;
    const int length = lead >= 0xFC   ? 6
                       : lead >= 0xF8 ? 5
                       : lead >= 0xF0 ? 4
                       : lead >= 0xE0 ? 3
                       : lead >= 0xC0 ? 2
                                      : 1;
    uint32_t value = lead;
    if (length == 1) {
      ++p;
    } else {
      value = lead & (0x7Fu >> length);
      int taken = 1;
      // The terminator is no continuation byte, so this never reads past it.
      while (taken < length && (p[taken] & 0xC0) == 0x80) {
        value = value << 6 | (p[taken] & 0x3F);
        ++taken;
      }
      if (taken < length) value = 0;  // cut short
      p += taken;
    }
    value &= 0xFFFF;
    units[count++] = value == 0 ? static_cast<uint16_t>('-') : static_cast<uint16_t>(value);
  }
  units[count] = 0;
  return reinterpret_cast<const char*>(p);
}

int Utf8ToGsm(const char* text, char* septets, int* count) {
  const int room = count != nullptr && *count > 0 ? *count : kMaxGsmSeptets;
  std::string converted;
  const int written = ConvertToGsm(text, &converted, room);
  std::memcpy(septets, converted.data(), converted.size());
  if (count != nullptr) *count = written;
  return written;
}

int CountGsmSeptets(const char* text) {
  return ConvertToGsm(text, nullptr, kMaxGsmSeptets);
}

int GsmToUtf8(const char* septets, int count, char* text, size_t size) {
  TextWriter writer(text, size, false);
  const unsigned char* s = reinterpret_cast<const unsigned char*>(septets);
  for (int i = 0; i < count; ++i) {
    const unsigned char code = s[i];
    if (code >= 0x80) continue;
    bool fits = true;
    if (code == kEscape) {
      if (i + 1 >= count) break;  // an escape with nothing after it
      const unsigned char next = s[++i];
      const unsigned char latin = next < 0x80 ? kTables.gsmExtToLatin[next] : kNoChar;
      fits = latin == kEuroLatin ? writer.PutUnit(kEuroUnicode) : writer.PutByte(latin);
    } else if (kTables.gsmToGreek[code] != 0) {
      fits = writer.PutUnit(kTables.gsmToGreek[code]);
    } else {
      fits = writer.PutUnit(kGsmToLatin[code]);
    }
    if (!fits) break;
  }
  return writer.Finish();
}

namespace {

// The text after a round trip through GSM 7-bit.
std::string GsmRoundTrip(const char* text) {
  std::string septets;
  ConvertToGsm(text, &septets, kMaxGsmSeptets);
  std::string back(2 * septets.size() + 1, '\0');
  back.resize(static_cast<size_t>(
      GsmToUtf8(septets.data(), static_cast<int>(septets.size()), back.data(), back.size())));
  return back;
}

}  // namespace

int UTF8StringRequiresUnicodeEncoding(const char* text) {
  static constexpr const char* kRealm = "UTF8StringRequiresUnicodeEncoding";
  const std::string back = GsmRoundTrip(text);
  if (back == text) return 0;
  WriteDebugLog(kRealm, "Translate to/from GSM string results in loss of data");
  WriteDebugLog(kRealm, text);
  WriteDebugLog(kRealm, back.c_str());
  return 1;
}

int FoldGreekCapitals(char* text, size_t size) {
  // Second bytes of the UTF-8 forms CE xx of the Greek capitals that look
  // like Latin ones.  Each two-byte form becomes one byte, so the text only
  // shrinks and every other byte stays as it is.
  static constexpr struct {
    unsigned char second;
    char latin;
  } kFolds[] = {
      {0x91, 'A'}, {0x92, 'B'}, {0x95, 'E'}, {0x96, 'Z'}, {0x97, 'H'}, {0x99, 'I'}, {0x9A, 'K'},
      {0x9C, 'M'}, {0x9D, 'N'}, {0x9F, 'O'}, {0xA1, 'P'}, {0xA4, 'T'}, {0xA5, 'Y'}, {0xA7, 'X'},
  };
  if (text == nullptr) return 0;
  const size_t length = TextLength(text, size);
  size_t in = 0;
  size_t out = 0;
  int folded = 0;
  while (in < length) {
    char latin = 0;
    if (static_cast<unsigned char>(text[in]) == 0xCE && in + 1 < length) {
      for (const auto& f : kFolds) {
        if (static_cast<unsigned char>(text[in + 1]) == f.second) latin = f.latin;
      }
    }
    if (latin != 0) {
      text[out++] = latin;
      in += 2;
      ++folded;
    } else {
      text[out++] = text[in++];
    }
  }
  if (out < size) text[out] = 0;
  return folded;
}

int FoldGreekCapitalsForGsm(std::string& text) {
  std::string folded = text;
  folded.push_back('\0');
  if (FoldGreekCapitals(folded.data(), folded.size()) == 0) return 0;
  folded.resize(std::char_traits<char>::length(folded.c_str()));
  // Folding only helps a text that then fits GSM 7-bit; one that goes as
  // UCS-2 anyway keeps its Greek letters as written.
  if (GsmRoundTrip(folded.c_str()) != folded) return 0;
  text = std::move(folded);
  return 1;
}

// --- Packing --------------------------------------------------------------------

int PackedSeptetOctets(int count, int headerOffset) {
  if (count <= 0) return 0;
  return (FillBits(headerOffset) + 7 * count + 7) / 8;
}

int PackSeptetsToHex(const char* septets, int count, char* hex, size_t size, int headerOffset) {
  const int octets = PackedSeptetOctets(count, headerOffset);
  if (size < 2 * static_cast<size_t>(octets) + 1) {
    if (size > 0) hex[0] = 0;
    return -1;
  }
  uint32_t bits = 0;                      // packed bits not yet written, lowest first
  int bitCount = FillBits(headerOffset);  // the fill bits are zeros already in `bits`
  int written = 0;
  auto emit = [&](unsigned octet) {
    hex[2 * written] = HexDigitChar(static_cast<int>(octet >> 4 & 0x0F));
    hex[2 * written + 1] = HexDigitChar(static_cast<int>(octet & 0x0F));
    ++written;
  };
  for (int i = 0; i < count; ++i) {
    bits |= (static_cast<uint32_t>(septets[i]) & 0x7F) << bitCount;
    bitCount += 7;
    while (bitCount >= 8) {
      emit(bits & 0xFF);
      bits >>= 8;
      bitCount -= 8;
    }
  }
  if (count > 0 && bitCount > 0) emit(bits & 0xFF);
  hex[2 * written] = 0;
  return written;
}

std::string PackGsm7BitHex(const char* septets, int count, int headerOffset) {
  if (count <= 0) return {};
  const int octets = PackedSeptetOctets(count, headerOffset);
  std::string hex(2 * static_cast<size_t>(octets) + 1, '\0');
  if (PackSeptetsToHex(septets, count, hex.data(), hex.size(), headerOffset) < 0) return {};
  hex.resize(2 * static_cast<size_t>(octets));
  const int spareBits = octets * 8 - (FillBits(headerOffset) + 7 * count);
  if (spareBits == 7) {
    // The spare bits would read as one more septet, "@"; a space is what a
    // handset drops.
    const size_t last = hex.size() - 2;
    const int octet = (HexDigitValue(hex[last]) << 4 | HexDigitValue(hex[last + 1])) | 0x40;
    hex[last] = HexDigitChar(octet >> 4);
    hex[last + 1] = HexDigitChar(octet & 0x0F);
  }
  return hex;
}

int UnpackHexSeptets(const char* hex, char* septets, int* count, int headerOffset) {
  const int room = count != nullptr && *count > 0 ? *count : 0;
  const int fill = FillBits(headerOffset);
  const char* p = hex != nullptr ? hex : "";
  uint32_t bits = 0;
  int bitCount = 0;
  int read = 0;
  bool firstOctet = true;
  while (read < room && p[0] != 0 && p[1] != 0) {  // a lone last digit is half an octet
    const uint32_t octet = static_cast<uint32_t>(ReadHexByte(p));
    if (firstOctet) {
      bits = octet >> fill;
      bitCount = 8 - fill;
      firstOctet = false;
    } else {
      bits |= octet << bitCount;
      bitCount += 8;
    }
    while (bitCount >= 7 && read < room) {
      septets[read++] = static_cast<char>(bits & 0x7F);
      bits >>= 7;
      bitCount -= 7;
    }
  }
  // The text ran out with the phase back at 0: its last septet filled the
  // spare high bits of the last octet, and a 0 there is a packer's padding.
  const bool textEnded = p[0] == 0 || p[1] == 0;
  if (read < room && textEnded && !firstOctet && bitCount == 0 && read > 0 &&
      septets[read - 1] == 0) {
    --read;
  }
  septets[read] = 0;
  if (count != nullptr) *count = read;
  return read;
}

int HexSeptetsToUtf8(const char* hex, char* text, size_t size, int headerOffset) {
  const std::vector<char> septets = UnpackToVector(hex, headerOffset);
  return GsmToUtf8(septets.data(), static_cast<int>(septets.size()), text, size);
}

int HexSeptetsToLatin(const char* hex, char* text, size_t size, int headerOffset) {
  const std::vector<char> septets = UnpackToVector(hex, headerOffset);
  TextWriter writer(text, size, false);
  for (size_t i = 0; i < septets.size(); ++i) {
    const unsigned char code = static_cast<unsigned char>(septets[i]);
    if (code >= 0x80) continue;
    unsigned char latin = kGsmToLatin[code];
    if (code == kEscape) {
      if (i + 1 >= septets.size()) break;
      const unsigned char next = static_cast<unsigned char>(septets[++i]);
      latin = next < 0x80 ? kTables.gsmExtToLatin[next] : kNoChar;
    }
    if (!writer.PutByte(latin)) break;
  }
  return writer.Finish();
}

// --- UCS-2 and code pages ---------------------------------------------------

namespace {

// The next four hex digits at `p` as one unit; false at the end of the text,
// an incomplete last unit or a 0 unit.
bool ReadUcs2HexUnit(const char* p, uint32_t& unit) {
  unit = 0;
  for (int digit = 0; digit < 4; ++digit) {
    const unsigned char c = static_cast<unsigned char>(p[digit]);
    if (!IsHexDigit(c)) return false;
    unit = unit << 4 | static_cast<uint32_t>(HexDigitValue(c));
  }
  return unit != 0;
}

bool IsHighSurrogate(uint32_t unit) {
  return unit >= 0xD800 && unit <= 0xDBFF;
}
bool IsLowSurrogate(uint32_t unit) {
  return unit >= 0xDC00 && unit <= 0xDFFF;
}

}  // namespace

int Ucs2HexToUtf8(const char* hex, char* text, size_t size) {
  TextWriter writer(text, size, false);
  const char* p = hex != nullptr ? hex : "";
  uint32_t unit = 0;
  for (int units = 0; units < kMaxUcs2HexUnits && ReadUcs2HexUnit(p, unit); ++units) {
    p += 4;
    uint32_t low = 0;
    if (IsHighSurrogate(unit) && units + 1 < kMaxUcs2HexUnits && ReadUcs2HexUnit(p, low) &&
        IsLowSurrogate(low)) {
      // A pair is one character above U+FFFF: one four-byte sequence.
      p += 4;
      ++units;
      const uint32_t code = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
      const char bytes[4] = {
          static_cast<char>(0xF0 | code >> 18), static_cast<char>(0x80 | (code >> 12 & 0x3F)),
          static_cast<char>(0x80 | (code >> 6 & 0x3F)), static_cast<char>(0x80 | (code & 0x3F))};
      if (!writer.Put(bytes, sizeof bytes)) break;
      continue;
    }
    // A lone half has no character of its own; its three-byte form would make
    // the text invalid UTF-8, so it becomes the replacement character.
    if (IsHighSurrogate(unit) || IsLowSurrogate(unit)) unit = 0xFFFD;
    if (!writer.PutUnit(static_cast<uint16_t>(unit))) break;
  }
  return writer.Finish();
}

int Utf8ToLatin(char* text, size_t size) {
  if (text == nullptr || size == 0) return 0;
  unsigned error = 0;
  if (!ConvertUtf8ToCodePage(text, size, 1252, error))
    return static_cast<int>(TextLength(text, size));
  return static_cast<int>(std::strlen(text));
}

int UTF8ToLocalString(char* text, size_t size, unsigned codePage) {
  if (text == nullptr || size == 0) return 0;
  unsigned error = 0;
  if (ConvertUtf8ToCodePage(text, size, codePage, error)) return 1;
  DebugLog("UTF8ToLocalString", "Error %u from WideCharToMultiByte", error);
  return 0;
}

int LatinToUtf8(char* text, size_t size) {
  return ConvertCodePageToUtf8(text, size, 1252, kMaxCodePageCharacters);
}

int CodePageToUtf8(char* text, size_t size, unsigned codePage) {
  return ConvertCodePageToUtf8(text, size, codePage, kMaxCodePageToUtf8Characters);
}

int CodePageCharToUcs2(unsigned codePage, std::string_view bytes, uint16_t* unit) {
  std::vector<uint16_t> units;
  if (!CodePageToWideCharNoDefault(codePage, bytes, units) || units.empty()) return 0;
  *unit = units[0];
  return 1;
}

int Ucs2ToCodePageChar(unsigned codePage, uint16_t unit, std::string& bytes) {
  std::string converted;
  if (!WideCharToCodePageNoDefault(codePage, std::span<const uint16_t>(&unit, 1), converted) ||
      converted.empty())
    return 0;
  bytes += converted;
  return 1;
}

int HasHighBitChars(const char* text) {
  for (const char* p = text; p != nullptr && *p != 0; ++p) {
    if (static_cast<unsigned char>(*p) >= 0x80) return 1;
  }
  return 0;
}

unsigned GetCodePageForCharset(const char* charset) {
  if (charset == nullptr || *charset == 0) return 0;
  const std::string_view name(charset);
  // 1. The built-in list, whole keys only.
  std::string_view list(kBuiltInCharsets);
  while (!list.empty()) {
    const size_t end = list.find("\r\n");
    std::string_view line = list.substr(0, end);
    list = end == std::string_view::npos ? std::string_view() : list.substr(end + 2);
    const size_t equals = line.find('=');
    if (equals != name.size() || strncasecmp(line.data(), name.data(), name.size()) != 0) continue;
    size_t i = equals + 1;
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    unsigned value = 0;
    while (i < line.size() && line[i] >= '0' && line[i] <= '9')
      value = value * 10 + static_cast<unsigned>(line[i++] - '0');
    if (value != 0) return value;
  }
  // 2. The system's charset database, through its aliases.
  return LookUpCharsetCodePage(name);
}

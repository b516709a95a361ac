// Push header lines to WSP header fields (see wsp_push_headers.h).
//
// Each line is compared, ignoring case, with the names of kLines in their
// order and handled by the first that matches; a line that matches none is
// a raw hexadecimal line when it holds only hexadecimal digits, else an
// application header (its name and value as two texts).  Texts are WSP
// Text-strings: a text whose first byte is 0x80 or above gets the quote
// byte 0x7F in front, so that a reader does not take it for a field code.
#include "gateway/wap/wsp_push_headers.h"

#include <cstdint>
#include <limits>
#include <string>

#include "core/base/text_utils.h"
#include "core/wsp/wsp_primitives.h"

namespace {

constexpr unsigned char kQuote = 0x7F;

// --- Small readers -----------------------------------------------------------

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

// Blanks between a name and its value: spaces, and tabs as HTTP allows.
std::string_view SkipBlanksOf(std::string_view text) {
  size_t at = 0;
  while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
  return text.substr(at);
}

// The decimal number at the start of `text` (0 when none), saturating at
// 2^32 - 1; `*used` gets the digits read.
uint32_t ReadDecimal(std::string_view text, size_t* used = nullptr) {
  uint64_t value = 0;
  size_t at = 0;
  for (; at < text.size() && IsDigit(text[at]); ++at) {
    value = value * 10 + static_cast<uint64_t>(text[at] - '0');
    if (value > std::numeric_limits<uint32_t>::max()) value = std::numeric_limits<uint32_t>::max();
  }
  if (used != nullptr) *used = at;
  return static_cast<uint32_t>(value);
}

uint32_t ReadHex(std::string_view text) {
  uint64_t value = 0;
  for (size_t at = 0; at < text.size() && IsHexDigit(text[at]); ++at) {
    value = value * 16 + static_cast<uint64_t>(HexDigitValue(text[at]));
    if (value > std::numeric_limits<uint32_t>::max()) value = std::numeric_limits<uint32_t>::max();
  }
  return static_cast<uint32_t>(value);
}

// --- Writers -------------------------------------------------------------------

void PutText(BoundedOutput& out, std::string_view text) {
  if (!text.empty() && static_cast<unsigned char>(text[0]) >= 0x80) out.Put(kQuote);
  out.AppendTerminated(text);
}

size_t TextSize(std::string_view text) {
  return text.size() + 1 + (!text.empty() && static_cast<unsigned char>(text[0]) >= 0x80 ? 1 : 0);
}

void PutTextField(BoundedOutput& out, unsigned char code, std::string_view value) {
  out.Put(code);
  PutText(out, value);
}

// A date line: the HTTP date as seconds since 1970 in a Long-integer.  A
// date beyond what 32 bits of seconds hold writes nothing.
void PutDateField(BoundedOutput& out, unsigned char code, std::string_view value) {
  LocalTime date;
  ParseHttpDate(value, &date);
  const time_t seconds = FromUtcTime(date);
  if (seconds < 0 || static_cast<uint64_t>(seconds) > std::numeric_limits<uint32_t>::max()) return;
  out.Put(code);
  EncodeWspLongInteger(static_cast<uint32_t>(seconds), out);
}

// Only the Basic scheme is encoded: code, Value-length, 0x80, the realm (or
// the whole remainder) as a text.
void PutChallenge(BoundedOutput& out, unsigned char code, std::string_view value) {
  if (!StartsWithNoCase(value, "Basic")) return;
  std::string_view realm = SkipBlanksOf(value.substr(5));
  if (StartsWithNoCase(realm, "Realm=")) {
    realm.remove_prefix(6);
    if (!realm.empty() && (realm[0] == '"' || realm[0] == '\'')) realm.remove_prefix(1);
    realm = realm.substr(0, realm.find_first_of("\"'"));
    realm = realm.substr(0, 249);
  }
  out.Put(code);
  EncodeWspValueLength(static_cast<uint32_t>(1 + TextSize(realm)), out);
  out.Put(0x80);
  PutText(out, realm);
}

struct CacheDirective {
  const char* name;
  unsigned char byte;
  bool delta;  // followed by "=" and a number of seconds
};

constexpr CacheDirective kCacheDirectives[] = {
    {"Max-Age=", 0x82, true},        {"Max-Stale=", 0x83, true},       {"Min-Fresh=", 0x84, true},
    {"S-maxage=", 0x8B, true},       {"No-Cache", 0x80, false},        {"No-Store", 0x81, false},
    {"Only-if-cached", 0x85, false}, {"Public", 0x86, false},          {"Private", 0x87, false},
    {"No-transform", 0x88, false},   {"Must-revalidate", 0x89, false},
};

// The first directive of the value only.
void PutCacheControl(BoundedOutput& out, unsigned char code, std::string_view value) {
  for (const CacheDirective& d : kCacheDirectives) {
    if (!StartsWithNoCase(value, d.name)) continue;
    out.Put(code);
    if (!d.delta) {
      out.Put(d.byte);
      return;
    }
    const uint32_t seconds =
        ReadDecimal(SkipBlanksOf(value.substr(std::string_view(d.name).size())));
    unsigned char delta[5];
    uint32_t size = 0;
    EncodeWspIntegerValueUpTo127(seconds, delta, &size);
    out.Put(static_cast<unsigned char>(1 + size));
    out.Put(d.byte);
    out.Append(delta, size);
    return;
  }
}

// "bytes <first>-<last>/<length or *>": the first position and the entity
// length (0x80 for "*") as uintvars.
void PutContentRange(BoundedOutput& out, unsigned char code, std::string_view value) {
  if (!StartsWithNoCase(value, "bytes")) return;
  std::string_view rest = SkipBlanksOf(value.substr(5));
  if (rest.empty() || !IsDigit(rest[0])) return;
  size_t used = 0;
  const uint32_t first = ReadDecimal(rest, &used);
  rest.remove_prefix(used);
  size_t slash = 0;
  while (slash < rest.size() && rest[slash] != '/' &&
         static_cast<unsigned char>(rest[slash]) >= 0x20)
    ++slash;
  if (slash == rest.size() || rest[slash] != '/') return;
  rest.remove_prefix(slash + 1);
  unsigned char range[11];
  uint32_t size = 0;
  EncodeWspUintvar(first, range, &size);
  if (!rest.empty() && rest[0] == '*') {
    range[size++] = 0x80;
  } else if (!rest.empty() && IsDigit(rest[0])) {
    EncodeWspUintvar(ReadDecimal(rest), range, &size);
  } else {
    return;
  }
  out.Put(code);
  out.Put(static_cast<unsigned char>(size));
  out.Append(range, size);
}

constexpr const char* kApplicationNames[] = {
    "x-wap-application:push.sia",  "x-wap-application:wml.ua",      "x-wap-application:wta.ua",
    "x-wap-application:mms.ua",    "x-wap-application:push.syncml", "x-wap-application:loc.ua",
    "x-wap-application:syncml.dm", "x-wap-application:drm.ua",      "x-wap-application:emn.ua",
    "x-wap-application:wv.ua",
};

// A registered name or a number ("0x" for hexadecimal) as an Integer-value;
// anything else as a text.
void PutApplicationId(BoundedOutput& out, unsigned char code, std::string_view value) {
  std::string id(value.substr(0, 499));
  for (size_t i = 0; i < std::size(kApplicationNames); ++i)
    if (EqualsNoCase(id, kApplicationNames[i])) id = std::to_string(i + 1);
  if (StartsWithNoCase(id, "0x")) {
    const uint32_t number = ReadHex(std::string_view(id).substr(2));
    id = number != 0 ? std::to_string(number) : std::string();
  }
  out.Put(code);
  const uint32_t number = ReadDecimal(id);
  if (!id.empty() && IsDigit(id[0]) && number != 0) {
    EncodeWspIntegerValue(number, out);
  } else {
    PutText(out, id);
  }
}

// The decimal number after the name, its colon and blanks, as one byte.
void PutPushFlag(BoundedOutput& out, unsigned char code, std::string_view value) {
  if (!value.empty() && value[0] == ':') value = SkipBlanksOf(value.substr(1));
  out.Put(code);
  out.Put(static_cast<unsigned char>((ReadDecimal(value) & 0xFF) | 0x80));
}

void PutFixedByte(BoundedOutput& out, unsigned char code, unsigned char byte,
                  std::string_view value, std::string_view required) {
  if (!StartsWithNoCase(value, required)) return;
  out.Put(code);
  out.Put(byte);
}

// "Name: value" as the two texts; a line without a colon, or whose name is
// empty or could be read as a field code, writes nothing.
void PutApplicationHeader(BoundedOutput& out, std::string_view line) {
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return;
  if (static_cast<unsigned char>(line[0]) >= 0x80) return;
  out.AppendTerminated(line.substr(0, colon));
  PutText(out, SkipBlanksOf(line.substr(colon + 1)));
}

bool IsHexLine(std::string_view line) {
  return !line.empty() && IsHexText(line);
}

void PutHexLine(BoundedOutput& out, std::string_view line) {
  for (size_t at = 0; at + 1 < line.size(); at += 2)
    out.Put(static_cast<unsigned char>(HexDigitValue(line[at]) * 16 + HexDigitValue(line[at + 1])));
}

enum class Form {
  kChallenge,
  kDate,
  kCache,
  kPragma,
  kText,
  kRange,
  kAcceptRanges,
  kAppHeader,
  kApplicationId,
  kPushFlag,
  kNothing
};

struct LineKind {
  const char* name;
  unsigned char code;
  Form form;
};

// In the order of comparison: the first name a line begins with decides.
constexpr LineKind kLines[] = {
    {"WWW-Authenticate:", 0xAD, Form::kChallenge},
    {"Proxy-Authenticate:", 0xA0, Form::kChallenge},
    {"Date:", 0x92, Form::kDate},
    {"Expires:", 0x94, Form::kDate},
    {"If-Modified-Since:", 0x97, Form::kDate},
    {"Cache-Control:", 0x88, Form::kCache},
    {"Pragma:", 0x9F, Form::kPragma},
    {"Content-base:", 0x8A, Form::kText},
    {"Last-modified:", 0x9D, Form::kDate},
    {"ETag:", 0x93, Form::kText},
    {"Referer:", 0xA4, Form::kText},
    {"Location:", 0x9C, Form::kText},
    {"Content-Range:", 0xBE, Form::kRange},  // 0x90 up to encoding version 2
    {"Accept-ranges:", 0x84, Form::kAcceptRanges},
    {"Set-Cookie:", 0, Form::kAppHeader},
    {"X-WAP-Content-URI:", 0xB0, Form::kText},
    {"X-WAP-Initiator-URI:", 0xB1, Form::kText},
    {"X-WAP-Application-ID:", 0xAF, Form::kApplicationId},
    {"Push-Flag", 0xB4, Form::kPushFlag},
    {"J-", 0, Form::kAppHeader},
    {"A-", 0, Form::kAppHeader},
    {"X-", 0, Form::kAppHeader},
    {"Content-type:", 0, Form::kNothing},  // the push PDU builder writes the content type
};

void EncodeLine(std::string_view line, BoundedOutput& out, int encodingVersion) {
  for (const LineKind& kind : kLines) {
    if (!StartsWithNoCase(line, kind.name)) continue;
    const std::string_view value = SkipBlanksOf(line.substr(std::string_view(kind.name).size()));
    switch (kind.form) {
      case Form::kChallenge:
        PutChallenge(out, kind.code, value);
        break;
      case Form::kDate:
        PutDateField(out, kind.code, value);
        break;
      case Form::kCache:
        PutCacheControl(out, kind.code, value);
        break;
      case Form::kPragma:
        PutFixedByte(out, kind.code, 0x80, value, "No-Cache");
        break;
      case Form::kText:
        PutTextField(out, kind.code, value);
        break;
      case Form::kRange:
        PutContentRange(out, encodingVersion > 2 ? 0xBE : 0x90, value);
        break;
      case Form::kAcceptRanges:
        PutFixedByte(out, kind.code, 0x81, value, "bytes");
        break;
      case Form::kAppHeader:
        PutApplicationHeader(out, line);
        break;
      case Form::kApplicationId:
        PutApplicationId(out, kind.code, value);
        break;
      case Form::kPushFlag:
        PutPushFlag(out, kind.code, value);
        break;
      case Form::kNothing:
        break;
    }
    return;
  }
  if (IsHexLine(line)) {
    PutHexLine(out, line);
  } else {
    PutApplicationHeader(out, line);
  }
}

}  // namespace

void EncodeWspPushHeaders(std::string_view text, BoundedOutput& out, int encodingVersion) {
  text = text.substr(0, text.find('\0'));
  size_t at = 0;
  for (;;) {
    while (at < text.size() && static_cast<unsigned char>(text[at]) <= 0x20) ++at;
    if (at >= text.size()) return;
    const size_t lineEnd = text.find_first_of("\r\n", at);
    EncodeLine(text.substr(at, lineEnd == std::string_view::npos ? text.size() - at : lineEnd - at),
               out, encodingVersion);
    const size_t nextLf = text.find('\n', at);
    if (nextLf == std::string_view::npos) return;
    at = nextLf + 1;
  }
}

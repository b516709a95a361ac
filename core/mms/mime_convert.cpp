// WSP content types and multipart entries as MIME text and form data.  One
// engine converts both ways; what the form-data target does differently
// is told by the Target of the conversion, step by step.
#include "core/mms/mime_convert.h"

#include <cstdarg>
#include <random>
#include <span>
#include <vector>

#include "core/base/base64.h"
#include "core/base/mime_charsets.h"
#include "core/base/text_utils.h"
#include "core/base/time_utils.h"
#include "core/mms/mms_reader.h"
#include "core/mms/transfer_encoding.h"
#include "core/wsp/content_extensions.h"
#include "core/wsp/wsp_primitives.h"
#include "core/wsp/wsp_tables.h"

namespace {

// A media type with the first prefix has it exchanged for the second, so
// "application/vnd.wap.multipart.related" becomes "multipart/related"; what follows the prefix is
// kept as it is.
constexpr char kWapMultipartPrefix[] = "application/vnd.wap.multipart.";
constexpr char kMimeMultipartPrefix[] = "multipart/";
constexpr char kFormDataName[] = "MMSFile[]";

// The longest texts kept: a media type or Type parameter, a form-data
// name or location, an "X-" header line.
constexpr size_t kMaxMediaText = 199;
constexpr size_t kMaxFormName = 249;
constexpr size_t kMaxExtraHeader = 4095;
// The working text of one rendered parameter.
constexpr size_t kMaxRenderedParameter = 500;

// WSP parameter codes.
enum : uint32_t {
  // These codes are without the high bit that marks them in the message: an octet 0x81 is masked
  // with 0x7F and compared as 0x01, the charset. Names ending in 14 are second codes for the same
  // parameter, and the switches treat both alike.
  kParamQ = 0x00,
  kParamCharset = 0x01,
  kParamLevel = 0x02,
  kParamType = 0x03,
  kParamName = 0x05,
  kParamFilename = 0x06,
  kParamDifferences = 0x07,
  kParamPadding = 0x08,
  kParamRelatedType = 0x09,
  kParamStart = 0x0A,
  kParamStartInfo = 0x0B,
  kParamComment = 0x0C,
  kParamDomain = 0x0D,
  kParamMaxAge = 0x0E,
  kParamPath = 0x0F,
  kParamSecure = 0x10,
  kParamSec = 0x11,
  kParamMac = 0x12,
  kParamCreationDate = 0x13,
  kParamModificationDate = 0x14,
  kParamReadDate = 0x15,
  kParamSize = 0x16,
  kParamName14 = 0x17,
  kParamFilename14 = 0x18,
  kParamStart14 = 0x19,
  kParamStartInfo14 = 0x1A,
  kParamComment14 = 0x1B,
  kParamDomain14 = 0x1C,
  kParamPath14 = 0x1D,
};

// WSP part header codes.
constexpr unsigned char kHeaderContentLocation = 0x8E;
// Unlike the parameter codes, the two header codes keep their high bit, because they are compared
// with the raw octet.
constexpr unsigned char kHeaderContentId = 0xC0;

enum class Target { kMime, kFormData };

// One Conversion serves an entry and everything nested in it. It refers to the caller's settings
// without copying them, so they must live as long as the call. `mm7Rule` matters to the MIME
// target alone, where the transfer encoding is chosen.
struct Conversion {
  Target target;
  bool mm7Rule;
  const MimeSettings& settings;
  const char* realm;
};

// A caller that sets `nextRandom` decides the numbers in boundaries and made-up file names, and so
// can make the output repeatable. Otherwise every thread has its own device and needs no lock.
uint32_t NextNumber(const MimeSettings& settings) {
  if (settings.nextRandom != nullptr) return settings.nextRandom();
  static thread_local std::random_device device;
  return device();
}

void Log(const Conversion& c, const char* format, ...) __attribute__((format(printf, 2, 3)));
void Log(const Conversion& c, const char* format, ...) {
  // Tested first, so that without a log no text is formatted.
  if (c.settings.log == nullptr) return;
  va_list args;
  va_start(args, format);
  const std::string text = FormatTextV(format, args);
  va_end(args);
  c.settings.log(c.realm, text.c_str());
}

// The limit counts bytes, not characters.
std::string Cut(std::string text, size_t limit) {
  if (text.size() > limit) text.resize(limit);
  return text;
}

// A header value as it may stand in a MIME header: no control octets, no
// line breaks.
std::string Clean(std::string_view text) {
  return CleanMmsLineText(text);
}

// A quoted-string of RFC 2045, cleaned, "\" and '"' escaped.
std::string Quoted(std::string_view text) {
  // Cleaning comes before escaping, so the added backslashes are not cleaned themselves. The text
  // a"b comes out as "a\"b" with its outer quotes.
  std::string out = "\"";
  for (char c : Clean(text)) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + '"';
}

// A header or parameter name: printable ASCII without blanks, ":", "=",
// ";" or quotes; empty when the text holds anything else.
std::string TokenName(std::string_view text) {
  // One unfit character rejects the whole name instead of being dropped, since a shortened name
  // would be a different parameter or header.
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7F || c == ':' || c == '=' || c == ';' || c == '"') return {};
  }
  return std::string(text);
}

// A Text-string, Quoted-string or Token-text value (its one leading quote
// dropped), or a No-value (empty).  False for a value of another form.
bool ReadTextValue(MmsReader& r, std::string& out) {
  out.clear();
  // The single zero octet is consumed and counts as a value that was read, so callers see success
  // with an empty text.
  if (!r.AtEnd() && r.Peek() == 0) {
    ++r.pos;
    return true;
  }
  if (!r.ReadText(out)) return false;
  if (!out.empty() && out[0] == '"') out.erase(0, 1);
  return true;
}

// The value of a parameter as a reader over its octets, the reader moved
// past it: a Q-value is a uintvar, every other value one WSP value.
MmsReader TakeParameterValue(MmsReader& params, int code) {
  // The returned reader ends where the value ends, so a malformed value cannot draw on the octets
  // of the next parameter. The list has already moved on, whatever the caller then makes of the
  // value. Parameters with a textual name pass -1, which no code equals.
  const unsigned char* start = params.pos;
  if (code == static_cast<int>(kParamQ)) {
    uint32_t ignored = 0;
    // Without a readable uintvar the start of the next parameter is unknown, so the rest of the
    // list is given up.
    if (!params.ReadUintvar(ignored)) params.pos = params.end;
  } else {
    params.Skip();
  }
  return MmsReader{start, params.pos};
}

// The content type at the start of a part's headers.  `params` is set to
// the parameters of the general form (empty otherwise).
struct ContentType {
  std::string media;
  // The null position is the sign that no general form was read; callers test it before they look
  // for parameters.
  MmsReader params{nullptr, nullptr};
  uint32_t code = 0xFF;  // the well-known code, 0xFF for a text
};

// Tries the three forms in turn: a one-octet code, a plain text, then a length followed by a code
// or text and parameters. On success `r` stands behind the whole content type, at the first part
// header, which is where ReadPartHeaders takes over.
bool ReadContentType(MmsReader& r, ContentType& out) {
  uint32_t code = 0;
  if (r.ReadShortInteger(code)) {
    out.media = GetWellKnownContentType(code);
    out.code = code;
    return true;
  }
  if (r.IsText()) {
    r.ReadText(out.media);
    out.media = Cut(out.media, kMaxMediaText);
    return true;
  }
  MmsReader inner{};
  if (!r.ReadValueLength(inner)) return false;
  if (inner.ReadShortInteger(code) || inner.ReadLongInteger(code)) {
    out.media = GetWellKnownContentType(code);
    out.code = code;
  } else if (inner.ReadText(out.media)) {
    out.media = Cut(out.media, kMaxMediaText);
  } else {
    return false;
  }
  // The media type has been consumed from `inner` by now, so what is left in it is the parameter
  // list.
  out.params = inner;
  return true;
}

// --- FormatContentTypeValue ----------------------------------------------------

// One parameter rendered as "; name=value", or "" for one that renders
// nothing.  False when the list ends here.
bool RenderParameter(MmsReader& params, std::string& text) {
  text.clear();
  // No parameter begins with an octet up to 0x20, neither a code with its high bit nor a name, so
  // the list is taken to end here.
  if (params.AtEnd() || params.Peek() <= 0x20) return false;
  if (params.IsText()) {
    std::string name;
    params.ReadText(name);
    MmsReader value = TakeParameterValue(params, -1);
    std::string v;
    uint32_t number = 0;
    // The integer form is tried first; text is the fallback, and a value that is neither leaves
    // `v` empty while the name is still rendered.
    if (value.ReadIntegerValue(number))
      v = std::to_string(number);
    else
      ReadTextValue(value, v);
    text = "; " + name + "=" + v;
    return true;
  }
  const uint32_t code = params.Peek() & 0x7Fu;
  ++params.pos;
  MmsReader value = TakeParameterValue(params, static_cast<int>(code));
  uint32_t number = 0;
  std::string v;
  // The three helpers leave `text` empty when the value has another form. The parameter then
  // renders nothing, but the result stays true and the caller goes on with the next one.
  const auto textParameter = [&](const char* name) {
    if (ReadTextValue(value, v)) text = std::string("; ") + name + "=" + v;
  };
  const auto numberParameter = [&](const char* name) {
    if (value.ReadIntegerValue(number))
      text = std::string("; ") + name + "=" + std::to_string(number);
  };
  const auto dateParameter = [&](const char* name) {
    if (value.ReadLongInteger(number))
      text = std::string("; ") + name + "=" + FormatHttpDateAt(static_cast<time_t>(number));
  };
  switch (code) {
    case kParamQ:
      // The encoding has two ranges: 1 to 100 is hundredths plus one, above that thousandths plus
      // 100. So 51 gives 50 and "Q=0.50", and 433 gives 333 and "Q=0.333". The zero padding
      // matters: 6 must become "0.05", not "0.5". A value of 0 renders nothing.
      if (value.ReadUintvar(number) && number >= 1) {
        char q[16];
        if (number <= 100)
          snprintf(q, sizeof q, "%02u", number - 1);
        else
          snprintf(q, sizeof q, "%03u", number - 100);
        text = std::string("; Q=0.") + q;
      }
      break;
    case kParamCharset:
      if (value.ReadIntegerValue(number)) text = std::string("; charset=") + GetCharsetName(number);
      break;
    case kParamLevel:
      if (value.ReadShortInteger(number)) {
        // The version is packed into one octet, the major number in the three bits above the low
        // four, the minor in the low four. 0x12 gives "1.2"; a low half of 15 means there is no
        // minor number, so 0x1F gives "1".
        text = "; version=" + std::to_string(number >> 4 & 0x07);
        if ((number & 0x0F) != 15) text += "." + std::to_string(number & 0x0F);
      } else {
        textParameter("version");
      }
      break;
    case kParamType:
      numberParameter("type");
      break;
    case kParamName:
    case kParamName14:
      textParameter("name");
      break;
    case kParamFilename:
    case kParamFilename14:
      textParameter("filename");
      break;
    case kParamDifferences:
      // Renders nothing, yet the list continues, because TakeParameterValue has already moved past
      // the value.
      break;
    case kParamPadding:
      numberParameter("padding");
      break;
    case kParamRelatedType:
      // A well-known code becomes its media type name; otherwise the value is taken as the type's
      // text.
      if (value.ReadShortInteger(number))
        text = std::string("; type=") + GetWellKnownContentType(number);
      else
        textParameter("type");
      break;
    case kParamStart:
    case kParamStart14:
      textParameter("start");
      break;
    case kParamStartInfo:
    case kParamStartInfo14:
      textParameter("start-info");
      break;
    case kParamComment:
    case kParamComment14:
      textParameter("comment");
      break;
    case kParamDomain:
    case kParamDomain14:
      textParameter("domain");
      break;
    case kParamMaxAge:
      numberParameter("max-age");
      break;
    case kParamPath:
    case kParamPath14:
      textParameter("path");
      break;
    case kParamSecure:
      // The presence of the parameter is the whole statement, so its value is not looked at.
      text = "; secure";
      break;
    case kParamSec:
      numberParameter("SEC");
      break;
    case kParamMac:
      textParameter("MAC");
      break;
    case kParamCreationDate:
      dateParameter("creation-date");
      break;
    case kParamModificationDate:
      dateParameter("modification-date");
      break;
    case kParamReadDate:
      dateParameter("read-date");
      break;
    case kParamSize:
      numberParameter("size");
      break;
    default:
      // Stepped over when its value is one octet or a text; anything else
      // ends the list.
      if (value.pos < value.end && *value.pos <= 0x20) {
        params.pos = params.end;
        return false;
      }
      break;
  }
  return true;
}

// --- The converters ------------------------------------------------------------

// What the content type of one entry tells the steps after it.
struct TypeInfo {
  std::string contentType;  // as the target writes it
  std::string media;
  std::string charset;   // the charset name, "" when none or unknown
  std::string name;      // Name parameter (form data)
  std::string filename;  // Filename parameter (form data)
};

// Appends to `info.contentType` the parameters the MIME target keeps (the
// rest are stepped over); notes the charset, and for the form-data target
// the Name and Filename instead.
void ReadMimeParameters(MmsReader params, TypeInfo& info, Target target) {
  // `params` is a copy, so the caller's reader stays where it was. The same limit as in
  // RenderParameter ends the list.
  while (!params.AtEnd() && params.Peek() > 0x20) {
    if (params.IsText()) {
      std::string name;
      params.ReadText(name);
      MmsReader value = TakeParameterValue(params, -1);
      std::string v;
      uint32_t number = 0;
      if (value.ReadIntegerValue(number))
        v = std::to_string(number);
      else
        ReadTextValue(value, v);
      // A name that cannot stand in a header comes back empty and takes its parameter with it. For
      // form data the value is still read, to reach the next parameter, and then dropped.
      name = TokenName(name);
      if (target == Target::kMime && !name.empty() && !v.empty())
        info.contentType += "; " + name + "=" + Quoted(v);
      continue;
    }
    const uint32_t code = params.Peek() & 0x7Fu;
    ++params.pos;
    MmsReader value = TakeParameterValue(params, static_cast<int>(code));
    std::string v;
    uint32_t number = 0;
    switch (code) {
      case kParamName:
      case kParamName14:
      case kParamFilename:
      case kParamFilename14:
      case kParamStart:
      case kParamStart14: {
        if (!ReadTextValue(value, v)) break;
        // Six codes share this case and come down to three names; what is neither a name nor a
        // filename is a start parameter.
        const bool isName = code == kParamName || code == kParamName14;
        const bool isFile = code == kParamFilename || code == kParamFilename14;
        if (target == Target::kFormData) {
          if (isName) info.name = Cut(v, kMaxFormName);
          if (isFile) info.filename = Cut(v, kMaxFormName);
        } else {
          info.contentType += isName ? "; name=" : isFile ? "; filename=" : "; start=";
          info.contentType += Quoted(v);
        }
        break;
      }
      case kParamCharset:
        if (value.ReadIntegerValue(number) &&
            std::string_view(GetCharsetName(number)) != "unknown") {
          info.charset = GetCharsetName(number);
          // The charset is noted for both targets but written for MIME alone; form data uses it to
          // convert plain text.
          if (target == Target::kMime) info.contentType += "; charset=" + info.charset;
        }
        break;
      case kParamRelatedType:
        if (value.ReadShortInteger(number))
          v = GetWellKnownContentType(number);
        else if (ReadTextValue(value, v))
          v = Cut(v, kMaxMediaText);
        if (target == Target::kMime && !v.empty()) info.contentType += "; type=" + Quoted(v);
        break;
      default:
        break;  // dropped
    }
  }
}

// The part headers after the content type, as header lines; the
// Content-Location text is kept for the form-data file name.
void ReadPartHeaders(MmsReader r, std::string& lines, std::string& location) {
  while (!r.AtEnd()) {
    // Remembered so that the check at the end of the loop can tell whether this round consumed
    // anything.
    const unsigned char* start = r.pos;
    if (r.IsText()) {
      std::string name;
      std::string value;
      r.ReadText(name);
      if (!r.ReadText(value)) r.Skip();
      // Of the headers with a textual name, those beginning with "X-" and made of token characters
      // are passed on. The cut is made before the line break is added, so even a shortened line is
      // properly ended.
      if (StartsWithNoCase(name, "X-") && !TokenName(name).empty())
        lines += Cut(name + ": " + Clean(value), kMaxExtraHeader) + "\r\n";
    } else if (r.Peek() == kHeaderContentLocation || r.Peek() == kHeaderContentId) {
      const unsigned char code = r.Peek();
      ++r.pos;
      std::string value;
      if (!r.ReadText(value)) {
        r.Skip();
      } else if (code == kHeaderContentLocation) {
        location = Cut(value, kMaxFormName);
        lines += "Content-location: " + Clean(value) + "\r\n";
      } else {
        // A Quoted-string has an opening quote but no closing one, so the quote is not part of the
        // identifier.
        if (!value.empty() && value[0] == '"') value.erase(0, 1);
        lines += "Content-ID: " + Clean(value) + "\r\n";
      }
    } else {
      // Other header fields are stepped over as a whole and leave no line.
      r.pos = SkipWspField(r.pos, r.end);
    }
    if (r.pos == start) break;  // nothing read: never loop in place
  }
}

// Types whose data is text with lines, which quoted-printable may carry.
bool IsTextualType(std::string_view media) {
  // Without a ";" `end` is npos and substr returns the whole text.
  const size_t end = media.find(';');
  const std::string_view type = media.substr(0, end);
  return StartsWithNoCase(type, "text/") || StartsWithNoCase(type, "application/smil") ||
         EqualsNoCase(type, "application/xml") ||
         (type.size() > 4 && EqualsNoCase(type.substr(type.size() - 4), "+xml"));
}

// The data of a text/plain part as UTF-8 for the form-data target.
void ConvertTextToUtf8(const std::string& charset, std::string& data) {
  // With no known charset there is nothing to convert from, and UTF-8 is already the wanted form.
  if (charset.empty() || EqualsNoCase(charset, "utf-8")) return;
  if (EqualsNoCase(charset, "iso-10646-ucs-2")) {
    // The octets FF FE at the start mean the low byte comes first; without them the high byte
    // does. So 00 41 is read as 0x0041, "A", and after FF FE the pair 41 00 gives the same. A last
    // odd octet forms no unit and is left out.
    bool little = data.size() >= 2 && static_cast<unsigned char>(data[0]) == 0xFF &&
                  static_cast<unsigned char>(data[1]) == 0xFE;
    std::vector<uint16_t> units;
    for (size_t i = 0; i + 1 < data.size(); i += 2) {
      const auto a = static_cast<unsigned char>(data[i]);
      const auto b = static_cast<unsigned char>(data[i + 1]);
      units.push_back(static_cast<uint16_t>(little ? b << 8 | a : a << 8 | b));
    }
    data = ConvertUTF16ToUTF8(std::span<const uint16_t>(units));
    return;
  }
  const unsigned codePage = CharsetToCodePage(charset);
  // Code page 0 means the charset name has none, and the octets then go out as they came.
  if (codePage != 0 && codePage != CharsetToCodePage("utf-8"))
    ConvertCodePageToUTF8(data, codePage);
}

// Declared ahead because the two functions call each other: an entry that is a multipart has its
// data converted entry by entry.
int ConvertEntry(const Conversion& c, const unsigned char* entry, size_t length, MimeEntity& out,
                 std::string_view boundary, int depth);

// The entries of a multipart's data, each converted, assembled between
// boundary lines.
int ConvertMultipartData(const Conversion& c, MmsReader data, const std::string& boundary,
                         std::string& body, int depth) {
  // The outermost entry has depth 0 and every nesting adds 1, so this check bounds the recursion,
  // and with it the stack, on deeply nested input.
  if (depth >= kMaxMimeDepth) {
    Log(c, "multipart nested more than %d deep: refused", kMaxMimeDepth);
    return kMimeRefused;
  }
  uint32_t declared = 0;
  // The declared count is logged and nothing more. The loop runs by the octets that are really
  // there, so a wrong count neither loses nor invents parts.
  data.ReadUintvar(declared);
  Log(c, "Debug multipart - %u parts", declared);
  std::vector<MimeEntity> parts;
  std::vector<int> results;
  while (!data.AtEnd()) {
    // Tested before the next entry is read, so exactly kMaxMimeEntries are accepted and one more
    // refuses the whole message.
    if (parts.size() == kMaxMimeEntries) {
      Log(c, "more than %zu entries in one multipart: refused", kMaxMimeEntries);
      return kMimeRefused;
    }
    // ConvertEntry reads the entry again from its length fields, so it needs the entry's start and
    // not just the readers obtained here.
    const unsigned char* start = data.pos;
    MmsReader headers{};
    MmsReader partData{};
    if (!data.ReadPartEntry(headers, partData)) {
      Log(c, "message file is corrupt");
      // The start of the next entry cannot be found after this, but the parts converted so far are
      // kept and the multipart is closed as usual.
      break;
    }
    Log(c, "decoding part %zu", parts.size() + 1);
    parts.emplace_back();
    // The length spans the length fields, headers and data. The empty boundary leaves a simple
    // part unwrapped, since the loop below frames it, and makes a nested multipart draw a boundary
    // of its own.
    const int result = ConvertEntry(c, start, static_cast<size_t>(partData.end - start),
                                    parts.back(), {}, depth + 1);
    // A refusal ends the whole conversion. A corrupt entry is merely recorded, and its boundary
    // line is still written below, so the parts after it keep their position.
    if (result == kMimeRefused) return kMimeRefused;
    results.push_back(result);
  }
  for (size_t i = 0; i < parts.size(); ++i) {
    body += "--" + boundary + "\r\n";
    if (results[i] != kMimeConverted) continue;  // an empty part
    const MimeEntity& p = parts[i];
    Log(c, "headerLen = %zu, contentTypeLen = %zu, bodyLen = %zu", p.headers.size(),
        p.contentType.size(), p.body.size());
    body += "Content-Type: " + p.contentType + "\r\n" + p.headers + "\r\n" + p.body + "\r\n";
  }
  body += "--" + boundary + "--\r\n";
  return kMimeConverted;
}

// Converts one entry: its content type and headers first, then either the nested entries of a
// multipart or the data of a simple part. `out` is emptied at the start and filled as the last
// step, so a corrupt or refused entry leaves it empty and not half built.
int ConvertEntry(const Conversion& c, const unsigned char* entry, size_t length, MimeEntity& out,
                 std::string_view boundary, int depth) {
  out = MimeEntity();
  MmsReader r{entry, entry + length};
  MmsReader headers{};
  MmsReader data{};
  ContentType type;
  // The order matters: ReadContentType moves `headers` past the content type, and ReadPartHeaders
  // later goes on from there.
  if (!r.ReadPartEntry(headers, data) || !ReadContentType(headers, type)) {
    Log(c, "Corrupt WSP file");
    return kMimeCorrupt;
  }
  Log(c, "currHeaderLen=%zu, currBodyLen=%zu", headers.end - entry, data.Left());
  Log(c, "content type code is %X", type.code);

  TypeInfo info;
  info.media = Clean(type.media);
  info.contentType = info.media;
  if (type.params.pos != nullptr) ReadMimeParameters(type.params, info, c.target);
  std::string lines;
  std::string location;
  ReadPartHeaders(headers, lines, location);

  MimeEntity result;
  // The parameters are already attached to this text, but only its beginning is compared, so they
  // do not disturb the test and survive the exchange of the prefix.
  const bool wapMultipart = StartsWithNoCase(info.contentType, kWapMultipartPrefix);
  if (wapMultipart || StartsWithNoCase(info.contentType, kMimeMultipartPrefix)) {
    if (wapMultipart)
      info.contentType =
          kMimeMultipartPrefix + info.contentType.substr(sizeof kWapMultipartPrefix - 1);
    std::string mark(boundary);
    if (mark.empty()) {
      char drawn[40];
      // Drawn in two statements because the order in which function arguments are evaluated is not
      // fixed; with a supplied number source the boundary would otherwise depend on the compiler.
      // The text takes 34 characters and its end mark, which fits the 40.
      const uint32_t a = NextNumber(c.settings);
      const uint32_t b = NextNumber(c.settings);
      snprintf(drawn, sizeof drawn, "---mime-boundary-%08X.%08X", a, b);
      mark = drawn;
    }
    // Cleaned before both uses, so that the boundary parameter and the boundary lines name the
    // same text.
    mark = Clean(mark);
    info.contentType += "; boundary=" + Quoted(mark);
    const int assembled = ConvertMultipartData(c, data, mark, result.body, depth);
    if (assembled != kMimeConverted) return assembled;
    result.contentType = std::move(info.contentType);
    result.headers = std::move(lines);
    out = std::move(result);
    return kMimeConverted;
  }

  // A copy, because the steps below change the text or move it away while the caller's octets must
  // stay untouched.
  std::string payload(reinterpret_cast<const char*>(data.pos), data.Left());
  const std::string mark = Clean(boundary);
  std::string encoded;
  if (c.target == Target::kFormData) {
    // Comes before the Content-Length line, which has to count the converted octets and not the
    // original ones.
    if (StartsWithNoCase(info.media, "text/plain")) ConvertTextToUtf8(info.charset, payload);
    // The file name is the first that is not empty of Filename, Name and Content-Location; without
    // one, eight hexadecimal digits and the extension of the media type serve.
    std::string file = !info.filename.empty() ? info.filename
                       : !info.name.empty()   ? info.name
                                              : location;
    if (file.empty()) {
      char number[16];
      snprintf(number, sizeof number, "%08X", NextNumber(c.settings));
      file = number + GetExtensionForContentType(info.media);
    }
    lines += std::string("Content-Disposition: form-data; name=\"") + kFormDataName +
             "\"; filename=" + Quoted(file) + "\r\n";
    // Has to precede the move of the payload in the next step, after which its size no longer
    // means anything.
    lines += "Content-Length: " + std::to_string(payload.size()) + "\r\n";
    encoded = std::move(payload);
  } else {
    TransferEncoding how = ChooseTransferEncoding(payload.data(), payload.size(), c.mm7Rule,
                                                  c.settings.mm7QuotedPrintableOK);
    // Quoted-printable makes every line break CR LF: right for text, ruin
    // for an image or a sound that happens to hold few 8-bit octets.
    if (how == TransferEncoding::kQuotedPrintable && !IsTextualType(info.media))
      how = TransferEncoding::kBase64;
    switch (how) {
      case TransferEncoding::kNone:
        encoded = std::move(payload);
        break;
      case TransferEncoding::kQuotedPrintable:
        // Where quoted-printable is not allowed for SMIL, the text goes out unencoded and without
        // a transfer encoding header; it is broken after tags instead, which splits long lines.
        if (!StartsWithNoCase(info.media, "application/smil") || c.settings.mm4QuotedPrintableOK) {
          lines += std::string("Content-Transfer-Encoding: ") + kQuotedPrintableName + "\r\n";
          encoded = EncodeQuotedPrintable(payload, false);
        } else {
          encoded = BreakLinesAfterTags(payload);
        }
        break;
      case TransferEncoding::kBase64:
        lines += std::string("Content-Transfer-Encoding: ") + kBase64Name + "\r\n";
        encoded = Base64EncodeLines(payload, kBase64LineLength) + "\r\n";
        break;
    }
  }
  // Given a boundary, a simple part becomes a complete multipart body of one part, with its type
  // and header lines inside. They are returned in the entity's own fields as well. Without a
  // boundary the body is the encoded data alone.
  if (!mark.empty()) {
    result.body = "--" + mark + "\r\nContent-Type: " + info.contentType + "\r\n" + lines + "\r\n" +
                  encoded + "\r\n--" + mark + "--\r\n";
  } else {
    result.body = std::move(encoded);
  }
  result.contentType = std::move(info.contentType);
  result.headers = std::move(lines);
  out = std::move(result);
  return kMimeConverted;
}

}  // namespace

// Builds the WSP form of an entry: both lengths as uintvars, then the headers and the data. For 3
// header octets and 200 data octets it begins 03 81 48, as 200 is 1 * 128 + 72. Ten octets hold
// two 32-bit uintvars of at most five each. The headers must begin with the content type, or
// ConvertEntry cannot read the entry.
std::string MakeMultipartEntry(std::string_view headers, std::string_view data) {
  unsigned char lengths[10];
  uint32_t at = 0;
  EncodeWspUintvar(static_cast<uint32_t>(headers.size()), lengths, &at);
  EncodeWspUintvar(static_cast<uint32_t>(data.size()), lengths, &at);
  std::string entry(reinterpret_cast<const char*>(lengths), at);
  entry += headers;
  entry += data;
  return entry;
}

// `position` points at the octet before the value, the field's code, which is stepped over. A
// missing or unreadable value gives an empty text.
std::string FormatContentTypeValue(const unsigned char* position, const unsigned char* end) {
  if (position == nullptr || position >= end) return {};
  MmsReader r{position + 1, end};
  ContentType type;
  if (!ReadContentType(r, type)) return {};
  std::string out = Clean(type.media);
  if (type.params.pos == nullptr) return out;
  // Goes on until RenderParameter reports the end of the list; an empty text in between adds
  // nothing and does not stop it. Each parameter is cut separately, so one overlong value does not
  // push out those after it.
  std::string rendered;
  while (RenderParameter(type.params, rendered)) out += Clean(Cut(rendered, kMaxRenderedParameter));
  return out;
}

// `size` counts the closing zero: with 8, at most 7 characters are copied. With 0 the output is
// not touched, not even to end it.
void FormatContentTypeValue(const unsigned char* position, const unsigned char* end, char* output,
                            size_t size) {
  if (size == 0) return;
  const std::string text = FormatContentTypeValue(position, end);
  const size_t n = std::min(text.size(), size - 1);
  text.copy(output, n);
  output[n] = '\0';
}

// The outermost entry starts at depth 0. With an empty `boundary` a multipart draws its own and a
// simple part stays unwrapped.
int ConvertMultipartToMIME(const unsigned char* entry, size_t length, MimeEntity& out,
                           std::string_view boundary, bool mm7Rule, const MimeSettings& settings) {
  const Conversion c{Target::kMime, mm7Rule, settings, "ConvertMultipartToMIME"};
  return ConvertEntry(c, entry, length, out, boundary, 0);
}

// The MM7 rule is fixed to false because this target writes the payload without a transfer
// encoding and does not consult it.
int ConvertMultipartToFormData(const unsigned char* entry, size_t length, MimeEntity& out,
                               std::string_view boundary, const MimeSettings& settings) {
  const Conversion c{Target::kFormData, false, settings, "ConvertMultipartToFormData"};
  return ConvertEntry(c, entry, length, out, boundary, 0);
}

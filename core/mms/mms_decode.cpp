// The MMS decoding engine (see mms_decode.h): a bounded reader over the PDU,
// the header fields by the table of mms_fields.h, the message Content-Type
// with its parameters, and the multipart body walk into part files.
#include "core/mms/mms_decode.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "core/base/file_retry.h"
#include "core/base/text_utils.h"
#include "core/base/time_utils.h"
#include "core/mms/mms_fields.h"
#include "core/mms/mms_reader.h"
#include "core/mms/part_names.h"
#include "core/wsp/content_extensions.h"
#include "core/wsp/wsp_header_scan.h"
#include "core/wsp/wsp_primitives.h"
#include "core/wsp/wsp_tables.h"
#include "platform/file_names.h"

const MmsDecodeProfile kGatewayMmsProfile = {
    .logRealm = "ParseInboundMMS",
    .relayHeaderNames = false,
    .fromAsEncodedWord = false,
    .typeParameters = MmsTypeParameters::kAll,
    .contentTypeName = WspContentTypeName,
    .extensionFor = GetExtensionForMimeType,
    .angleBracketsInNames = false,
    .contentIdIsNameAsIs = true,
    .typeAlwaysInLocation = false,
    .recipientCharsetAsEncodedWord = false,
    .enumeratedValueIsOneOctet = true,
};

const MmsDecodeProfile kRelayMmsProfile = {
    .logRealm = "ParseMMSMessageToFile",
    .relayHeaderNames = true,
    .fromAsEncodedWord = true,
    .typeParameters = MmsTypeParameters::kQCharsetUntyped,
    .contentTypeName = GetWellKnownContentType,
    .extensionFor = GetExtensionForContentType,
    .angleBracketsInNames = true,
    .contentIdIsNameAsIs = false,
    .typeAlwaysInLocation = true,
    .recipientCharsetAsEncodedWord = true,
    .enumeratedValueIsOneOctet = false,
};

namespace {

// Every value is read through the one bounded reader of mms_reader.h.
using Reader = MmsReader;

// --- Text of the lines ---------------------------------------------------------

void AppendLine(std::string& lines, std::string_view name, std::string_view value) {
  lines += CleanMmsLineText(name);
  lines += ": ";
  lines += CleanMmsLineText(value);
  lines += "\r\n";
}

// The longest text an encoded word carries, in octets before escaping.
constexpr size_t kMaxEncodedWordText = 99;

// "=?charset?Q?text?=".  Besides QuotedPrintableEscape's octets, ESC, "?",
// "_" and the blank are escaped too: a Q-encoded word ends at "?=", reads
// "_" as a blank and holds no blanks or controls, and every decoder turns
// "=XX" back into the same octet.
std::string EncodedWord(std::string_view charset, std::string_view text) {
  if (text.size() > kMaxEncodedWordText) text = text.substr(0, kMaxEncodedWordText);
  std::string escaped;
  for (char c : QuotedPrintableEscape(text)) {
    if (c == 0x1B || c == '?' || c == '_' || c == ' ') {
      escaped += '=';
      escaped += HexOctet(static_cast<unsigned char>(c));
    } else {
      escaped += c;
    }
  }
  return "=?" + std::string(charset) + "?Q?" + escaped + "?=";
}

std::string Decimal(uint32_t value) {
  return std::to_string(value);
}

std::string VersionText(uint32_t octet) {
  std::string out = Decimal((octet >> 4) & 7);
  if ((octet & 15) != 15) out += "." + Decimal(octet & 15);
  return out;
}

// A date, or empty when it cannot be written.
std::string DateText(uint32_t seconds) {
  return FormatHttpDateAt(static_cast<time_t>(seconds));
}

void Log(const MmsDecodeOptions& options, const char* realm, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
void Log(const MmsDecodeOptions& options, const char* realm, const char* format, ...) {
  if (options.log == nullptr) return;
  va_list args;
  va_start(args, format);
  const std::string text = CleanMmsLineText(FormatTextV(format, args));
  va_end(args);
  options.log(realm, text.c_str());
}

// --- Header fields -------------------------------------------------------------

enum class EncodedTextRule {
  kEncodedWord,         // a charset form is always an encoded word
  kUtf8AsIs,            // utf-8 is written as its octets (Subject, the relay's From)
  kGatewayFromCharset,  // "?charset?text"
};

// An Encoded-string-value in the text form `rule` writes.
bool ReadEncodedText(Reader& r, EncodedTextRule rule, std::string& out) {
  MmsEncodedString value;
  if (!r.ReadEncodedString(value)) return false;
  if (!value.hasCharset) {
    out = std::move(value.text);
    return true;
  }
  const char* charset = WspCharsetName(value.charset);
  switch (rule) {
    case EncodedTextRule::kUtf8AsIs:
      out = EqualsNoCase(charset, "utf-8") ? value.text : EncodedWord(charset, value.text);
      break;
    case EncodedTextRule::kGatewayFromCharset:
      out = std::string("?") + charset + "?" + value.text;
      break;
    case EncodedTextRule::kEncodedWord:
      out = EncodedWord(charset, value.text);
      break;
  }
  return true;
}

// The name of a well-known parameter's type value, or a text.
bool ReadTypeName(Reader& r, const MmsDecodeProfile& profile, std::string& out) {
  uint32_t code = 0;
  if (r.ReadShortInteger(code)) {
    out = profile.contentTypeName(code);
    return true;
  }
  return r.ReadText(out);
}

// What the content-type parameters of a body part give.
struct PartTypeParameters {
  std::string name;
  std::string charset;
};

// The Q-value's fraction: "05" for 6, "333" for 433.
std::string QFraction(uint32_t q) {
  char digits[16];
  if (q >= 1 && q <= 100)
    std::snprintf(digits, sizeof digits, "%02u", q - 1);
  else
    std::snprintf(digits, sizeof digits, "%03u", q - 100);
  return digits;
}

// The well-known parameters of a content type, by how their values read.
enum class ParameterKind {
  kQ,              // uintvar Q-value
  kCharset,        // Integer-value MIBenum
  kLevel,          // Short-integer version or a text
  kInteger,        // Integer-value
  kText,           // Text-string
  kMultipartType,  // a well-known type code or a text
  kSecure,         // no value but its No-value octet
  kDate,           // Long-integer seconds
  kDifferences,    // stepped over: a text or one Short-integer
};

struct ParameterRow {
  uint8_t code;
  const char* name;
  ParameterKind kind;
};

// WSP 1.1 codes and their WSP 1.4 text-valued twins (0x97 to 0x9D).
constexpr ParameterRow kParameters[] = {
    {0x80, "Q", ParameterKind::kQ},
    {0x81, "charset", ParameterKind::kCharset},
    {0x82, "version", ParameterKind::kLevel},
    {0x83, "type", ParameterKind::kInteger},
    {0x85, "name", ParameterKind::kText},
    {0x86, "filename", ParameterKind::kText},
    {0x87, nullptr, ParameterKind::kDifferences},
    {0x88, "padding", ParameterKind::kInteger},
    {0x89, "type", ParameterKind::kMultipartType},
    {0x8A, "start", ParameterKind::kText},
    {0x8B, "start-info", ParameterKind::kText},
    {0x8C, "comment", ParameterKind::kText},
    {0x8D, "domain", ParameterKind::kText},
    {0x8E, "max-age", ParameterKind::kInteger},
    {0x8F, "path", ParameterKind::kText},
    {0x90, "secure", ParameterKind::kSecure},
    {0x91, "SEC", ParameterKind::kInteger},
    {0x92, "MAC", ParameterKind::kText},
    {0x93, "creation-date", ParameterKind::kDate},
    {0x94, "modification-date", ParameterKind::kDate},
    {0x95, "read-date", ParameterKind::kDate},
    {0x96, "size", ParameterKind::kInteger},
    {0x97, "name", ParameterKind::kText},
    {0x98, "filename", ParameterKind::kText},
    {0x99, "start", ParameterKind::kText},
    {0x9A, "start-info", ParameterKind::kText},
    {0x9B, "comment", ParameterKind::kText},
    {0x9C, "domain", ParameterKind::kText},
    {0x9D, "path", ParameterKind::kText},
};

const ParameterRow* FindParameter(uint8_t code) {
  for (const ParameterRow& row : kParameters)
    if (row.code == code) return &row;
  return nullptr;
}

// The value of one well-known parameter as its text after "name=" (empty
// for none); false when the value has not the row's form (it is then
// stepped over).
bool ReadParameterValue(Reader& r, const ParameterRow& row, const MmsDecodeProfile& profile,
                        std::string& value) {
  uint32_t number = 0;
  switch (row.kind) {
    case ParameterKind::kQ:
      if (!r.ReadUintvar(number) || number == 0) return false;
      value = "0." + QFraction(number);
      return true;
    case ParameterKind::kCharset:
      if (!r.ReadIntegerValue(number)) return false;
      value = WspCharsetName(number);
      return true;
    case ParameterKind::kLevel:
      if (r.ReadShortInteger(number)) {
        value = VersionText(number | 0x80);
        return true;
      }
      return r.ReadText(value);
    case ParameterKind::kInteger:
      if (!r.ReadIntegerValue(number)) return false;
      value = Decimal(number);
      return true;
    case ParameterKind::kText:
      return r.ReadText(value);
    case ParameterKind::kMultipartType:
      return ReadTypeName(r, profile, value);
    case ParameterKind::kSecure:
      if (!r.AtEnd() && r.Peek() == 0) ++r.pos;
      return true;
    case ParameterKind::kDate:
      if (!r.ReadLongInteger(number)) return false;
      value = DateText(number);
      return !value.empty();
    case ParameterKind::kDifferences:
      if (!r.ReadText(value)) r.ReadShortInteger(number);
      return false;  // never written
  }
  return false;
}

// Decodes the parameters of a Content-Type value up to the reader's end.
// `out` receives "; name=value" texts (those the profile writes); `part`,
// when given, takes the Name and Charset of a body part.
void DecodeTypeParameters(Reader& r, const MmsDecodeProfile& profile, std::string* out,
                          PartTypeParameters* part, std::vector<MmsTypeParameter>* list = nullptr) {
  const bool all = profile.typeParameters == MmsTypeParameters::kAll;
  while (!r.AtEnd()) {
    const unsigned char first = r.Peek();
    if (first <= 0x20) return;  // no parameter begins so
    std::string value;
    if (first < 0x80) {
      // An untyped parameter: a name text and, when it is a text, its value.
      std::string name;
      r.ReadText(name);
      if (!r.ReadText(value) && !r.AtEnd()) r.Skip();
      if (out) *out += "; " + name + "=" + value;
      if (list) list->push_back({name, value, true});
      continue;
    }
    ++r.pos;
    const ParameterRow* row = FindParameter(first);
    if (row == nullptr) {
      // An unknown parameter: its value must have a shape we can step over.
      uint32_t ignored = 0;
      if (!r.ReadText(value) && !r.ReadShortInteger(ignored)) return;
      continue;
    }
    const unsigned char* valueStart = r.pos;
    if (!ReadParameterValue(r, *row, profile, value)) {
      if (r.pos == valueStart && !r.AtEnd()) r.Skip();
      continue;
    }
    if (part && row->kind == ParameterKind::kText && std::string_view(row->name) == "name")
      part->name = value;
    if (part && row->kind == ParameterKind::kCharset && !EqualsNoCase(value, "unknown"))
      part->charset = value;
    if (list) list->push_back({row->name, value, row->kind != ParameterKind::kSecure});
    if (!out || !(all || row->kind == ParameterKind::kQ || row->kind == ParameterKind::kCharset))
      continue;
    *out += std::string("; ") + row->name;
    if (row->kind != ParameterKind::kSecure) *out += "=" + value;
  }
}

// The message's Content-Type value: a well-known code, a text, or the
// general form.  False when the value has none of these forms.
bool DecodeContentTypeValue(Reader& r, const MmsDecodeProfile& profile, std::string& value) {
  uint32_t code = 0;
  if (r.ReadShortInteger(code)) {
    value = profile.contentTypeName(code);
    return true;
  }
  if (r.ReadText(value)) return true;
  Reader inner{};
  if (!r.ReadValueLength(inner)) return false;
  std::string media;
  if (inner.ReadShortInteger(code))
    media = profile.contentTypeName(code);
  else if (!inner.ReadText(media) && !inner.ReadLongInteger(code))
    return true;  // no media type: the line holds the name alone
  value = media;
  DecodeTypeParameters(inner, profile, &value, nullptr);
  return true;
}

const char* FieldName(const MmsField& field, const MmsDecodeProfile& profile) {
  return profile.relayHeaderNames && field.relayName ? field.relayName : field.decoderName;
}

bool IsRecipientField(uint8_t code) {
  return code == kMmsFieldBcc || code == kMmsFieldCc || code == kMmsFieldTo;
}

// The value of one field by its kind; false writes no line.
bool DecodeFieldValue(const MmsField& field, Reader& r, const MmsDecodeProfile& profile,
                      std::string& value) {
  uint32_t number = 0;
  std::string text;
  switch (field.kind) {
    case MmsValueKind::kText:
      return r.ReadText(value);
    case MmsValueKind::kEncodedText:
      if (IsRecipientField(field.code) && !profile.recipientCharsetAsEncodedWord)
        return r.ReadText(value);
      return ReadEncodedText(
          r, field.code == 0x96 ? EncodedTextRule::kUtf8AsIs : EncodedTextRule::kEncodedWord,
          value);
    case MmsValueKind::kContentType:
      return DecodeContentTypeValue(r, profile, value);
    case MmsValueKind::kDate:
      if (!r.ReadLongInteger(number)) return false;
      value = DateText(number);
      return !value.empty();
    case MmsValueKind::kYesNo:
    case MmsValueKind::kWord: {
      unsigned char octet = 0;
      if (r.AtEnd()) return false;
      if (r.Peek() < 0x80) {
        if (!profile.enumeratedValueIsOneOctet) return false;
        // The class is the one enumerated field that may be a text.
        if (field.code == kMmsFieldMessageClass && r.IsText()) return false;
      }
      if (!r.ReadOctet(octet)) return false;
      const char* word = MmsWordFor(field, octet);
      if (word != nullptr)
        value = word;
      else if (field.numberWhenUnnamed)
        value = Decimal(octet);
      else
        return false;
      return true;
    }
    case MmsValueKind::kVersion:
      if (!r.ReadShortInteger(number)) return false;
      value = VersionText(number);
      return true;
    case MmsValueKind::kLongInteger:
      if (!r.ReadLongInteger(number)) return false;
      value = Decimal(number);
      return true;
    case MmsValueKind::kIntegerValue:
      if (!r.ReadIntegerValue(number)) return false;
      value = Decimal(number);
      return true;
    default:
      break;
  }
  // The Value-length kinds: whatever they hold, the position moves to the
  // end of the value.
  Reader inner{};
  if (!r.ReadValueLength(inner)) return false;
  unsigned char token = 0;
  switch (field.kind) {
    case MmsValueKind::kTime:
      if (!inner.ReadOctet(token)) return false;
      if (token == 0x80 && inner.ReadLongInteger(number)) {
        value = DateText(number);
        return !value.empty();
      }
      if (token == 0x81 && inner.ReadIntegerValue(number)) {
        value = Decimal(number);
        return true;
      }
      return false;
    case MmsValueKind::kFrom:
      if (!inner.ReadOctet(token)) return false;
      if (token == 0x81) {
        value = "Insert-address-token";
        return true;
      }
      return token == 0x80 &&
             ReadEncodedText(inner,
                             profile.fromAsEncodedWord ? EncodedTextRule::kUtf8AsIs
                                                       : EncodedTextRule::kGatewayFromCharset,
                             value);
    case MmsValueKind::kCountedText:
      if (!inner.ReadIntegerValue(number) ||
          !ReadEncodedText(inner, EncodedTextRule::kEncodedWord, text))
        return false;
      value = Decimal(number) + "," + text;
      return true;
    case MmsValueKind::kCountedDate: {
      uint32_t seconds = 0;
      if (!inner.ReadIntegerValue(number) || !inner.ReadLongInteger(seconds)) return false;
      const std::string date = DateText(seconds);
      if (date.empty()) return false;
      value = Decimal(number) + "," + date;
      return true;
    }
    case MmsValueKind::kTokenText:
    case MmsValueKind::kTokenInteger: {
      if (!inner.ReadOctet(token)) return false;
      const char* word = MmsWordFor(field, token);
      if (word == nullptr) return false;
      if (field.kind == MmsValueKind::kTokenText) {
        if (!ReadEncodedText(inner, EncodedTextRule::kEncodedWord, text)) return false;
        value = std::string(word) + "," + text;
      } else {
        if (!inner.ReadIntegerValue(number)) return false;
        value = std::string(word) + "," + Decimal(number);
      }
      return true;
    }
    default:
      return false;
  }
}

// The fields whose lines the caller writes itself.
bool IsLeftToCaller(const MmsDecodeOptions& options, uint8_t code) {
  return (options.skipRecipients && IsRecipientField(code)) ||
         (options.skipFrom && code == kMmsFieldFrom);
}

// An application header that would pass for one of the file's own lines
// (the part lines Gossen attaches files by) is not written.
bool IsReservedLineName(std::string_view name) {
  return StartsWithNoCase(name, "X-Quormedia-");
}

// --- Body parts ---------------------------------------------------------------

constexpr size_t kMaxPartTypeLength = 511;
constexpr size_t kMaxContentIdLength = 511;
constexpr size_t kMaxPrivateHeaderLine = 1023;
constexpr size_t kMaxPrivateHeaders = 2048;

struct PartInfo {
  std::string name;
  std::string location;       // the Content-Location as written
  std::string nameParameter;  // the Name parameter as written
  std::string contentType;
  std::string charset;
  std::string contentId;
  std::vector<std::string> privateHeaders;
  size_t privateLength = 0;
};

void DecodePartContentType(Reader& r, const MmsDecodeProfile& profile, PartInfo& part) {
  uint32_t code = 0;
  if (r.ReadShortInteger(code)) {
    part.contentType = profile.contentTypeName(code);
    return;
  }
  if (r.ReadText(part.contentType)) {
    if (part.contentType.size() > kMaxPartTypeLength) part.contentType.resize(kMaxPartTypeLength);
    return;
  }
  Reader inner{};
  if (!r.ReadValueLength(inner)) {
    if (!r.AtEnd()) r.Skip();
    return;
  }
  if (inner.ReadShortInteger(code)) {
    part.contentType = profile.contentTypeName(code);
  } else if (inner.ReadText(part.contentType)) {
    if (part.contentType.size() > kMaxPartTypeLength) part.contentType.resize(kMaxPartTypeLength);
  } else if (!inner.ReadLongInteger(code)) {
    return;
  }
  PartTypeParameters parameters;
  DecodeTypeParameters(inner, profile, nullptr, &parameters);
  part.name = parameters.name;
  part.nameParameter = parameters.name;
  part.charset = parameters.charset;
}

void AddPrivateHeader(PartInfo& part, const std::string& name, const std::string& value) {
  std::string line = name + ": " + value;
  if (line.size() > kMaxPrivateHeaderLine) line.resize(kMaxPrivateHeaderLine);
  if (part.privateLength + line.size() + 3 > kMaxPrivateHeaders) return;
  part.privateLength += line.size() + 1;
  part.privateHeaders.push_back(std::move(line));
}

void DecodePartHeaders(Reader& r, const MmsDecodeProfile& profile, const MmsDecodeOptions& options,
                       unsigned number, PartInfo& part) {
  const char* realm = profile.logRealm;
  while (!r.AtEnd()) {
    const unsigned char first = r.Peek();
    std::string text;
    if (first == 0x8E || first == 0xC0) {
      ++r.pos;
      if (r.AtEnd()) return;
      if (first == 0xC0 && r.Peek() == '"') ++r.pos;  // the quote of a quoted string
      if (!r.ReadText(text)) {
        r.Skip();
        continue;
      }
      if (first == 0x8E) {
        part.name = text;
        part.location = text;
        Log(options, realm, "body part #%u Content-location = %s", number, text.c_str());
      } else {
        StripQuotes(text);
        if (text.size() > kMaxContentIdLength) text.resize(kMaxContentIdLength);
        part.contentId = text;
        if (profile.contentIdIsNameAsIs && part.name.empty() && IsValidFileName(text))
          part.name = text;
        Log(options, realm,
            profile.relayHeaderNames ? "body part #%u Content-ID = %s"
                                     : "body part #%u Content-id = %s",
            number, text.c_str());
      }
      continue;
    }
    if (r.IsText()) {
      std::string name;
      r.ReadText(name);
      std::string value;
      if (!r.ReadText(value) && !r.AtEnd()) r.Skip();
      if (name.size() >= 2 && (name[0] == 'X' || name[0] == 'x') && name[1] == '-')
        AddPrivateHeader(part, name, value);
      continue;
    }
    // A binary header we do not keep: its code (or a length-coded name)
    // and its value.
    if (first >= 0x80)
      ++r.pos;
    else
      r.Skip();
    if (!r.AtEnd()) r.Skip();
  }
}

// The part's file name from what its headers gave.
std::string ChoosePartName(const MmsDecodeProfile& profile, const PartInfo& part, unsigned number) {
  std::string name;
  if (!part.name.empty()) name = MakePartFileName(part.name, profile.angleBracketsInNames);
  if (name.empty() && !part.contentId.empty()) {
    name = MakePartFileName(part.contentId, profile.angleBracketsInNames);
    if (!name.empty() && name.find('.') == std::string::npos)
      name += MakePartFileName(profile.extensionFor(part.contentType), false);
  }
  if (name.empty())
    name =
        "unk" + Decimal(number) + MakePartFileName(profile.extensionFor(part.contentType), false);
  return name;
}

// 1 when the part file holds all of the part; a file the write failed on
// (a full disk) is deleted again rather than listed cut short.
int WritePartFile(const std::string& path, const unsigned char* data, size_t length) {
  SharedFile file;
  if (!OpenShared(path, kAccessRead | kAccessWrite, kShareRead | kShareWrite,
                  Disposition::kCreateAlways, file))
    return 0;
  size_t done = 0;
  if (WriteFileWithRetry(file, data, length, &done)) return 1;
  DeleteHeldFile(file);
  return 0;
}

// --- Whole PDUs -----------------------------------------------------------------

// A uintvar of at most five octets whose value fits 32 bits.
bool ReadWholeUintvar(Reader& r, uint32_t& out) {
  const unsigned char* p = r.pos;
  for (int i = 0; p < r.end && i < 5; ++i, ++p) {
    if ((*p & 0x80) != 0) continue;
    if (i == 4 && (*r.pos & 0x7F) > 0x0F) return false;  // more than 32 bits
    out = DecodeWspUintvar(&r.pos, r.end);
    return true;
  }
  return false;
}

// Steps over one value (a Short-integer, a text with its NUL, or a
// Value-length and its octets) when all of it lies before the end.
bool SkipWholeValue(Reader& r) {
  if (r.AtEnd()) return false;
  const unsigned char first = r.Peek();
  if (first >= 0x80) {
    ++r.pos;
    return true;
  }
  if (first >= 0x20) {
    const void* nul = std::memchr(r.pos, 0, r.Left());
    if (nul == nullptr) return false;
    r.pos = static_cast<const unsigned char*>(nul) + 1;
    return true;
  }
  Reader probe{r.pos + 1, r.end};
  uint32_t length = first;
  if (first == 31 && !ReadWholeUintvar(probe, length)) return false;
  if (length > probe.Left()) return false;
  r.pos = probe.pos + length;
  return true;
}

// One header: a code octet, a text name or a length-coded name, then a
// value.
bool SkipWholeField(Reader& r) {
  if (r.AtEnd()) return false;
  if (r.Peek() >= 0x80)
    ++r.pos;
  else if (!SkipWholeValue(r))
    return false;
  return SkipWholeValue(r);
}

// The message's Content-Type value names a multipart type.
bool NamesMultipart(Reader value) {
  uint32_t code = 0;
  std::string name;
  if (value.ReadShortInteger(code)) {
    name = GetWellKnownContentType(code);
  } else if (!value.ReadText(name)) {
    Reader inner{};
    if (!value.ReadValueLength(inner)) return false;
    if (inner.ReadShortInteger(code))
      name = GetWellKnownContentType(code);
    else if (!inner.ReadText(name))
      return false;  // a Long-integer code: no name, no multipart
  }
  return StartsWithNoCase(name, "multipart/") ||
         StartsWithNoCase(name, "application/vnd.wap.multipart.");
}

// The entries the body declares, each whole, and nothing after the last.
bool MultipartIsWhole(Reader body) {
  uint32_t entries = 0;
  if (!ReadWholeUintvar(body, entries)) return false;
  // Every entry takes at least two octets, so a count the body cannot hold
  // ends the walk at the body's end.
  for (uint32_t n = 0; n < entries; ++n) {
    uint32_t headersLength = 0;
    uint32_t dataLength = 0;
    if (!ReadWholeUintvar(body, headersLength) || !ReadWholeUintvar(body, dataLength) ||
        headersLength > body.Left() || dataLength > body.Left() - headersLength)
      return false;
    Reader headers{body.pos, body.pos + headersLength};
    body.pos = headers.end + dataLength;
    if (!SkipWholeValue(headers)) return false;  // the part's content type
    while (!headers.AtEnd())
      if (!SkipWholeField(headers)) return false;
  }
  return body.AtEnd();
}

}  // namespace

std::string CleanMmsLineText(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) c = ' ';
  }
  return out;
}

MmsHeaderDecoding DecodeMmsHeaderLines(const MmsDecodeProfile& profile,
                                       const MmsDecodeOptions& options, const unsigned char* pdu,
                                       size_t length, std::string& lines) {
  MmsHeaderDecoding result;
  result.bodyOffset = length;
  if (pdu == nullptr) return result;
  Reader r{pdu, pdu + length};
  while (!r.AtEnd()) {
    const unsigned char first = r.Peek();
    if (r.IsText()) {
      // An application header: its name and, when it is a text, its value.
      std::string name;
      r.ReadText(name);
      std::string value;
      if (!r.ReadText(value) && !r.AtEnd()) r.Skip();
      // One named like a field the caller writes itself ("To", "Bcc",
      // "From") would add a recipient or a sender behind its back.
      const MmsField* named = FindMmsFieldByName(name);
      if (!name.empty() && !IsReservedLineName(name) &&
          !(named != nullptr && IsLeftToCaller(options, named->code)))
        AppendLine(lines, name, value);
      continue;
    }
    const MmsField* field = first >= 0x80 ? FindMmsField(first) : nullptr;
    if (field == nullptr) {
      // A code no decoder handles (or a length-coded name): code and value
      // stepped over.
      if (first >= 0x80)
        ++r.pos;
      else
        r.Skip();
      if (!r.AtEnd()) r.Skip();
      continue;
    }
    ++r.pos;
    const unsigned char* valueStart = r.pos;
    std::string value;
    const bool decoded = DecodeFieldValue(*field, r, profile, value);
    if (!decoded && r.pos == valueStart) r.Skip();
    if (decoded && !IsLeftToCaller(options, field->code))
      AppendLine(lines, FieldName(*field, profile), value);
    if (field->code == kMmsFieldContentType) {
      result.sawContentType = true;
      result.bodyOffset = static_cast<size_t>(r.pos - pdu);
      break;
    }
  }
  return result;
}

int StoreMmsBodyParts(const MmsDecodeProfile& profile, const MmsDecodeOptions& options,
                      const unsigned char* body, const unsigned char* end,
                      const std::string& partDirectory, const std::string& partDirectoryName,
                      std::string& lines, std::vector<MmsStoredPart>& parts,
                      std::vector<MmsContentIdPair>* contentIds) {
  const char* realm = profile.logRealm;
  Reader r{body, end};
  uint32_t entries = 0;  // the count is not relied on: parts run to the end
  if (!r.ReadUintvar(entries)) return 0;
  int stored = 0;
  for (unsigned number = 1; !r.AtEnd() && number <= kMaxMmsBodyParts; ++number) {
    Reader headers{};
    Reader data{};
    if (!r.ReadPartEntry(headers, data)) break;

    PartInfo part;
    DecodePartContentType(headers, profile, part);
    if (!part.name.empty())
      Log(options, realm, "body part #%u name = %s", number, part.name.c_str());
    if (!part.charset.empty())
      Log(options, realm, "body part #%u charset = %s", number, part.charset.c_str());
    Log(options, realm,
        profile.relayHeaderNames ? "body part #%u Content-Type = %s"
                                 : "body part #%u Content-type = %s",
        number, part.contentType.c_str());
    DecodePartHeaders(headers, profile, options, number, part);

    const std::string chosen = ChoosePartName(profile, part, number);
    const bool idDiffers = !part.contentId.empty() && !EqualsNoCase(part.contentId, chosen);

    if (!IsDirectory(partDirectory) && !CreateDirectoryShared(partDirectory)) continue;
    std::string path = partDirectory + "/" + chosen;
    MakeUniqueFileName(path);
    if (PathExists(path)) {
      // Every numbered form of the sender's name is taken (a message of
      // many parts with one name): the part's number names it instead,
      // so that no earlier part is written over.
      PartInfo numbered;
      numbered.contentType = part.contentType;
      path = partDirectory + "/" + ChoosePartName(profile, numbered, number);
      MakeUniqueFileName(path);
      if (PathExists(path)) {
        Log(options, realm, "body part #%u left out: no free file name", number);
        continue;
      }
    }
    const std::string fileName = path.substr(partDirectory.size() + 1);
    if (!WritePartFile(path, data.pos, data.Left())) continue;
    ++stored;
    if (idDiffers && contentIds != nullptr) {
      Log(options, realm, "cid:%s=%s", part.contentId.c_str(), fileName.c_str());
      // The pair names the file as stored, so that two parts of one name
      // are each referenced by their own file.
      if (contentIds->size() < kMaxMmsContentIds)
        contentIds->push_back({"cid:" + part.contentId, fileName});
    }

    std::string location = partDirectoryName + "\\" + fileName;
    if (!part.contentType.empty() || profile.typeAlwaysInLocation) {
      location += ";" + part.contentType;
      if (!part.charset.empty()) location += ";charset=" + part.charset;
    }
    AppendLine(lines, "X-Quormedia-Content-Location", location);
    if (idDiffers) AppendLine(lines, "X-Quormedia-Content-ID", part.contentId);
    for (const std::string& header : part.privateHeaders)
      AppendLine(lines, "X-Quormedia-Content-Header", header);
    parts.push_back({fileName, part.contentType, part.charset, part.contentId});
  }
  return stored;
}

int ReadMmsContentType(const MmsDecodeProfile& profile, const unsigned char* pdu, size_t length,
                       MmsContentType& type, size_t& bodyOffset) {
  type = {};
  bodyOffset = length;
  if (pdu == nullptr) return 0;
  const unsigned char* end = pdu + length;
  for (const unsigned char* p = pdu; p < end; p = SkipWspField(p, end)) {
    if (*p != kMmsFieldContentType) continue;
    bodyOffset = static_cast<size_t>(SkipWspField(p, end) - pdu);
    Reader r{p + 1, end};
    uint32_t code = 0;
    if (r.ReadShortInteger(code)) {
      type.media = profile.contentTypeName(code);
      return 1;
    }
    if (r.ReadText(type.media)) return 1;
    Reader inner{};
    if (!r.ReadValueLength(inner)) return 0;
    if (inner.ReadShortInteger(code))
      type.media = profile.contentTypeName(code);
    else if (!inner.ReadText(type.media))
      return 0;  // a Long-integer code: no name
    DecodeTypeParameters(inner, profile, nullptr, nullptr, &type.parameters);
    return 1;
  }
  return 0;
}

int ReadMmsBodyParts(const MmsDecodeProfile& profile, const MmsDecodeOptions& options,
                     const unsigned char* body, const unsigned char* end,
                     std::vector<MmsBodyPart>& parts) {
  parts.clear();
  if (body == nullptr || end == nullptr || body >= end) return 0;
  Reader r{body, end};
  uint32_t entries = 0;  // the count is not relied on: parts run to the end
  if (!r.ReadUintvar(entries)) return 0;
  // Counted first: a body of more parts than any reader takes is refused
  // whole rather than cut.
  size_t count = 0;
  for (Reader probe = r; !probe.AtEnd(); ++count) {
    Reader headers{};
    Reader data{};
    if (!probe.ReadPartEntry(headers, data)) break;
    if (count == kMaxMmsBodyParts) return -1;
  }
  const char* realm = profile.logRealm;
  parts.reserve(count);
  for (unsigned number = 1; number <= count; ++number) {
    Reader headers{};
    Reader data{};
    if (!r.ReadPartEntry(headers, data)) break;
    PartInfo part;
    DecodePartContentType(headers, profile, part);
    if (!part.name.empty())
      Log(options, realm, "body part #%u name = %s", number, part.name.c_str());
    if (!part.charset.empty())
      Log(options, realm, "body part #%u charset = %s", number, part.charset.c_str());
    Log(options, realm, "body part #%u Content-Type = %s", number, part.contentType.c_str());
    DecodePartHeaders(headers, profile, options, number, part);
    MmsBodyPart out;
    out.contentType = std::move(part.contentType);
    out.name = std::move(part.nameParameter);
    out.charset = std::move(part.charset);
    out.contentLocation = std::move(part.location);
    out.contentId = std::move(part.contentId);
    for (const std::string& header : part.privateHeaders)
      out.privateHeaders.push_back(CleanMmsLineText(header));
    out.data = data.pos;
    out.length = data.Left();
    parts.push_back(std::move(out));
  }
  return static_cast<int>(parts.size());
}

std::vector<std::string> ListMmsPartContentTypes(const MmsDecodeProfile& profile,
                                                 const unsigned char* body,
                                                 const unsigned char* end) {
  std::vector<std::string> types;
  if (body == nullptr || end == nullptr || body >= end) return types;
  Reader r{body, end};
  uint32_t entries = 0;  // the count is not relied on: parts run to the end
  if (!r.ReadUintvar(entries)) return types;
  while (!r.AtEnd() && types.size() < kMaxMmsBodyParts) {
    Reader headers{};
    Reader data{};
    if (!r.ReadPartEntry(headers, data)) break;
    PartInfo part;
    DecodePartContentType(headers, profile, part);
    types.push_back(std::move(part.contentType));
  }
  return types;
}

int CheckMmsPduWhole(const unsigned char* pdu, size_t length) {
  if (pdu == nullptr) return length == 0 ? 1 : 0;
  Reader r{pdu, pdu + length};
  while (!r.AtEnd()) {
    const bool contentType = r.Peek() == kMmsFieldContentType;
    const unsigned char* value = r.pos + 1;
    if (!SkipWholeField(r)) return 0;
    if (contentType) {
      if (!NamesMultipart(Reader{value, r.pos})) return 1;
      return MultipartIsWhole(r) ? 1 : 0;
    }
  }
  return 1;
}

size_t FindMmsBody(const unsigned char* pdu, size_t length) {
  if (pdu == nullptr) return length;
  const unsigned char* end = pdu + length;
  const unsigned char* p = pdu;
  while (p < end) {
    const bool contentType = *p == kMmsFieldContentType;
    p = SkipWspField(p, end);
    if (contentType) return static_cast<size_t>(p - pdu);
  }
  return length;
}

std::string MmsPartDirectoryFor(const std::string& headerPath) {
  const size_t slash = headerPath.find_last_of('/');
  const size_t dot = headerPath.find_last_of('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return headerPath;
  return headerPath.substr(0, dot);
}

void DecodeMMSHeaders(const unsigned char* block, size_t length, SharedFile& file) {
  std::string lines;
  DecodeMmsHeaderLines(kGatewayMmsProfile, {}, block, length, lines);
  WriteFileString(file, lines.c_str());
}

int StoreInboundMmsParts(const unsigned char* message, size_t length, const std::string& headerPath,
                         SharedFile& headerFile, MmsDebugLogSink log) {
  const std::string partDirectory = MmsPartDirectoryFor(headerPath);
  if (partDirectory == headerPath || !CreateDirectoryShared(partDirectory)) return 0;
  const size_t body = FindMmsBody(message, length);
  if (body >= length) return 0;
  MmsDecodeOptions options;
  options.log = log;
  std::string lines;
  std::vector<MmsStoredPart> parts;
  const int stored =
      StoreMmsBodyParts(kGatewayMmsProfile, options, message + body, message + length,
                        partDirectory, GetLastPathComponent(partDirectory), lines, parts, nullptr);
  WriteFileString(headerFile, lines.c_str());
  return stored;
}

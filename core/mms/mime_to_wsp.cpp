// MIME entities to their WSP forms (see mime_to_wsp.h).
#include "core/mms/mime_to_wsp.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>

#include "core/base/base64.h"
#include "core/base/file_utils.h"
#include "core/base/http_headers.h"
#include "core/base/text_utils.h"
#include "core/mms/transfer_encoding.h"
#include "core/wsp/content_extensions.h"
#include "core/wsp/wsp_primitives.h"
#include "core/wsp/wsp_tables.h"

namespace {

using Bytes = std::vector<unsigned char>;

// WSP part headers, content-type parameters and values written.
constexpr unsigned char kHeaderContentLocation = 0x8E;
constexpr unsigned char kHeaderContentUri = 0xB0;
constexpr unsigned char kHeaderInitiatorUri = 0xB1;
constexpr unsigned char kHeaderContentId = 0xC0;
constexpr unsigned char kParamCharset = 0x81;
constexpr unsigned char kParamName = 0x85;
constexpr unsigned char kParamFilename = 0x86;
constexpr unsigned char kParamType = 0x89;
constexpr unsigned char kParamStart = 0x8A;
constexpr unsigned char kAnyContentType = 0x80;  // "*/*"
constexpr uint32_t kNoWellKnownCode = 0xFF;

constexpr std::string_view kApplicationId = "Application-ID";
constexpr std::string_view kReplyToApplicationId = "Reply-To-Application-ID";
constexpr std::string_view kMultipartPrefix = "multipart/";
constexpr std::string_view kWspMultipartPrefix = "application/vnd.wap.multipart.";
constexpr std::string_view kDefaultMediaType = "application/octet-stream";

// What is kept of a parameter value, a boundary, a transfer encoding name
// and a media type; the rest is passed over.
constexpr size_t kMaxParameterValue = 250;
constexpr size_t kMaxBoundary = 150;
constexpr size_t kMaxEncodingName = 149;
constexpr size_t kMaxMediaType = kMaxContentTypeLength;

bool IsBlank(char c) {
  return static_cast<unsigned char>(c) <= 0x20;
}

std::string_view SkipLeadingBlanks(std::string_view text) {
  size_t at = 0;
  while (at < text.size() && IsBlank(text[at])) ++at;
  return text.substr(at);
}

std::string_view TrimBlanks(std::string_view text) {
  text = SkipLeadingBlanks(text);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  return text;
}

// The header block with every folded line joined to the one before: a
// line break (CR, LF or CR LF) followed by a blank or TAB becomes TABs.
std::string UnfoldHeaderBlock(std::string_view block) {
  std::string text(block);
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\r' && text[i] != '\n') continue;
    const size_t last = text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n' ? i + 1 : i;
    if (last + 1 < text.size() && IsBlank(text[last + 1]) && text[last + 1] != '\r' &&
        text[last + 1] != '\n') {
      for (size_t j = i; j <= last; ++j) text[j] = '\t';
    }
    i = last;
  }
  return text;
}

// A parameter value at the start of `text`, which is left after it: up to
// the matching mark when it begins with a double or a single quotation
// mark, else up to ";", a blank or a quotation mark.  At most `limit`
// bytes of it are answered.
std::string_view ReadParameterValue(std::string_view& text, size_t limit) {
  std::string_view value;
  if (!text.empty() && (text[0] == '"' || text[0] == '\'')) {
    const size_t close = text.find(text[0], 1);
    value = text.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1);
    text.remove_prefix(close == std::string_view::npos ? text.size() : close + 1);
  } else {
    const size_t end = std::min(text.find_first_of("; \t\"'"), text.size());
    value = text.substr(0, end);
    text.remove_prefix(end);
  }
  return value.substr(0, limit);
}

// A media type as WSP writes it: its well-known code with the top bit
// set, or its text.
void AppendMediaType(Bytes& out, std::string_view type) {
  const uint32_t code = GetWellKnownContentTypeCode(type);
  if (code != kNoWellKnownCode)
    out.push_back(static_cast<unsigned char>(code | 0x80));
  else
    AppendWspTextString(out, type);
}

// An untyped parameter or application header: its name and value as texts.
void AppendNamedText(Bytes& out, std::string_view name, std::string_view value) {
  AppendWspText(out, name);
  AppendWspTextString(out, value);
}

// What the header lines of one entity say.
struct EntityHeaders {
  Bytes wspHeaders;
  std::optional<std::string_view> contentType;  // the value of a Content-Type line
  std::string_view transferEncoding;
  uint64_t contentLength = 0;
  bool named = false;  // by Content-Location, a file name or a name parameter
};

enum class MimeHeader {
  kContentLocation,
  kContentLength,
  kContentDisposition,
  kContentUri,
  kInitiatorUri,
  kContentId,
  kContentType,
  kTransferEncoding,
};

constexpr struct {
  std::string_view name;
  MimeHeader header;
} kMimeHeaders[] = {
    {"Content-location:", MimeHeader::kContentLocation},
    {"Content-Length:", MimeHeader::kContentLength},
    {"Content-disposition:", MimeHeader::kContentDisposition},
    {"X-WAP-Content-URI:", MimeHeader::kContentUri},
    {"X-WAP-Initiator-URI:", MimeHeader::kInitiatorUri},
    {"Content-ID:", MimeHeader::kContentId},
    {"Content-Type:", MimeHeader::kContentType},
    {"Content-Transfer-Encoding:", MimeHeader::kTransferEncoding},
};

// An application header line: "X-", a token and ":".  Result the length
// of the name, 0 for any other line.
size_t ApplicationHeaderName(std::string_view line) {
  if (!StartsWithNoCase(line, "X-")) return 0;
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos || colon <= 2) return 0;
  for (size_t i = 2; i < colon; ++i) {
    const auto byte = static_cast<unsigned char>(line[i]);
    if (byte <= 0x20 || byte >= 0x7F) return 0;
  }
  return colon;
}

void ReadHeaderLine(std::string_view line, EntityHeaders& entity) {
  for (const auto& known : kMimeHeaders) {
    if (!StartsWithNoCase(line, known.name)) continue;
    const std::string_view value = TrimBlanks(line.substr(known.name.size()));
    switch (known.header) {
      case MimeHeader::kContentLocation:
        entity.wspHeaders.push_back(kHeaderContentLocation);
        AppendWspTextString(entity.wspHeaders, value);
        entity.named = true;
        break;
      case MimeHeader::kContentLength:
        ParseHttpContentLength(value, entity.contentLength);
        break;
      case MimeHeader::kContentDisposition: {
        const size_t at = FindTextNoCase(value, "filename=");
        if (at == std::string_view::npos) break;
        std::string_view rest = value.substr(at + 9);
        if (!ReadParameterValue(rest, kMaxParameterValue).empty()) entity.named = true;
        break;
      }
      case MimeHeader::kContentUri:
        entity.wspHeaders.push_back(kHeaderContentUri);
        AppendWspTextString(entity.wspHeaders, value);
        break;
      case MimeHeader::kInitiatorUri:
        entity.wspHeaders.push_back(kHeaderInitiatorUri);
        AppendWspTextString(entity.wspHeaders, value);
        break;
      case MimeHeader::kContentId:
        // A Quoted-string: the quotation mark opens it, the NUL ends it.
        entity.wspHeaders.push_back(kHeaderContentId);
        entity.wspHeaders.push_back('"');
        AppendWspText(entity.wspHeaders, value);
        break;
      case MimeHeader::kContentType:
        entity.contentType = value;
        break;
      case MimeHeader::kTransferEncoding:
        entity.transferEncoding = value.substr(0, kMaxEncodingName);
        break;
    }
    return;
  }
  if (const size_t name = ApplicationHeaderName(line); name != 0)
    AppendNamedText(entity.wspHeaders, line.substr(0, name), TrimBlanks(line.substr(name + 1)));
}

EntityHeaders ReadHeaderBlock(std::string_view block) {
  EntityHeaders entity;
  size_t start = 0;
  for (size_t i = 0; i <= block.size(); ++i) {
    if (i < block.size() && block[i] != '\r' && block[i] != '\n') continue;
    if (i > start) ReadHeaderLine(block.substr(start, i - start), entity);
    start = i + 1;
  }
  return entity;
}

// The Content-Type value in WSP.
struct ContentType {
  Bytes value;
  std::string mediaType;
  std::string delimiter;  // "--" and the boundary; empty without one
  bool multipart = false;
};

ContentType ConvertContentType(std::string_view line, EntityHeaders& entity,
                               const char* replyApplicId, const char* applicId) {
  ContentType type;
  const size_t semicolon = std::min(line.find(';'), line.size());
  type.mediaType = TrimBlanks(line.substr(0, semicolon)).substr(0, kMaxMediaType);
  if (type.mediaType.empty()) type.mediaType = kDefaultMediaType;
  if (StartsWithNoCase(type.mediaType, kMultipartPrefix)) {
    type.mediaType =
        std::string(kWspMultipartPrefix) + type.mediaType.substr(kMultipartPrefix.size());
    type.multipart = true;
  }

  Bytes parameters;
  bool ownApplicId = false;
  bool ownReplyApplicId = false;
  // Each parameter is introduced by ";": a name, "=" and a value.
  std::string_view rest = line.substr(semicolon);
  while (!rest.empty()) {
    rest = SkipLeadingBlanks(rest.substr(1));
    const size_t equals = std::min(rest.find_first_of("=;"), rest.size());
    if (equals == rest.size() || rest[equals] == ';') {
      rest.remove_prefix(equals);
      continue;
    }
    const std::string_view name = TrimBlanks(rest.substr(0, equals));
    rest = SkipLeadingBlanks(rest.substr(equals + 1));
    const bool boundary = EqualsNoCase(name, "boundary");
    const std::string_view value =
        ReadParameterValue(rest, boundary ? kMaxBoundary : kMaxParameterValue);
    rest.remove_prefix(std::min(rest.find(';'), rest.size()));

    if (boundary) {
      if (!value.empty()) type.delimiter = "--" + std::string(value);
    } else if (EqualsNoCase(name, "charset")) {
      // A charset WSP has no number for is dropped.
      if (const uint32_t mibEnum = WspCharsetCode(value); mibEnum != 0) {
        parameters.push_back(kParamCharset);
        AppendWspIntegerValue(parameters, mibEnum);
      }
    } else if (EqualsNoCase(name, "type")) {
      parameters.push_back(kParamType);
      AppendMediaType(parameters, value);
    } else if (EqualsNoCase(name, "name")) {
      parameters.push_back(kParamName);
      AppendWspTextString(parameters, value);
      if (!value.empty()) entity.named = true;
    } else if (EqualsNoCase(name, "filename")) {
      parameters.push_back(kParamFilename);
      AppendWspTextString(parameters, value);
    } else if (EqualsNoCase(name, "start")) {
      parameters.push_back(kParamStart);
      AppendWspTextString(parameters, value);
    } else if (EqualsNoCase(name, kApplicationId)) {
      AppendNamedText(parameters, kApplicationId, value);
      ownApplicId = true;
    } else if (EqualsNoCase(name, kReplyToApplicationId)) {
      AppendNamedText(parameters, kReplyToApplicationId, value);
      ownReplyApplicId = true;
    }
  }
  if (applicId != nullptr && *applicId != '\0' && !ownApplicId)
    AppendNamedText(parameters, kApplicationId, applicId);
  if (replyApplicId != nullptr && *replyApplicId != '\0' && !ownReplyApplicId)
    AppendNamedText(parameters, kReplyToApplicationId, replyApplicId);

  Bytes media;
  AppendMediaType(media, type.mediaType);
  if (!parameters.empty())
    AppendWspValueLength(type.value, static_cast<uint32_t>(media.size() + parameters.size()));
  type.value.insert(type.value.end(), media.begin(), media.end());
  type.value.insert(type.value.end(), parameters.begin(), parameters.end());
  return type;
}

// The body decoded by its transfer encoding.
Bytes DecodeBody(std::string_view body, std::string_view transferEncoding) {
  if (StartsWithNoCase(transferEncoding, "base64")) {
    // Four characters give at most three octets; room for the NUL too.
    Bytes decoded(body.size() / 4 * 3 + 4);
    size_t count = 0;
    Base64DecodeLength(body.data(), body.size(), decoded.data(), decoded.size(), &count);
    decoded.resize(count);
    return decoded;
  }
  if (StartsWithNoCase(transferEncoding, "quoted-printable")) {
    // Decoding never grows the text; room for the NUL too.
    Bytes decoded(body.size() + 1);
    decoded.resize(
        DecodeQuotedPrintableToBuffer(body.data(), body.size(), decoded.data(), decoded.size()));
    return decoded;
  }
  return Bytes(body.begin(), body.end());
}

// The next delimiter line at or after `from`: the delimiter at the start of
// the data or of a line, followed by the end, "--", a blank or a line
// break.  npos when there is none.
size_t FindDelimiter(std::string_view data, const std::string& delimiter, size_t from) {
  while (from < data.size()) {
    const char* hit = FindInBuffer(data.data() + from, delimiter.c_str(), data.size() - from);
    if (hit == nullptr) break;
    const size_t at = static_cast<size_t>(hit - data.data());
    const size_t after = at + delimiter.size();
    const bool lineStart = at == 0 || data[at - 1] == '\n' || data[at - 1] == '\r';
    const bool lineEnd = after == data.size() || IsBlank(data[after]) || data[after] == '-';
    if (lineStart && lineEnd) return at;
    from = at + 1;
  }
  return std::string_view::npos;
}

int ConvertEntity(std::string_view mime, int level, const char* replyApplicId, const char* applicId,
                  uint32_t (*nextRandom)(), WspEntity& out);

// The entries of a multipart's data, each converted, as a WSP multipart.
int ConvertEntries(std::string_view data, const std::string& delimiter, int level,
                   uint32_t (*nextRandom)(), WspEntity& out) {
  std::vector<WspEntity> entries;
  size_t at = delimiter.empty() ? std::string_view::npos : FindDelimiter(data, delimiter, 0);
  while (at != std::string_view::npos) {
    size_t start = at + delimiter.size();
    if (data.substr(start).starts_with("--")) break;  // the closing delimiter
    while (start < data.size() && (data[start] == ' ' || data[start] == '\t')) ++start;
    if (start < data.size() && data[start] == '\r') ++start;
    if (start < data.size() && data[start] == '\n') ++start;
    const size_t next = FindDelimiter(data, delimiter, start);
    size_t end = std::min(next, data.size());
    // The line break before the next delimiter belongs to it.
    if (next != std::string_view::npos) {
      if (end > start && data[end - 1] == '\n') --end;
      if (end > start && data[end - 1] == '\r') --end;
    }
    if (entries.size() == kMaxMimeEntries) return 0;
    WspEntity& entry = entries.emplace_back();
    if (!ConvertEntity(data.substr(start, end - start), level, nullptr, nullptr, nextRandom, entry))
      return 0;
    at = next;
  }

  AppendWspUintvar(out.body, static_cast<uint32_t>(entries.size()));
  const Bytes anyType = {kAnyContentType};
  for (const WspEntity& entry : entries) {
    const Bytes& type = entry.contentType.empty() ? anyType : entry.contentType;
    AppendWspUintvar(out.body, static_cast<uint32_t>(type.size() + entry.headers.size()));
    AppendWspUintvar(out.body, static_cast<uint32_t>(entry.body.size()));
    out.body.insert(out.body.end(), type.begin(), type.end());
    out.body.insert(out.body.end(), entry.headers.begin(), entry.headers.end());
    out.body.insert(out.body.end(), entry.body.begin(), entry.body.end());
  }
  out.entryCount = static_cast<uint32_t>(entries.size());
  return 1;
}

// One entity inside `level` enclosing multiparts.
int ConvertEntity(std::string_view mime, int level, const char* replyApplicId, const char* applicId,
                  uint32_t (*nextRandom)(), WspEntity& out) {
  const size_t headerLength = GetHeaderBlockLength(mime);
  const std::string block = UnfoldHeaderBlock(mime.substr(0, headerLength));
  EntityHeaders entity = ReadHeaderBlock(block);

  ContentType type;
  if (entity.contentType) {
    type = ConvertContentType(*entity.contentType, entity, replyApplicId, applicId);
    if (type.multipart && level >= kMaxMimeNesting) return 0;
  }
  // A single part that names itself nowhere is named for the MMS.
  if (entity.contentType && !type.multipart && !entity.named && nextRandom != nullptr) {
    char digits[9];
    std::snprintf(digits, sizeof digits, "%08X", nextRandom());
    entity.wspHeaders.push_back(kHeaderContentLocation);
    AppendWspTextString(entity.wspHeaders,
                        std::string(digits) + GetExtensionForContentType(type.mediaType));
  }
  out.headers = std::move(entity.wspHeaders);
  out.contentType = std::move(type.value);

  std::string_view body = mime.substr(headerLength);
  if (entity.contentLength != 0 && entity.contentLength < body.size())
    body = body.substr(0, entity.contentLength);
  Bytes data = DecodeBody(body, entity.transferEncoding);
  if (!type.multipart) {
    out.body = std::move(data);
    return 1;
  }
  return ConvertEntries(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()),
                        type.delimiter, level + 1, nextRandom, out);
}

}  // namespace

int ConvertMultipartMIMEToWSP(std::string_view mime, WspEntity& out, const char* replyApplicId,
                              const char* applicId, uint32_t (*nextRandom)()) {
  out = WspEntity();
  if (ConvertEntity(mime, 0, replyApplicId, applicId, nextRandom, out)) return 1;
  out = WspEntity();
  return 0;
}

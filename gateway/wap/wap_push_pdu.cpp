// The push PDU builder.  The body and the header fields are built first in
// work buffers of their own (sized from the content and the header lines),
// then the parameters of the content type, whose byte count decides whether
// a Value-length stands in front; the PDU is written last, in one pass,
// through a bounded output over the caller's buffer.
//
// The SEC and MAC parameters follow OMA client provisioning security: the
// MAC is the HMAC-SHA-1 of the body, under the IMSI written as a mobile
// identity in semi-octets (3GPP TS 24.008), followed by the user PIN for
// USERNETWPIN, or under the user PIN itself.
#include "gateway/wap/wap_push_pdu.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <memory>
#include <span>
#include <string_view>

#include "core/base/debug_log.h"
#include "core/base/memory.h"
#include "core/base/text_utils.h"
#include "core/queue/unique_names.h"
#include "core/wsp/bounded_output.h"
#include "core/wsp/wsp_primitives.h"
#include "core/wsp/wsp_tables.h"
#include "gateway/wap/drm_emn_syncml_compilers.h"
#include "gateway/wap/oma_prov_compiler.h"
#include "gateway/wap/wbxml_compiler.h"
#include "gateway/wap/wsp_push_headers.h"
#include "outside/ferrule/ferrule.h"

namespace {

constexpr const char* kRealm = "CreateWAPPushBinary";
constexpr const char* kNoMemory = "Insufficient Memory to process request";
constexpr const char* kNotRecognised = "XML Content Not Recognised";
constexpr const char* kNotCompiled = "XML Content could not be compiled";
constexpr size_t kWorkSpare = 1024;
// The longest parameter text and the security parameters (2 + 1 + 40 + 1).
constexpr size_t kParameterBytes = kMaxPushContentType + 64;
constexpr size_t kMaxParameterValue = 250;
constexpr size_t kMaxImsiDigits = 15;
constexpr int kHeaderEncodingVersion = 3;

struct FreeBlock {
  void operator()(unsigned char* block) const { GWfree(block); }
};
using WorkBuffer = std::unique_ptr<unsigned char, FreeBlock>;

WorkBuffer Allocate(size_t size) {
  return WorkBuffer(static_cast<unsigned char*>(GWmalloc(size)));
}

using Compiler = uint32_t (*)(const char*, BoundedOutput&, bool, bool);

// The document kinds, found by the first root text the content holds, in
// this order; an XML media type of the kind becomes its binary type.
struct DocumentKind {
  std::string_view roots[4];
  Compiler compile;
  std::string_view xmlTypes[2];
  const char* binaryType;
};
const DocumentKind kDocumentKinds[] = {
    {{"<si>"}, PushSICompile, {"text/vnd.wap.si"}, "application/vnd.wap.sic"},
    {{"<sl>", "<sl "}, PushSLCompile, {"text/vnd.wap.sl"}, "application/vnd.wap.slc"},
    {{"<co>", "<co "}, PushCOCompile, {"text/vnd.wap.co"}, "application/vnd.wap.coc"},
    {{"<wap-provisioningdoc>", "<wap-provisioning>", "<wap-provisioningdoc ", "<wap-provisioning "},
     OTAOMACompile,
     {"text/vnd.wap.connectivity-xml"},
     "application/vnd.wap.connectivity-wbxml"},
    {{"<o-ex:rights>", "<o-ex:rights"},
     OMADRMCompile,
     {"application/vnd.oma.drm.rights+xml"},
     "application/vnd.oma.drm.rights+wbxml"},
    {{"<roap:roapTrigger>", "<roap:roapTrigger"},
     OMAROAPCompile,
     {"application/vnd.oma.drm.roap-trigger+xml"},
     "application/vnd.oma.drm.roap-trigger+wbxml"},
    {{"<emn>", "<emn"},
     OMAEMNCompile,
     {"application/vnd.wap.emn+xml", "text/vnd.wap.emn+xml"},
     "application/vnd.wap.emn+wbxml"},
    {{"<SyncML>", "<SyncML "},
     SyncMLCompile,
     {"application/vnd.syncml+xml"},
     "application/vnd.syncml+wbxml"},
};

const DocumentKind* FindDocumentKind(const char* content) {
  for (const DocumentKind& kind : kDocumentKinds) {
    for (std::string_view root : kind.roots) {
      if (!root.empty() && FindText(content, std::string(root).c_str()) != nullptr) return &kind;
    }
  }
  return nullptr;
}

// Hexadecimal digit pairs; any other character is skipped, also between
// the two digits of a pair; a last digit without a partner is dropped.
void ReadHexContent(const char* content, BoundedOutput& body) {
  int high = -1;
  for (const char* p = content; *p != '\0'; ++p) {
    if (!IsHexDigit(static_cast<unsigned char>(*p))) continue;
    const int digit = HexDigitValue(*p);
    if (high < 0) {
      high = digit;
    } else {
      body.Put(static_cast<unsigned char>(high << 4 | digit));
      high = -1;
    }
  }
}

// A parameter value at `*p` (blanks skipped first): quoted by a double or a
// single quote, or bare up to a blank, ";" or a quote.  At most 250
// characters are kept.  `*p` is left behind the value and its closing
// quote.
std::string ReadParameterValue(const char*& p) {
  p = SkipBlanks(p);
  char quote = '\0';
  if (*p == '"' || *p == '\'') quote = *p++;
  std::string value;
  for (; *p != '\0'; ++p) {
    const char c = *p;
    if (quote != '\0'
            ? c == quote
            : (static_cast<unsigned char>(c) <= 0x20 || c == ';' || c == '\'' || c == '"'))
      break;
    if (value.size() < kMaxParameterValue) value += c;
  }
  if (quote != '\0' && *p == quote) ++p;
  return value;
}

void Trace(const char* name, const std::string& value) {
  DebugLog(kRealm, "%s=%s", name, value.c_str());
}

// The content-type parameters of `text` (from its first ";") as WSP
// well-known and untyped parameters.
void EncodeContentTypeParameters(const char* text, BoundedOutput& out) {
  static constexpr std::string_view kKnown[] = {
      "charset=", "type=", "name=", "filename=", "start="};
  const char* p = text;
  while (*p == ';') {
    p = SkipBlanks(p + 1);
    size_t known = 0;
    while (known < std::size(kKnown) && !StartsWithNoCase(p, kKnown[known])) ++known;
    if (known < std::size(kKnown)) {
      p += kKnown[known].size();
      const std::string value = ReadParameterValue(p);
      if (!value.empty()) {
        switch (known) {
          case 0: {
            const uint32_t mib = WspCharsetCode(value);
            if (mib != 0) {
              out.Put(0x81);
              EncodeWspIntegerValueUpTo127(mib, out);
            }
            Trace("charset", value);
            break;
          }
          case 1: {
            out.Put(0x89);
            const uint32_t code = WspContentTypeCode(value);
            if (code != 0xFF)
              out.Put(static_cast<unsigned char>(0x80 | code));
            else
              out.AppendTerminated(value);
            Trace("type", value);
            break;
          }
          case 2:
            out.Put(0x85);
            out.AppendTerminated(value);
            Trace("name", value);
            break;
          case 3:
            out.Put(0x86);
            out.AppendTerminated(value);
            break;
          default:
            out.Put(0x8A);
            out.AppendTerminated(value);
            Trace("start", value);
            break;
        }
      }
    } else if (*p == '\0') {
      break;
    } else {
      std::string name;
      for (; *p != '\0' && *p != ';' && *p != '='; ++p)
        if (name.size() < kMaxParameterValue) name += *p;
      TrimTrailingBlanks(name);
      if (*p != '=') continue;
      ++p;
      const std::string value = ReadParameterValue(p);
      if (!name.empty() && !value.empty()) {
        out.AppendTerminated(name);
        out.AppendTerminated(value);
        DebugLog(kRealm, "%s=%s", name.c_str(), value.c_str());
      }
    }
    p = SkipBlanks(p);
  }
}

bool IsNetworkPinType(const char* pinType) {
  return pinType != nullptr &&
         (EqualsNoCase(pinType, "NETWPIN") != 0 || EqualsNoCase(pinType, "USERNETWPIN") != 0);
}

}  // namespace

// The HMAC key: for the network types the IMSI (the PIN before its first
// ":", at most 15 digits) as a mobile identity in semi-octets -- the odd or
// even flag (9 or 1) and the digits, two to an octet, the earlier digit in
// the low half, an even count filled with F -- then the user PIN after the
// ":"; for the others the PIN itself.
std::string ProvisioningKey(const char* pin, const char* pinType) {
  if (!IsNetworkPinType(pinType)) return pin;
  const char* colon = std::strchr(pin, ':');
  const size_t imsiLength = colon != nullptr ? static_cast<size_t>(colon - pin) : std::strlen(pin);
  const size_t digits = std::min(imsiLength, kMaxImsiDigits);
  std::string nibbles;
  nibbles += static_cast<char>(digits % 2 == 1 ? 0x9 : 0x1);
  for (size_t i = 0; i < digits; ++i) nibbles += static_cast<char>(HexDigitValue(pin[i]));
  if (nibbles.size() % 2 == 1) nibbles += static_cast<char>(0xF);
  std::string key;
  key.reserve(nibbles.size() / 2 + (colon != nullptr ? std::strlen(colon + 1) : 0));
  for (size_t i = 0; i < nibbles.size(); i += 2)
    key += static_cast<char>(nibbles[i] | nibbles[i + 1] << 4);
  if (colon != nullptr) key += colon + 1;
  return key;
}

unsigned ProvisioningSecValue(const char* pin, const char* pinType) {
  if (!IsNetworkPinType(pinType)) return 0x81;
  return std::strchr(pin, ':') != nullptr ? 0x82 : 0x80;
}

namespace {

// SEC and MAC.  False when the MAC cannot be computed.
bool EncodeSecurityParameters(const char* pin, const char* pinType,
                              std::span<const unsigned char> body, BoundedOutput& out) {
  out.Put(0x91);
  out.Put(static_cast<unsigned char>(ProvisioningSecValue(pin, pinType)));
  out.Put(0x92);
  const std::string key = ProvisioningKey(pin, pinType);
  char mac[kFerruleMacLength + 1];
  if (GenerateHMAC(reinterpret_cast<const unsigned char*>(key.data()), key.size(), body.data(),
                   body.size(), mac) != 1)
    return false;
  out.AppendTerminated(std::string_view(mac, kFerruleMacLength));
  return true;
}

uint32_t UintvarLength(uint32_t value) {
  uint32_t length = 1;
  while (value >>= 7) ++length;
  return length;
}

bool IsEmpty(const char* text) {
  return text == nullptr || *text == '\0';
}

}  // namespace

int CreateWAPPushBinary(const char* contentType, const char* content, int contentEncoding,
                        const char* applicationId, const char* headerLines, const char* pin,
                        const char* pinType, std::string& error, unsigned char* out,
                        uint32_t* length) {
  const uint32_t maximum = *length != 0 ? *length : kDefaultMaxPushPdu;
  *length = 0;
  error.clear();
  if (content == nullptr) content = "";

  // The media type, and the parameter text from the first ";" on.
  std::string mediaType =
      std::string(contentType != nullptr ? contentType : "").substr(0, kMaxPushContentType);
  std::string parameterText;
  const size_t semicolon = mediaType.find(';');
  if (semicolon != std::string::npos) {
    parameterText = mediaType.substr(semicolon);
    mediaType.resize(semicolon);
    TrimTrailingBlanks(mediaType);
  }

  const size_t contentLength = std::strlen(content);
  const size_t headerLength = IsEmpty(headerLines) ? 0 : std::strlen(headerLines);
  const size_t bodyCapacity = 4 * contentLength + kWorkSpare;
  const size_t headerCapacity = 4 * headerLength + kWorkSpare;
  WorkBuffer bodyBuffer = Allocate(bodyCapacity);
  WorkBuffer headerBuffer = Allocate(headerCapacity);
  if (!bodyBuffer || !headerBuffer) {
    error = kNoMemory;
    return 0;
  }
  BoundedOutput body(bodyBuffer.get(), bodyCapacity);
  BoundedOutput headers(headerBuffer.get(), headerCapacity);

  // The body by the content encoding.
  if (contentEncoding == kPushContentHex) {
    ReadHexContent(content, body);
  } else if (contentEncoding == kPushContentXml) {
    const DocumentKind* kind = FindDocumentKind(content);
    if (kind == nullptr) {
      error = kNotRecognised;
      return 0;
    }
    // The compilers write through the bounded output: a document that does
    // not fit, or that could not be compiled, is no body.
    if (kind->compile(content, body, true, true) == 0 || body.failed()) {
      error = kNotCompiled;
      return 0;
    }
    for (std::string_view xmlType : kind->xmlTypes) {
      if (!xmlType.empty() && EqualsNoCase(mediaType, xmlType)) {
        mediaType = kind->binaryType;
        break;
      }
    }
  } else {
    body.Append(content, contentLength);
  }

  // Header fields: the application's lines, then the application id.
  if (headerLength != 0) EncodeWspPushHeaders(headerLines, headers, kHeaderEncodingVersion);
  if (!IsEmpty(applicationId)) {
    EncodeWspPushHeaders(std::string("X-WAP-Application-ID: ") + applicationId, headers,
                         kHeaderEncodingVersion);
  }

  const uint32_t code = WspContentTypeCode(mediaType);
  unsigned char parameterBytes[kParameterBytes];
  BoundedOutput parameters(parameterBytes, sizeof parameterBytes);
  EncodeContentTypeParameters(parameterText.c_str(), parameters);
  if (!IsEmpty(pin) && !EncodeSecurityParameters(pin, pinType, body.bytes(), parameters)) {
    error = kNotCompiled;
    return 0;
  }

  // Lengths: the content type field (the code, or the media type and NUL,
  // and the parameters), its Value-length when there are parameters, and
  // the header fields.
  const uint32_t fieldLength =
      static_cast<uint32_t>((code != 0xFF ? 1 : mediaType.size() + 1) + parameters.size());
  const uint32_t valueLengthBytes = parameters.size() == 0 ? 0
                                    : fieldLength <= 30    ? 1
                                                           : 1 + UintvarLength(fieldLength);
  const uint32_t headersLength =
      fieldLength + valueLengthBytes + static_cast<uint32_t>(headers.size());

  BoundedOutput pdu(out, maximum);
  pdu.Put(NextMessageReference());
  pdu.Put(0x06);
  pdu.PutUintvar(headersLength);
  if (parameters.size() != 0) EncodeWspValueLength(fieldLength, pdu);
  if (code != 0xFF)
    pdu.Put(static_cast<unsigned char>(0x80 | code));
  else
    pdu.AppendTerminated(mediaType);
  pdu.Append(parameters.data(), parameters.size());

  // The bytes in front of the header fields, as they would stand without a
  // limit: reported in the refusal.
  const uint32_t prefixLength = 2 + UintvarLength(headersLength) + valueLengthBytes + fieldLength;
  if (pdu.failed() || parameters.failed() || headers.failed() || body.failed() ||
      uint64_t{prefixLength} + headers.size() + body.size() > maximum) {
    char text[128];
    std::snprintf(text, sizeof text, "Push data is too large (%u + %u + %u > %u)",
                  static_cast<unsigned>(prefixLength), static_cast<unsigned>(headers.size()),
                  static_cast<unsigned>(body.size()), static_cast<unsigned>(maximum));
    error = text;
    *length = static_cast<uint32_t>(pdu.size());
    return 0;
  }
  pdu.Append(headers.data(), headers.size());
  pdu.Append(body.data(), body.size());
  *length = static_cast<uint32_t>(pdu.size());
  return 1;
}

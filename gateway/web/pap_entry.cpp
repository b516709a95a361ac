// The Push Access Protocol entry.  The request is checked in a fixed order
// (a POST, a multipart content type with a boundary, the three delimiters),
// the control document read with the tolerant tag scanners, the content
// part's headers read line by line, and the push text built from them; the
// push then takes the same way as the web sends' pushes (wap_push_send.h),
// with the log kind "WAPPPG".  Every text from the request that goes back
// into a reply (the push-id, an error naming a route) is XML-escaped, and
// the request's dump in the debug log hides its Authorization header.
#include "gateway/web/pap_entry.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <new>

#include "core/base/debug_log.h"
#include "core/base/file_utils.h"
#include "core/base/placeholders.h"
#include "core/base/socket_utils.h"
#include "core/base/string_list.h"
#include "core/base/text_utils.h"
#include "core/gateway/gateway_settings.h"
#include "core/queue/unique_names.h"
#include "core/wsp/bounded_output.h"
#include "core/wsp/wsp_primitives.h"
#include "core/wsp/wsp_tables.h"
#include "core/wsp/xml_scan.h"
#include "gateway/wap/drm_emn_syncml_compilers.h"
#include "gateway/wap/oma_prov_compiler.h"
#include "gateway/wap/wbxml_compiler.h"
#include "gateway/wap/wsp_push_headers.h"
#include "gateway/web/request_params.h"
#include "gateway/web/wap_push_send.h"
#include "gateway/web/web_send.h"

namespace {

constexpr const char* kRealm = "ParsePushRequest";
constexpr const char* kConnectionRealm = "ThreadProcessConnection ";
constexpr size_t kMaxBoundary = 150;
// The limits for the push-id, address, content type, parameters and initiator are applied by
// cutting the value. An overlong one is shortened silently and the request goes on.
constexpr size_t kMaxPushId = 499;
constexpr size_t kMaxAddress = 1023;
constexpr size_t kMaxContentType = 499;
constexpr size_t kMaxParameter = 99;
constexpr size_t kMaxInitiator = 249;
constexpr size_t kMaxRoute = 99;
constexpr size_t kPapUdpLimit = 64000;

// These texts reach the push initiator: ServePushRequest hands them to SendRefused, which puts
// them into the desc attribute of the reply.
constexpr const char* kNoContentType =
    "Unsupported or invalid Push Access Protocol (PAP) request - missing content type";
constexpr const char* kNotMultipart =
    "Unsupported or invalid Push Access Protocol (PAP) request - request is not multipart";
constexpr const char* kNoBoundary = "Multipart MIME boundary invalid or missing";
constexpr const char* kBadBoundary = "Invalid MIME boundary";
constexpr const char* kNoSecondBoundary = "Closing MIME boundary not found";
constexpr const char* kNoContentPart = "Push MIME content part not found";
constexpr const char* kNoClosingBoundary = "Closing MIME boundary for push content part not found";
constexpr const char* kNoRecipients = "No valid push recipients";
constexpr const char* kBadContent = "Invalid push content";
constexpr const char* kNotCompiled = "Push content could not be compiled";

// Positions are offsets into the request; npos for none.
constexpr size_t kNone = std::string_view::npos;

// The result counts from the start of `text`, not from `from`, so callers can use it directly as a
// position in the request. An empty pattern finds nothing instead of matching everywhere.
size_t FindNoCase(std::string_view text, std::string_view pattern, size_t from = 0) {
  if (pattern.empty() || from > text.size()) return kNone;
  for (size_t at = from; at + pattern.size() <= text.size(); ++at) {
    if (EqualsNoCase(text.substr(at, pattern.size()), pattern)) return at;
  }
  return kNone;
}

// The cast matters where char is signed: bytes from 0x80 up would be negative and pass as blanks.
// CR, LF and NUL count as blank too.
bool IsBlank(char c) {
  return static_cast<unsigned char>(c) <= 0x20;
}

// Line breaks are blanks here, so the skip can run on into the next line. NUL is tested apart
// because IsBlank accepts it, and the skip must stop there.
size_t SkipBlanksAt(std::string_view text, size_t at) {
  while (at < text.size() && text[at] != '\0' && IsBlank(text[at])) ++at;
  return at;
}

// After a delimiter: a CR and then an LF are stepped over when present.
size_t AfterDelimiter(std::string_view text, size_t at) {
  // At most one line break goes, be it CR LF, a lone LF or a lone CR. An empty line behind the
  // delimiter therefore stays and still ends the part's header block.
  if (at < text.size() && text[at] == '\r') ++at;
  if (at < text.size() && text[at] == '\n') ++at;
  return at;
}

// A header value: blanks skipped, an opening double quote and then an
// opening single quote stepped over; it ends at a blank or control byte,
// ";", a quote or the end.  At most `kept` characters.
std::string HeaderValue(std::string_view text, size_t at, size_t kept) {
  // With the value "text/vnd.wap.si"; charset=utf-8 the opening quote is stepped over and the
  // closing one ends the scan, which leaves text/vnd.wap.si.
  at = SkipBlanksAt(text, at);
  if (at < text.size() && text[at] == '"') ++at;
  if (at < text.size() && text[at] == '\'') ++at;
  std::string value;
  for (; at < text.size(); ++at) {
    const char c = text[at];
    if (IsBlank(c) || c == ';' || c == '"' || c == '\'') break;
    if (value.size() < kept) value += c;
  }
  return value;
}

// The boundary parameter's value: quoted, or bare up to a blank, ";" or a
// quote; at most 150 characters.  `*end` is left behind it.
std::string BoundaryValue(std::string_view text, size_t at, size_t* end) {
  at = SkipBlanksAt(text, at);
  char quote = '\0';
  // The quote found here decides what ends the value: inside quotes only the same quote does, so
  // blanks, semicolons and the other quote character belong to the boundary.
  if (at < text.size() && (text[at] == '"' || text[at] == '\'')) quote = text[at++];
  std::string value;
  for (; at < text.size(); ++at) {
    const char c = text[at];
    if (quote != '\0' ? c == quote : (IsBlank(c) || c == ';' || c == '"' || c == '\'')) break;
    // Characters past the limit are dropped but still scanned, so `*end` lands behind the whole
    // value and the search for the first delimiter does not start inside it.
    if (value.size() < kMaxBoundary) value += c;
  }
  *end = at;
  return value;
}

// An address value as a recipient: "wappush=" in front, everything from
// the first "@" and from "/TYPE=" on cut.
std::string AddressRecipient(std::string value) {
  // For example, wappush=12345/TYPE=PLMN@ppg loses its prefix, then @ppg, then /TYPE=PLMN, and
  // 12345 remains. A value such as wappush=@ppg comes out empty, and the caller drops it.
  if (StartsWithNoCase(value, "wappush=")) value.erase(0, 8);
  const size_t at = value.find('@');
  if (at != std::string::npos) value.resize(at);
  const size_t type = FindNoCase(value, "/TYPE=");
  if (type != kNone) value.resize(type);
  return value;
}

// Walks the tags as a flat sequence without checking nesting, so an address counts wherever it
// stands in the control part. Recipients are appended in document order, and when several
// push-message tags carry a push-id the last one is kept.
void ReadControlDocument(const std::string& control, PapRequest& pap) {
  std::string tag;
  std::string name;
  std::string value;
  for (const char* p = XmlFindNextTag(control.c_str(), tag); p != nullptr;
       p = XmlFindNextTag(p, tag)) {
    const bool message = EqualsNoCase(tag, "push-message") != 0;
    const bool address = EqualsNoCase(tag, "address") != 0;
    if (!message && !address) continue;
    // Attributes are fetched by number from 1 until the scanner no longer returns 1. The breaks
    // below leave this loop only, so the first matching attribute of a tag counts and the tag walk
    // goes on.
    for (int n = 1; XmlGetAttribute(p, n, name, value) == 1; ++n) {
      if (message && EqualsNoCase(name, "push-id")) {
        pap.pushId = value.substr(0, kMaxPushId);
        break;
      }
      if (address && EqualsNoCase(name, "address-value")) {
        std::string recipient = AddressRecipient(value.substr(0, kMaxAddress));
        // Empty recipients are left out so that ReadPapRequest can tell from the empty list alone
        // that nobody usable was named.
        if (!recipient.empty()) pap.recipients.push_back(std::move(recipient));
        break;
      }
    }
  }
}

// The content part's header lines, up to the end of its header block.
void ReadContentHeaders(std::string_view block, PapRequest& pap, uint64_t* contentLength) {
  size_t at = 0;
  while (at < block.size()) {
    // Lines are split at LF alone. A CR left at the end of a line does no harm, because
    // HeaderValue ends at any control byte.
    size_t end = block.find('\n', at);
    if (end == kNone) end = block.size();
    const std::string_view line = block.substr(at, end - at);
    // The line has already been matched against `name`, so only the length of the name is used, to
    // find where the value begins.
    auto value = [&](std::string_view name, size_t kept) {
      return HeaderValue(line, name.size(), kept);
    };
    if (StartsWithNoCase(line, "Content-type:")) {
      pap.contentType = value("Content-type:", kMaxContentType);
      // Parameters anywhere on the rest of the line.
      for (size_t p = std::strlen("Content-type:"); p < line.size(); ++p) {
        const std::string_view rest = line.substr(p);
        if (StartsWithNoCase(rest, "charset="))
          pap.charset = HeaderValue(line, p + 8, kMaxParameter);
        else if (StartsWithNoCase(rest, "SEC="))
          pap.sec = HeaderValue(line, p + 4, kMaxParameter);
        else if (StartsWithNoCase(rest, "MAC="))
          pap.mac = HeaderValue(line, p + 4, kMaxParameter);
      }
    } else if (StartsWithNoCase(line, "Content-length:")) {
      const std::string digits = value("Content-length:", 20);
      *contentLength = 0;
      // Reading stops at the first character that is not a digit. Capping at 2 to the 40th after
      // each digit keeps the next multiplication by ten far inside 64 bits. A value without
      // leading digits stays 0, which ReadPapRequest treats like a missing header.
      for (char c : digits) {
        if (c < '0' || c > '9') break;
        *contentLength = std::min<uint64_t>(*contentLength * 10 + static_cast<uint64_t>(c - '0'),
                                            uint64_t{1} << 40);
      }
    } else if (StartsWithNoCase(line, "X-Wap-Application-ID:")) {
      pap.applicationId = value("X-Wap-Application-ID:", kMaxParameter);
    } else if (StartsWithNoCase(line, "X-Wap-Initiator-URI:")) {
      pap.initiatorUri = value("X-Wap-Initiator-URI:", kMaxInitiator);
    } else if (StartsWithNoCase(line, "Push-flag:")) {
      // Only the low byte is kept, so 256 becomes 0 and counts as no flag at all.
      pap.pushFlag = ParseLeadingNumber(value("Push-flag:", 20).c_str()) & 0xFF;
    }
    // When the last line has no LF, `end` is the block size and this step moves past it, which
    // ends the loop.
    at = end + 1;
  }
}

// The content type code this entry writes, or 0xFF for the text; the text
// itself in `type`.
uint32_t PapContentTypeCode(std::string& type) {
  struct Mapped {
    const char* from;
    uint32_t code;
    const char* text;
  };
  // The XML types are announced as their binary counterparts because PapCompiler turns their
  // bodies into WBXML. A code of 0xFF means that the type goes out as text, and then the text
  // column replaces the name.
  static constexpr Mapped kMapped[] = {
      {"text/vnd.wap.si", 0x2E, nullptr},
      {"text/vnd.wap.sl", 0x30, nullptr},
      {"text/vnd.wap.co", 0x32, nullptr},
      {"text/vnd.wap.connectivity-xml", 0x36, nullptr},
      {"application/vnd.oma.drm.rights+xml", 0x4B, nullptr},
      {"application/vnd.oma.drm.rights+wbxml", 0x4B, nullptr},
      {"application/vnd.wap.emn+xml", 0xFF, "application/vnd.wap.emn+wbxml"},
      {"text/vnd.wap.emn+xml", 0xFF, "application/vnd.wap.emn+wbxml"},
      {"application/vnd.syncml+xml", 0xFF, "application/vnd.syncml+wbxml"},
  };
  for (const Mapped& m : kMapped) {
    if (!EqualsNoCase(type, m.from)) continue;
    // This changes the caller's string, so the caller passes a copy and keeps the original type
    // for choosing the compiler.
    if (m.text != nullptr) type = m.text;
    return m.code;
  }
  const uint32_t code = WspContentTypeCode(type);
  // MMS messages and CSP CIRs go as their text.
  return code == 0x3E || code == 0x46 ? 0xFF : code;
}

using Compiler = uint32_t (*)(const char*, BoundedOutput&, bool, bool);

// Expects the type as the request gave it, not the name rewritten by PapContentTypeCode, since the
// binary names are not in this table. Null means the body is sent unchanged, as for
// application/vnd.oma.drm.rights+wbxml, which arrives already compiled.
Compiler PapCompiler(const std::string& type) {
  struct Kind {
    const char* type;
    Compiler compile;
  };
  static const Kind kKinds[] = {
      {"text/vnd.wap.si", PushSICompile},
      {"text/vnd.wap.sl", PushSLCompile},
      {"text/vnd.wap.co", PushCOCompile},
      {"text/vnd.wap.connectivity-xml", OTAOMACompile},
      {"application/vnd.oma.drm.rights+xml", OMADRMCompile},
      {"application/vnd.syncml+xml", SyncMLCompile},
      {"application/vnd.wap.emn+xml", OMAEMNCompile},
      {"text/vnd.wap.emn+xml", OMAEMNCompile},
  };
  for (const Kind& k : kKinds)
    if (EqualsNoCase(type, k.type)) return k.compile;
  return nullptr;
}

void AppendBounded(std::string& hex, const BoundedOutput& out) {
  AppendHexOctets(hex, std::string_view(reinterpret_cast<const char*>(out.data()), out.size()));
}

// The request with its Authorization header values hidden, for the dump.
std::string MaskAuthorization(std::string text, size_t headerLength) {
  // Characters are overwritten in place, so the text keeps its length and the dump can still use
  // the size of the original request. Only the header block is searched; the body stays as it is.
  // As the name is matched anywhere, a Proxy-Authorization header is masked as well.
  for (size_t at = FindNoCase(std::string_view(text).substr(0, headerLength), "Authorization:");
       at != kNone;
       at = FindNoCase(std::string_view(text).substr(0, headerLength), "Authorization:", at + 1)) {
    size_t p = at + std::strlen("Authorization:");
    // Blanks are kept and the rest of the line is starred, including the word that names the
    // scheme.
    for (; p < headerLength && text[p] != '\r' && text[p] != '\n'; ++p)
      if (!IsBlank(text[p])) text[p] = '*';
  }
  return text;
}

// Header and body go out in two sends, and Content-length counts the bytes of `body`. `status` is
// printed into a fixed buffer of 256 bytes, so it has to stay a short literal like those the two
// callers use.
void SendPapReply(WebRequest& request, const char* status, const std::string& body) {
  char header[256];
  std::snprintf(header, sizeof header,
                "HTTP/1.0 %s\r\nContent-type: application/xml\r\nConnection: close\r\n"
                "Content-length: %u\r\n\r\n",
                status, static_cast<unsigned>(body.size()));
  WriteDebugLog(kRealm, header);
  WriteDebugLog(kRealm, body.c_str());
  SendData(request.socket, request.tls, header, std::strlen(header));
  SendData(request.socket, request.tls, body.data(), body.size());
}

// `code` goes into the document unescaped, so pass only literals; the push-id comes from the
// request and is escaped.
void SendAccepted(WebRequest& request, const std::string& pushId, const char* code) {
  const std::string body =
      "<?xml version=\"1.0\"?>\r\n"
      "<!DOCTYPE pap PUBLIC \"-//WAPFORUM//DTD PAP 1.0//EN\" "
      "\"http://www.wapforum.org/DTD/pap_1.0.dtd\">\r\n"
      "<pap>\r\n"
      "<push-response push-id=\"" +
      XmlEscape(pushId) +
      "\">\r\n"
      "<response-result code=\"" +
      code +
      "\"/>\r\n"
      "</push-response>\r\n"
      "</pap>\r\n";
  SendPapReply(request, "202 Accepted", body);
}

// A refusal travels as HTTP 200, and the failure shows only in the PAP document. All refusals
// share code 2000, so the description is what tells them apart.
void SendRefused(WebRequest& request, const std::string& error) {
  SendPapReply(request, "200 OK",
               "<pap>\r\n<badmessage-response code=\"2000\" desc=\"" + XmlEscape(error) +
                   "\"/>\r\n</pap>\r\n");
}

void LogRecipients(const PapRequest& pap) {
  for (const std::string& recipient : pap.recipients)
    DebugLog("push Recip", "%s", recipient.c_str());
}

}  // namespace

// Returns 1 with `pap` filled, or 0 with `error` set. On 0 `pap` may be partly filled: the
// recipients and content headers are stored before the content is checked. The delimiters split
// the request into the control part, between the first and second, and the content part, between
// the second and third.
int ReadPapRequest(std::string_view request, PapRequest& pap, std::string& error) {
  // The header block of the request itself.
  std::string copy(request.substr(0, std::min<size_t>(request.size(), 65536)));
  // The helper works on writable text and may alter lone CRs, so it gets the copy. The length it
  // returns is then applied to the untouched request.
  const size_t headerLength = GetHeaderBlockLength(copy.data());
  const std::string_view headers = std::string_view(request).substr(0, headerLength);
  const size_t typeAt = FindNoCase(headers, "Content-Type:");
  if (!StartsWithNoCase(request, "POST ") || typeAt == kNone) {
    error = kNoContentType;
    return 0;
  }
  const size_t typeValue = SkipBlanksAt(request, typeAt + std::strlen("Content-Type:"));
  if (!StartsWithNoCase(request.substr(typeValue), "multipart/")) {
    error = kNotMultipart;
    return 0;
  }
  const size_t boundaryAt = FindNoCase(request, "boundary=");
  size_t boundaryEnd = 0;
  const std::string boundary =
      boundaryAt == kNone
          ? std::string()
          : BoundaryValue(request, boundaryAt + std::strlen("boundary="), &boundaryEnd);
  if (boundary.empty()) {
    error = kNoBoundary;
    return 0;
  }
  const std::string delimiter = "--" + boundary;
  // The search begins behind the boundary parameter, so the header that declares the boundary is
  // not taken for the first delimiter.
  const size_t first = FindNoCase(request, delimiter, boundaryEnd);
  if (first == kNone) {
    error = kBadBoundary;
    return 0;
  }
  const size_t controlStart = AfterDelimiter(request, first + delimiter.size());
  const size_t second = FindNoCase(request, delimiter, controlStart);
  if (second == kNone) {
    error = kNoSecondBoundary;
    return 0;
  }
  const size_t contentStart = AfterDelimiter(request, second + delimiter.size());
  // This catches a request that ends right at its second delimiter. If that delimiter is followed
  // by the two closing dashes, those count as content and the search for the third delimiter fails
  // instead.
  if (contentStart >= request.size()) {
    error = kNoContentPart;
    return 0;
  }
  // Unlike the first two searches, this one compares case exactly, so content bytes that resemble
  // the delimiter in another case do not end the part.
  const size_t closing = request.find(delimiter, contentStart);
  if (closing == kNone) {
    error = kNoClosingBoundary;
    return 0;
  }

  // The MIME headers of the control part are passed along with the document; the tag scan looks
  // for tags and has no use for them.
  ReadControlDocument(std::string(request.substr(controlStart, second - controlStart)), pap);
  if (pap.recipients.empty()) {
    error = kNoRecipients;
    DebugLog(kConnectionRealm, "%s", error.c_str());
    return 0;
  }

  // The content part: its header block, then the body.
  std::string part(request.substr(contentStart, closing - contentStart));
  const size_t partHeaderLength = GetHeaderBlockLength(part.data());
  uint64_t contentLength = 0;
  ReadContentHeaders(std::string_view(part).substr(0, partHeaderLength), pap, &contentLength);
  const size_t available = part.size() - partHeaderLength;
  size_t bodyLength = available;
  if (contentLength != 0) {
    // A declared length beyond the part is cut to what is there: 500 declared with 120 bytes
    // available gives 120. A smaller one leaves out the bytes behind it, including the line break
    // before the delimiter.
    bodyLength = static_cast<size_t>(std::min<uint64_t>(contentLength, available));
  } else {
    // The line break in front of the closing delimiter is not content.
    if (bodyLength > 0 && part[partHeaderLength + bodyLength - 1] == '\n') --bodyLength;
    // LF is taken off before CR because the bytes are removed from the back. Just one line break
    // goes, so content that itself ends in an empty line keeps that.
    if (bodyLength > 0 && part[partHeaderLength + bodyLength - 1] == '\r') --bodyLength;
  }
  if (bodyLength == 0 || pap.contentType.empty()) {
    error = kBadContent;
    return 0;
  }
  // The body from the request itself: the header block's repair of lone CRs
  // is for reading headers only.
  pap.body.assign(request.substr(contentStart + partHeaderLength, bodyLength));
  return 1;
}

// Builds the push as hexadecimal text: the transaction id, "06", the length of the headers, the
// headers, then the compiled or raw body. Returns 1, or 0 with `error` set, in which case
// `pushText` may hold an unfinished push and must not be sent.
int BuildPapPushText(const PapRequest& pap, uint8_t transactionId, std::string& pushText,
                     std::string& error) {
  std::string type = pap.contentType;
  const uint32_t code = PapContentTypeCode(type);
  // Zero stands for no charset: the parameter is then left out, and the compilers are told that
  // the input is UTF-8.
  const uint32_t mib = pap.charset.empty() ? 0 : WspCharsetCode(pap.charset);
  pushText = HexOctet(transactionId) + "06";

  // The short form serves a content type with a code and nothing else to say: the headers are one
  // byte, so the length is 01. For text/vnd.wap.si, code 0x2E, this adds "01AE".
  if (code != 0xFF && mib == 0 && pap.sec.empty() && pap.mac.empty() && pap.initiatorUri.empty() &&
      pap.applicationId.empty() && pap.pushFlag == 0) {
    pushText += "01" + HexOctet(0x80 | code);
  } else {
    // The parameters are gathered in a buffer of their own because the value length in front of
    // the content type must count them.
    unsigned char fieldBytes[1024];
    BoundedOutput parameters(fieldBytes, sizeof fieldBytes);
    if (mib != 0) {
      parameters.Put(0x81);
      EncodeWspIntegerValue(mib, parameters);
    }
    if (!pap.sec.empty()) {
      const int sec = EqualsNoCase(pap.sec, "NETWPIN")       ? 0x80
                      : EqualsNoCase(pap.sec, "USERPIN")     ? 0x81
                      : EqualsNoCase(pap.sec, "USERNETWPIN") ? 0x82
                      : EqualsNoCase(pap.sec, "USERPINMAC")  ? 0x83
                                                             : 0;
      // An unknown SEC name gives 0 and the parameter is left out; the push is not refused for it.
      if (sec != 0) {
        parameters.Put(0x91);
        parameters.Put(static_cast<unsigned char>(sec));
      }
    }
    if (!pap.mac.empty()) {
      parameters.Put(0x92);
      // The MAC is passed on as the initiator gave it; nothing here computes or compares it.
      parameters.AppendTerminated(pap.mac);
    }
    unsigned char headerBytes[1024];
    BoundedOutput headers(headerBytes, sizeof headerBytes);
    if (parameters.size() != 0) {
      // The length covers the content type and its parameters: one byte for a code, or the text
      // plus its terminating zero. Code 0x2E with charset 106 gives 1 + 2 = 3, so the bytes are 03
      // AE 81 EA. Without parameters no length is written and the type stands alone.
      const uint32_t length =
          static_cast<uint32_t>((code != 0xFF ? 1 : type.size() + 1) + parameters.size());
      EncodeWspValueLength(length, headers);
    }
    if (code != 0xFF)
      headers.Put(static_cast<unsigned char>(0x80 | code));
    else
      headers.AppendTerminated(type);
    headers.Append(parameters.data(), parameters.size());
    // The application id as the header encoder writes it: a registered
    // name or a number as an Integer-value, anything else as its text.
    if (!pap.applicationId.empty())
      EncodeWspPushHeaders("X-WAP-Application-ID: " + pap.applicationId, headers, 3);
    if (!pap.initiatorUri.empty()) {
      headers.Put(0xB1);
      headers.AppendTerminated(pap.initiatorUri);
    }
    if (pap.pushFlag != 0) {
      headers.Put(0xB4);
      // The high bit marks a one-byte integer value, so flag 3 is written as 83.
      headers.Put(static_cast<unsigned char>(0x80 | pap.pushFlag));
    }
    // The writes above are not checked one by one. This single test covers both buffers and has to
    // come before their bytes are used.
    if (headers.failed() || parameters.failed()) {
      error = kBadContent;
      return 0;
    }
    unsigned char lengthBytes[8];
    uint32_t lengthSize = 0;
    // The header length comes first in the push but is known only now, which is why the headers
    // were built apart. It takes seven bits per byte: 130 becomes 81 02. A 32-bit value needs at
    // most five bytes, so eight are enough.
    EncodeWspUintvar(static_cast<uint32_t>(headers.size()), lengthBytes, &lengthSize);
    AppendHexOctets(pushText,
                    std::string_view(reinterpret_cast<const char*>(lengthBytes), lengthSize));
    AppendBounded(pushText, headers);
  }

  const Compiler compile = PapCompiler(pap.contentType);
  if (compile != nullptr) {
    BoundedBuffer document(2 * pap.body.size() + 16);
    // The first flag says whether the input is UTF-8, which holds when no charset is known or it
    // is 106, the number of UTF-8. The second asks for UTF-8 output in every case. Running out of
    // room is tested apart from the compiler's own result.
    if (compile(pap.body.c_str(), document.out(), mib == 0 || mib == 106, true) == 0 ||
        document.out().failed()) {
      error = kNotCompiled;
      return 0;
    }
    AppendBounded(pushText, document.out());
  } else {
    // The whole string is written by its size, so binary content with zero bytes arrives complete.
    AppendHexOctets(pushText, pap.body);
  }
  // The limit counts hexadecimal characters, two for each octet, so headers and body together may
  // take only about half that many octets.
  if (pushText.size() > kMaxPushText) {
    error = "Push data is too large (" + std::to_string(pushText.size()) +
            " hexadecimal characters, at most 65535)";
    return 0;
  }
  return 1;
}

namespace {

// Each step must succeed before the next: read the request, check the route, build the push text,
// deliver. Every failure sends one refusal and returns, so nothing is delivered and exactly one
// reply goes out on each path.
void ServePushRequest(WebRequest& request) {
  const std::string route = RequestParameter(request.text.c_str(), "SMSCRoute", kMaxRoute + 1);
  DebugHexDump(kRealm, MaskAuthorization(request.text, request.headerLength).data(),
               request.text.size());

  PapRequest pap;
  std::string error;
  if (ReadPapRequest(request.text, pap, error) != 1) return SendRefused(request, error);
  // A route that names no link would leave the messages in the queue for
  // ever: refused.
  if (!route.empty() && IsKnownRoute(route) != 1) {
    DebugLog(kRealm, "Unknown smscRoute=%s", route.c_str());
    LogRecipients(pap);
    return SendRefused(request, "Unknown smscRoute=" + route);
  }

  PushSend push;
  // This number goes inside the push text as its transaction id. The message reference set below
  // is drawn separately and is a different number.
  const uint8_t transactionId = NextMessageReference();
  if (BuildPapPushText(pap, transactionId, push.pushText, error) != 1) {
    LogRecipients(pap);
    return SendRefused(request, error);
  }
  WriteDebugLog(kRealm, push.pushText.c_str());
  push.portHeader = kWapPushPortHeader;
  push.reference = NextMessageReference();
  push.logKind = "WAPPPG";
  push.udpLimit = kPapUdpLimit;
  push.ipNotify = false;

  WebSendFields fields;
  // The recipients move into the field structure of the web sends, which is what DeliverPush
  // takes.
  for (const std::string& recipient : pap.recipients) StringListAdd(fields.recipients, recipient);
  fields.smscRoute = route;
  PushOutcome outcome;
  if (DeliverPush(request, fields, push, outcome) != 1) {
    std::string reason = outcome.reason;
    // The outcome's own reason is kept when the push was invalid, or when accounting refused it
    // and said why. In every other case the text becomes the quota message with the user's name.
    if (!outcome.invalid && (outcome.stage != AuthStage::kAccounting || reason.empty()))
      reason = "User account over quota:  " + request.user;
    DebugLog(kConnectionRealm, "%s", reason.c_str());
    LogRecipients(pap);
    return SendRefused(request, reason);
  }
  // Reached only after DeliverPush returned 1. The reply repeats the initiator's push-id, which is
  // empty if the control document had none.
  SendAccepted(request, pap.pushId, "1001");
  LogRecipients(pap);
}

}  // namespace

// Only a failed allocation is caught here; any other exception passes on to the caller.
void ProcessPushRequest(WebRequest& request) {
  try {
    ServePushRequest(request);
  } catch (const std::bad_alloc&) {
    // A work buffer that cannot be had: nothing (more) is sent, and the
    // initiator learns of it.
    DebugLog(kRealm, "Insufficient memory to process the push");
    // The parsed request is gone once the exception has left ServePushRequest, so the real push-id
    // cannot be repeated. The HTTP status is still 202, and code 3000 in the document carries the
    // failure.
    SendAccepted(request, "unknown", "3000");
  }
}

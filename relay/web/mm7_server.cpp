// The MM7 and PAP server (see mm7_server.h).
#include "relay/web/mm7_server.h"

#include <cstdio>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/file_utils.h"
#include "core/base/http_client.h"
#include "core/base/library_binding.h"
#include "core/base/mime_charsets.h"
#include "core/base/placeholders.h"
#include "core/base/relay_host.h"
#include "core/base/settings_keys.h"
#include "core/base/socket_utils.h"
#include "core/base/text_utils.h"
#include "core/mms/mime_to_wsp.h"
#include "core/mms/mms_fields.h"
#include "core/wsp/bounded_output.h"
#include "core/wsp/wsp_primitives.h"
#include "core/wsp/xml_scan.h"
#include "outside/daltry/daltry.h"
#include "platform/clock.h"
#include "relay/content/text_templates.h"
#include "relay/core/delivery_engine.h"
#include "relay/core/message_store.h"
#include "relay/core/mm7_message_ids.h"
#include "relay/core/mm7_xml.h"
#include "relay/core/outbound_routing.h"
#include "relay/core/relay_accounting.h"
#include "relay/core/relay_files.h"
#include "relay/core/relay_logs.h"
#include "relay/core/relay_quotas.h"
#include "relay/core/relay_random.h"
#include "relay/core/relay_settings.h"
#include "relay/core/vasp_accounts.h"
#include "relay/web/form_fields.h"
#include "relay/web/relay_http.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Tag handed to the debug log for refusals, answers and errors; the recipient lines at the end of
// HandleMultipart use a tag of their own.
constexpr char kTag[] = "ProcessMM7Request";

constexpr char kSoapEnvelope[] = "http://schemas.xmlsoap.org/soap/envelope/";
// Bound to the prefix env in the kRel5Submit and kRel5Deliver answers, next to kSoapEnvelope,
// which carries the elements themselves.
constexpr char kSoapEnvelopeOld[] = "http://schemas.xmlsoap.org/soap/soap-envelope";
constexpr char kSoapEncoding[] = "http://schemas.xmlsoap.org/soap/encoding/";
constexpr char kXsi1999[] = "http://www.w3.org/1999/XMLSchema-instance";
constexpr char kXsd1999[] = "http://www.w3.org/1999/XMLSchema";
constexpr char kRel5Namespace[] = "http://www.3gpp.org/MMS/Rel5/MM7";
// Joined with REL-5-MM7-1-2 in ReadMm7Settings to form the schema of an account that sets none.
constexpr char kSchemaPrefix[] = "http://www.3gpp.org/ftp/Specs/archive/23_series/23.140/schema/";
constexpr char kPapPublicId[] = "-//WAPFORUM//DTD PAP 2.0//EN";
constexpr char kPapSystemId[] = "http://www.wapforum.org/DTD/pap_2.0.dtd";
// Stands in as default recipient when an account has an MMSRouting value without an "@", so that a
// deliver request without recipients still gets one table entry.
constexpr char kPlaceholderRecipient[] = "unknown@localhost";

// Longer names and passwords are cut to this length in IdentifyAccount before the account lookup
// and the password comparison.
constexpr size_t kMaxCredential = 250;
constexpr size_t kMaxBoundary = 150;
// The three kText sizes count a closing zero, so 251 means 250 characters of text. Code that takes
// a plain character count subtracts one, as ScanPap and the PapHeader calls do.
constexpr size_t kText250 = 251;
constexpr size_t kText150 = 151;
constexpr size_t kText100 = 101;

// --- Account settings ----------------------------------------------------------

struct Mm7Settings {
  // Copied into the answer fields before the body is looked at, so an error answer carries the
  // account's version and schema too.
  std::string mm7Version;
  std::string schema;
  std::string serviceCode;
  std::string routing;
  // Filled only when routing is set; HandleMultipart checks both before it uses this value.
  std::string defaultRecipient;
  bool stripWhiteSpace = false;
  // Set to false for the schemas ending in Rel5/MM7/v0.09 and REL-5-MM7-1-0, whose SubmitRsp goes
  // out without a MessageID element.
  bool messageIdInSubmitRsp = true;
  // Works in both directions: AnswerMessageId escapes the ids sent out, and HandleXmlReport
  // unescapes the ids that come back in reports.
  bool escapedIds = false;
};

// The length test has to come first: with a tail longer than the text, the subtraction would wrap
// around and substr would throw.
bool EndsWithNoCase(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && EqualsNoCase(text.substr(text.size() - tail.size()), tail);
}

// Reads the account's VASP section, with a default for each key, and derives the id rules from the
// end of the schema name. Matching the tail lets an account give either the full schema address or
// just its last part.
Mm7Settings ReadMm7Settings(const std::string& account) {
  auto key = [&](const char* name, const char* fallback, unsigned size) {
    return ReadVaspIniKey("VASPIN/", account, "VASP", name, fallback, size);
  };
  Mm7Settings s;
  s.mm7Version = key("MM7Version", "5.5.0", 250);
  // The joined default is a temporary string; it lives until the end of this statement, so its
  // c_str() stays valid during the call.
  s.schema = key("MM7Schema", (std::string(kSchemaPrefix) + "REL-5-MM7-1-2").c_str(), 500);
  s.serviceCode = key("ServiceCode", "", 250);
  s.routing = key("MMSRouting", "", 250);
  // An MMSRouting value with an "@" serves as the default recipient itself, and any other value
  // leads to the placeholder. A DefaultRecipient key overrides both. Without routing the key isn't
  // read at all.
  if (!s.routing.empty()) {
    const bool mail = s.routing.find('@') != std::string::npos;
    s.defaultRecipient =
        key("DefaultRecipient", mail ? s.routing.c_str() : kPlaceholderRecipient, 250);
  }
  s.stripWhiteSpace = ParseBoolSetting(key("StripWhiteSpace", "No", 20).c_str()) != 0;
  // Example: a schema ending in REL-5-MM7-1-0 gives messageIdInSubmitRsp false and escapedIds
  // true, one ending in REL-5-MM7-1-1 gives true and true, and the default REL-5-MM7-1-2 gives
  // true and false.
  const bool v10 = EndsWithNoCase(s.schema, "REL-5-MM7-1-0");
  const bool v11 = EndsWithNoCase(s.schema, "REL-5-MM7-1-1");
  s.messageIdInSubmitRsp = !(EndsWithNoCase(s.schema, "Rel5/MM7/v0.09") || v10);
  s.escapedIds = v10 || v11;
  return s;
}

// --- Status pages ---------------------------------------------------------------

std::string Version(const RelayRequest& request) {
  return request.http11 ? "1.1" : "1.0";
}

// Logs the reason as it is but escapes it for the page, since it can hold the account name that
// the client sent. Content-Length is taken from the finished page, after escaping.
std::string ForbiddenPage(const RelayRequest& request, const std::string& reason) {
  WriteRelayDebugLog(kTag, reason.c_str());
  const std::string page =
      "<HTML><HEAD><TITLE>Connection not allowed</TITLE></HEAD><BODY>ERROR:  Connection not "
      "allowed." +
      XmlEscape(reason) + "</BODY></HTML>";
  return "HTTP/" + Version(request) +
         " 403 Forbidden\r\nContent-Type: text/html\r\nContent-Length: " +
         std::to_string(page.size()) + "\r\n" + (request.keepAlive ? "" : "Connection: close\r\n") +
         "\r\n" + page;
}

// The 401 answer names the Basic scheme, which is the one IdentifyAccount can read, so a client
// can repeat its request with credentials.
std::string AuthorisationPage(const RelayRequest& request) {
  WriteRelayDebugLog(kTag, "Requesting authorisation credentials");
  const std::string page =
      "<HTML><HEAD><TITLE>Authorisation Required</TITLE></HEAD><BODY>Authorisation "
      "Required</BODY></HTML>";
  return "HTTP/" + Version(request) +
         " 401 Auth Required\r\nWWW-Authenticate: Basic realm=MM7\r\nContent-Type: "
         "text/html\r\nContent-Length: " +
         std::to_string(page.size()) + "\r\n" + (request.keepAlive ? "" : "Connection: close\r\n") +
         "\r\n" + page;
}

// --- The request's parts ------------------------------------------------------------

struct Mm7Parts {
  // Both members are views into the request text and hold no bytes of their own, so that text must
  // outlive them.
  std::string_view part1;  // the SOAP envelope or the PAP control document, with its headers
  std::string_view part2;  // the MIME entity of the content
};

// The boundary parameter's value, quoted or not, at most 150 characters.
std::string ReadBoundary(std::string_view text, size_t& end) {
  // On entry, end is the position just after "boundary="; on return it is where the value stopped.
  // A closing quote is not stepped over, which does no harm because SplitParts goes on by
  // searching from there.
  size_t p = end;
  while (p < text.size() && text[p] == ' ') ++p;
  char quote = 0;
  // A quoted value runs to the same quote character and may hold spaces, while an unquoted one
  // stops at a blank, a control character, a semicolon or a quote. So "a b" in quotes gives a b,
  // and without quotes it gives a.
  if (p < text.size() && (text[p] == '"' || text[p] == '\'')) quote = text[p++];
  std::string value;
  while (p < text.size() && value.size() < kMaxBoundary) {
    const char c = text[p];
    if (quote != 0 ? c == quote
                   : (static_cast<unsigned char>(c) <= 0x20 || c == ';' || c == '"' || c == '\''))
      break;
    value += c;
    ++p;
  }
  end = p;
  return value;
}

// Steps over one line break at most, be it CR LF, a lone CR or a lone LF. A second break stays in
// the part, where it can mark an empty header block.
size_t SkipLineBreak(std::string_view text, size_t p) {
  if (p < text.size() && text[p] == '\r') ++p;
  if (p < text.size() && text[p] == '\n') ++p;
  return p;
}

// Splits a multipart request into its first two parts.  Empty result, or
// the error text.
std::string SplitParts(std::string_view text, Mm7Parts& parts) {
  // The parameter is looked for in the whole request text, HTTP headers first, and the search for
  // delimiters starts behind its value, so the parameter can't be mistaken for a delimiter.
  const size_t parameter = FindTextNoCase(text, "boundary=");
  if (parameter == std::string::npos) return "Multipart MIME boundary invalid or missing";
  size_t end = parameter + 9;
  const std::string value = ReadBoundary(text, end);
  if (value.empty()) return "Multipart MIME boundary invalid or missing";
  const std::string delimiter = "--" + value;

  const size_t first = FindTextNoCase(text.substr(end), delimiter);
  if (first == std::string::npos) return "Invalid MIME boundary";
  // The value of first counts from end, not from the start of the text, which is why end is added
  // back before the delimiter's own length is skipped.
  const size_t start1 = SkipLineBreak(text, end + first + delimiter.size());
  const size_t second = FindTextNoCase(text.substr(start1), delimiter);
  if (second == std::string::npos) return "Closing MIME boundary not found";
  // Here second is relative to start1 and therefore equals the part's length. With start1 at 100
  // and second at 400, the part covers 100 to 499; with a delimiter of 10 characters, the next
  // part starts at 510, before its line break is skipped.
  parts.part1 = text.substr(start1, second);
  size_t start2 = start1 + second + delimiter.size();
  if (start2 >= text.size()) return "Second MIME content part not found";
  start2 = SkipLineBreak(text, start2);
  // When the body has just one part, the second delimiter is the closing one: start2 then stands
  // on its two trailing dashes, no further delimiter follows, and the request is turned down here.
  const size_t third = text.find(delimiter, start2);
  if (third == std::string::npos) return "Closing MIME boundary for second content part not found";
  // The line break before a delimiter belongs to the delimiter, not to the
  // content: a single-part attachment keeps its bytes exactly.
  size_t end2 = third;
  if (end2 > start2 && text[end2 - 1] == '\n') --end2;
  if (end2 > start2 && text[end2 - 1] == '\r') --end2;
  parts.part2 = text.substr(start2, end2 - start2);
  return "";
}

// The header block of a MIME part: up to its first empty line (none: 0).
size_t PartHeaderLength(std::string_view part) {
  // The copy gives GetHeaderBlockLength a buffer that ends in a zero, which a view into the middle
  // of the request doesn't have.
  std::string copy(part);
  const size_t length = GetHeaderBlockLength(copy.data());
  // A header block that reaches the end of the part leaves no content behind it, so it counts as
  // no header block.
  return length >= copy.size() ? 0 : length;
}

// A part whose XML after its headers stands on one line: its answer has no
// line breaks either.
bool WrittenOnOneLine(std::string_view part1) {
  // A part without a header block gives false, so its answer keeps its line breaks unless the
  // account asks for stripping.
  const size_t header = PartHeaderLength(part1);
  if (header == 0) return false;
  std::string_view rest = part1.substr(header);
  size_t p = 0;
  while (p < rest.size() && static_cast<unsigned char>(rest[p]) <= 0x20) ++p;
  // A line break counts only if something other than blanks follows it. So "<a/>" with trailing
  // line breaks is still one line, while "<a>", a break and "</a>" are two.
  for (; p < rest.size(); ++p) {
    if (rest[p] != '\r' && rest[p] != '\n') continue;
    size_t q = p;
    while (q < rest.size() && static_cast<unsigned char>(rest[q]) <= 0x20) ++q;
    if (q < rest.size()) return false;
  }
  return true;
}

// --- Element values --------------------------------------------------------------------

std::string Element(std::string_view text, const char* path, size_t size, bool strip = false) {
  std::string value;
  GetXmlElementText(path, strip, text, value, size);
  return value;
}

// A PAP address-value "WAPPUSH=<address>@<proxy>" names the handset
// <address>; any other value stays as it is.
std::string PapAddress(std::string value) {
  if (StartsWithNoCase(value, "WAPPUSH=") == 0) return value;
  value.erase(0, 8);
  // The last "@" separates the proxy, so an address that has an "@" itself survives:
  // WAPPUSH=a@b@proxy gives a@b. Without any "@", the whole rest is the address.
  const size_t at = value.rfind('@');
  if (at != std::string::npos) value.erase(at);
  return value;
}

// The PAP control document: whether it holds a push-message, its push-id
// and the address values.
bool ScanPap(std::string_view part1, std::string& pushId, MmsRecipientList& table) {
  // Makes two passes over the tags. The first looks for push-message and its push-id, the second
  // gathers addresses. Splitting them leaves the table untouched when the document turns out not
  // to be PAP, which HandleMultipart relies on when it goes on with the same table.
  const std::string text(part1);
  bool pap = false;
  std::string name;
  for (const char* p = XmlFindNextTag(text.c_str(), name); p != nullptr;
       p = XmlFindNextTag(p + 1, name)) {
    if (EqualsNoCase(name, "push-message") == 0) continue;
    pap = true;
    std::string attribute, value;
    // Attributes are numbered from 1, and the loop ends at the first number that has none. Testing
    // pushId here keeps the first id found, even if another push-message follows.
    for (int n = 1; pushId.empty() && XmlGetAttribute(p, n, attribute, value) == 1; ++n)
      if (EqualsNoCase(attribute, "push-id") != 0) pushId = value.substr(0, kText250 - 1);
  }
  if (!pap) return false;
  for (const char* p = XmlFindNextTag(text.c_str(), name); p != nullptr;
       p = XmlFindNextTag(p + 1, name)) {
    if (EqualsNoCase(name, "address") == 0) continue;
    std::string attribute, value;
    for (int n = 1; XmlGetAttribute(p, n, attribute, value) == 1; ++n) {
      // An address element may carry other attributes; just a filled address-value adds a
      // recipient. Values found once the table holds kMaxMM7Recipients entries are dropped without
      // an error.
      if (EqualsNoCase(attribute, "address-value") == 0 || value.empty()) continue;
      if (table.size() < kMaxMM7Recipients)
        table.push_back(PapAddress(value.substr(0, kMaxMM7AddressLength)));
    }
  }
  return true;
}

// One header of the PAP content's MMS headers.
std::string PapHeader(const std::string& headers, const char* name, size_t size) {
  // Here size is the number of characters wanted, and the extra byte holds the closing zero. The
  // buffer starts zeroed, so a header that leaves it unwritten gives an empty string.
  std::vector<char> value(size + 1, '\0');
  GetHttpHeaderValue(headers.c_str(), name, value.data(), value.size());
  return std::string(value.data());
}

// --- PDU fields --------------------------------------------------------------------------

void AppendText(Bytes& out, std::string_view text) {
  out.insert(out.end(), text.begin(), text.end());
  out.push_back(0);
}

// Writes the Date field with the current time. A WSP long integer is a length octet followed by
// the value's octets, here at most 1 + 4 = 5, so the 8-byte buffer is enough.
void AppendNow(Bytes& out) {
  unsigned char buffer[8];
  uint32_t position = 0;
  out.push_back(kMmsFieldDate);
  EncodeWspLongInteger(static_cast<uint32_t>(GetClockSeconds()), buffer, &position);
  out.insert(out.end(), buffer, buffer + position);
}

// Marks a bare number as a phone number: 12345 becomes 12345/TYPE=PLMN. Mail addresses and values
// that already name a type stay as they are, as does an empty value, so calling this twice adds
// nothing.
std::string WithPlmn(std::string address) {
  if (!address.empty() && address.find('@') == std::string::npos &&
      FindTextNoCase(address, "/TYPE=") == std::string::npos)
    address += "/TYPE=PLMN";
  return address;
}

// Writes a From-style value: a length, a token that tells whether an address is present, and the
// address. AppendText alone would not do, since the reader expects the length and token first.
void AppendAddressField(Bytes& out, unsigned char code, const std::string& address) {
  out.push_back(code);
  if (address.empty()) {
    // Length 1, for the single token byte that follows. The token asks the receiving side to fill
    // in the sender.
    out.push_back(0x01);
    out.push_back(0x81);  // insert-address token
    return;
  }
  const std::string value = WithPlmn(address);
  unsigned char buffer[8];
  uint32_t position = 0;
  // The 2 extra octets are the address-present token and the closing zero. For 12345/TYPE=PLMN,
  // which has 15 characters, the length is 17.
  EncodeWspValueLength(static_cast<uint32_t>(value.size() + 2), buffer, &position);
  out.insert(out.end(), buffer, buffer + position);
  out.push_back(0x80);  // address present
  AppendText(out, value);
}

// Returns the code of the first matching word, or -1 for an unknown or empty value.
// BuildSendReqHead leaves the field out on -1 instead of sending a guess.
int WordCode(std::string_view value, std::initializer_list<std::pair<const char*, int>> words) {
  for (const auto& [word, code] : words)
    if (EqualsNoCase(value, word) != 0) return code;
  return -1;
}

// Writes just the fields that have a value. BuildSendReqHead and HandleXmlReport raise the PDU's
// version to 1.3 when at least one of the three is set, so that test and this method must cover
// the same fields.
void AppendApplicFields(Bytes& out, const std::string& applic, const std::string& reply,
                        const std::string& aux) {
  if (!applic.empty()) {
    out.push_back(kMmsFieldApplicId);
    AppendText(out, applic);
  }
  if (!reply.empty()) {
    out.push_back(kMmsFieldReplyApplicId);
    AppendText(out, reply);
  }
  if (!aux.empty()) {
    out.push_back(kMmsFieldAuxApplicInfo);
    AppendText(out, aux);
  }
}

// Maps a status word to its MMS octet. A report without any status counts as Retrieved, 0x81,
// while a word not listed here becomes 0x84, unrecognised.
unsigned char DeliveryStatusCode(std::string_view status) {
  if (EqualsNoCase(status, "Expired") != 0) return 0x80;
  if (status.empty() || EqualsNoCase(status, "Retrieved") != 0) return 0x81;
  if (EqualsNoCase(status, "Rejected") != 0) return 0x82;
  return 0x84;
}

// --- Submissions -------------------------------------------------------------------------

struct Mm7Message {
  // Comes from the last component of the store name and is written as eight hex digits for the
  // transaction id, so 31 becomes 0000001F.
  uint32_t number = 0;
  // The unescaped form, store name, "@" and relay host, as it goes into the PDU. The id in the
  // answer is built separately by AnswerMessageId.
  std::string messageId;
  std::string sender;
  // Kept as the words the request used; BuildSendReqHead turns them into octets and skips the
  // empty ones.
  std::string messageClass, priority, subject, deliveryReport, readReply;
  std::string applic, replyApplic, aux;
};

// The m-send-req up to its Content-Type code.
Bytes BuildSendReqHead(const Mm7Message& m, const MmsRecipientList& table) {
  // MMS encapsulation wants message type, transaction id and version first, in this order, and
  // Content-Type last, because the content follows it directly. New fields therefore belong
  // between these two ends.
  Bytes out{kMmsFieldMessageType, kMmsSendReq, kMmsFieldTransactionId};
  char number[12];
  std::snprintf(number, sizeof number, "%08X", m.number);
  AppendText(out, number);
  out.push_back(kMmsFieldVersion);
  const bool applic = !m.applic.empty() || !m.replyApplic.empty() || !m.aux.empty();
  // The version octet is 0x80 plus major and minor number in four bits each, so 0x93 is 1.3 and
  // 0x90 is 1.0. The application fields ask for 1.3.
  out.push_back(applic ? 0x93 : 0x90);
  out.push_back(kMmsFieldMessageId);
  AppendText(out, m.messageId);
  AppendNow(out);
  AppendAddressField(out, kMmsFieldFrom, m.sender);
  // With ten or more entries, blind copies included, the PDU names no recipients at all. Delivery
  // doesn't depend on these fields, since DeliverMMSMessage gets the table itself.
  if (table.size() < 10) {
    for (const std::string& entry : table) {
      const bool to = StartsWithNoCase(entry, "TO: ") != 0;
      // Entries marked neither TO nor CC are left out, which keeps a blind copy such as the
      // AutoBCC entry from being shown to the other recipients.
      if (!to && StartsWithNoCase(entry, "CC: ") == 0) continue;
      // Skips the 4 characters of the "TO: " or "CC: " mark, and then any further blanks.
      size_t p = 4;
      while (p < entry.size() && entry[p] == ' ') ++p;
      out.push_back(to ? kMmsFieldTo : kMmsFieldCc);
      AppendText(out, std::string_view(entry).substr(p));
    }
  }
  if (!m.subject.empty()) {
    std::vector<unsigned char> room(m.subject.size() * kHeaderTextRoomFactor + 12);
    BoundedOutput field(room.data(), room.size());
    // The subject is encoded into a buffer of its own first. If that fails, nothing has been added
    // to the PDU yet, and the message goes out without a subject instead of with a field code that
    // lacks its value.
    if (EncodeHeaderTextAsWSPString(field, m.subject) != 0) {
      out.push_back(kMmsFieldSubject);
      out.insert(out.end(), room.data(), room.data() + field.size());
    }
  }
  const int messageClass = WordCode(m.messageClass, {{"Personal", 0x80},
                                                     {"Advertisement", 0x81},
                                                     {"Advertizement", 0x81},
                                                     {"Informational", 0x82},
                                                     {"Auto", 0x83}});
  if (messageClass >= 0)
    out.insert(out.end(), {kMmsFieldMessageClass, static_cast<unsigned char>(messageClass)});
  const int priority = WordCode(m.priority, {{"Low", 0x80}, {"Normal", 0x81}, {"High", 0x82}});
  if (priority >= 0)
    out.insert(out.end(), {kMmsFieldPriority, static_cast<unsigned char>(priority)});
  // An empty value means the request said nothing, so no field is written. Otherwise 0x80 stands
  // for yes and 0x81 for no.
  if (!m.deliveryReport.empty())
    out.insert(out.end(), {kMmsFieldDeliveryReport,
                           static_cast<unsigned char>(
                               ParseBoolSetting(m.deliveryReport.c_str()) != 0 ? 0x80 : 0x81)});
  // Read reports also need the relay's own setting; with enableReadReceipt at 0, the sender's wish
  // is left out of the PDU.
  if (!m.readReply.empty() && gRelaySettings.enableReadReceipt != 0)
    out.insert(
        out.end(),
        {kMmsFieldReadReport,
         static_cast<unsigned char>(ParseBoolSetting(m.readReply.c_str()) != 0 ? 0x80 : 0x81)});
  AppendApplicFields(out, m.applic, m.replyApplic, m.aux);
  // The field code goes last and without a value. AppendContent must be the next to write to this
  // PDU, as it supplies the content type and the body.
  out.push_back(kMmsFieldContentType);
  return out;
}

// The content after the Content-Type code: a WSP multipart as the
// attachment gives it, or its single part wrapped in a one-part
// multipart/mixed.  Empty result, or the error text.
std::string AppendContent(std::string_view part2, const Mm7Message& m, Bytes& pdu) {
  // The two application ids go to the conversion as null pointers when they are empty. On failure
  // the PDU is left unchanged, and the caller puts the returned text into its answer.
  WspEntity wsp;
  if (ConvertMultipartMIMEToWSP(part2, wsp, m.replyApplic.empty() ? nullptr : m.replyApplic.c_str(),
                                m.applic.empty() ? nullptr : m.applic.c_str(), NextRandom) == 0)
    return "Message content could not be converted";
  // With entries present, the converted body already is a WSP multipart and is taken over as it
  // stands, right behind its content type.
  if (wsp.entryCount != 0) {
    pdu.insert(pdu.end(), wsp.contentType.begin(), wsp.contentType.end());
    pdu.insert(pdu.end(), wsp.body.begin(), wsp.body.end());
    return "";
  }
  unsigned char buffer[16];
  auto uintvar = [&](uint32_t value) {
    uint32_t position = 0;
    EncodeWspUintvar(value, buffer, &position);
    pdu.insert(pdu.end(), buffer, buffer + position);
  };
  // An empty content type is written as the single octet 0x80, the WSP code for any type, so it
  // still counts as 1 in the header length.
  const size_t typeLength = wsp.contentType.empty() ? 1 : wsp.contentType.size();
  pdu.push_back(0xA3);  // application/vnd.wap.multipart.mixed
  uintvar(1);
  // WSP counts the content type as part of the entry's headers, so both lengths are added. With a
  // type of 1 byte, headers of 10 and a body of 300, the three numbers are 1, 11 and 300, the last
  // one written as 82 2C in hex.
  uintvar(static_cast<uint32_t>(typeLength + wsp.headers.size()));
  uintvar(static_cast<uint32_t>(wsp.body.size()));
  if (wsp.contentType.empty())
    pdu.push_back(0x80);
  else
    pdu.insert(pdu.end(), wsp.contentType.begin(), wsp.contentType.end());
  pdu.insert(pdu.end(), wsp.headers.begin(), wsp.headers.end());
  pdu.insert(pdu.end(), wsp.body.begin(), wsp.body.end());
  return "";
}

// --- Reports -------------------------------------------------------------------------------

// The relay's own id of an id a far side gave.
std::string TranslateMessageId(std::string id) {
  // Tries the database first, then the tracked MM7 ids, and falls back to the id as given, so a
  // report on an unknown message still goes on with the far side's id.
  if (id.empty()) return id;
  const DaltryLibrary* daltry = GetDaltryLibrary();
  // The library and each of its functions may be absent, hence the null tests. An id that would
  // not fit the buffer together with its closing zero skips the database lookup.
  if (gRelaySettings.sqlAvailable != 0 && daltry != nullptr &&
      daltry->sqlMMSRemoteIDGet != nullptr && id.size() < kDaltryTextSize) {
    char buffer[kDaltryTextSize] = {};
    id.copy(buffer, id.size());
    // One buffer serves as input and output. Its last byte is set to zero afterwards, so that
    // building the string can't run past the end.
    if (daltry->sqlMMSRemoteIDGet(buffer, buffer) != 0) {
      buffer[kDaltryTextSize - 1] = '\0';
      return buffer;
    }
  }
  std::string local;
  if (FindMM7MessageIDTracking(id, local)) return local;
  return id;
}

// --- The request ------------------------------------------------------------------------------

struct Mm7Request {
  // Borrowed from the caller; the request has to outlive this object.
  const RelayRequest* http = nullptr;
  std::string account;  // "VASP:" and the name
  VaspAccount vasp;
  Mm7Settings settings;
  // Filled in step by step while the request is handled. A non-empty error makes it a failure
  // unless partial is set as well, and BuildMM7AnswerBody decides on just these two.
  Mm7AnswerFields answer;
  // Set by HandleMultipart when the request's XML stood on one line; AnswerMM7Request then removes
  // the line breaks from its answer.
  bool oneLine = false;
  // Source of the message id in the answer. It stays empty for reports and is cleared when a
  // submission fails, so that no id is given for a message that wasn't taken.
  std::string storeName;
};

// Translates a delivery result into answer fields. A refusal needs an error text, or the answer
// would read as success, so a default one is used if none came back. A result other than refused
// or partial counts as success and drops the error text.
void CopyOutcome(Mm7Request& r, int result, const std::string& error) {
  if (result == kDeliveryRefused) {
    r.answer.error = error.empty() ? "Error Delivering message" : error;
    r.answer.messageId.clear();
  } else if (result == kDeliveryPartial) {
    r.answer.partial = true;
    r.answer.error = error;
  } else {
    r.answer.error.clear();
  }
}

// Builds the id given to the client. Escaping depends on the account's schema, but the two early
// dialects get the plain form even then.
std::string AnswerMessageId(const Mm7Request& r, const std::string& storeName) {
  if (storeName.empty()) return "";
  const std::string id = storeName + "@" + GetRelayHostName();
  const bool early =
      r.answer.dialect == Mm7Dialect::kEarlySubmit || r.answer.dialect == Mm7Dialect::kEarlyDeliver;
  return r.settings.escapedIds && !early ? EscapeIDChars(id) : id;
}

// Delivers a report PDU to its one recipient.
void DeliverReport(Mm7Request& r, const char* event, MmsRecipientList& table,
                   const std::string& reportedBy, uint32_t number, const std::string& messageId,
                   const Bytes& pdu) {
  // Expects at least one entry in the table and uses just the first. Normalising comes before
  // pre-authorisation, so both the accounting and the delivery see the address in its final form.
  const std::string& client = r.http->client;
  NormalizeRecipientList(r.account, table.data(), 1, reportedBy, "", 0, false);
  std::string rejection;
  if (MMSAccountingPreAuthList(event, r.account, table.data(), 1, 1, 0, reportedBy, nullptr,
                               rejection) == 0) {
    // Refused: never answered as delivered.
    r.answer.error = rejection.empty() ? "Report refused by pre-authorisation" : rejection;
    return;
  }
  std::string store = messageId;
  std::string error;
  // The delivery gets a local string for the store name, filled with the message id of the
  // reported message. The answer's storeName isn't involved, so a report is answered without an id
  // of its own.
  const int result =
      DeliverMMSMessage(table, 1, r.account, reportedBy, "", client, "", number, store, messageId,
                        false, pdu.data(), pdu.size(), nullptr, &error, "", nullptr, nullptr);
  CopyOutcome(r, result, error);
}

void HandleXmlReport(Mm7Request& r, std::string_view body) {
  // Read first, so that later error answers can repeat the client's id. Without one, nothing is
  // delivered.
  r.answer.transactionId = Element(body, "TransactionID", kText250);
  if (r.answer.transactionId.empty()) {
    r.answer.error = "Missing transaction id in request";
    return;
  }
  std::string_view content;
  // An element that is present but empty doesn't count. ReadReplyReq is looked for only when no
  // delivery report was found, so exactly one of the two flags is set beyond the check below.
  const bool delivery =
      FindXmlElement("DeliveryReportReq", 0, body, content) == 1 && !content.empty();
  const bool read =
      !delivery && FindXmlElement("ReadReplyReq", 0, body, content) == 1 && !content.empty();
  if (!delivery && !read) {
    r.answer.error = "Unsupported MM7 transaction";
    return;
  }
  r.answer.dialect = delivery ? Mm7Dialect::kDeliveryReport : Mm7Dialect::kReadReply;
  // A report creates no store name from which a number could be taken, so it gets a random one.
  const uint32_t number = NextRandom();
  std::string sender = Element(body, "Sender", kText250, true);
  DecodeXmlEntities(sender);
  std::string recipient = Element(body, "Recipient", kText150, true);
  DecodeXmlEntities(recipient);
  std::string messageId = Element(body, "MessageID", kText250);
  const std::string status = Element(body, "MMStatus", kText150);
  const std::string applic = Element(body, "ApplicID", kText100);
  const std::string reply = Element(body, "ReplyApplicID", kText100);
  const std::string aux = Element(body, "AuxApplicInfo", kText100);
  // Unescaping has to come before the translation, which would otherwise look up an id in a form
  // other than the plain one.
  if (r.settings.escapedIds) messageId = UnescapeIDChars(messageId);
  messageId = TranslateMessageId(messageId);

  // The report goes to the sender of the original message; the Recipient element names the party
  // it is about, which DeliverReport gets as the reporting side.
  MmsRecipientList table{WithPlmn(sender)};
  const bool anyApplic = !applic.empty() || !reply.empty() || !aux.empty();
  // Without application fields, a delivery report is marked version 1.0 (0x90) and a read report
  // 1.2 (0x92); with them, both are 1.3 (0x93).
  Bytes pdu{
      kMmsFieldMessageType, static_cast<unsigned char>(delivery ? kMmsDeliveryInd : kMmsReadRecInd),
      kMmsFieldVersion, static_cast<unsigned char>(anyApplic ? 0x93 : (delivery ? 0x90 : 0x92)),
      kMmsFieldMessageId};
  AppendText(pdu, messageId);
  // The two kinds differ in their addresses. A delivery report names the reached handset in To and
  // has no From, while a read report comes From the reader and goes To the original sender.
  if (delivery) {
    pdu.push_back(kMmsFieldTo);
    AppendText(pdu, WithPlmn(recipient));
    AppendNow(pdu);
    pdu.insert(pdu.end(), {kMmsFieldStatus, DeliveryStatusCode(status)});
  } else {
    AppendAddressField(pdu, kMmsFieldFrom, recipient);
    pdu.push_back(kMmsFieldTo);
    AppendText(pdu, WithPlmn(sender));
    AppendNow(pdu);
    // A status that starts with Deleted means deleted without being read, 0x81; anything else, an
    // empty status included, counts as read.
    const bool deleted = StartsWithNoCase(status, "Deleted") != 0;
    pdu.insert(pdu.end(), {kMmsFieldReadStatus, static_cast<unsigned char>(deleted ? 0x81 : 0x80)});
  }
  AppendApplicFields(pdu, applic, reply, aux);
  // WithPlmn leaves an empty sender empty, so the table always holds one entry and its size tells
  // nothing; the sender itself has to be tested before delivery.
  if (sender.empty()) {
    r.answer.error = "No valid recipients";
    return;
  }
  DeliverReport(r, delivery ? "MMSDeliveryReport" : "MMSReadReport", table, recipient, number,
                messageId, pdu);
}

// The first element in the list that is present with content wins. Anything else comes back as
// kSubmit, so that value doesn't prove a SubmitReq was there; HandleMultipart checks for it before
// trying PAP.
Mm7Dialect ChooseDialect(std::string_view part1) {
  struct Known {
    const char* element;
    Mm7Dialect dialect;
  };
  constexpr Known kKnown[] = {{"DeliverReq", Mm7Dialect::kDeliver},
                              {"deliverRequest", Mm7Dialect::kRel5Deliver},
                              {"submitRequest", Mm7Dialect::kRel5Submit},
                              {"MultiMediaDeliver", Mm7Dialect::kEarlyDeliver},
                              {"MultiMediaSubmit", Mm7Dialect::kEarlySubmit}};
  std::string_view content;
  for (const Known& k : kKnown)
    if (FindXmlElement(k.element, 0, part1, content) == 1 && !content.empty()) return k.dialect;
  return Mm7Dialect::kSubmit;
}

// The forms in which the default recipient may step in, as opposed to submissions, which must name
// their own recipients.
bool IsDeliverForm(Mm7Dialect d) {
  return d == Mm7Dialect::kDeliver || d == Mm7Dialect::kRel5Deliver ||
         d == Mm7Dialect::kEarlyDeliver;
}

void HandleMultipart(Mm7Request& r) {
  // Handles a submission, or a delivery report inside a PAP push, in a fixed order: split,
  // recipients, quota and accounting, store name, fields, PDU, delivery. A step that fails sets
  // answer.error and returns; AnswerMM7Request then builds the answer from that.
  const std::string& text = r.http->text;
  Mm7Parts parts;
  r.answer.error = SplitParts(text, parts);
  if (!r.answer.error.empty()) return;
  // Stands ahead of the first element lookup, so a document with such declarations is turned down
  // before any value is read from it.
  if (HasXmlDeclarations(parts.part1)) {
    r.answer.error = "Document type and entity declarations are not accepted";
    return;
  }
  if (!r.settings.stripWhiteSpace && WrittenOnOneLine(parts.part1)) r.oneLine = true;

  // Dialect and recipients.
  r.answer.transactionId = Element(parts.part1, "TransactionID", kText250);
  MmsRecipientList table;
  ParseMM7Recipients(parts.part1, table);
  std::string_view content;
  Mm7Dialect dialect = ChooseDialect(parts.part1);
  // PAP is tried last, when no known element was found and there is no SubmitReq either. ScanPap
  // then also fills the push-id and the recipients.
  if (dialect == Mm7Dialect::kSubmit && FindXmlElement("SubmitReq", 0, parts.part1, content) == 0 &&
      ScanPap(parts.part1, r.answer.pushId, table))
    dialect = Mm7Dialect::kPap;
  r.answer.dialect = dialect;
  // Applies before the empty check below, so a deliver request without recipients passes if its
  // account has routing and a default recipient.
  if (table.empty() && IsDeliverForm(dialect) && !r.settings.routing.empty() &&
      !r.settings.defaultRecipient.empty())
    table.push_back(r.settings.defaultRecipient);
  if (table.empty()) {
    r.answer.error = "No valid recipients";
    WriteRelayDebugLog(kTag, "No valid recipients");
    return;
  }

  // The submission.
  std::string autoBcc = ReadMirelKey("AutoBCC", "", 250);
  while (!autoBcc.empty() && static_cast<unsigned char>(autoBcc.back()) <= 0x20) autoBcc.pop_back();
  // Added after the empty check on purpose: a request without recipients must fail, not go out to
  // the automatic copy alone. A full table takes no copy.
  if (!autoBcc.empty() && table.size() < kMaxMM7Recipients) table.push_back("BCC: " + autoBcc);
  Mm7Message m;
  m.sender = Element(parts.part1, "SenderAddress", kText250, true);
  if (m.sender.empty()) m.sender = Element(parts.part1, "Sender", kText250, true);
  if (m.sender.empty()) m.sender = Element(parts.part1, "From", kText250, true);
  DecodeXmlEntities(m.sender);
  // The size given to accounting is that of the whole HTTP request, headers included, not just the
  // content.
  const uint32_t size = static_cast<uint32_t>(text.size());
  NormalizeRecipientList(r.account, table.data(), table.size(), m.sender, "", size, false);
  std::string refusal;
  const uint32_t count = static_cast<uint32_t>(table.size());
  // The quota is checked first, and pre-authorisation runs only if it passes. Both write their
  // reason to the same string, with a general text for when neither gives one.
  if (!CheckMmsAccountQuota(r.account, count, true, &refusal) ||
      MMSAccountingPreAuthList("MMSSend", r.account, table.data(), count, count, size, m.sender,
                               nullptr, refusal) == 0) {
    r.answer.error = refusal.empty() ? "Message quota exceeded or invalid recipient" : refusal;
    return;
  }
  // Comes after the quota and accounting checks, so a refused request doesn't use up a store name.
  if (CreateStoredMessageName(r.storeName) == 0) {
    r.answer.error = "Unable to create message store directory";
    r.storeName.clear();
    return;
  }
  // The last path component is read as a hex number. Without a slash, rfind gives npos and adding
  // 1 wraps to 0, so parsing starts at the beginning of the name.
  const size_t slash = r.storeName.rfind('/');
  m.number = static_cast<uint32_t>(std::strtoul(r.storeName.c_str() + slash + 1, nullptr, 16));
  m.messageId = r.storeName + "@" + GetRelayHostName();

  std::string vaspId;
  bool deliveryReport = false;
  std::string reportTo, reportId, reportStatus;
  // In PAP, the message's fields stand in the MIME headers of the second part, while the other
  // dialects carry them as elements of the envelope in the first.
  if (dialect == Mm7Dialect::kPap) {
    const std::string headers(parts.part2.substr(0, PartHeaderLength(parts.part2)));
    const std::string from = PapHeader(headers, "From:", kText250 - 1);
    // The From header of the content replaces a sender found in the control document.
    if (!from.empty()) m.sender = from;
    m.messageClass = PapHeader(headers, "X-Mms-Message-Class:", kText100 - 1);
    m.priority = PapHeader(headers, "X-Mms-Priority:", kText100 - 1);
    m.subject = PapHeader(headers, "Subject:", kText250 - 1);
    m.deliveryReport = PapHeader(headers, "X-Mms-Delivery-Report:", kText100 - 1);
    m.readReply = PapHeader(headers, "X-Mms-Read-Reply:", kText100 - 1);
    const std::string type = PapHeader(headers, "X-MMS-Message-Type:", kText100 - 1);
    // A push can carry a delivery report instead of a message. Its fields are collected here, and
    // the report is built and sent further down, ahead of the path for messages.
    if (StartsWithNoCase(type, "m-delivery-ind") != 0) {
      deliveryReport = true;
      reportId = PapHeader(headers, "Message-ID:", kText250 - 1);
      reportTo = PapHeader(headers, "To:", kText250 - 1);
      reportStatus = PapHeader(headers, "X-MMS-Status:", 49);
    } else if (!type.empty() && StartsWithNoCase(type, "m-send-req") == 0 &&
               StartsWithNoCase(type, "m-deliver-req") == 0) {
      // Not a message this server takes: refused, never answered as success.
      WriteRelayDebugLog(kTag, "Unsupported Logica PAP request");
      r.answer.error = "Unsupported PAP message type";
      r.storeName.clear();
      return;
    }
  } else {
    if (r.answer.transactionId.empty())
      r.answer.transactionId = Element(parts.part1, "Transaction-ID", kText250);
    vaspId = Element(parts.part1, "VASPID", kText150);
    m.messageClass = Element(parts.part1, "MessageClass", kText100);
    m.priority = Element(parts.part1, "Priority", kText100);
    m.subject = Element(parts.part1, "Subject", kText250);
    DecodeXmlEntities(m.subject);
    m.deliveryReport = Element(parts.part1, "DeliveryReport", kText100);
    m.readReply = Element(parts.part1, "ReadReply", kText100);
    m.applic = Element(parts.part1, "ApplicID", kText100);
    m.replyApplic = Element(parts.part1, "ReplyApplicID", kText100);
    m.aux = Element(parts.part1, "AuxApplicInfo", kText100);
    // The early dialects also know hyphenated element names. They are tried just for values still
    // empty, so the plain names win.
    if (dialect == Mm7Dialect::kEarlySubmit || dialect == Mm7Dialect::kEarlyDeliver) {
      if (m.messageClass.empty()) m.messageClass = Element(parts.part1, "Message-Class", kText100);
      if (m.deliveryReport.empty())
        m.deliveryReport = Element(parts.part1, "Delivery-Report", kText100);
      if (m.readReply.empty()) m.readReply = Element(parts.part1, "Read-Reply", kText100);
    }
  }
  // A sender that is neither a mail address nor a phone number is dropped unless the relay allows
  // alphanumeric ones. This stands before the next two lines so that a dropped sender is replaced
  // by the account's, and the account's own value isn't put to this test.
  if (!m.sender.empty() && m.sender.find('@') == std::string::npos &&
      gRelaySettings.allowAlphaRecip == 0 && !IsPhoneNumber(m.sender))
    m.sender.clear();
  if (m.sender.empty()) m.sender = r.vasp.sender;
  // Overrides even a valid sender from the request, but an account that forces a sender without
  // naming one has no effect.
  if (r.vasp.forceSender && !r.vasp.sender.empty()) m.sender = r.vasp.sender;

  if (deliveryReport) {
    Bytes pdu{kMmsFieldMessageType, kMmsDeliveryInd, kMmsFieldVersion, 0x90, kMmsFieldMessageId};
    const std::string id = TranslateMessageId(reportId);
    AppendText(pdu, id);
    pdu.push_back(kMmsFieldTo);
    AppendText(pdu, WithPlmn(reportTo));
    AppendNow(pdu);
    pdu.insert(pdu.end(), {kMmsFieldStatus, DeliveryStatusCode(reportStatus)});
    // DeliverReport handles a single recipient. Shrinking to 1 never adds an entry, since an empty
    // table has already been refused above.
    table.resize(1);
    // Cleared so that the answer to a report carries no id for a newly stored message.
    r.storeName.clear();
    DeliverReport(r, "MMSDeliveryReport", table, reportTo, m.number, id, pdu);
    return;
  }

  // The head ends in the Content-Type code, and the next call adds its value to the same PDU;
  // nothing may be written between the two.
  Bytes pdu = BuildSendReqHead(m, table);
  r.answer.error = AppendContent(parts.part2, m, pdu);
  if (!r.answer.error.empty()) {
    r.storeName.clear();
    return;
  }
  std::string error;
  // The delivery works on a copy, so r.storeName, from which the answer's id is made, keeps its
  // value.
  std::string store = r.storeName;
  const int result = DeliverMMSMessage(table, table.size(), r.account, m.sender, "", r.http->client,
                                       vaspId, m.number, store, m.messageId, false, pdu.data(),
                                       pdu.size(), nullptr, &error, "", nullptr, nullptr);
  CopyOutcome(r, result, error);
  // A partial success keeps the name, because the message was accepted for some recipients and the
  // client needs its id.
  if (result == kDeliveryRefused) r.storeName.clear();
  for (const std::string& entry : table) WriteRelayDebugLog("mm7 Recip", entry.c_str());
}

// The account of the request; empty `account` with `page` set when refused.
bool IdentifyAccount(const RelayRequest& request, Mm7Request& r, std::string& page) {
  // Tries the account named in the credentials first, then an account named after the client's
  // address. A known name that fails a check is refused at once and never falls through to the
  // second way; an unknown or absent name does.
  std::string name, password;
  ParseBasicAuthorization(std::string_view(request.text).substr(0, request.headerLength), name,
                          password);
  name = name.substr(0, kMaxCredential);
  password = password.substr(0, kMaxCredential);
  if (!name.empty()) {
    VaspAccount vasp = FindVaspAccount(name);
    if (vasp.found) {
      // An empty address list means no restriction. This check stands before the password, so a
      // client at the wrong address gets 403 whether its password is right or not.
      if (!vasp.addresses.empty() &&
          MatchIPAddressList(request.client.c_str(), vasp.addresses.c_str()) == 0) {
        char reason[600];
        std::snprintf(reason, sizeof reason, "Access not allowed for account %s from IP address %s",
                      name.c_str(), request.client.c_str());
        page = ForbiddenPage(request, reason);
        return false;
      }
      // A wrong password and an account closed for inbound use get the same answer, so the client
      // can't tell them apart.
      if (!PasswordMatches(vasp.password, password) || !vasp.inbound) {
        page = AuthorisationPage(request);
        return false;
      }
      r.account = "VASP:" + name;
      r.vasp = std::move(vasp);
      r.settings = ReadMm7Settings(name);
      return true;
    }
  }
  VaspAccount byAddress = FindVaspAccount(request.client);
  // Access by address alone requires an account without a password; one that has a password can be
  // reached only through credentials.
  if (byAddress.found && byAddress.password.empty() && byAddress.inbound) {
    r.account = "VASP:" + request.client;
    r.vasp = std::move(byAddress);
    r.settings = ReadMm7Settings(request.client);
    return true;
  }
  page = AuthorisationPage(request);
  return false;
}

// The transport, then the account: false with the refusal's answer in
// `page`.  Only the header block of `request` is read.
bool AdmitClient(const RelayRequest& request, Mm7Request& r, std::string& page) {
  // Shared by AnswerMM7Request and RefuseMM7RequestEarly, so both decide by the same rules. The
  // transport comes first: where TLS is required, a plain connection gets 403 without a look at
  // its credentials.
  if (request.tls == nullptr &&
      ParseBoolSetting(ReadMirelKey("MM7SSLRequired", "No", 20).c_str()) != 0) {
    page = ForbiddenPage(request, "SSL/TLS is required for MM7 connections");
    return false;
  }
  return IdentifyAccount(request, r, page);
}

}  // namespace

// Renders the answer in the dialect of the request. The state comes from two fields: no error is
// success, an error with partial set is partial success, and an error alone is failure. Request
// values are escaped for use in attributes as well as text, and a missing transaction id is
// answered as "unknown".
std::string BuildMM7AnswerBody(const Mm7AnswerFields& f) {
  const bool ok = f.error.empty() || f.partial;
  const std::string tid = XmlEscape(f.transactionId.empty() ? "unknown" : f.transactionId, true);
  const std::string error = XmlEscape(f.error, true);
  const std::string id = XmlEscape(f.messageId, true);
  // An id appears only for an accepted message that has one; the submission dialects test this
  // before writing their id element.
  const bool withId = ok && !f.messageId.empty();
  std::string b;
  auto line = [&](const std::string& text) { b += text + "\r\n"; };
  switch (f.dialect) {
    // This form states a fixed version, 5.3.0, instead of the account's mm7Version. Just the
    // submit variant returns a message id.
    case Mm7Dialect::kEarlySubmit:
    case Mm7Dialect::kEarlyDeliver: {
      const bool submit = f.dialect == Mm7Dialect::kEarlySubmit;
      const std::string element = submit ? "MultiMediaSubmitResponse" : "MultiMediaDeliverResponse";
      const std::string kind = submit ? "MM7Submit.Res" : "MM7Deliver.Res";
      line("<?xml version='1.0' encoding='UTF-8'?>");
      line(std::string("<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"") + kSoapEnvelope + "\" xmlns:xsi=\"" +
           kXsi1999 + "\" xmlns:xsd=\"" + kXsd1999 + "\">");
      line("<SOAP-ENV:Header>");
      line(std::string("<MM7Header SOAP-ENV:encodingStyle=\"") + kSoapEncoding +
           "\" xmlns:ns1=\"urn:xml-MM7Header\">");
      line("<Transaction-ID xsi:type=\"xsd:string\">" + tid + "</Transaction-ID>");
      line("</MM7Header>");
      line("</SOAP-ENV:Header>");
      line("<SOAP-ENV:Body>");
      line("<" + element + " SOAP-ENV:encodingStyle=\"" + kSoapEncoding + "\" xmlns=\"urn:" + kind +
           "\">");
      line("<Version xsi:type=\"xsd:string\">5.3.0</Version>");
      line("<Message-Type xsi:type=\"xsd:string\">" + kind + "</Message-Type>");
      if (submit && withId) line("<Message-ID xsi:type=\"xsd:string\">" + id + "</Message-ID>");
      if (ok && !f.partial) {
        line("<Request-Status xsi:type=\"xsd:string\">1000</Request-Status>");
        line("<Request-Status-Text xsi:type=\"xsd:string\">OK</Request-Status-Text>");
      } else if (ok) {
        line("<Request-Status xsi:type=\"xsd:string\">1100</Request-Status>");
        line("<Request-Status-Text xsi:type=\"xsd:string\">Partial success - " + error +
             "</Request-Status-Text>");
      } else {
        line("<Request-Status xsi:type=\"xsd:string\">4003</Request-Status>");
        line("<Request-Status-Text xsi:type=\"xsd:string\">Unsupported request -" + error +
             "</Request-Status-Text>");
      }
      line("</" + element + ">");
      line("</SOAP-ENV:Body>");
      line("</SOAP-ENV:Envelope>");
      break;
    }
    // Here the version comes from the account's settings, and the id follows the status, again for
    // submissions only.
    case Mm7Dialect::kRel5Submit:
    case Mm7Dialect::kRel5Deliver: {
      const bool submit = f.dialect == Mm7Dialect::kRel5Submit;
      const std::string element = submit ? "mm7:submitResponse" : "mm7:deliverResponse";
      line("<?xml version='1.0' encoding='UTF-8'?>");
      line(std::string("<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"") + kSoapEnvelope + "\" xmlns:xsi=\"" +
           kXsi1999 + "\" xmlns:env=\"" + kSoapEnvelopeOld + "\" xmlns:xsd=\"" + kXsd1999 + "\">");
      line("<SOAP-ENV:Header>");
      line(std::string("<mm7:Transaction-ID xmlns:mm7=\"") + kRel5Namespace +
           "\" SOAP-ENV:mustUnderstand=\"1\">" + tid + "</mm7:Transaction-ID>");
      line("</SOAP-ENV:Header>");
      line("<SOAP-ENV:Body>");
      line("<" + element + " xmlns=\"" + kRel5Namespace + "\" xmlns:mm7=\"" + kRel5Namespace +
           "\">");
      line("<MM7-Version>" + XmlEscape(f.mm7Version, true) + "</MM7-Version>");
      if (ok && !f.partial) {
        line("<Request-Status>1000</Request-Status>");
        line("<Status-Text>Success - OK</Status-Text>");
      } else if (ok) {
        line("<Request-Status>1100</Request-Status>");
        line("<Status-Text>Partial success - " + error + "</Status-Text>");
      } else {
        line("<Request-Status>4003</Request-Status>");
        line("<Status-Text>Unsupported Operation - " + error + "</Status-Text>");
      }
      if (submit && withId) line("<Message-ID>" + id + "</Message-ID>");
      line("</" + element + ">");
      line("</SOAP-ENV:Body>");
      line("</SOAP-ENV:Envelope>");
      break;
    }
    case Mm7Dialect::kPap: {
      line("<?xml version=\"1.0\"?>");
      line(std::string("<!DOCTYPE pap PUBLIC \"") + kPapPublicId + "\" \"" + kPapSystemId + "\">");
      line("<pap>");
      line("<push-response push-id=\"" + XmlEscape(f.pushId.empty() ? "unknown" : f.pushId, true) +
           "\">");
      // PAP has its own codes: 1000 for success, 1001 for partial success and 2000 for failure,
      // where the SOAP forms use 1000, 1100 and 4003.
      if (ok && !f.partial)
        line("<response-result code=\"1000\" message-id=\"" + id + "\"/>");
      else if (ok)
        line("<response-result code=\"1001\" message-id=\"" + id + "\" desc=\"" + error + "\"/>");
      else
        line("<response-result code=\"2000\" desc=\"" + error + "\"/>");
      line("</push-response>");
      line("</pap>");
      break;
    }
    // Covers the remaining dialects, among them kSubmit, kDeliver and the two reports. They share
    // one envelope, whose namespace is the account's schema, and differ in the name of the
    // response element.
    default: {
      const bool deliver = f.dialect == Mm7Dialect::kDeliver;
      std::string element;
      // A failure has its own element name, which depends only on the direction: a failed report
      // is answered with RSErrorRsp, just like a failed submission.
      if (!ok)
        element = deliver ? "VASPErrorRsp" : "RSErrorRsp";
      else if (f.dialect == Mm7Dialect::kReadReply)
        element = "ReadReplyRsp";
      else if (f.dialect == Mm7Dialect::kDeliveryReport)
        element = "DeliveryReportRsp";
      else
        element = deliver ? "DeliverRsp" : "SubmitRsp";
      const std::string schema = XmlEscape(f.schema, true);
      line("<?xml version=\"1.0\" ?>");
      line(std::string("<env:Envelope xmlns:env=\"") + kSoapEnvelope + "\">");
      line("<env:Header>");
      line("<TransactionID xmlns=\"" + schema + "\" env:mustUnderstand=\"1\">" + tid +
           "</TransactionID>");
      line("</env:Header>");
      line("<env:Body>");
      line("<" + element + " xmlns=\"" + schema + "\">");
      line("<MM7Version>" + XmlEscape(f.mm7Version, true) + "</MM7Version>");
      line("<Status>");
      if (ok && !f.partial) {
        line("<StatusCode>1000</StatusCode>");
        line("<StatusText>Success</StatusText>");
      } else if (ok) {
        line("<StatusCode>1100</StatusCode>");
        line("<StatusText>Partial success</StatusText>");
        line("<Details>" + error + "</Details>");
      } else {
        line("<StatusCode>4003</StatusCode>");
        line("<StatusText>Unsupported Operation</StatusText>");
        line("<Details>" + error + "</Details>");
      }
      line("</Status>");
      // Added without a line break, so the closing tag of the response follows on the same line.
      if (deliver && !f.serviceCode.empty())
        b += "<ServiceCode>" + XmlEscape(f.serviceCode, true) + "</ServiceCode>";
      const bool submission = f.dialect == Mm7Dialect::kSubmit;
      if (submission && withId && f.messageIdInSubmitRsp) line("<MessageID>" + id + "</MessageID>");
      line("</" + element + ">");
      line("</env:Body>");
      line("</env:Envelope>");
      break;
    }
  }
  return b;
}

// Admits the client, sorts the request by method and content type, lets a handler fill in the
// answer fields, and renders them. Once the client is admitted, errors too come back as an MM7 or
// PAP document with a success status in HTTP; the real outcome stands in the body.
std::string AnswerMM7Request(const RelayRequest& request) {
  Mm7Request r;
  r.http = &request;
  std::string page;
  if (!AdmitClient(request, r, page)) return page;
  // Has to happen before the request is examined, as the early errors below are rendered with
  // these values too.
  r.answer.mm7Version = r.settings.mm7Version;
  r.answer.schema = r.settings.schema;
  r.answer.serviceCode = r.settings.serviceCode;
  r.answer.messageIdInSubmitRsp = r.settings.messageIdInSubmitRsp;

  const std::string_view text = request.text;
  const std::string_view headers = text.substr(0, request.headerLength);
  if (StartsWithNoCase(text, "POST ") == 0) {
    r.answer.error = "HTTP GET not supported on MM7 interface";
  } else {
    char type[256] = {};
    const std::string block(headers);
    // Two tests tell a missing header from one without a usable value. In the second case type
    // stays empty or unknown, and the request ends in the unsupported content type branch.
    if (GetHttpHeaderValue(block.c_str(), "Content-Type:", type, sizeof type) == 0 &&
        FindTextNoCase(headers, "Content-Type:") == std::string::npos) {
      r.answer.error = "Missing Content-type header";
    } else if (StartsWithNoCase(type, "multipart/") != 0) {
      HandleMultipart(r);
    } else if (StartsWithNoCase(type, "text/xml") != 0) {
      const std::string_view body = text.substr(request.headerLength);
      if (HasXmlDeclarations(body))
        r.answer.error = "Document type and entity declarations are not accepted";
      else
        HandleXmlReport(r, body);
    } else {
      r.answer.error = "Unsupported content type in request";
    }
  }
  // A partial success has an error text and still gets its id. For reports storeName is empty, and
  // so is the id.
  if (r.answer.error.empty() || r.answer.partial)
    r.answer.messageId = AnswerMessageId(r, r.storeName);
  if (!r.answer.error.empty()) RelayDebugLog(kTag, "%s", r.answer.error.c_str());

  std::string body = BuildMM7AnswerBody(r.answer);
  // Must come before Content-Length is computed below, because removing the line breaks shortens
  // the body.
  if (r.settings.stripWhiteSpace || r.oneLine) RemoveCRLF(body);
  const bool pap = r.answer.dialect == Mm7Dialect::kPap;
  std::string head = "HTTP/" + Version(request) + (pap ? " 202 Accepted\r\n" : " 200 OK\r\n");
  head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  head += pap ? "Content-Type: application/xml\r\n" : "Content-Type: text/xml\r\n";
  if (!request.keepAlive) head += "Connection: close\r\n";
  head += "\r\n";
  WriteRelayDebugLog(kTag, head.c_str());
  WriteRelayDebugLog(kTag, body.c_str());
  return head + body;
}

// Returns 1 with the finished refusal in answer, or 0 when the request may go on. What it learns
// about the account is thrown away, and AnswerMM7Request runs the same check again.
int RefuseMM7RequestEarly(const RelayRequest& request, std::string& answer) {
  std::string name, password;
  ParseBasicAuthorization(std::string_view(request.text).substr(0, request.headerLength), name,
                          password);
  // Without credentials nothing is decided here; the lookup by client address, or the request for
  // credentials, is left to AnswerMM7Request.
  if (name.empty()) return 0;
  Mm7Request r;
  r.http = &request;
  std::string page;
  if (AdmitClient(request, r, page)) return 0;
  answer = std::move(page);
  return 1;
}

// Head and body go out in a single call; request.tls is null on a plain connection, the same test
// AdmitClient uses.
void ProcessMM7Request(RelayRequest& request) {
  const std::string answer = AnswerMM7Request(request);
  SendData(request.socket, request.tls, answer.data(), answer.size());
}

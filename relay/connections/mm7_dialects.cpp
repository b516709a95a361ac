// The MM7 dialects (mm7_dialects.h): their documents, their bodies and the
// reading of their answers.
#include "relay/connections/mm7_dialects.h"

#include <cstring>

#include "core/base/file_utils.h"
#include "core/base/placeholders.h"
#include "core/base/text_utils.h"
#include "core/wsp/xml_scan.h"
#include "relay/connections/vasp_policy.h"
#include "relay/content/text_templates.h"
#include "relay/core/addressing.h"

namespace {

// Turns one batch of a queued message into the HTTP body of an older or vendor MM7 form, and sorts
// the peer's answer into an outcome. RenderDialectMessage makes the MIME rendering,
// BuildDialectPost joins it to the SOAP envelope, PAP document or form fields, and
// ReadDialectReply judges the answer afterwards. One DialectRequest has to serve the whole run:
// its kind, boundary and singleLevelMultipart decide both how the message is rendered and how the
// post is closed, so a change between the steps gives a body whose delimiters do not match. No
// state is kept between calls; everything travels in the arguments.
constexpr char kSoapEnvelopeStart[] =
    "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\" "
    "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
    "xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\">";
constexpr char kSoapEncoding[] = "http://schemas.xmlsoap.org/soap/encoding/";
// The AnnyWay peers' namespace: the Rel-5 MM7 one, written as they expect
// it, without a scheme.
constexpr char kAnnyWayNamespace[] = "//www.3gpp.org/MMS/Rel5/MM7";
constexpr char kPapDoctype[] =
    "<!DOCTYPE pap PUBLIC \"-//WAPFORUM//DTD PAP 2.0//EN\" "
    "\"http://www.wapforum.org/DTD/pap_2.0.dtd\">";
// The cid has to equal the Content-ID that BuildDialectPost gives the nested message part,
// <mms_cid>. Change both together, or the envelope points at no part.
constexpr char kContentElement[] = "<Content href=\"cid:mms_cid\"/>";

// The second argument is always true here, so one helper serves element text and quoted attribute
// values such as push-id alike.
std::string Xml(std::string_view text) {
  return XmlEscape(text, true);
}

// A value that goes on a MIME header line or into a form field: line
// breaks and other control bytes become blanks.
std::string OneLine(std::string_view value) {
  std::string out(value);
  // The length stays the same: "a\r\nb" becomes a, two blanks, b. The cast matters where char is
  // signed, since UTF-8 bytes from 0x80 up would otherwise compare as negative and be blanked.
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
  return out;
}

std::string Bare(std::string_view address) {
  return std::string(WithoutRoutingSuffix(address));
}

// Expects an address already passed through Bare; otherwise a routing suffix could stand twice.
// Mail addresses are told by their '@' and come back unchanged.
std::string WithPlmnUnlessMail(const std::string& address) {
  return address.find('@') == std::string::npos ? address + kRouteLocal : address;
}

// One line of a document.
void Line(std::string& doc, std::string_view text) {
  // Appends without escaping, so the caller escapes any value with Xml before it builds the line.
  doc += text;
  doc += "\r\n";
}

// An element with an xsi:type, as the Ericsson schema has them.
void Typed(std::string& doc, std::string_view name, std::string_view type, std::string_view value) {
  // Only the value is escaped. The name and the type go in as they are, so they must be fixed
  // words of the schema.
  Line(doc, "<" + std::string(name) + " xsi:type=\"xsd:" + std::string(type) + "\">" + Xml(value) +
                "</" + std::string(name) + ">");
}

void Plain(std::string& doc, std::string_view name, std::string_view value) {
  Line(doc, "<" + std::string(name) + ">" + Xml(value) + "</" + std::string(name) + ">");
}

// The MM7 address element of an address: RFC2822Address, ShortCode or
// Number.
std::string AddressElement(const DialectRequest& request, std::string_view address) {
  // The mail test looks at the whole address, before any routing suffix is taken off, and comes
  // first so that a short mail address is not taken for a short code.
  if (address.find('@') != std::string_view::npos)
    return "<RFC2822Address>" + Xml(address) + "</RFC2822Address>";
  std::string bare = Bare(address);
  // Two ways to a short code. By length: with the default limit of 5, "12345" qualifies, while
  // "123456" and "+1234" do not. By form: with allowAlphaRecip on, whatever IsPhoneNumber refuses
  // counts as one, however long it is.
  const bool shortCode =
      (!bare.empty() && bare[0] != '+' && bare.size() <= request.shortCodeMaxLength) ||
      (request.allowAlphaRecip && !IsPhoneNumber(bare));
  if (shortCode) return "<ShortCode>" + Xml(bare) + "</ShortCode>";
  // The early schemas get the number without its plus sign: "+441234567" is written as 441234567.
  // This must follow the short code test, which relies on the plus to tell a number from a code.
  if (request.earlyRel5 && !bare.empty() && bare[0] == '+') bare.erase(0, 1);
  return "<Number>" + Xml(bare) + "</Number>";
}

std::string Finish(const DialectRequest& request, std::string doc) {
  // Only CR and LF go; blanks inside and between elements stay. This works because each call of
  // Line holds complete tags, so joining the lines cannot run two words of one tag together.
  if (request.stripWhiteSpace) {
    std::string out;
    for (char c : doc)
      if (c != '\r' && c != '\n') out += c;
    return out;
  }
  return doc;
}

// The reply's status: the text from the code on, cut at a control byte.
std::string StatusOf(std::string_view reply) {
  // "HTTP/1.1 200 OK" gives "200 OK", so the caller can judge the class of the status by its first
  // character. A reply without a blank gives an empty status, which the caller treats as a
  // failure.
  const size_t blank = reply.find(' ');
  std::string_view rest =
      blank == std::string_view::npos ? std::string_view() : reply.substr(blank);
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  // The CR at the end of the status line is what normally stops the scan. The limit of 400 bounds
  // the error text when a peer sends no line end.
  size_t n = 0;
  while (n < rest.size() && n < 400 && static_cast<unsigned char>(rest[n]) >= 0x20) ++n;
  return std::string(rest.substr(0, n));
}

std::string FirstElementText(std::string_view xml, std::initializer_list<const char*> names,
                             size_t maximum) {
  // The order of the names decides, not the order in the document: the whole text is searched for
  // the first name before the second is tried. An element that is present but empty counts as
  // missing.
  for (const char* name : names) {
    std::string text = DialectElementText(xml, name, maximum);
    if (!text.empty()) return text;
  }
  return {};
}

}  // namespace

// Writes both Ericsson requests from one sequence of elements, with `deliver` choosing the root
// element, its namespace and the extra fields. For a deliver, createdUtc, messageId and
// contentType must already be filled, because they are written without a test for empty.
std::string BuildEricssonMM7Envelope(const DialectRequest& r) {
  const char* element = r.deliver ? "MultiMediaDeliver" : "MultiMediaSubmit";
  std::string doc;
  Line(doc, "<?xml version='1.0' ?>");
  Line(doc, kSoapEnvelopeStart);
  Line(doc, "<SOAP-ENV:Header>");
  Line(doc, std::string("<MM7Header SOAP-ENV:encodingStyle=\"") + kSoapEncoding +
                "\" xmlns:ns1=\"urn:xml-MM7Header\">");
  Typed(doc, "Transaction-ID", "string", r.transactionId);
  Line(doc, "</MM7Header>");
  Line(doc, "</SOAP-ENV:Header>");
  Line(doc, "<SOAP-ENV:Body>");
  Line(doc, std::string("<") + element + " SOAP-ENV:encodingStyle=\"" + kSoapEncoding +
                "\" xmlns=\"" + (r.deliver ? "urn:MM7_deliver.REQ" : "urn:MM7Submit.Req") + "\">");
  Typed(doc, "Version", "string", "1");
  Typed(doc, "Message-Type", "string", r.deliver ? "MM7_deliver.REQ" : "MM7Submit.Req");
  if (r.deliver) Typed(doc, "Date", "dateTime", r.createdUtc);
  if (!r.vaspId.empty()) Typed(doc, "VASP-ID", "string", r.vaspId);
  if (!r.vasId.empty()) Typed(doc, "VAS-ID", "string", r.vasId);
  if (r.reverseCharging) Typed(doc, "Reverse-Charging", "boolean", "True");
  if (r.deliver) Typed(doc, "Linked-ID", "string", r.messageId);
  if (!r.sender.empty()) {
    // The routing suffix goes on opposite sides in the two requests: a deliver puts it on the
    // sender and leaves the recipients bare, a submit does the reverse. Bare comes first, so the
    // suffix cannot be doubled.
    std::string from = Bare(r.sender);
    Typed(doc, "From", "string", r.deliver ? WithPlmnUnlessMail(from) : from);
  }
  for (const std::string& recipient : r.recipients) {
    const std::string to = Bare(recipient);
    Line(doc, "<Recipient Recipient-Type=\"TO\" xsi:type=\"xsd:string\">" +
                  Xml(r.deliver ? to : WithPlmnUnlessMail(to)) + "</Recipient>");
  }
  // "Personal" is left out just like an absent class, so the peer sees no difference between the
  // two.
  if (!r.messageClass.empty() && r.messageClass != "Personal")
    Typed(doc, "Message-Class", "string", r.messageClass);
  if (!r.priority.empty()) Typed(doc, "Priority", "string", r.priority);
  // The element is written in any case, so a message without the field (-1) reads as "False", the
  // same as an explicit no.
  Typed(doc, "Delivery-Report", "boolean", r.deliveryReport == 1 ? "True" : "False");
  if (r.enableReadReceipt)
    Typed(doc, "Read-Reply", "boolean", r.readReport == 1 ? "True" : "False");
  Typed(doc, "Subject", "string", r.subject);
  if (r.deliver) Typed(doc, "Content-Type", "string", r.contentType);
  Line(doc, std::string("</") + element + ">");
  Line(doc, "</SOAP-ENV:Body>");
  Line(doc, "</SOAP-ENV:Envelope>");
  return Finish(r, std::move(doc));
}

// Unlike the Ericsson form, this one writes the report elements only for an explicit yes; a no and
// an absent field both leave them out.
std::string BuildAnnyWayEnvelope(const DialectRequest& r) {
  const std::string ns = kAnnyWayNamespace;
  std::string doc;
  Line(doc, "<?xml version='1.0' encoding='UTF-8'?>");
  Line(doc, kSoapEnvelopeStart);
  Line(doc, "<SOAP-ENV:Header>");
  Line(doc, "<mm7:Transaction-ID  xmlns:mm7=\"" + ns + "\" SOAP-ENV:mustUnderstand=\"1\">");
  Line(doc, Xml(r.transactionId));
  Line(doc, "</mm7:Transaction-ID>");
  Line(doc, "</SOAP-ENV:Header>");
  Line(doc, "<SOAP-ENV:Body>");
  Line(doc, "<mm7:submitRequest xmlns=\"" + ns + "\" xmlns:mm7=\"" + ns + "\">");
  Line(doc, "<MM7-Version>5.3.0</MM7-Version>");
  std::string identification = "<SenderIdentification>";
  if (!r.vaspId.empty()) identification += "<VASPID>" + Xml(r.vaspId) + "</VASPID>";
  if (!r.vasId.empty()) identification += "<VASID>" + Xml(r.vasId) + "</VASID>";
  // An early schema takes the sender as plain text inside SenderAddress. Later ones want the same
  // typed child element that recipients get.
  if (!r.sender.empty())
    identification += "<SenderAddress>" +
                      (r.earlyRel5 ? Xml(Bare(r.sender)) : AddressElement(r, r.sender)) +
                      "</SenderAddress>";
  Line(doc, identification + "</SenderIdentification>");
  // The whole batch shares a single To or Bcc element. The closing tag below tests forceBCC again
  // and has to stay in step with this choice.
  std::string recipients = r.forceBCC ? "<Recipients><Bcc>" : "<Recipients><To>";
  for (const std::string& recipient : r.recipients) recipients += AddressElement(r, recipient);
  Line(doc, recipients + (r.forceBCC ? "</Bcc></Recipients>" : "</To></Recipients>"));
  if (!r.serviceCode.empty()) Plain(doc, "ServiceCode", r.serviceCode);
  if (!r.messageClassSetting.empty() && !EqualsNoCase(r.messageClassSetting, "None"))
    Plain(doc, "MessageClass", r.messageClassSetting);
  if (!r.messageClass.empty()) Plain(doc, "MessageClass", r.messageClass);
  if (!r.priority.empty()) Plain(doc, "Priority", r.priority);
  if (r.deliveryReport == 1) Plain(doc, "DeliveryReport", "true");
  if (r.readReport == 1 && r.enableReadReceipt) Plain(doc, "ReadReply", "true");
  Plain(doc, "Subject", r.subject);
  if (r.reverseCharging) Line(doc, "<Reverse-Charging>Recipient</Reverse-Charging>");
  Line(doc, kContentElement);
  Line(doc, "</mm7:submitRequest>");
  Line(doc, "</SOAP-ENV:Body>");
  Line(doc, "</SOAP-ENV:Envelope>");
  return Finish(r, std::move(doc));
}

// Carries only the push id and the recipients. The message's own fields travel as header lines of
// the MIME part that BuildDialectPost adds.
std::string BuildLogicaCMGDocument(const DialectRequest& r) {
  std::string doc;
  Line(doc, "<?xml version=\"1.0\"?>");
  Line(doc, kPapDoctype);
  Line(doc, "<pap>");
  Line(doc, "<push-message push-id=\"" + Xml(r.transactionId) + "\">");
  for (const std::string& recipient : r.recipients)
    Line(doc, "<address address-value=\"" + Xml(Bare(recipient)) + "\"/>");
  Line(doc, "</push-message>");
  Line(doc, "</pap>");
  return doc;
}

int RenderDialectMessage(const QueuedPduFields& queued, const DialectRequest& request,
                         const MimeSettings& settings, MimeEntity& mime) {
  // The stored field begins with its own code byte, which substr(1) below drops to leave the bare
  // Content-Type value. Without that field the body cannot be interpreted, so the message counts
  // as corrupt.
  const std::string_view field = queued.Field(0x84);
  if (field.empty()) return kMimeCorrupt;
  const std::string_view body(reinterpret_cast<const char*>(queued.pdu) + queued.bodyOffset,
                              queued.length - queued.bodyOffset);
  // `bytes` points into this string, so it has to live until the converter has returned.
  const std::string entry = MakeMultipartEntry(field.substr(1), body);
  const auto* bytes = reinterpret_cast<const unsigned char*>(entry.data());
  if (request.kind == VaspClientKind::kMM7PHPMultipartPost)
    return ConvertMultipartToFormData(bytes, entry.size(), mime, request.boundary, settings);
  // With one level the converter gets the outer boundary, so its parts become siblings of the
  // envelope. Otherwise it gets an empty one, and the result is nested as a part of its own.
  const bool oneLevel =
      request.singleLevelMultipart && request.kind != VaspClientKind::kMM7LogicaCMG;
  return ConvertMultipartToMIME(bytes, entry.size(), mime, oneLevel ? request.boundary : "", true,
                                settings);
}

int BuildDialectPost(const DialectRequest& r, const MimeEntity& mime, DialectPost& post) {
  // Tested before `post` is touched, so a 0 from here leaves the caller's object as it was, while
  // an unknown kind returns 0 with it cleared.
  if (mime.contentType.empty() || mime.body.empty()) return 0;
  const std::string& b = r.boundary;
  post = {};
  switch (r.kind) {
    case VaspClientKind::kEricssonMM7:
    case VaspClientKind::kMM7AnnyWay: {
      const std::string envelope = r.kind == VaspClientKind::kEricssonMM7
                                       ? BuildEricssonMM7Envelope(r)
                                       : BuildAnnyWayEnvelope(r);
      post.body = "--" + b +
                  "\r\nContent-Type: text/xml; charset=utf-8\r\nContent-ID: <mm7_msg>\r\n\r\n" +
                  envelope + "\r\n";
      // In the one-level form no delimiter is added here: the rendering must bring its own opening
      // and closing delimiters under the request's boundary. The nested form writes both itself.
      if (r.singleLevelMultipart) {
        post.body += mime.body + "\r\n";
      } else {
        // mime.headers must be empty or consist of whole lines ended by CR LF, because the CR LF
        // after it makes the blank line that separates headers from body.
        post.body += "--" + b + "\r\nContent-Type: " + mime.contentType +
                     "\r\nContent-ID: <mms_cid>\r\n" + mime.headers + "\r\n" + mime.body +
                     "\r\n--" + b + "--\r\n";
      }
      post.contentType =
          "multipart/related; boundary=\"" + b + "\"; type=\"text/xml\"; start=\"<mm7_msg>\"";
      if (r.kind == VaspClientKind::kEricssonMM7)
        post.soapAction = r.deliver ? "\"MultiMediaDeliver\"" : "\"MultiMediaSubmit\"";
      else
        post.soapAction = "\"\"";
      return 1;
    }
    case VaspClientKind::kMM7LogicaCMG: {
      std::string part = "Content-Type: " + mime.contentType + "\r\n";
      part += "Message-ID: <" + OneLine(r.messageId) + ">\r\n";
      if (!r.sender.empty()) part += "From: " + OneLine(Bare(r.sender)) + "\r\n";
      // Without CC support, or with BCC forced, the header names just the recipients of this
      // batch. Otherwise it shows the full To and Cc lists of the message, even when the batch
      // covers only some of them.
      if (!r.supportCC || r.forceBCC) {
        for (const std::string& recipient : r.recipients)
          part += "To: " + OneLine(Bare(recipient)) + "\r\n";
      } else {
        // The outer loop puts all To lines before the Cc lines, whatever the order of the list. An
        // entry "CC: 12345" loses its three-character prefix and the blank, and becomes "Cc:
        // 12345".
        for (const char* kind : {"TO:", "CC:"})
          for (const std::string& entry : r.messageList) {
            if (!StartsWithNoCase(entry, kind)) continue;
            std::string_view address = std::string_view(entry).substr(3);
            while (!address.empty() && address.front() == ' ') address.remove_prefix(1);
            part += std::string(kind[0] == 'T' ? "To: " : "Cc: ") + OneLine(address) + "\r\n";
          }
      }
      part += "Subject: " + OneLine(r.subject) + "\r\n";
      part += "Mime-Version: 1.0\r\nX-Mms-Message-Type: m-send-req\r\n";
      part += "X-Mms-transaction-ID: " + OneLine(r.partTransactionId) + "\r\n";
      part += "X-Mms-MMS-Version: 1.0\r\n";
      if (r.deliveryReport == 1) part += "X-Mms-Delivery-Report: yes\r\n";
      post.body = "--" + b + "\r\nContent-Type: application/xml\r\nContent-ID: <mm7_msg>\r\n\r\n" +
                  BuildLogicaCMGDocument(r) + "\r\n--" + b + "\r\n" + part + mime.headers + "\r\n" +
                  mime.body + "\r\n--" + b + "--\r\n";
      post.contentType = "multipart/related; boundary=\"" + b +
                         "\"; type=\"application/xml\"; start=\"<mm7_msg>\"";
      return 1;
    }
    case VaspClientKind::kMM7PHPMultipartPost: {
      // Each field opens with its own delimiter and ends with a line break, so the fields and then
      // the rendering's parts can follow one another without glue.
      auto field = [&](const char* name, std::string_view value) {
        post.body += "--" + b + "\r\nContent-Disposition: form-data; name=\"" + name +
                     "\"\r\n\r\n" + OneLine(value) + "\r\n";
      };
      if (!r.sender.empty()) field("MMSFrom", Bare(r.sender));
      std::string numbers;
      // The batch goes into one field, separated by commas: two recipients give "+441,+442".
      for (const std::string& recipient : r.recipients)
        numbers += (numbers.empty() ? "" : ",") + Bare(recipient);
      field("PhoneNumber", numbers);
      field("MMSSubject", r.subject);
      // The rendering's parts follow under the same boundary and end with
      // its closing delimiter.
      post.body += mime.headers + mime.body + "\r\n--" + b + "--\r\n";
      post.contentType = "multipart/form-data; boundary=\"" + b + "\"";
      return 1;
    }
    default:
      return 0;
  }
}

std::string DialectElementText(std::string_view xml, std::string_view name, size_t maximum) {
  // The tag scanner needs a terminated string, so the view is copied, and cut at the first zero
  // byte so that the copy and the scan agree on where the text ends.
  const std::string text(xml.substr(0, std::min(xml.find('\0'), xml.size())));
  std::string tag;
  for (const char* at = XmlFindNextTag(text.c_str(), tag); at != nullptr;
       at = XmlFindNextTag(at, tag)) {
    std::string_view local = tag;
    // Dropping the prefix turns "mm7:StatusCode" into "StatusCode". It would also turn
    // "/mm7:StatusCode" into the same word, which is why the test for an end tag below looks at
    // `tag` and not at `local`.
    if (const size_t colon = local.find(':'); colon != std::string_view::npos)
      local.remove_prefix(colon + 1);
    if (tag.empty() || tag[0] == '/' || !EqualsNoCase(local, name)) continue;
    const char* close = strchr(at, '>');
    // The first match settles the search: a self-closing or cut-off element gives an empty text,
    // and later elements of the same name are not tried.
    if (close == nullptr || close[-1] == '/') return {};
    std::string_view content(close + 1);
    // The text ends at the next '<', or at the end of a reply that was cut short. An element that
    // starts with a child therefore reads as empty. Entities are not decoded.
    content = content.substr(0, content.find('<'));
    while (!content.empty() && static_cast<unsigned char>(content.front()) <= ' ')
      content.remove_prefix(1);
    while (!content.empty() && static_cast<unsigned char>(content.back()) <= ' ')
      content.remove_suffix(1);
    return std::string(content.substr(0, maximum));
  }
  return {};
}

DialectReplyReading ReadDialectReply(const DialectRequest& r, std::string_view reply,
                                     std::string_view successCodes, std::string_view retryCodes) {
  DialectReplyReading reading;
  const std::string status = StatusOf(reply);
  const bool php = r.kind == VaspClientKind::kMM7PHPMultipartPost;
  // Any status outside the 2xx class, including none at all, is a message failure for all
  // dialects, and the body is not looked at.
  if (status.empty() || status[0] != '2') {
    reading.outcome = DialectReplyOutcome::kMessageFailure;
    reading.errorText = std::string(php ? "MM7 - PHP Post - got unknown response - HTTP Status: "
                                        : "MM7 - got unknown response - HTTP Status: ") +
                        status;
    return reading;
  }
  const size_t headerLength = GetHeaderBlockLength(reply);
  const std::string_view body = headerLength == 0 ? std::string_view() : reply.substr(headerLength);
  // The form upload has no answer format to read, so a 2xx status alone means sent and remoteId
  // stays empty.
  if (php) {
    reading.outcome = DialectReplyOutcome::kSent;
    reading.notes.push_back("MM7 - PHP Post - OK");
    return reading;
  }
  if (r.kind == VaspClientKind::kMM7LogicaCMG) {
    const std::string text(body.substr(0, std::min(body.find('\0'), body.size())));
    std::string tag, name, value;
    // Goes on past response-result elements that have no message-id or an empty one, and stops at
    // the first that yields an id. The tag is compared whole, so a namespace prefix would not
    // match here.
    for (const char* at = XmlFindNextTag(text.c_str(), tag);
         at != nullptr && reading.remoteId.empty(); at = XmlFindNextTag(at, tag)) {
      if (!EqualsNoCase(tag, "response-result")) continue;
      // Attributes are numbered from 1, and any result other than 1 ends the walk.
      for (int n = 1; XmlGetAttribute(at, n, name, value) == 1; ++n)
        if (EqualsNoCase(name, "message-id")) {
          reading.remoteId = value.substr(0, 249);
          break;
        }
    }
    if (!reading.remoteId.empty()) {
      reading.outcome = DialectReplyOutcome::kSent;
      reading.notes.push_back("MM7 - got MessageID");
    } else {
      reading.outcome = DialectReplyOutcome::kRejected;
      reading.statusText = "Failed";
      reading.errorText = "FAILED";
    }
    return reading;
  }
  const bool annyWay = r.kind == VaspClientKind::kMM7AnnyWay;
  reading.remoteId = FirstElementText(body, {"Message-ID", "MessageID"}, 2047);
  // A message id means sent whatever status stands beside it. An Ericsson deliver needs no id: a
  // 2xx answer is enough, so the status codes below are not reached for it.
  if (!reading.remoteId.empty() || (!annyWay && r.deliver)) {
    reading.outcome = DialectReplyOutcome::kSent;
    if (!reading.remoteId.empty()) reading.notes.push_back("MM7 - got MessageID");
    return reading;
  }
  const std::string code = FirstElementText(body, {"Request-Status", "StatusCode"}, 99);
  // A prefix test, so "3003 text" matches too. It comes before the configured lists, so naming
  // 3003 in them has no effect.
  if (code.rfind("3003", 0) == 0) {
    reading.outcome = DialectReplyOutcome::kOneRecipientOnly;
    reading.errorText = "MM7 - got status code 3003 - multiple recipients not supported";
    return reading;
  }
  if (code.rfind("1000", 0) == 0 || IsStatusCodeInList(successCodes, code)) {
    reading.outcome = DialectReplyOutcome::kSent;
    reading.notes.push_back("MM7 - got status OK (1000)");
    return reading;
  }
  const bool retry = IsStatusCodeInList(retryCodes, code);
  std::string error =
      std::string(retry ? "MM7 Retry Pending" : "FAILED") + " - MM7 returned StatusCode=" + code;
  const std::string statusText = DialectElementText(body, "StatusText", 400);
  if (!statusText.empty()) error += ";StatusText=\"" + statusText + "\"";
  const std::string details = DialectElementText(body, "Details", 400);
  if (!details.empty()) error += ";Details=\"" + details + "\"";
  // Status text and details may hold up to 400 characters each, so the joined text is cut to 500.
  // The code comes first and survives the cut.
  reading.errorText = error.substr(0, 500);
  // The same retry code weighs differently: for AnnyWay it counts against the message, for
  // Ericsson against the connection, which then pauses.
  if (retry) {
    reading.outcome =
        annyWay ? DialectReplyOutcome::kMessageFailure : DialectReplyOutcome::kConnectionFailure;
    return reading;
  }
  reading.outcome = DialectReplyOutcome::kRejected;
  // May stay empty when the peer names no reason; SendDialectBatch then reports errorText instead.
  reading.statusText =
      annyWay ? FirstElementText(body, {"Request-Status-Text", "Status-Text", "StatusText"}, 1023)
              : FirstElementText(body, {"Request-Status-Text", "StatusText"}, 1023);
  return reading;
}

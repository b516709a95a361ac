// The older and vendor forms of MM7 some applications and peer relays
// speak, each a branch of the VASP queue worker beside the MM7 client:
//
//   EricssonMM7       SOAP MultiMediaSubmit or MultiMediaDeliver
//   AnnyWay           SOAP mm7:submitRequest of the Rel-5 namespace
//   LogicaCMG         a PAP 2.0 push-message with an m-send-req MIME part
//   PHPMultipartPost  an HTML form upload (multipart/form-data), no SOAP
//
// Every batch opens its own connection ("Connection: close") and carries
// Basic credentials when the connection has a user; no dialect sends
// reports nor answers a Digest challenge.  Every text that reaches an XML
// document is escaped (attribute values with their quotes), and every
// value that reaches a MIME header line or a form field has its line
// breaks made blanks, so no peer-chosen text can add an element, a header
// line or a part.
//
//   DialectRequest request;  ... filled from the batch and VASP.INI ...
//   DialectPost post;
//   if (BuildDialectPost(request, mime, post) == 1) ... post.body under post.contentType
//   const DialectReplyReading reading = ReadDialectReply(kind, reply, request);
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/mms/mime_convert.h"
#include "relay/connections/mm1_client.h"
#include "relay/connections/vasp_out_settings.h"

// What one batch's request is made of.
struct DialectRequest {
  VaspClientKind kind = VaspClientKind::kEricssonMM7;
  std::string transactionId;             // "yyyymmddhhmmss-XXXXXXXX@host"
  std::string partTransactionId;         // LogicaCMG: the m-send-req part's own, same form
  std::string boundary;                  // "---mime-boundary-XXXXXXXX.XXXXXXXX"
  std::string sender;                    // the content sender, "" for none
  std::vector<std::string> recipients;   // the batch, in order
  std::vector<std::string> messageList;  // "TO:a", "CC:b" of the message (LogicaCMG)
  std::string subject;                   // decoded UTF-8, "(FM:" already in
  std::string messageId;                 // the local message id
  std::string contentType;               // the message's, as MIME text
  std::string createdUtc;                // the queue file's birth, "yyyy-mm-ddThh:mm:ssZ"
  // The message's own fields, as the words the documents write; empty when
  // the message has none.
  std::string messageClass;  // "Personal", "Advertisement", "Informational", "Auto"
  std::string priority;      // "Low", "Normal", "High"
  int deliveryReport = -1;   // 1 yes, 0 no, -1 absent
  int readReport = -1;
  // Per-batch keys of VASP.INI and the connection's settings.
  bool deliver = false;  // EricssonMM7: MultiMediaDeliver ([VASP] mm7DeliverReq)
  std::string vaspId, vasId, serviceCode, messageClassSetting;
  bool earlyRel5 = false;  // AnnyWay: MM7Schema of REL-5-MM7-1-0 or -1-1
  bool reverseCharging = false;
  bool enableReadReceipt = true;  // [MIREL] EnableReadReceipt
  bool supportCC = true;
  bool forceBCC = false;
  bool singleLevelMultipart = false;
  bool stripWhiteSpace = false;
  uint32_t shortCodeMaxLength = 5;  // [MIREL] ShortCodeMaxLength
  bool allowAlphaRecip = false;     // [TOLVA] AllowAlphaRecip
};

// The SOAP envelope of EricssonMM7 and AnnyWay, the PAP document of
// LogicaCMG (each line ended by CR LF, or none with `stripWhiteSpace`).
std::string BuildEricssonMM7Envelope(const DialectRequest& request);
std::string BuildAnnyWayEnvelope(const DialectRequest& request);
std::string BuildLogicaCMGDocument(const DialectRequest& request);

// The queued message as one WSP multipart entry (its Content-Type value and
// body) rendered as MIME, or as form-data parts for PHPMultipartPost, with
// the request's boundary when `singleLevelMultipart` is on (always for
// PHPMultipartPost; never for LogicaCMG, whose message part is always
// nested: an inner multipart under the outer boundary would end the outer
// body early).  Result kMimeConverted, or the converter's failure.
int RenderDialectMessage(const QueuedPduFields& queued, const DialectRequest& request,
                         const MimeSettings& settings, MimeEntity& mime);

// The body and the header lines particular to a dialect.
struct DialectPost {
  std::string contentType;  // the Content-Type value of the request
  std::string soapAction;   // the SOAPAction value (quoted), empty for none
  std::string body;
};

// The post of one batch from the message's rendering `mime` (H, B and C:
// ConvertMultipartToMIME's, ConvertMultipartToFormData's for
// PHPMultipartPost).  Result 1, or 0 when the rendering lacks a piece.
int BuildDialectPost(const DialectRequest& request, const MimeEntity& mime, DialectPost& post);

// How one reply settles the batch.
enum class DialectReplyOutcome {
  kSent,
  kRejected,           // every recipient gets a "Rejected" report
  kMessageFailure,     // f + 1
  kConnectionFailure,  // e + 1: the connection pauses
  kOneRecipientOnly,   // status 3003: MaxRecips = 1, then a message failure
};

struct DialectReplyReading {
  DialectReplyOutcome outcome = DialectReplyOutcome::kMessageFailure;
  std::string remoteId;    // the peer's message id, empty when none
  std::string errorText;   // the error text of a failure or the log text of a rejection
  std::string statusText;  // the report text of a rejection
  std::vector<std::string> notes;
};

// Reads `reply` (status line, header block, body; possibly cut short) as
// `request.kind` reads it; `successCodes` and `retryCodes` are the
// connection's StatusCode lists.  Reads nothing outside `reply`.
DialectReplyReading ReadDialectReply(const DialectRequest& request, std::string_view reply,
                                     std::string_view successCodes, std::string_view retryCodes);

// The text of the first element named `name` (any namespace prefix, case
// ignored) in `xml`, blanks at both ends dropped, at most `maximum`
// characters; empty when there is none or it holds further elements.
std::string DialectElementText(std::string_view xml, std::string_view name, size_t maximum);

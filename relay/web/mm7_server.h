// The MM7 and PAP server on the relay's web port ("/mm7"): applications and
// peer relays submit messages (MM7 SOAP in the 3GPP form of "SubmitReq",
// "DeliverReq" and their reports, the early Release 5 form of
// "submitRequest", the early form of "MultiMediaSubmit", or a PAP 2.0 push
// carrying an MMS as header text) and post delivery and read reports.
// Each submission becomes an m-send-req handed to DeliverMMSMessage, each
// report an m-delivery-ind or m-read-orig-ind for the handset that sent
// the message; the answer is in the request's own dialect.
//
// Who may: an application (VASP) account, named only by the Authorization
// header (a password in the path is not read) and compared exactly and in
// constant time, from an address of its list, with its inbound switch on;
// or the account named by the client's address that has no password.
// The request is read within its length; a document with a document type
// or entity declaration is refused unread, and every value an answer
// echoes is XML-escaped.
#pragma once

#include <string>

#include "relay/web/relay_handlers.h"

// The request dialects; one is chosen per request.
enum class Mm7Dialect {
  kSubmit,          // 3GPP SubmitReq (and any multipart request of no other kind)
  kDeliver,         // 3GPP DeliverReq
  kRel5Deliver,     // deliverRequest
  kRel5Submit,      // submitRequest
  kEarlyDeliver,    // MultiMediaDeliver
  kEarlySubmit,     // MultiMediaSubmit
  kPap,             // a PAP push-message
  kDeliveryReport,  // 3GPP DeliveryReportReq
  kReadReply,       // 3GPP ReadReplyReq
};

// What an answer says; values as they are (the builder escapes them).
struct Mm7AnswerFields {
  Mm7Dialect dialect = Mm7Dialect::kSubmit;
  std::string transactionId;  // empty: "unknown"
  std::string pushId;         // PAP; empty: "unknown"
  std::string error;          // empty: success
  bool partial = false;       // accepted, but `error` names copies that were lost
  std::string messageId;      // on success; empty: none written
  std::string mm7Version = "5.5.0";
  std::string schema;  // the 3GPP answers' namespace
  std::string serviceCode;
  bool messageIdInSubmitRsp = true;
};

// The answer's XML body in the dialect's envelope and status words.
std::string BuildMM7AnswerBody(const Mm7AnswerFields& fields);

// The whole HTTP answer to one "/mm7" request (a 401 or 403 page for a
// refused transport or account).  The request is read, never changed.
std::string AnswerMM7Request(const RelayRequest& request);

// The refusal AnswerMM7Request would give a request whose Authorization
// header names an account, decided by its header block alone (`text` may
// hold only the block, `headerLength` its length), so that a client the
// account does not admit is answered before it sends its body.  Result 1
// with the whole answer in `answer`; 0 when the header names no account or
// the transport and the account admit the request: it is then read and
// answered as any other.
int RefuseMM7RequestEarly(const RelayRequest& request, std::string& answer);

// SMS building and queue writing for web sends: the plain text or binary
// SMS of a send request (GSM 7-bit, UCS-2 or binary, long messages split
// with concatenation headers), the pre-authorisation every message kind
// runs (quota, accounting, credit), and the queue writing every kind ends
// in: one file per recipient and segment, or one bulk job for a large
// recipient list.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/string_list.h"
#include "gateway/web/web_request.h"
#include "gateway/web/web_send.h"

// What the pre-authorisation gives per recipient, and the credit it has
// already taken for the submission.  The credit is debited when the
// submission is authorised (so that concurrent requests of one account
// cannot together spend more than it holds); WriteSubmissionQueueFiles
// settles it against the files really written, and a submission that never
// reaches the queue writer gets it back when the record is destroyed.
struct SubmissionAuth {
  SubmissionAuth() = default;
  ~SubmissionAuth();
  SubmissionAuth(const SubmissionAuth&) = delete;
  SubmissionAuth& operator=(const SubmissionAuth&) = delete;

  StringList routes;
  StringList charges;
  StringList userData;
  std::string creditAccount;   // whose credit holds the reservation; empty when none
  int64_t reservedCharge = 0;  // thousandths of a credit, not yet settled
};

// The entry `index` of one of the lists of a SubmissionAuth; empty past
// its end.
std::string AuthEntry(StringList& list, int index);

// Builds and queues the plain SMS of `fields` and answers the request (the
// confirmation page, or the refusal page).
void SendPlainSms(WebRequest& request, WebSendFields& fields);

// Quota, accounting pre-authorisation and credit for `messages` messages
// (recipients times segments) of `kind` ("SMSSend"), checked only for a
// logged-in user and an outbound message.  1 when accepted; 0 with the
// refusal page sent, logged under "MessageAccountingReject".  A debit of
// the account's credit covering every message is part of the acceptance.
int PreAuthoriseSubmission(WebRequest& request, WebSendFields& fields, const char* kind,
                           uint32_t messages, const std::string& content, int binary,
                           SubmissionAuth& auth);

// The same checks without an answer, for entries that answer in a form of
// their own.  Result kAuthorised, or the stage that refused with its text
// in `reason` (not yet logged).
enum class AuthStage { kAuthorised, kQuota, kAccounting, kCredit };
AuthStage AuthoriseSubmission(WebRequest& request, WebSendFields& fields, const char* kind,
                              uint32_t messages, const std::string& content, int binary,
                              SubmissionAuth& auth, std::string& reason);
// The refusal page of the account check (status 403, or 200 for a
// browser) with the refusal text, logged under "MessageAccountingReject".
void SendSubmissionRefusalPage(WebRequest& request, AuthStage stage, std::string reason);

// The account log line and the accounting notice of one message to
// recipient `index` (kind "SMSSubmit", `userKind` in the log), for a
// logged-in user; `route` may be replaced by the notice's answer.  The
// queue writer calls it for every file; entries that deliver outside the
// queue (push datagrams, push gateway files) call it themselves.
void ReportSubmission(WebRequest& request, const WebSendFields& fields, SubmissionAuth& auth,
                      int index, const char* recipient, const std::string& messageId,
                      const char* userKind, int binary, const std::string& udh,
                      const std::string& data, std::string& route);

// The key lines every segment of `fields` shares ("[SMS]" or "[SMS-IN]" up
// to "SMPPOptions="), and one segment's lines: the shared ones, Data, UDH,
// pid and dcs (when not 0, or always), Binary.
std::string QueueSharedHead(const WebRequest& request, const WebSendFields& fields);
std::string QueueSegmentContent(const std::string& head, std::string_view data,
                                const std::string& udh, int pid, int dcs, bool pidDcsAlways,
                                bool binary);

// One segment's shared key lines ("[SMS]" ... "Binary=1"), built by the
// kind; the queue writer adds "PhoneNumber=", "SMSCRoute=" and the
// `ExtraHttpArgList` lines per recipient.
struct QueueSegments {
  std::vector<std::string> contents;
  uint32_t reference = 0;    // the concatenation reference, when several
  bool bulkAllowed = false;  // may become a bulk job (plain text kinds only)
  // Per segment, the Data and UDH values for the activity and accounting
  // logs; when empty, the request's text and UDH stand for every segment.
  std::vector<std::string> data;
  std::vector<std::string> udh;
};

// Writes the queue files (or the bulk job) for every recipient and segment.
// `webKind` and `userKind` are the kind texts of the web log and the
// account log.  Fills `messageIds` ("MessageID=%s, Recipient=%s" per file).
// Result the number of files (or bulk entries) written.
uint32_t WriteSubmissionQueueFiles(WebRequest& request, WebSendFields& fields,
                                   const QueueSegments& segments, SubmissionAuth& auth,
                                   const char* webKind, const char* userKind, int binary,
                                   std::vector<std::string>& messageIds);

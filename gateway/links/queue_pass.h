// The queue pass of a link's session: one walk over the outbound queue tree
// that offers every queued message to the link, decides whether this link
// may and should carry it now, submits it and settles the outcome on its
// file: deleted when sent, rewritten with a retry section when it will be
// tried again, failed for good with a copy and a failure receipt.
//
// Every link thread of the gateway walks the same tree at the same time;
// they agree only through the claim of a file (core/queue/queue_claim.h),
// the long-message locks, the route cache and the route rules.
//
// A waiting session submits one message and settles it before the next
// file; so does a UCP or CIMD session, through its own calls
// (SmppPassState::plain).  A windowed session (SmppPassState::window set) submits without
// waiting: the message stays claimed in the submit queue
// (async_submit_queue.h) until its response, time-out or cancel, and the
// queue's drain settles it with SettleSmppResult, as a waiting pass would.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/base/file_utils.h"
#include "core/queue/queue_claim.h"
#include "core/queue/queue_file.h"
#include "gateway/links/wdp_adaptation.h"
#include "platform/shared_file.h"

struct LinkThreadState;
struct HttpLinkSettings;
struct HttpPassHooks;
struct ModemLinkSettings;
struct ModemPassHooks;
struct SmppLinkSettings;
struct SmppLinkSession;
struct SmppSubmitAsyncQ;

// A message a pass has claimed, with what its settlement needs.  The claim
// and the long-message lock are held until the outcome is settled.
struct QueuedMessage {
  std::string relativeName;  // subdirectory "/" file name, or the file name
  std::string subDir;
  std::string fileName;
  std::string path;
  SmsQueueMessage msg{};
  FrozenFileTimes frozen;  // the file's age stays that of its creation
  QueueClaim claim;
  SharedFile lock;        // the long-message lock, closed when none applies
  std::string recipient;  // normalised
  std::string sender;     // the sender used
  int binary = 0;
  // WDP adaptation: the whole long message and the claims of its other
  // segments, when this file leads it.
  WdpMessage wdp;
  bool joined = false;
  const char* Udh() const { return joined ? wdp.udh.c_str() : msg.UDH; }
  const char* Data() const { return joined ? wdp.data.c_str() : msg.Data; }
};

// How a message's outcome was settled.
enum class SmppOutcome { kSent, kFailed, kRetry };

// What makes a failed submission permanent besides the maximum age, and
// the error code a failure receipt carries.  SMPP: its reject list, the
// retry limit except for throttling (88, 20), statuses 10, 11 and 102, and
// the status itself in the receipt.  A plain link (UCP, CIMD): its reject
// list, the retry limit for every code, and a fixed receipt code.
struct FailureRules {
  int (*isRejectCode)(int code);
  bool smppStatuses;        // the SMPP throttling and status rules apply
  int failureReceiptCode;   // -1: the code itself
  bool maxAge = true;       // RetryMaxAge fails a message for good
};
extern const FailureRules kSmppFailureRules;

// Settles as SettleSmppResult under the given rules.
SmppOutcome SettleLinkResult(const std::string& link, uint32_t retryMaxAttempts, QueuedMessage& q,
                             int code, const std::string& errorText, const char* smscId,
                             const FailureRules& rules);

// Settles the result `code` of one submission on its message: 0 sent
// (counters, "OK -- " line, file deleted); a reject code, the retry limit
// (`retryMaxAttempts`, never for 88 and 20), the maximum age or status 10,
// 11 or 102 failed for good (".ERR" copy, alert, failure receipt, file
// deleted); else a retry section and the file released, still queued.
// `errorText` is the library's text of a non-zero code.  The long-message
// lock is left to the caller.  Safe on any thread: it touches only the
// message, the shared logs and counters.
SmppOutcome SettleSmppResult(const std::string& link, uint32_t retryMaxAttempts, QueuedMessage& q,
                             int code, const std::string& errorText, const char* smscId);

// A link kind that submits one message at a time through its own library
// and settles it at once (UCP, CIMD).  Its pass differs from an SMPP one:
// no segment order, its own options text ("BillingInfo=", "LocalUser=",
// "OurMsgId=" + tracking name), plain sleeping for the pacing, one
// submission per message, its own failure rules, and after a failed file
// the link's status call, not an enquire link, decides whether it lives.
// No keep-alive is sent inside its pass.
class PlainSubmitLink {
 public:
  virtual ~PlainSubmitLink() = default;
  // Result 0 when accepted, else the error code and its text.
  virtual int Submit(const QueuedMessage& q, const std::string& options,
                     std::string& errorText) = 0;
  // False when the connection is no longer usable.
  virtual bool LinkAlive() = 0;
  // Non-zero when a setting changed that needs a new connection.
  virtual int ReloadCheck(LinkThreadState& link) = 0;
  virtual const FailureRules& Rules() const = 0;
};

// The options text of a plain link's submission, at most 750 bytes.
std::string PlainLinkOptions(const SmsQueueMessage& msg, const std::string& trackingName);

// What an SMPP link's pass keeps between files and passes.
struct SmppPassState {
  uint32_t lastActivity = 0;  // tick of the last login, enquire_link or submission
  uint32_t lastPaced = 0;     // tick of the last paced submission
  uint32_t lastYield = 0;     // tick of the last yield of a windowed session
  bool dead = false;          // the link failed; the pass ends
  bool endPass = false;       // the throttling rules ended the pass
  // Windowed session: its submit queue, and whether helper threads settle
  // it (else the link thread drains it between submissions).  Null: waiting.
  SmppSubmitAsyncQ* window = nullptr;
  bool helpers = false;
  // A plain link's calls; null for SMPP.  Its pass takes from the settings
  // record only the texts both layouts have (sender, route, receipts).
  PlainSubmitLink* plain = nullptr;
  // An HTTP or SDK link's parameters (below); null for the others.
  HttpPassHooks* http = nullptr;
  // A modem link's parameters (below); null for the others.
  ModemPassHooks* modem = nullptr;
};

// One pass of an SMPP link.  Result the messages sent (windowed: submitted).
int RunSmppQueuePass(LinkThreadState& link, SmppLinkSettings& settings,
                     SmppLinkSession& session, SmppPassState& state);

// --- The pass of HTTP and SDK links --------------------------------------------
// They walk, claim, check and lock messages as every link does; what differs
// is read from these parameters.

// The code a failure receipt of an HTTP or SDK link carries.
inline constexpr int kHttpFailureReceiptCode = 69;

// What an HTTP or SDK link's send step made of a message.
enum class HttpSendResult {
  kSent,
  kTemporary,          // retried, attempts counted
  kPermanent,          // failed for good at once
  kConnectionFailure,  // retried without using up the last attempt; the pass ends
  kUntouched,          // a kept connection gave no reply: the file stays as it was
};
struct HttpSendOutcome {
  HttpSendResult result = HttpSendResult::kTemporary;
  std::string errorText;  // "HTTPSMSC:  ..." unless sent
  std::string smscId;     // the SMSC's message id of a sent message, "" when none
};

// Settles an HTTP or SDK link's outcome: no reject list and no maximum age;
// a permanent failure sets RetryCount past RetryMaxAttempts, a connection
// failure holds it below; the failure receipt carries code 69.
SmppOutcome SettleHttpResult(const std::string& link, uint32_t retryMaxAttempts, QueuedMessage& q,
                             const HttpSendOutcome& sent);

// The HTTP column of the pass: the link's settings, its reload check (which
// sets link.restart), whether a message's segments go as one request, and
// the send step (preparation, pacing, request, reply) of a claimed message.
struct HttpPassHooks {
  HttpLinkSettings& settings;
  std::function<void()> reload;
  std::function<bool(const QueuedMessage&)> joinSegments;
  std::function<HttpSendOutcome(QueuedMessage&)> send;
  bool connectionFailed = false;  // set by the pass when a connection failure ended it
};

// The fields of an HTTP link's settings the pass reads (route, senders,
// receipts), into the record the pass reads them from; no validity.
void CopyHttpPassSettings(const HttpLinkSettings& http, SmppLinkSettings& pass);

// One pass of an HTTP or SDK link.  Result the messages sent.
int RunHttpQueuePass(LinkThreadState& link, HttpPassHooks& hooks);

// --- The pass of modem links ------------------------------------------------------
// One message at a time, no segment order, no reject list and no maximum
// age: a failure is permanent only once RetryCount + 1 exceeds
// RetryMaxAttempts, and its failure receipt carries code 69.  What the
// modem does around each message is read from these parameters.

inline constexpr int kModemFailureReceiptCode = 69;

struct ModemSendOutcome {
  bool sent = false;
  std::string errorText;  // "ERROR - ..." unless sent
};

struct ModemPassHooks {
  const ModemLinkSettings& settings;  // route, validity, receipts: read again after reloads
  std::function<void()> reload;       // the link's reload checks (sets link.restart)
  // Before a message that will be sent; `firstInDirectory` while nothing
  // was sent from the current directory yet.  May set the sender logged.
  std::function<void(QueuedMessage&, bool firstInDirectory)> prepare;
  std::function<ModemSendOutcome(QueuedMessage&)> send;
  // After the outcome was settled on the file.
  std::function<void(const QueuedMessage&, SmppOutcome, const std::string& errorText)> settled;
  // After each file; false ends the pass (the modem failed).
  std::function<bool()> afterFile;
};

// One pass of a modem link.  Result the messages sent.
int RunModemQueuePass(LinkThreadState& link, ModemPassHooks& hooks);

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
// What differs between the link kinds is one record of steps each kind
// fills (LinkPassKind).  A waiting SMPP session submits one message and
// settles it before the next file; so do UCP, CIMD, HTTP, SDK and modem
// links, through their own steps.  A windowed SMPP session submits without
// waiting: the message stays claimed in the submit queue
// (async_submit_queue.h) until its response, time-out or cancel, and the
// queue's drain settles it with SettleSmppResult, as a waiting pass would.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/base/file_utils.h"
#include "core/queue/queue_claim.h"
#include "core/queue/queue_file.h"
#include "gateway/links/wdp_adaptation.h"
#include "platform/shared_file.h"

struct LinkThreadState;
struct HttpLinkSettings;
struct ModemLinkSettings;
struct SmppLinkSettings;
struct SmppSubmitAsyncQ;

// A message a pass has claimed, with what its settlement needs.  The claim
// and the long-message lock are held until the outcome is settled.
struct QueuedMessage {
  // The record cleared, not zeroed (ClearSmsQueueMessage): one is made for
  // every message a pass offers, and the load clears it again anyway.
  QueuedMessage() { ClearSmsQueueMessage(msg); }
  std::string relativeName;  // subdirectory "/" file name, or the file name
  std::string subDir;
  std::string fileName;
  std::string path;
  SmsQueueMessage msg;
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
  bool smppStatuses;       // the SMPP throttling and status rules apply
  int failureReceiptCode;  // -1: the code itself
  bool maxAge = true;      // RetryMaxAge fails a message for good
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
};

// One pass in progress, as the steps of its link kind see it.
struct LinkPass {
  LinkPass(LinkThreadState& link, SmppLinkSettings& settings, SmppPassState& state, void* context);
  LinkThreadState& link;
  SmppLinkSettings& settings;  // the fields of the link's settings the pass reads
  SmppPassState& state;
  void* context;     // the kind's own state, given to RunLinkQueuePass
  std::string root;  // the queue root, "/" at its end
  int sentInPass = 0;
  uint32_t sentInDirectory = 0;
  uint32_t reloadedAt = 0;              // sentInDirectory at the last reload check
  bool errorFlag = false;               // the last submission failed
  std::unique_ptr<QueuedMessage> held;  // NewHeldMessage's record
};

// Steps a kind's record may share.
bool AnySegmentReady(LinkPass& pass, const std::string& dir, const std::string& fileName);
void NoPassStep(LinkPass& pass);
// A record freed by FreeHeldMessage, for a kind that settles each message
// in its send step.
QueuedMessage& NewHeldMessage(LinkPass& pass);
void FreeHeldMessage(LinkPass& pass);

// Where the link kinds' passes differ, one record per kind.  The pass walks,
// claims, checks and locks every message the same way and calls these at
// the points named.  A kind names its reload and send steps and whichever
// others differ from the defaults (a message held for its send step, no
// step between files or directories).
struct LinkPassKind {
  // The reload checks at the end of each directory and once per 256 sends
  // (they may set link.restart), then the fields the pass reads copied
  // again into pass.settings.
  void (*reload)(LinkPass& pass) = nullptr;
  // Before a file is claimed: false while it must wait for the earlier
  // segments of its long message (`dir` ends with "/").
  bool (*segmentReady)(LinkPass& pass, const std::string& dir,
                       const std::string& fileName) = AnySegmentReady;
  // When the pass starts and when it turns to a new directory.
  void (*beginDirectory)(LinkPass& pass) = NoPassStep;
  // After a directory's last file, before its reload checks.
  void (*endDirectory)(LinkPass& pass) = NoPassStep;
  // A claimed message was passed over (another route, or failed for want
  // of one).
  void (*passedOver)(LinkPass& pass) = NoPassStep;
  // The record a claimed message lives in, and its end once the file was
  // offered (a record handed on by `send` is not freed).
  QueuedMessage& (*newMessage)(LinkPass& pass) = NewHeldMessage;
  void (*freeMessage)(LinkPass& pass) = FreeHeldMessage;
  // A message that passed every check, claim and long-message lock held:
  // submitted, settled, its lock released, sends counted.
  void (*send)(LinkPass& pass, QueuedMessage& q) = nullptr;
  // After every file offered while the pass goes on.
  void (*afterFile)(LinkPass& pass) = NoPassStep;
};

// One pass of a link of the given kind, `context` its own state for its
// steps.  Result the messages sent (windowed: submitted).
int RunLinkQueuePass(LinkThreadState& link, SmppLinkSettings& settings, SmppPassState& state,
                     const LinkPassKind& kind, void* context);

// Counts a sent message into the pass's sends.
void CountPassSend(LinkPass& pass, SmppOutcome outcome);
// WDP adaptation: the segment that leads a long message takes its other
// segments along (q.joined), and the message goes whole.  False while one
// of them is missing or held elsewhere: the message waits for a later pass.
bool JoinLongMessage(LinkPass& pass, QueuedMessage& q);
// The other segments of a joined message share its outcome.
void SettleOtherSegments(LinkPass& pass, QueuedMessage& q, SmppOutcome outcome, const char* smscId);

// The activity line and notice of a submission that will be tried again.
void LogRetryPending(const std::string& link, const QueuedMessage& q, const std::string& errorText);

// --- The pass of HTTP and SDK links --------------------------------------------
// They walk, claim, check and lock messages as every link does; their send
// step (http_link.cpp) joins a long message when the link asks for it.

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

// The fields of an HTTP link's settings the pass reads (route, senders,
// receipts), into the record the pass reads them from; no validity.
void CopyHttpPassSettings(const HttpLinkSettings& http, SmppLinkSettings& pass);

// --- The pass of modem links ------------------------------------------------------
// One message at a time, no segment order, no reject list and no maximum
// age: a failure is permanent only once RetryCount + 1 exceeds
// RetryMaxAttempts, and its failure receipt carries code 69.  What the
// modem does around each message is its send step's (modem_link.cpp).

inline constexpr int kModemFailureReceiptCode = 69;

struct ModemSendOutcome {
  bool sent = false;
  std::string errorText;  // "ERROR - ..." unless sent
};

extern const FailureRules kModemFailureRules;

// The fields of a modem link's settings the pass reads: its route, its
// validity, its receipt switch; every sender goes as it stands.
void CopyModemPassSettings(const ModemLinkSettings& modem, SmppLinkSettings& pass);

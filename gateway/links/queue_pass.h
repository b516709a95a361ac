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
// file.  A windowed session (SmppPassState::window set) submits without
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

// One pass of an SMPP link.  Result the messages sent (windowed: submitted).
int RunSmppQueuePass(LinkThreadState& link, SmppLinkSettings& settings,
                     SmppLinkSession& session, SmppPassState& state);

// --- The pass of the other link kinds -----------------------------------------
// Every kind walks, claims, checks and locks messages as above; what differs
// is read from these parameters.

// What the pass reads of a link's settings, whatever its kind: references
// to the fields of the kind's record, so that reload checks reach it.
struct PassSettings {
  const std::string& routeName;
  const std::string* validity;  // the link's Validity for messages without one; null: none
  const bool& disableDeliveryReceipt;
  const bool& senderAddressOverride;
  const std::string& senderAddress;      // the default sender
  const std::string& senderAddressList;  // the senders a message may keep without override
};
template <typename Settings>
PassSettings ViewOf(const Settings& s) {
  const std::string* validity = nullptr;
  if constexpr (requires { s.validity; }) validity = &s.validity;
  return PassSettings{s.routeName, validity, s.disableDeliveryReceipt, s.senderAddressOverride,
                      s.senderAddress, s.senderAddressList};
}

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

// One pass of an HTTP or SDK link.  Result the messages sent.
int RunHttpQueuePass(LinkThreadState& link, HttpPassHooks& hooks);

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
#include <memory>
#include <string>

#include "core/base/file_utils.h"
#include "core/queue/queue_claim.h"
#include "core/queue/queue_file.h"
#include "gateway/links/wdp_adaptation.h"
#include "platform/shared_file.h"

struct LinkThreadState;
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

// Retrieval of announced MMS: the notification queue directories, their
// queue files, and one pass of a directory's retrieval thread.
//
// On disk, under the private data directory:
//   "MMSINQ/"              notifications that name no link (UDP pushes);
//   "MMSINQ/<link>/"       one directory per link (":", "/", "\", "*", "?"
//                          in the name become "-"), or "MMSINQ/" itself
//                          when the link's directory cannot be made;
//   "<dir>MMSINQ.LCK"      held by the directory's thread for as long as it
//                          runs, read sharing only and no delete sharing, so
//                          the platform refuses to delete it while the
//                          thread lives: that refusal is the liveness test;
//   "<dir>XXXXXXXX.Q"      a notification ("[MMSINQ]" with To, ModemName,
//                          Notification as hex, ContentLocation; the thread
//                          adds FirstAttemptTime, RetryCount, LastRetryTime);
//   "<dir>XXXXXXXX.BAD"    one given up.
//
// A notification is fetched from its Content-Location directly over HTTP
// (RetrieveOutsideURL: only hosts [TOLVA] `URLFetchAllowHosts` admits, at
// most kMaxRetrievedMmsBytes), acknowledged to the link's `MMSURL` with an
// m-notifyresp-ind (none when the key is empty, or for a datagram's
// notification, which names no link), then stored (ParseInboundMMS) or routed
// (mms_routing.h).  A failure is tried again after n minutes for the n-th
// time (15 at most) until a day after the first failure; the last attempt
// after that day ends the file either way.  A link's `WAPGatewayIP` is read
// only when Lusk is bound: without it every notification is fetched
// directly.  With Lusk bound, fetching through the operator's WAP gateway
// needs a GPRS dial-up that this system does not have: such a link is told
// so once in the debug log, its status shows "not available"
// (kWapGatewayUnavailableNote, core/base/link_error_file.h), and its
// notifications are retried like a failed fetch.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "gateway/inbound/mms_notification_queue.h"
#include "platform/clock.h"

inline constexpr const char* kMmsInQueueLockName = "MMSINQ.LCK";
inline constexpr const char* kMmsInQueueMask = "*.Q";
inline constexpr const char* kMmsInQueueBadExtension = "BAD";
// The most a retrieved message may be, header block and body.
inline constexpr size_t kMaxRetrievedMmsBytes = size_t{2} << 20;
inline constexpr const char* kMmsContentType = "application/vnd.wap.mms-message";

// A queue file as read.
struct MmsNotificationQueue {
  std::string to;                           // up to 149 characters
  std::string modemName;                    // up to 249
  std::string contentLocation;              // up to 249
  std::vector<unsigned char> notification;  // the m-notification-ind
  uint32_t retryCount = 0;
  LocalTime lastRetryTime;     // 2000-01-01 when not 14 digits
  LocalTime firstAttemptTime;  // likewise
};

// Reads the keys after "[MMSINQ]" (names ignoring case, blanks before them
// skipped) up to the next line beginning "[".  Result 1, or 0 when the text
// has no "[MMSINQ]" line.
int ParseMmsNotificationQueue(std::string_view text, MmsNotificationQueue& out);

// The text with its retry lines advanced: RetryCount one higher,
// LastRetryTime `now`, and FirstAttemptTime `now` on the first retry.
// Everything from the section's first "RetryCount=" line (or the line that
// ends the section, or the end) on is replaced; the section is the one
// ParseMmsNotificationQueue reads, so the new count is the one read back.
std::string AdvanceMmsQueueRetry(std::string_view text, const LocalTime& now);

// The m-notifyresp-ind for `notification`: its transaction id ("unknown"
// without one), its version (1.0 without one), status Retrieved or
// Rejected, report allowed.
std::vector<unsigned char> BuildNotifyResponse(const unsigned char* notification, size_t length,
                                               bool rejected);

// What became of one queue file.
enum class MmsQueueOutcome {
  kSkipped,  // could not be opened or read; tried in the next pass
  kWaiting,  // its retry time has not come
  kDone,     // handled and deleted
  kRetry,    // failed for now; retry lines written
  kGivenUp,  // renamed ".BAD", alert raised
};

// Processes one queue file of the directory `dir`.  `fetched` counts the
// messages fetched in this pass.
MmsQueueOutcome ProcessMmsQueueFile(const std::string& dir, const std::string& fileName,
                                    const std::atomic<int>& stop, int& fetched);

// Marks the directory of `linkName` as served by a thread of this process
// that is about to start, so that a second start in the meantime starts
// nothing.  Result 1, or 0 when a thread of this process serves it or is
// starting for it.
int ReserveInboundMmsDir(const std::string& linkName);
// Gives up a reservation whose thread could not be started.
void ReleaseInboundMmsDir(const std::string& linkName);

// The thread's work for one directory until `stop` is set: the lock file,
// then passes over "*.Q" with their pauses.  `reserved`: the starter holds
// the directory's reservation for this thread; otherwise the thread takes
// one itself.  The reservation ends with the call.  Result 0 at once when
// another thread serves the directory (its reservation or its lock file),
// else 1 at the stop.
int RunInboundMmsRetrieval(const std::string& linkName, const std::atomic<int>& stop,
                           bool reserved = false);

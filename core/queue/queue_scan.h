// The queue walker and the retry policy.
//
// A QueueScan walks one queue directory and its subdirectories (one level
// down), handing out one matching file at a time by its name relative to the
// queue directory, and removes empty subdirectories that have stood unused
// for a minute on the way.  The walk itself is the one of queue_walk.h: the
// queue directory is listed once per walk.  Several threads and processes
// may walk the same queue at once; which of them works on a file is decided
// by its claim (queue_claim.h): the first open with read and write access
// and read sharing only wins, every later one fails and passes it over.
// A walker that takes a share of each directory per visit cuts a directory
// short with QueueScanKeepRest and meets it again in a later round of the
// same walk (the rounds of queue_walk.h); other walks never keep a rest.
//
// The retry functions answer when a message may be tried again and when a
// link may connect again.  They keep no state: each call reads its settings
// from the link's own section of "TOLVA.INI" and, where that value is empty,
// from [TOLVA], so a changed value applies to the next decision.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "core/queue/queue_walk.h"
#include "platform/clock.h"
#include "platform/file_names.h"
#include "platform/shared_file.h"

// Separator between a subdirectory and a file name in relative queue names
// (the route cache keys and the skip lists use the same form).
inline constexpr char kQueuePathSeparator = '/';

// Which subdirectories a walk enters.
inline constexpr int kQueueScanPlainSubdirs =
    0;  // names without an extension ("*."): inbound, accounts
inline constexpr int kQueueScanEverySubdir = 1;  // every subdirectory ("*"): outbound

// One walk; owned by one thread, usually on its stack.  The first five
// fields say where the walk stands; the rest is the walk's own.
struct QueueScan {
  std::string queueDir;      // with a trailing separator
  std::string mask;          // file mask, e.g. "*.REQ"
  std::string subDir;        // current subdirectory, empty for the queue directory itself
  std::string relativeName;  // file handed out last: subDir + "/" + name, or the name alone
  FoundFile found;           // its find data: name and type (sizes and times are not read)

  // Counts the directories handed out, a kept rest again each round, so a
  // walker sees a new visit even of the same directory.
  uint32_t dirTurn = 0;

  // Where each directory's listing is begun, as a share of it in units of
  // 1/2^32 (0: its first entry).  Set before the walk starts; kept by it.
  uint32_t startShare = 0;

  // How long an empty subdirectory must stand unwritten before the walk
  // removes it (0: a minute).  Set before the walk starts.
  uint32_t staleDirSeconds = 0;

  QueuePass pass;
  std::vector<FoundFile> files;  // matching entries of the current directory
  size_t fileStart = 0;          // the entry of `files` handed out first
  size_t fileIndex = 0;          // entries of `files` handed out so far
  bool open = false;
};

// The start share (QueueScan::startShare) of walker number `walker` (0, 1,
// 2, ...) among walkers of one queue whose number is not known: the
// multiples of the golden ratio, which keep any first n walkers about 1/n
// of a listing apart.
uint32_t QueueScanSpreadStart(uint32_t walker);

// Starts a walk of `queueDir` (a trailing separator is added when missing)
// and hands out the first file matching `mask`.  Result 1 with the names in
// `scan`, or 0 when there is none (also when the directory does not exist).
int QueueScanFirst(QueueScan& scan, const std::string& queueDir, int subdirChoice,
                   const std::string& mask);
// QueueScanFirst of the outbound queue's links: with the queue cache on,
// the walk takes its listings from the cache's snapshot (see
// StartCachedQueuePass in queue_walk.h); otherwise the same as
// QueueScanFirst.
int QueueScanFirstCached(QueueScan& scan, const std::string& queueDir, int subdirChoice,
                         const std::string& mask);
// The next matching file.  Result 1, or 0 at the end (the walk is closed).
int QueueScanNext(QueueScan& scan);
// Ends a walk early.
void QueueScanClose(QueueScan& scan);
// Cuts the current directory short: its files not handed out yet are kept
// and handed out again in a later round of this walk, while their listing is
// at most `maxAgeMs` old.  The next QueueScanNext goes on to the next
// directory.  Nothing happens on a closed walk.
void QueueScanKeepRest(QueueScan& scan, uint32_t maxAgeMs = kQueuePassRestMaxAgeMs);

// Removes `directory` (trailing separator allowed) when it is empty and was
// last written more than `ageSeconds` ago.  Result 1 when it was removed.
inline constexpr uint32_t kQueueStaleDirSeconds = 60;
int RemoveStaleQueueDir(const std::string& directory, uint32_t ageSeconds = kQueueStaleDirSeconds);

// --- The relay's names of the walk ------------------------------------------
//
// The relay's queues (the VASP queue and its buckets, an account's message
// queue) are walked by the same QueueScan over every subdirectory, with
// the relay's rule that an empty subdirectory goes once it has stood
// unwritten for five minutes.
//
//   QueueWalkState walk;
//   for (int more = QueueWalkFirst(walk, dir, "*.MMS"); more; more = QueueWalkNext(walk))
//     ... walk.relativeName ...
//   QueueScanClose(walk);  // only when leaving early
using QueueWalkState = QueueScan;
inline constexpr uint32_t kRelayQueueStaleDirSeconds = 300;

// Starts the walk of `baseDir` and its direct subdirectories for files
// matching `pattern`.  Result 1 with the first file in the state (its name
// relative to `baseDir` in `relativeName`), 0 when there is none (the
// state is then closed).
int QueueWalkFirst(QueueWalkState& state, const std::string& baseDir, const std::string& pattern);
// The next matching file, 1 or 0 as above.  Called after a 0, it starts
// the walk of the same directory and pattern again.
int QueueWalkNext(QueueWalkState& state);
// RemoveStaleQueueDir with the relay's five minutes.
int RemoveStaleQueueSubdir(const std::string& path);

// Counts the queued files into the three queue-size gauges: "*.REQ" of the
// outbound queue outside "MMSQ__" subdirectories, "*.IN" and "*.REC" of the
// inbound queue, and its "*.RCT" receipts.  Called by the counters' start-up
// after the gauge files were deleted.
void CountQueuesAtStart();
// The counting itself, over the given queue directories, one walk of each.
// Results through the three references.
void CountQueueFiles(const std::string& outboundDir, const std::string& inboundDir,
                     uint32_t& outbound, uint32_t& inbound, uint32_t& receipts);

// --- Retry policy ------------------------------------------------------------
// `linkName` null or empty: [TOLVA] only.

// 1 when a message that failed `attempts` times, last at the local time
// `lastAttempt`, may be tried now; 0 while its retry delay runs.
int IsRetryDue(int attempts, const LocalTime& lastAttempt, const char* linkName);
// The retry delay in seconds after `attempts` failures (0: at once).
uint64_t GetRetryDelaySeconds(int attempts, const char* linkName);
// `RetryMaxAttempts`, 20 when empty.  The caller compares.
uint32_t GetRetryMaxAttempts(const char* linkName);
// 1 when the open queue file was created more than `RetryMaxAge` minutes ago
// (default 1440; 0 expires every file), 0 otherwise or when its times
// cannot be read.
int IsRetryMaxAgeExceeded(const SharedFile& file, const char* linkName);
// 1 when `minutes` is 0, the time's year is 0, or the current local time is
// at least `time` plus the minutes.
int HaveMinutesElapsed(uint32_t minutes, const LocalTime& time);
// Seconds since 1970 before which a link with `failures` connection failures
// in a row must not try to connect again.
time_t GetNextInitRetryTime(uint32_t failures, const char* linkName);

// The back-off every retry rule of the services shares: no wait for the
// first `afterSetting` - 1 failures (none for 0), then delay x multiplier
// x (failures - afterSetting + 1), a multiplier 0 standing for a factor
// of 1 over the whole product, capped by `cap` unless it is 0; saturating
// far below any wrap.
uint64_t RetryBackOffSeconds(uint64_t failures, uint32_t afterSetting, uint32_t delay,
                             uint32_t multiplier, uint32_t cap);

// Add to a file time in 100-nanosecond units, in place.
void AddSecondsToFileTime(uint64_t& fileTime, uint32_t seconds);
void AddMinutesToFileTime(uint64_t& fileTime, uint32_t minutes);

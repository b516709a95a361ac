// The bulk queue: large submissions waiting in "BULKQ" (GetBulkQueueDir) to
// be fed into the outbound queue at the pace the outbound queue allows.
//
// A job is one subdirectory that the web send interface writes:
//   "BUILD.LCK"          held open by the writer while it builds the job;
//   "QDelay-yyyymmddhhmm.FLG"  optional: not before that local minute;
//   "M1.REQ", "M2.REQ"   the queue-file text of each segment, without the
//                        recipient;
//   "R0000001.BLK" ...   recipient blocks, lines "<queue file>=<recipient>"
//                        with an optional ";<route>"; "@@CTR@@" in the name
//                        stands for the segment number.
// The three bulk threads claim a job with "LOCK.LCK" (held without write
// sharing), expand each block into a fresh overflow bucket "####xxxx" of
// the outbound queue, wait while that bucket holds half of
// `MaxQDirEntries`, and delete the job once it has no block and no build
// lock.
//
// Guarantee: a crash in the middle of a block neither loses nor doubles a
// recipient's message.  Beside each block the thread keeps "R0000001.PRG":
// the bucket chosen for the block and how many of its lines are done, with
// a mark while a line's files are being committed.  A line's files are
// written complete under their temporary names first (the queue walkers pass
// over those), the mark is set, the files are renamed into place, and only
// then is the line counted done.  The next visit starts after the last line
// done, in the same bucket; for a line that carries the mark it places only
// the files whose temporary is still there -- a file already renamed was
// queued (and may have been sent), so it is not made again.
#pragma once

#include <atomic>
#include <string>

inline constexpr const char* kBulkBuildLock = "BUILD.LCK";
inline constexpr const char* kBulkJobLock = "LOCK.LCK";
inline constexpr const char* kBulkDelayPrefix = "QDelay-";
inline constexpr const char* kBulkDelaySuffix = ".FLG";
inline constexpr const char* kBulkBlockMask = "R*.BLK";
inline constexpr const char* kBulkProgressSuffix = ".PRG";
inline constexpr const char* kBulkCounterMark = "@@CTR@@";
inline constexpr int kBulkMaxTemplates = 99;
inline constexpr int kBulkMaxPasses = 20;

// The thread procedure; start-up runs three.  Its argument is the
// program's stop flag (a std::atomic<int>*, alive as long as the thread).
// Visits every job once a second until the flag is set.
void ThreadProcessBulkQ(void* stopFlag);

// One walk over the bulk directory: every job directory visited once, the
// walk and each job's expansion ending early once `stop` is set (the rest
// is done after the restart).
void ProcessBulkQueueOnce(const std::atomic<int>& stop);
// One visit of the job in `jobDir` (ending in "/").  Result 1 when the job
// was complete (or broken) and its directory deleted, else 0.
int ProcessBulkJob(const std::string& jobDir, const std::atomic<int>& stop);

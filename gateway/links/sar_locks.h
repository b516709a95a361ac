// Long-message locks: all segments of one long message go out over one link.
//
// Each segment is its own queue file "SAR-<address>-<ref>-<count>-<n>.req"
// and every link thread walks the same queue, so the links agree through a
// lock file beside the segments, "SAR-<address>-<ref>.LCK", whose content is
// a NUL-terminated text that other gateway processes read as well:
//   - empty or missing: nobody has the message;
//   - "Pending:" + link name: that link claimed it but has sent nothing yet,
//     so another link may still take the claim over;
//   - the link name alone: that link has sent a segment and keeps the rest.
// The claim is rewritten only by an open that lets nobody else write, so one
// thread at a time reads and changes it; a link sending a segment holds the
// file open (reads and writes shared) until the outcome is known.
//
// A lock outlives its last segment by at least 5 seconds: the release hands
// it to the deferred list, whose flush (main loop, every second) deletes it
// once no segment of the message is queued any more.
#pragma once

#include <cstdint>
#include <string>

#include "platform/shared_file.h"

inline constexpr const char* kSarLockExtension = ".LCK";
inline constexpr const char* kSarPendingPrefix = "Pending:";
// How long a released lock stays before the flush may delete it.
inline constexpr uint32_t kDeferredLockDelayMs = 5000;

// Whether link `linkName` may send the segment `fileName` of the queue
// subdirectory `subdir` (empty: the queue root).  Result 1 when it may:
// `lock` is then the open lock file, to be handed to SarLockRelease after
// the outcome, or closed when no lock applies (not a segment name, or
// [TOLVA] `DisableLongMessageSMSCCheck` on).  Result 0, `lock` closed, when
// another link owns the message or the lock cannot be opened now (the
// segment waits for a later pass).
int SarLockAcquire(const std::string& fileName, const std::string& subdir,
                   const std::string& linkName, SharedFile& lock);

// Ends what SarLockAcquire began.  A successful send (`failed` 0) makes a
// pending or empty claim firm (the link's name); a failed one leaves a
// pending claim pending for another link to take.  `lock` is closed; when
// no segment of the message is left queued the lock goes to the deferred
// list.  A closed `lock` does nothing.
void SarLockRelease(const std::string& fileName, const std::string& subdir,
                    const std::string& linkName, int failed, SharedFile& lock);

// Puts a lock file on the deferred list: `pattern` the message's segments
// (queue directory + "SAR-<address>-<ref>-*.REQ"), `lockPath` the lock.
// Thread-safe.
void DeferredLockAdd(const std::string& pattern, const std::string& lockPath);
// Deletes the listed locks whose segments are all gone, oldest first,
// stopping at the first one checked 5 seconds ago or less unless `all` is 1
// (the stop).  One whose segments came back is kept and checked again
// later.  Thread-safe; the main loop calls it every second.
void DeferredLockFlush(int all);
// The same two on a given tick count (GetTickCount32), for tests of the
// timing.
void DeferredLockAddAt(const std::string& pattern, const std::string& lockPath, uint32_t now);
void DeferredLockFlushAt(int all, uint32_t now);
// The number of locks on the deferred list.
size_t DeferredLockCount();

// The numbered end of a segment name "SAR-<address>-<ref>-<count>-<n>.<ext>":
// `head` is the name up to and with the dash before the segment number, so
// that head + another number + `tail` names another segment of the same
// message exactly as its producer spelled it.
struct SarSegmentName {
  std::string head;
  std::string tail;  // what follows the number: the extension as the name has it
  unsigned long count = 0;
  unsigned long number = 0;
};
// Result 1 with `out` filled when `fileName` is a segment name with a
// count and a number (either may read 0), 0 otherwise.
int SplitSarSegmentName(const std::string& fileName, SarSegmentName& out);

// 0 while a lower-numbered segment of the same message as `fileName` is
// still queued in `queueDir` (with its trailing "/"); 1 otherwise, and for
// every name that is not a segment or whose count or number is 0.
int SarSegmentReady(const std::string& queueDir, const std::string& fileName);

// The lock file name of a segment name ("SAR-<address>-<ref>.LCK"), and the
// pattern of its segments ("SAR-<address>-<ref>-*.REQ").  Empty when the
// name is no segment name.
std::string SarLockFileName(const std::string& fileName);
std::string SarSegmentPattern(const std::string& fileName);

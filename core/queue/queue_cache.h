// The queue directory cache.  With [TOLVA] `UseQCache` on, one thread lists
// the outbound queue every 250 ms into a QueueSnapshot, and the link
// threads' queue passes take their listings from the snapshot instead of
// the disk (StartCachedQueuePass of queue_walk.h), as do the six
// find-first / find-next / find-close look-alikes below.  With the cache
// off the six functions list the disk, so a queue pass is written once for
// both cases.
//
// A snapshot is built whole and then published under the cache lock in one
// pointer exchange, so a reader never sees one half-built; a walk keeps the
// snapshot it started on, so a rebuild never disturbs a walk under way.  A
// listed file may be gone already (the pass then fails to open it), and a
// file written after the last rebuild is met one rebuild later.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file_names.h"

// The files a snapshot holds.
inline constexpr const char* kQueueCacheMask = "*.REQ";

struct QueueSnapshotDir {
  std::string name;      // "." for the queue directory itself
  size_t firstFile = 0;  // index of its first file
  size_t endFile = 0;    // one past its last
};

// The outbound queue as one rebuild listed it: every "*.REQ" entry, grouped
// by directory in listing order, and the directories that held any.  The
// names are kept without their directory, end to end in one text, so that a
// million queued files cost one block and an index rather than a million
// strings.
struct QueueSnapshot {
  std::string queueDir;  // with a trailing "/"
  uint32_t builtAt = 0;  // GetTickCount32 when the rebuild started listing
  std::vector<QueueSnapshotDir> dirs;
  std::string names;           // the file names, end to end
  std::vector<uint32_t> ends;  // where each name ends in `names`

  size_t FileCount() const { return ends.size(); }
  // The name of file `i` without its directory.
  std::string_view FileName(size_t i) const {
    const size_t from = i == 0 ? 0 : ends[i - 1];
    return std::string_view(names).substr(from, ends[i] - from);
  }
  // Its relative name: "name" in the queue directory, "subdir/name" below.
  std::string RelativeName(const QueueSnapshotDir& dir, size_t i) const;
  // Bytes the snapshot holds on the heap.
  size_t MemoryBytes() const;
};

// One walk over a listing (cached or from the disk).  Owned by one thread.
// The find data handed out carry the name, and, for directories of a cached
// walk, the directory flag only.
struct QCacheFindHandle {
  bool valid = false;
  std::shared_ptr<const std::vector<FoundFile>> listing;  // cache off: the disk's entries
  std::shared_ptr<const QueueSnapshot> snapshot;          // cache on: the snapshot walked
  size_t cursor = 0;                                      // next entry to hand out
  size_t end = 0;                                         // one past the last entry of this walk
};
// The rebuild thread: registers as "ThreadProcessQCache", rebuilds the
// snapshot of the outbound queue every 250 ms until the stop flag is set.
// Its argument is the program's stop flag (a std::atomic<int>*, alive as
// long as the thread).
void ThreadProcessQCache(void* stopFlag);
// 1 once the first snapshot is published (never cleared).  Start-up waits
// for it before it goes on.
int IsQCacheReady();

// Lists `queueDir` (every subdirectory, "*.REQ") in one pass of
// queue_walk.h into a new snapshot and publishes it; a subdirectory without
// such files is removed when stale, by the pass's rule.  Result 1, or 0 when
// `stop` cut the listing short or memory ran out (nothing is then
// published).
int RebuildQueueSnapshot(const std::string& queueDir, const std::atomic<int>& stop);
// The snapshot published last, or null.
std::shared_ptr<const QueueSnapshot> GetQueueSnapshot();

// Directory walk of the outbound queue (`pattern` is the queue directory
// followed by "*").  Result 1 with the first entry in `data`, or 0 (the
// invalid handle: no snapshot yet, no memory, nothing listed).  With the
// cache off the disk's listing is walked, "." and ".." included; while that
// walk is open, a file walk of the queue directory itself on the same
// thread takes its files from the same listing, so a pass lists the queue
// directory once.
int QCacheFindFirstDir(const std::string& pattern, QCacheFindHandle& handle, FoundFile& data);
// The next entry.  Result 1, or 0 at the end.
int QCacheFindNextDir(QCacheFindHandle& handle, FoundFile& data);
void QCacheFindCloseDir(QCacheFindHandle& handle);

// File walk of one directory that a directory walk handed out as `dirData`;
// `pattern` is the outbound queue directory, the subdirectory and "/" (none
// for the queue directory itself) and a mask.  With the cache on the mask
// is not applied (the snapshot holds "*.REQ" files only) and a pattern
// outside the outbound queue gives the invalid handle.  Result 1 with the
// first name in `data`, or 0 when nothing qualifies.
int QCacheFindFirstFile(const std::string& pattern, QCacheFindHandle& handle, FoundFile& data,
                        const FoundFile& dirData);
int QCacheFindNextFile(QCacheFindHandle& handle, FoundFile& data);
void QCacheFindCloseFile(QCacheFindHandle& handle);

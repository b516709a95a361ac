// The queue directory cache.  With [TOLVA] `UseQCache` on, one thread lists
// the outbound queue every 250 ms into a QueueSnapshot, and the link
// threads' queue passes list the snapshot instead of the disk through the
// six find-first / find-next / find-close look-alikes below.  With the cache
// off the six functions list the disk, so a queue pass is written once for
// both cases.
//
// A snapshot is built whole and then published under the cache lock in one
// pointer exchange, so a reader never sees one half-built; a walk keeps the
// snapshot it started on, so a rebuild never disturbs a walk under way.  A
// listed file may be gone already (the pass then fails to open it), and a
// file written after the last rebuild is met one rebuild later.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "platform/file_names.h"

struct QueueSnapshotDir {
  std::string name;      // "." for the queue directory itself
  size_t firstFile = 0;  // index in `files` of its first file
};

// The outbound queue as one rebuild listed it: the relative names of every
// "*.REQ" entry, grouped by directory in listing order ("name" in the queue
// directory, "subdir/name" below it), and the directories that held any.
struct QueueSnapshot {
  std::string queueDir;  // with a trailing "/"
  std::vector<std::string> files;
  std::vector<QueueSnapshotDir> dirs;
};

// One walk over a listing (cached or from the disk).  Owned by one thread.
// The find data handed out carry the name, and, for directories of a cached
// walk, the directory flag only.
struct QCacheFindHandle {
  bool valid = false;
  std::vector<FoundFile> listing;                 // cache off: the disk's entries
  std::shared_ptr<const QueueSnapshot> snapshot;  // cache on: the snapshot walked
  size_t cursor = 0;                              // next entry to hand out
  size_t end = 0;                                 // one past the last entry of this walk
  size_t prefixLength = 0;                        // of "subdir/" on the cached file names
};

// The rebuild thread: registers as "ThreadProcessQCache", rebuilds the
// snapshot of the outbound queue every 250 ms until the stop flag is set.
void ThreadProcessQCache(void* argument);
// 1 once the first snapshot is published (never cleared).  Start-up waits
// for it before it goes on.
int IsQCacheReady();

// Lists `queueDir` (every subdirectory, "*.REQ") into a new snapshot and
// publishes it.  A subdirectory without such files is listed once more and,
// when it still holds none, removed if stale.  Result 1, or 0 when the stop
// flag cut the listing short (nothing is then published).
int RebuildQueueSnapshot(const std::string& queueDir);
// The snapshot published last, or null.
std::shared_ptr<const QueueSnapshot> GetQueueSnapshot();

// Directory walk of the outbound queue (`pattern` is the queue directory
// followed by "*").  Result 1 with the first entry in `data`, or 0 (the
// invalid handle: no snapshot yet, no memory, nothing listed).  With the
// cache off the disk's listing is walked, "." and ".." included.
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

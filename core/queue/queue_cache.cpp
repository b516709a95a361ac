// The queue directory cache (see queue_cache.h).
#include "core/queue/queue_cache.h"

#include <strings.h>

#include <atomic>
#include <new>
#include <utility>

#include "core/base/text_utils.h"
#include "core/base/thread_table.h"
#include "core/queue/queue_dirs.h"
#include "core/queue/queue_scan.h"
#include "core/queue/queue_settings.h"
#include "core/queue/queue_walk.h"
#include "platform/clock.h"
#include "platform/threads.h"

namespace {

constexpr uint32_t kRebuildPauseMs = 250;
constexpr size_t kMaxDirNameLength = 499;

// Held only for the pointer exchange: readers copy the pointer and walk the
// snapshot without it.
CriticalSection gCacheLock;
std::shared_ptr<const QueueSnapshot> gSnapshot;
std::atomic<int> gReady{0};

// With the cache off, a directory walk keeps the whole listing of the
// queue directory it made, and the file walk of the queue directory itself
// that follows on the same thread takes its files from it, so that one pass
// lists the queue directory once.  The listing lives as long as the
// directory walk that made it.
struct DiskDirWalk {
  std::vector<FoundFile> entries;                     // handed out by the walk
  std::shared_ptr<const std::vector<FoundFile>> all;  // every entry ("*")
};
thread_local std::string tRootDir;
thread_local std::weak_ptr<const std::vector<FoundFile>> tRootListing;

// Hands out the next entry of a disk listing.
int NextFromListing(QCacheFindHandle& handle, FoundFile& data) {
  if (!handle.valid || !handle.listing || handle.cursor >= handle.listing->size()) return 0;
  data = (*handle.listing)[handle.cursor++];
  return 1;
}

void SplitPattern(const std::string& pattern, std::string& dir, std::string& mask) {
  const size_t slash = pattern.rfind('/');
  dir = slash == std::string::npos ? "./" : pattern.substr(0, slash + 1);
  mask = slash == std::string::npos ? pattern : pattern.substr(slash + 1);
}

int StartListing(QCacheFindHandle& handle, std::shared_ptr<std::vector<FoundFile>> entries,
                 FoundFile& data) {
  if (entries->empty()) return 0;
  handle.listing = std::move(entries);
  handle.valid = true;
  return NextFromListing(handle, data);
}

void CloseHandle(QCacheFindHandle& handle) {
  handle = QCacheFindHandle();
}

}  // namespace

std::string QueueSnapshot::RelativeName(const QueueSnapshotDir& dir, size_t i) const {
  std::string name(FileName(i));
  return dir.name == "." ? name : dir.name + kQueuePathSeparator + name;
}

size_t QueueSnapshot::MemoryBytes() const {
  size_t bytes = names.capacity() + ends.capacity() * sizeof(uint32_t) +
                 dirs.capacity() * sizeof(QueueSnapshotDir) + queueDir.capacity();
  for (const QueueSnapshotDir& dir : dirs) bytes += dir.name.capacity();
  return bytes;
}

// --- Rebuild -------------------------------------------------------------------

int RebuildQueueSnapshot(const std::string& queueDir, const std::atomic<int>& stop) {
  std::shared_ptr<QueueSnapshot> fresh;
  try {
    fresh = std::make_shared<QueueSnapshot>();
    fresh->builtAt = GetTickCount32();
    QueuePass pass;
    if (StartQueuePass(pass, queueDir, kEverySubdirPattern)) {
      fresh->queueDir = pass.queueDir;
      std::string subDir;
      std::vector<FoundFile> files;
      while (NextQueuePassDir(pass, kQueueCacheMask, subDir, files)) {
        if (stop.load() != 0) return 0;
        QueueSnapshotDir dir;
        dir.name = subDir.empty() ? std::string(".") : subDir.substr(0, kMaxDirNameLength);
        dir.firstFile = fresh->ends.size();
        for (const FoundFile& file : files) {
          // A directory the mask takes is walked as one, never handed out as a file.
          if (file.isDirectory) continue;
          if (fresh->names.size() + file.name.size() > UINT32_MAX) return 0;
          fresh->names += file.name;
          fresh->ends.push_back(static_cast<uint32_t>(fresh->names.size()));
        }
        dir.endFile = fresh->ends.size();
        if (dir.endFile != dir.firstFile) fresh->dirs.push_back(std::move(dir));
      }
    } else {
      fresh->queueDir = pass.queueDir;
    }
  } catch (const std::bad_alloc&) {
    return 0;  // the old snapshot stays; the next rebuild tries again
  }
  std::shared_ptr<const QueueSnapshot> published = std::move(fresh);
  {
    SectionLock lock(gCacheLock);
    gSnapshot.swap(published);
  }
  gReady.store(1);
  return 1;  // the old snapshot goes with its last walk
}

std::shared_ptr<const QueueSnapshot> GetQueueSnapshot() {
  SectionLock lock(gCacheLock);
  return gSnapshot;
}

void ThreadProcessQCache(void* stopFlag) {
  const std::atomic<int>& stop = *static_cast<const std::atomic<int>*>(stopFlag);
  BeginWorkerThread("ThreadProcessQCache");
  while (stop.load() == 0) {
    RebuildQueueSnapshot(GetQueueRootDir(), stop);
    if (stop.load() == 0) SleepMs(kRebuildPauseMs);
  }
  EndWorkerThread();
}

int IsQCacheReady() {
  return gReady.load();
}

// --- Directory walk ------------------------------------------------------------

int QCacheFindFirstDir(const std::string& pattern, QCacheFindHandle& handle, FoundFile& data) {
  handle = QCacheFindHandle();
  if (!gQueueSettings.useQCache) {
    // The disk as a system find-first lists it: "." and ".." first when the
    // mask takes them.
    std::string dir, mask;
    SplitPattern(pattern, dir, mask);
    QueuePass pass;
    const int listed = StartQueuePass(pass, dir, kEverySubdirPattern);
    auto all = std::make_shared<std::vector<FoundFile>>(std::move(pass.root));
    auto walk = std::make_shared<DiskDirWalk>();
    if (listed) {
      for (const char* dots : {".", ".."}) {
        if (!MatchFileName(mask, dots)) continue;
        FoundFile entry;
        entry.name = dots;
        entry.isDirectory = true;
        walk->entries.push_back(std::move(entry));
      }
    }
    for (const FoundFile& entry : *all) {
      if (MatchFileName(mask, entry.name)) walk->entries.push_back(entry);
    }
    if (walk->entries.empty()) return 0;
    walk->all = all;
    tRootDir = dir;
    tRootListing = all;
    handle.listing = std::shared_ptr<const std::vector<FoundFile>>(walk, &walk->entries);
    handle.valid = true;
    return NextFromListing(handle, data);
  }
  handle.snapshot = GetQueueSnapshot();
  if (!handle.snapshot || handle.snapshot->dirs.empty()) {
    handle.snapshot.reset();
    return 0;
  }
  handle.valid = true;
  handle.end = handle.snapshot->dirs.size();
  return QCacheFindNextDir(handle, data);
}

int QCacheFindNextDir(QCacheFindHandle& handle, FoundFile& data) {
  if (!handle.snapshot) return NextFromListing(handle, data);
  if (!handle.valid || handle.cursor >= handle.end) return 0;
  data = FoundFile();
  data.name = handle.snapshot->dirs[handle.cursor++].name;
  data.isDirectory = true;
  return 1;
}

void QCacheFindCloseDir(QCacheFindHandle& handle) {
  CloseHandle(handle);
}

// --- File walk -----------------------------------------------------------------

int QCacheFindFirstFile(const std::string& pattern, QCacheFindHandle& handle, FoundFile& data,
                        const FoundFile& dirData) {
  handle = QCacheFindHandle();
  if (!gQueueSettings.useQCache) {
    std::string dir, mask;
    SplitPattern(pattern, dir, mask);
    auto entries = std::make_shared<std::vector<FoundFile>>();
    std::shared_ptr<const std::vector<FoundFile>> root = tRootListing.lock();
    if (root && dir == tRootDir) {
      SelectMatching(*root, mask, *entries);  // this pass's listing of the queue directory
    } else {
      FindFiles(dir, mask, *entries);
    }
    return StartListing(handle, std::move(entries), data);
  }
  std::shared_ptr<const QueueSnapshot> snapshot = GetQueueSnapshot();
  if (!snapshot || !StartsWithNoCase(pattern, snapshot->queueDir)) return 0;
  const QueueSnapshotDir* dir = nullptr;
  for (const QueueSnapshotDir& candidate : snapshot->dirs) {
    if (strcasecmp(candidate.name.c_str(), dirData.name.c_str()) == 0) {
      dir = &candidate;
      break;
    }
  }
  if (dir == nullptr || dir->firstFile == dir->endFile) return 0;
  handle.cursor = dir->firstFile;
  handle.end = dir->endFile;
  handle.snapshot = std::move(snapshot);
  handle.valid = true;
  return QCacheFindNextFile(handle, data);
}

int QCacheFindNextFile(QCacheFindHandle& handle, FoundFile& data) {
  if (!handle.snapshot) return NextFromListing(handle, data);
  if (!handle.valid || handle.cursor >= handle.end) return 0;
  data = FoundFile();
  data.name = handle.snapshot->FileName(handle.cursor++);
  return 1;
}

void QCacheFindCloseFile(QCacheFindHandle& handle) {
  CloseHandle(handle);
}

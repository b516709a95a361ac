// The queue directory cache (see queue_cache.h).
#include "core/queue/queue_cache.h"

#include <strings.h>

#include <atomic>
#include <new>
#include <utility>

#include "core/base/gateway_settings.h"
#include "core/queue/queue_dirs.h"
#include "core/queue/queue_scan.h"
#include "core/base/text_utils.h"
#include "core/base/thread_table.h"
#include "platform/clock.h"
#include "platform/threads.h"

namespace {

constexpr uint32_t kRebuildPauseMs = 250;
constexpr const char* kCachedMask = "*.REQ";
constexpr size_t kMaxDirNameLength = 499;

// Held only for the pointer exchange: readers copy the pointer and walk the
// snapshot without it.
CriticalSection gCacheLock;
std::shared_ptr<const QueueSnapshot> gSnapshot;
std::atomic<int> gReady{0};

int Stopping() {
  return gSettings.stopFlag.load() != 0 ? 1 : 0;
}

// Hands out the next entry of a disk listing.
int NextFromListing(QCacheFindHandle& handle, FoundFile& data) {
  if (!handle.valid || handle.cursor >= handle.listing.size()) return 0;
  data = handle.listing[handle.cursor++];
  return 1;
}

// The disk's listing of `pattern` ("dir/mask"), as a system find-first
// gives it: "." and ".." first when the mask takes them.
int FirstFromDisk(const std::string& pattern, QCacheFindHandle& handle, FoundFile& data,
                  bool withDots) {
  handle = QCacheFindHandle();
  std::vector<FoundFile> found;
  FindFilesByMask(pattern, found);
  const size_t slash = pattern.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : pattern.substr(0, slash + 1);
  const std::string mask = slash == std::string::npos ? pattern : pattern.substr(slash + 1);
  if (withDots && IsDirectory(dir)) {
    for (const char* dots : {".", ".."}) {
      if (!MatchFileName(mask, dots)) continue;
      FoundFile entry;
      entry.name = dots;
      entry.isDirectory = true;
      handle.listing.push_back(std::move(entry));
    }
  }
  for (FoundFile& entry : found) handle.listing.push_back(std::move(entry));
  if (handle.listing.empty()) return 0;
  handle.valid = true;
  return NextFromListing(handle, data);
}

void CloseHandle(QCacheFindHandle& handle) {
  handle = QCacheFindHandle();
}

}  // namespace

// --- Rebuild -------------------------------------------------------------------

int RebuildQueueSnapshot(const std::string& queueDirIn) {
  std::shared_ptr<QueueSnapshot> fresh;
  try {
    fresh = std::make_shared<QueueSnapshot>();
    fresh->queueDir = queueDirIn;
    if (fresh->queueDir.empty() || fresh->queueDir.back() != '/') fresh->queueDir += '/';
    std::vector<FoundFile> entries;
    FindFiles(fresh->queueDir, "*", entries);
    std::vector<std::string> dirNames{"."};
    if (IsDirectory(fresh->queueDir)) {
      for (const FoundFile& entry : entries) {
        if (entry.isDirectory) dirNames.push_back(entry.name.substr(0, kMaxDirNameLength));
      }
    } else {
      dirNames.clear();
    }
    std::vector<FoundFile> files;
    for (const std::string& dirName : dirNames) {
      if (Stopping()) return 0;
      const bool isRoot = dirName == ".";
      const std::string path = isRoot ? fresh->queueDir : fresh->queueDir + dirName;
      FindFiles(path, kCachedMask, files);
      if (files.empty()) {
        if (!isRoot) {
          // Once more before the directory counts as empty: a producer may
          // have just made it for a file it is writing.
          FindFiles(path, kCachedMask, files);
          if (files.empty()) RemoveStaleQueueDir(path);
        }
        if (files.empty()) continue;
      }
      fresh->dirs.push_back(QueueSnapshotDir{dirName, fresh->files.size()});
      for (const FoundFile& file : files)
        fresh->files.push_back(isRoot ? file.name : dirName + kQueuePathSeparator + file.name);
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

void ThreadProcessQCache(void*) {
  BeginWorkerThread("ThreadProcessQCache");
  while (!Stopping()) {
    RebuildQueueSnapshot(GetQueueRootDir());
    if (!Stopping()) SleepMs(kRebuildPauseMs);
  }
  EndWorkerThread();
}

int IsQCacheReady() {
  return gReady.load();
}

// --- Directory walk ------------------------------------------------------------

int QCacheFindFirstDir(const std::string& pattern, QCacheFindHandle& handle, FoundFile& data) {
  if (!gSettings.useQCache) return FirstFromDisk(pattern, handle, data, true);
  handle = QCacheFindHandle();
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
  if (!gSettings.useQCache) return FirstFromDisk(pattern, handle, data, false);
  handle = QCacheFindHandle();
  std::shared_ptr<const QueueSnapshot> snapshot = GetQueueSnapshot();
  if (!snapshot || !StartsWithNoCase(pattern, snapshot->queueDir)) return 0;
  const std::string rest = pattern.substr(snapshot->queueDir.size());
  const size_t slash = rest.rfind('/');
  const std::string prefix = slash == std::string::npos ? std::string() : rest.substr(0, slash + 1);

  const QueueSnapshotDir* dir = nullptr;
  for (const QueueSnapshotDir& candidate : snapshot->dirs) {
    if (strcasecmp(candidate.name.c_str(), dirData.name.c_str()) == 0) {
      dir = &candidate;
      break;
    }
  }
  if (dir == nullptr) return 0;
  // The directory's files follow its first one; the walk ends at the first
  // name of another directory.
  size_t end = dir->firstFile;
  while (end < snapshot->files.size()) {
    const std::string& name = snapshot->files[end];
    const bool qualifies = prefix.empty() ? name.find(kQueuePathSeparator) == std::string::npos
                                          : StartsWithNoCase(name, prefix) != 0;
    if (!qualifies) break;
    ++end;
  }
  if (end == dir->firstFile) return 0;
  handle.snapshot = std::move(snapshot);
  handle.valid = true;
  handle.cursor = dir->firstFile;
  handle.end = end;
  handle.prefixLength = prefix.size();
  return QCacheFindNextFile(handle, data);
}

int QCacheFindNextFile(QCacheFindHandle& handle, FoundFile& data) {
  if (!handle.snapshot) return NextFromListing(handle, data);
  if (!handle.valid || handle.cursor >= handle.end) return 0;
  data = FoundFile();
  data.name = handle.snapshot->files[handle.cursor++].substr(handle.prefixLength);
  return 1;
}

void QCacheFindCloseFile(QCacheFindHandle& handle) {
  CloseHandle(handle);
}

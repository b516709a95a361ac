// The one walk over a queue directory tree (see queue_walk.h).
#include "core/queue/queue_walk.h"

#include <strings.h>

#include <atomic>
#include <utility>

#include "core/queue/queue_cache.h"
#include "core/queue/queue_scan.h"
#include "core/queue/queue_settings.h"
#include "platform/clock.h"

namespace {

std::atomic<uint64_t> gListings{0};
std::atomic<uint32_t> gRestMaxAgeForTests{0};

int ListDirectory(const std::string& path, std::string_view mask, std::vector<FoundFile>& out) {
  gListings.fetch_add(1, std::memory_order_relaxed);
  return FindFiles(path, mask, out);
}

}  // namespace

int StartQueuePass(QueuePass& pass, const std::string& queueDir, std::string_view dirPattern) {
  pass = QueuePass();
  pass.queueDir = queueDir;
  if (pass.queueDir.empty() || pass.queueDir.back() != '/') pass.queueDir += '/';
  // FindFiles gives nothing for a directory it cannot open, and an empty
  // queue directory lists nothing either: only the first ends the pass.
  pass.currentListedAt = GetTickCount32();
  if (ListDirectory(pass.queueDir, "*", pass.root) == 0 && !IsDirectory(pass.queueDir)) return 0;
  pass.dirs.emplace_back();
  for (const FoundFile& entry : pass.root) {
    if (entry.isDirectory && MatchFileName(dirPattern, entry.name)) pass.dirs.push_back(entry.name);
  }
  return 1;
}

int StartCachedQueuePass(QueuePass& pass, const std::string& queueDir, std::string_view dirPattern,
                         std::string_view mask) {
  // The snapshot holds the files of one mask only.
  if (!gQueueSettings.useQCache || strcasecmp(std::string(mask).c_str(), kQueueCacheMask) != 0)
    return StartQueuePass(pass, queueDir, dirPattern);
  std::shared_ptr<const QueueSnapshot> snapshot = GetQueueSnapshot();
  std::string dir = queueDir;
  if (dir.empty() || dir.back() != '/') dir += '/';
  if (!snapshot || snapshot->queueDir != dir) return StartQueuePass(pass, queueDir, dirPattern);
  pass = QueuePass();
  pass.queueDir = dir;
  pass.currentListedAt = snapshot->builtAt;
  pass.dirs.emplace_back();
  pass.snapshotDirs.push_back(QueuePass::kNotInSnapshot);
  for (size_t i = 0; i < snapshot->dirs.size(); ++i) {
    const std::string& name = snapshot->dirs[i].name;
    if (name == ".") {
      pass.snapshotDirs[0] = i;
    } else if (MatchFileName(dirPattern, name)) {
      pass.dirs.push_back(name);
      pass.snapshotDirs.push_back(i);
    }
  }
  pass.snapshot = std::move(snapshot);
  return 1;
}

namespace {

// The files the snapshot holds for directory `index` of the pass that
// match `mask`, in listing order.
void TakeFromSnapshot(const QueuePass& pass, size_t index, std::string_view mask,
                      std::vector<FoundFile>& entries) {
  entries.clear();
  const size_t at = pass.snapshotDirs[index];
  if (at == QueuePass::kNotInSnapshot) return;
  const QueueSnapshotDir& dir = pass.snapshot->dirs[at];
  entries.reserve(dir.endFile - dir.firstFile);
  for (size_t i = dir.firstFile; i < dir.endFile; ++i) {
    const std::string_view name = pass.snapshot->FileName(i);
    if (!MatchFileName(mask, name)) continue;
    FoundFile entry;
    entry.name = name;
    entries.push_back(std::move(entry));
  }
}

}  // namespace

int NextQueuePassDir(QueuePass& pass, std::string_view mask, std::string& subDir,
                     std::vector<FoundFile>& entries) {
  if (pass.nextDir >= pass.dirs.size()) {
    while (!pass.rests.empty()) {
      QueuePassRest rest = std::move(pass.rests.front());
      pass.rests.pop_front();
      const uint32_t maxAgeMs = gRestMaxAgeForTests.load(std::memory_order_relaxed);
      if (TicksSince(rest.listedAt) > (maxAgeMs != 0 ? maxAgeMs : rest.maxAgeMs)) continue;
      subDir = pass.current = std::move(rest.subDir);
      entries = std::move(rest.entries);
      pass.currentListedAt = rest.listedAt;
      return 1;
    }
    return 0;
  }
  const size_t index = pass.nextDir++;
  subDir = pass.current = pass.dirs[index];
  if (pass.snapshot) {
    // Listed by the last rebuild, which also shed the stale subdirectories.
    pass.currentListedAt = pass.snapshot->builtAt;
    TakeFromSnapshot(pass, index, mask, entries);
    return 1;
  }
  if (subDir.empty()) {
    // The queue directory's own files come from the listing that gave the
    // subdirectories (its time is the pass's start); the pass needs it no
    // longer, so it is handed over.
    entries = std::move(pass.root);
    pass.root.clear();
    std::erase_if(entries,
                  [mask](const FoundFile& entry) { return !MatchFileName(mask, entry.name); });
    return 1;
  }
  const std::string path = pass.queueDir + subDir;
  // A directory that cannot be listed gives no entries and is offered like
  // an empty one.
  pass.currentListedAt = GetTickCount32();
  ListDirectory(path, mask, entries);
  if (entries.empty())
    RemoveStaleQueueDir(path,
                        pass.staleDirSeconds != 0 ? pass.staleDirSeconds : kQueueStaleDirSeconds);
  return 1;
}

void KeepQueuePassRest(QueuePass& pass, std::vector<FoundFile> rest, uint32_t maxAgeMs) {
  if (rest.empty()) return;
  pass.rests.push_back(
      QueuePassRest{pass.current, std::move(rest), pass.currentListedAt, maxAgeMs});
}

void SetQueuePassRestMaxAgeForTests(uint32_t ms) {
  gRestMaxAgeForTests.store(ms, std::memory_order_relaxed);
}

uint64_t QueuePassListingsForTests() {
  return gListings.load(std::memory_order_relaxed);
}

void SelectMatching(const std::vector<FoundFile>& listing, std::string_view mask,
                    std::vector<FoundFile>& out) {
  out.clear();
  for (const FoundFile& entry : listing) {
    if (MatchFileName(mask, entry.name)) out.push_back(entry);
  }
}

// The one walk over a queue directory tree (see queue_walk.h).
#include "core/queue/queue_walk.h"

#include <utility>

#include "core/queue/queue_scan.h"

int StartQueuePass(QueuePass& pass, const std::string& queueDir, std::string_view dirPattern) {
  pass = QueuePass();
  pass.queueDir = queueDir;
  if (pass.queueDir.empty() || pass.queueDir.back() != '/') pass.queueDir += '/';
  // FindFiles gives nothing for a directory it cannot open, and an empty
  // queue directory lists nothing either: only the first ends the pass.
  if (FindFiles(pass.queueDir, "*", pass.root) == 0 && !IsDirectory(pass.queueDir)) return 0;
  pass.dirs.emplace_back();
  for (const FoundFile& entry : pass.root) {
    if (entry.isDirectory && MatchFileName(dirPattern, entry.name)) pass.dirs.push_back(entry.name);
  }
  return 1;
}

int NextQueuePassDir(QueuePass& pass, std::string_view mask, std::string& subDir,
                     std::vector<FoundFile>& entries) {
  if (pass.nextDir >= pass.dirs.size()) return 0;
  subDir = pass.dirs[pass.nextDir++];
  if (subDir.empty()) {
    // The queue directory's own files come from the listing that gave the
    // subdirectories; the pass needs it no longer, so it is handed over.
    entries = std::move(pass.root);
    pass.root.clear();
    std::erase_if(entries, [mask](const FoundFile& entry) { return !MatchFileName(mask, entry.name); });
    return 1;
  }
  const std::string path = pass.queueDir + subDir;
  // A directory that cannot be listed gives no entries and is offered like
  // an empty one.
  FindFiles(path, mask, entries);
  if (entries.empty()) RemoveStaleQueueDir(path);
  return 1;
}

void SelectMatching(const std::vector<FoundFile>& listing, std::string_view mask,
                    std::vector<FoundFile>& out) {
  out.clear();
  for (const FoundFile& entry : listing) {
    if (MatchFileName(mask, entry.name)) out.push_back(entry);
  }
}

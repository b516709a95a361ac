// Counting the outbound queue's files (see queue_count.h).
#include "core/queue/queue_count.h"

#include <vector>

#include "core/base/text_utils.h"
#include "core/queue/queue_dirs.h"
#include "platform/file_names.h"

namespace {

// The queue directory is listed once in full, its own files are matched against this mask in
// memory, and each chosen subdirectory is then listed with the mask.
constexpr const char* kQueuedMask = "*.REQ";

uint32_t CountPlainFiles(const std::vector<FoundFile>& entries) {
  uint32_t count = 0;
  for (const FoundFile& entry : entries) count += entry.isDirectory ? 0 : 1;
  return count;
}

}  // namespace

int IsRelayQueueDir(std::string_view name) {
  return StartsWithNoCase(name, kRelayQueuePrefix) ? 1 : 0;
}

uint32_t CountOutboundQueueFiles(const std::string& queueDir, RelayQueueFiles relay,
                                 const std::atomic<int>* stop) {
  std::string root = queueDir;
  // An empty path stays empty: a slash added to it would name the filesystem root.
  if (!root.empty() && root.back() != '/') root += '/';
  std::vector<FoundFile> entries;
  FindFiles(root, "*", entries);
  uint32_t count = 0;
  if (relay != RelayQueueFiles::kOnly) {
    for (const FoundFile& entry : entries) {
      if (!entry.isDirectory && MatchFileName(kQueuedMask, entry.name)) ++count;
    }
  }
  std::vector<FoundFile> inside;
  for (const FoundFile& entry : entries) {
    if (!entry.isDirectory) continue;
    const bool relays = IsRelayQueueDir(entry.name) != 0;
    // kIncluded meets neither condition, so it skips no subdirectory.
    if ((relay == RelayQueueFiles::kLeftOut && relays) ||
        (relay == RelayQueueFiles::kOnly && !relays)) {
      continue;
    }
    if (stop != nullptr && stop->load() != 0) break;
    // The vector is reused for each directory, so the sum relies on FindFiles replacing its
    // contents, not appending; entries left over would be counted twice.
    FindFiles(root + entry.name + "/", kQueuedMask, inside);
    count += CountPlainFiles(inside);
  }
  return count;
}

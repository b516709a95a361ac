// The one walk over a queue directory tree.  QueueScan (queue_scan.h), the
// queue cache's rebuild and its find look-alikes with the cache off
// (queue_cache.h) all walk through here, so the order of a walk, what it
// enters and how it sheds empty subdirectories are written once.
//
// A pass lists the queue directory once: its subdirectories and its own
// files come from that one listing.  Each subdirectory is listed when the
// pass reaches it (one level down only).  Listings carry names and types;
// sizes and times are not read.
//
// The stale-subdirectory rule: a subdirectory whose listing holds no entry
// for the walk's mask is offered to RemoveStaleQueueDir, which removes it
// when it is empty and has stood unwritten for a minute.  A producer that
// has just made such a directory for its file is safe: the directory is
// young, or its "~name.tmp" is in it, or -- should the removal come first --
// the producer finds the directory gone and makes it again (unique_names.h).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file_names.h"

// Subdirectory patterns of a pass.
inline constexpr const char* kEverySubdirPattern = "*";  // outbound queue
inline constexpr const char* kPlainSubdirPattern = "*.";  // names without an extension

// One pass.  Owned by one thread.
struct QueuePass {
  std::string queueDir;           // with a trailing "/"
  std::vector<FoundFile> root;    // the queue directory's entries, listed once
  std::vector<std::string> dirs;  // "" (the queue directory itself), then the subdirectories
  size_t nextDir = 0;             // index in `dirs` of the directory handed out next
};

// Lists `queueDir` (a trailing "/" is added when missing) once; the pass
// enters the queue directory itself and then, in name order, its
// subdirectories whose names match `dirPattern`.  Result 1, or 0 when the
// directory cannot be listed (the pass is then empty).
int StartQueuePass(QueuePass& pass, const std::string& queueDir, std::string_view dirPattern);

// The next directory of the pass: its name relative to the queue directory
// ("" for the queue directory itself) and its entries matching `mask` in
// name order, directories among them as a find-first lists them.  A
// subdirectory without such entries is offered to RemoveStaleQueueDir
// first.  The queue directory's own entries are taken out of `root` (it is
// empty afterwards).  Result 1, or 0 when the pass is through.
int NextQueuePassDir(QueuePass& pass, std::string_view mask, std::string& subDir,
                     std::vector<FoundFile>& entries);

// The entries of `listing` matching `mask`, in their order.
void SelectMatching(const std::vector<FoundFile>& listing, std::string_view mask,
                    std::vector<FoundFile>& out);

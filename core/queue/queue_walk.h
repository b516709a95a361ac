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
//
// Rounds, for a walker that takes only a share of each directory per visit
// (a link sends a few messages per account, then moves on): the walker
// hands the unoffered rest of a directory's listing back with
// KeepQueuePassRest.  Once every listed directory has been handed out, the
// pass hands out the kept rests again, each in its turn (round robin, the
// order they were kept), without listing them again, until they are used
// up or their listing has grown older than the age the walker gave.  A
// large directory is thus listed once per pass instead of once per share.
// The walker must still expect a listed file to be gone or claimed by
// another walker when it comes to it; files made after the listing are
// seen by the next pass.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file_names.h"

// Subdirectory patterns of a pass.
inline constexpr const char* kEverySubdirPattern = "*";  // outbound queue
inline constexpr const char* kPlainSubdirPattern = "*.";  // names without an extension

// How long a kept rest of a link's pass may be handed out after its
// listing: long enough to spare a large directory most of its listings,
// short enough that new files and other links' changes are seen soon.
inline constexpr uint32_t kQueuePassRestMaxAgeMs = 2000;

// The unoffered end of one directory's listing, kept for a later round.
struct QueuePassRest {
  std::string subDir;
  std::vector<FoundFile> entries;  // in listing order
  uint32_t listedAt = 0;           // GetTickCount32 of the listing
  uint32_t maxAgeMs = 0;
};

// One pass.  Owned by one thread.
struct QueuePass {
  std::string queueDir;           // with a trailing "/"
  std::vector<FoundFile> root;    // the queue directory's entries, listed once
  std::vector<std::string> dirs;  // "" (the queue directory itself), then the subdirectories
  size_t nextDir = 0;             // index in `dirs` of the directory handed out next
  std::string current;            // the directory handed out last
  uint32_t currentListedAt = 0;   // when its entries were listed
  std::deque<QueuePassRest> rests;  // kept rests, in the order they are handed out again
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
// empty afterwards).  After the listed directories come the kept rests
// (their entries as kept; a rest past its age is dropped unseen).  Result
// 1, or 0 when the pass is through.
int NextQueuePassDir(QueuePass& pass, std::string_view mask, std::string& subDir,
                     std::vector<FoundFile>& entries);

// Keeps `rest`, the entries of the directory NextQueuePassDir handed out
// last that the caller has not offered yet, for a later round of this
// pass; it is handed out after the directories already due, while its
// listing is at most `maxAgeMs` old.  An empty rest is not kept.
void KeepQueuePassRest(QueuePass& pass, std::vector<FoundFile> rest, uint32_t maxAgeMs);

// The entries of `listing` matching `mask`, in their order.
void SelectMatching(const std::vector<FoundFile>& listing, std::string_view mask,
                    std::vector<FoundFile>& out);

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
// when it is empty and has stood unwritten for a minute (the relay's walk:
// five minutes).  A producer that
// has just made such a directory for its file is safe: the directory is
// young, or its "~name.tmp" is in it, or -- should the removal come first,
// as it may while an unnamed new file is written -- the producer finds the
// directory gone at its commit and makes it again (unique_names.h).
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
//
// A pass of the outbound queue may take its listings from the queue
// cache's snapshot instead (StartCachedQueuePass): it then lists nothing
// itself, its files are those of the last rebuild, and the stale rule is
// the rebuild's, which walks the disk by this same pass.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file_names.h"

struct QueueSnapshot;

// Subdirectory patterns of a pass.
inline constexpr const char* kEverySubdirPattern = "*";   // outbound queue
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
  std::string queueDir;             // with a trailing "/"
  std::vector<FoundFile> root;      // the queue directory's entries, listed once
  std::vector<std::string> dirs;    // "" (the queue directory itself), then the subdirectories
  size_t nextDir = 0;               // index in `dirs` of the directory handed out next
  std::string current;              // the directory handed out last
  uint32_t currentListedAt = 0;     // when its entries were listed
  std::deque<QueuePassRest> rests;  // kept rests, in the order they are handed out again
  // How long an empty subdirectory must have stood unwritten before the
  // pass removes it (0: RemoveStaleQueueDir's minute).
  uint32_t staleDirSeconds = 0;
  // A pass fed from the queue cache: the snapshot its listings come from
  // (null: the disk), and for each of `dirs` its place in the snapshot's
  // directories (kNotInSnapshot for a queue directory without files).
  std::shared_ptr<const QueueSnapshot> snapshot;
  std::vector<size_t> snapshotDirs;
  static constexpr size_t kNotInSnapshot = static_cast<size_t>(-1);
};

// Lists `queueDir` (a trailing "/" is added when missing) once; the pass
// enters the queue directory itself and then, in name order, its
// subdirectories whose names match `dirPattern`.  Result 1, or 0 when the
// directory cannot be listed (the pass is then empty).
int StartQueuePass(QueuePass& pass, const std::string& queueDir, std::string_view dirPattern);

// StartQueuePass of the outbound queue for walkers of "*.REQ" files (the
// links): with [TOLVA] `UseQCache` on and a snapshot of `queueDir`
// published (queue_cache.h), the pass takes the snapshot's directories and
// files instead of listing the disk, so a pass costs no directory read;
// a listed file may be gone by the time it is offered, and one made after
// the rebuild is met one rebuild later.  Otherwise, or for another mask, it
// is StartQueuePass.  Result as StartQueuePass.
int StartCachedQueuePass(QueuePass& pass, const std::string& queueDir, std::string_view dirPattern,
                         std::string_view mask);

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

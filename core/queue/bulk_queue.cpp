// The bulk queue threads: expanding bulk jobs into outbound queue files.
// The job layout and the crash guarantee are told in bulk_queue.h.
//
// Who meets whom: the writer holds "BUILD.LCK" and each block it is still
// writing open with read sharing only, so a thread can neither open that
// block for writing nor delete the build lock before the writer lets go.
// "LOCK.LCK" is held the same way by the thread working on a job, so a
// second thread's claim fails; it lives in an open, so a thread that died
// leaves nothing that keeps the job from being claimed again.
#include "core/queue/bulk_queue.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include "core/base/day_counters.h"
#include "core/base/debug_log.h"
#include "core/base/file_retry.h"
#include "core/base/file_utils.h"
#include "core/base/text_utils.h"
#include "core/base/thread_table.h"
#include "core/queue/queue_dirs.h"
#include "core/queue/queue_file.h"
#include "core/queue/queue_settings.h"
#include "core/queue/unique_names.h"
#include "platform/clock.h"
#include "platform/file_names.h"
#include "platform/shared_file.h"

namespace {

constexpr const char* kRealm = "ThreadProcessBulkQ";
constexpr size_t kMaxQueuePath = 260;
// An empty job directory is one whose writer has only just made it (the
// build lock comes next); only when it stays empty this long is it taken
// for the leftover of a writer that died.
constexpr time_t kEmptyJobGraceSeconds = 3600;

void (*gStageHook)(int) = nullptr;

void Stage(int stage) {
  if (gStageHook != nullptr) gStageHook(stage);
}

// --- start time -------------------------------------------------------------------------------

// 1 while the job's "QDelay-" flag names a minute still ahead; once the
// minute has come the flag is deleted.  A flag without 12 digits is left
// and does not hold the job.
int IsJobDeferred(const std::string& jobDir) {
  std::vector<FoundFile> flags;
  FindFiles(jobDir, std::string(kBulkDelayPrefix) + "*" + kBulkDelaySuffix, flags);
  for (const FoundFile& flag : flags) {
    if (flag.isDirectory) continue;
    const std::string digits = flag.name.substr(std::strlen(kBulkDelayPrefix), 12);
    bool valid = digits.size() == 12;
    for (char ch : digits) valid = valid && ch >= '0' && ch <= '9';
    if (!valid) continue;
    auto number = [&](size_t at, size_t length) { return std::stoi(digits.substr(at, length)); };
    const int start[5] = {number(0, 4), number(4, 2), number(6, 2), number(8, 2), number(10, 2)};
    const LocalTime now = GetClockLocalTime();
    const int current[5] = {now.year, now.month, now.day, now.hour, now.minute};
    for (int i = 0; i < 5; ++i) {
      if (start[i] > current[i]) return 1;
      if (start[i] < current[i]) break;
    }
    DeleteSharedFileAsListed(jobDir + flag.name);
  }
  return 0;
}

// --- templates ---------------------------------------------------------------------------------

std::vector<std::string> ReadTemplates(const std::string& jobDir) {
  std::vector<std::string> templates;
  for (int k = 1; k <= kBulkMaxTemplates; ++k) {
    std::string text;
    if (!ReadWholeFile(jobDir + "M" + std::to_string(k) + ".REQ", text)) break;
    templates.push_back(std::move(text));
  }
  return templates;
}

// --- block progress ----------------------------------------------------------------------------

// "####xxxx dddddddddd m\r\n": the block's bucket, the lines done, and 1
// while the files of the next line are being committed.
struct BlockProgress {
  SharedFile file;
  std::string bucket;
  uint32_t done = 0;
  int pending = 0;
};

int SaveProgress(BlockProgress& p) {
  char text[64];
  int length =
      snprintf(text, sizeof text, "%-8s %010u %d\r\n", p.bucket.c_str(), p.done, p.pending);
  size_t written = 0;
  return SeekShared(p.file, 0, 0) == 0 &&
                 WriteFileWithRetry(p.file, text, static_cast<size_t>(length), &written)
             ? 1
             : 0;
}

// Opens the block's progress, or starts it with a fresh bucket.  Result 1.
int OpenProgress(const std::string& path, BlockProgress& p) {
  if (!OpenSharedAsListed(path, kAccessRead | kAccessWrite, kShareRead, Disposition::kOpenAlways,
                          p.file))
    return 0;
  char text[64] = {};
  size_t got = 0;
  ReadFileWithRetry(p.file, text, sizeof text - 1, &got);
  char bucket[16] = {};
  unsigned done = 0;
  int pending = 0;
  if (got > 0 && sscanf(text, "%15s %u %d", bucket, &done, &pending) == 3 &&
      std::strncmp(bucket, "####", 4) == 0) {
    p.bucket = bucket;
    p.done = done;
    p.pending = pending;
    return 1;
  }
  char fresh[16];
  snprintf(fresh, sizeof fresh, kBulkBucketFormat, NextUniqueId() & 0xFFFF);
  p.bucket = fresh;
  p.done = 0;
  p.pending = 0;
  return SaveProgress(p);
}

// --- expansion -------------------------------------------------------------------------------

struct BlockLine {
  std::string name;  // queue-file name, "@@CTR@@" not yet replaced
  std::string recipient;
  std::string route;
};

// 0 for a line to skip (blank, no "=").
int ParseBlockLine(char* line, BlockLine& out) {
  line = SkipBlanks(line);
  char* equals = std::strchr(line, '=');
  if (*line == '\0' || equals == nullptr) return 0;
  out.name.assign(line, equals);
  const char* recipient = SkipBlanks(equals + 1);
  const char* semicolon = std::strchr(recipient, ';');
  if (semicolon != nullptr) {
    out.recipient.assign(recipient, semicolon);
    out.route = semicolon + 1;
  } else {
    out.recipient = recipient;
    out.route.clear();
  }
  return 1;
}

// The file name of segment `k`: every "@@CTR@@" (any case) replaced.
std::string SegmentName(const std::string& name, int k) {
  std::string out;
  const size_t markLength = std::strlen(kBulkCounterMark);
  size_t at = 0;
  while (at < name.size()) {
    if (at + markLength <= name.size() &&
        EqualsNoCase(std::string_view(name).substr(at, markLength), kBulkCounterMark)) {
      out += std::to_string(k);
      at += markLength;
    } else {
      out += name[at++];
    }
  }
  return out;
}

// A name from a block must stay a plain name inside the bucket.
bool IsPlainName(const std::string& name) {
  return !name.empty() && name.find('/') == std::string::npos &&
         name.find('\\') == std::string::npos && name != "." && name != "..";
}

std::string TemporaryName(const std::string& dir, const std::string& name) {
  return dir + kQueueTempPrefix + name + kQueueTempSuffix;
}

// Writes one file of a line under its temporary name, held for the commit.
// Result 1, or 0 with nothing left behind.
int PrepareFile(const std::string& dir, const std::string& name, const std::string& text,
                NewQueueFile& out) {
  out.name = dir + name;
  out.tempName = TemporaryName(dir, name);
  out.replaceExisting = 1;  // the name is fixed: a waiting copy is replaced
  out.directory = dir;
  out.extension = kQueueFileExtension;
  int error = 0;
  // [TOLVA] `UseTempFileAttribute` is read but changes nothing here: it asks
  // the file system to keep a short-lived file in memory instead of writing
  // it out.  Linux has no such per-file attribute; its page cache already
  // holds a fresh file and writes it back lazily, and an unnamed or tmpfs
  // file would not survive a restart as a queue file must.
  if (!OpenSharedAsListed(out.tempName, kAccessRead | kAccessWrite, 0, Disposition::kCreateAlways,
                          out.file, &error)) {
    DebugLog(kRealm, "Cannot create %s (error %d)", out.tempName.c_str(), error);
    out.tempName.clear();
    return 0;
  }
  size_t written = 0;
  if (!WriteFileWithRetry(out.file, text.data(), text.size(), &written)) {
    AbandonQueueFile(out);
    return 0;
  }
  return 1;
}

// The files of one line.  With `recovering` (the line carried the commit
// mark when the last holder died) only files whose temporary is still there
// are placed.
void ExpandLine(const BlockLine& line, const std::vector<std::string>& templates,
                const std::string& dir, BlockProgress& progress, bool recovering) {
  std::string tail = "PhoneNumber=" + line.recipient + "\r\n";
  if (!line.route.empty()) tail += "SMSCRoute=" + line.route + "\r\n";
  std::vector<NewQueueFile> files;
  files.reserve(templates.size());
  for (size_t k = 0; k < templates.size(); ++k) {
    const std::string name = SegmentName(line.name, static_cast<int>(k + 1));
    if (!IsPlainName(name) || dir.size() + name.size() > kMaxQueuePath) {
      DebugLog(kRealm, "Queue file name %s refused", name.c_str());
      continue;
    }
    if (recovering && !IsRegularFile(TemporaryName(dir, name))) continue;
    NewQueueFile file;
    if (PrepareFile(dir, name, templates[k] + tail, file)) files.push_back(std::move(file));
  }
  Stage(1);
  progress.pending = 1;
  SaveProgress(progress);
  Stage(2);
  for (NewQueueFile& file : files) {
    if (CommitQueueFile(file)) AddCounter(kGaugeOutQueue, 1);
  }
  Stage(3);
  progress.pending = 0;
  ++progress.done;
  SaveProgress(progress);
}

// Waits while the bucket holds half of `MaxQDirEntries` queue files.
void ThrottleOnBucket(const std::string& dir, const std::atomic<int>& stop) {
  const int limit = static_cast<int>(std::max<uint32_t>(gQueueSettings.maxQDirEntries / 2, 2));
  bool waited = false;
  while (!stop.load() && CountMatchingFiles(dir + "*.REQ") >= limit) {
    if (!waited) DebugLog(kRealm, "Waiting on q directory %s", dir.c_str());
    waited = true;
    SleepUnlessStopping(1000, stop);
  }
  if (waited) DebugLog(kRealm, "Done waiting on q directory %s", dir.c_str());
}

// One block.  Result 1 when it was expanded and deleted.
int ExpandBlock(const std::string& jobDir, const std::string& blockName,
                const std::vector<std::string>& templates, const std::atomic<int>& stop) {
  SharedFile block;
  if (!OpenSharedAsListed(jobDir + blockName, kAccessRead | kAccessWrite, kShareRead,
                          Disposition::kOpenExisting, block))
    return 0;  // the writer still has it open
  const std::string progressPath =
      jobDir + blockName.substr(0, blockName.size() - 4) + kBulkProgressSuffix;
  BlockProgress progress;
  if (!OpenProgress(progressPath, progress)) return 0;
  const std::string dir = GetQueueDir(nullptr, progress.bucket.c_str(), 0, nullptr);
  if (dir.empty() || !CreateDirectoriesShared(dir)) {
    DebugLog(kRealm, "Cannot create queue directory %s", dir.c_str());
    return 0;
  }

  std::string text;
  char chunk[65536];
  for (;;) {
    size_t got = 0;
    if (!ReadFileWithRetry(block, chunk, sizeof chunk, &got)) return 0;
    if (got == 0) break;
    text.append(chunk, got);
  }

  uint32_t index = 0;
  char* p = text.data();
  while (*p != '\0' && !stop.load()) {
    char cut = 0;
    char* end = CutAtLineEnd(p, &cut);
    BlockLine line;
    if (ParseBlockLine(p, line)) {
      if (index >= progress.done) {
        ExpandLine(line, templates, dir, progress, index == progress.done && progress.pending);
      }
      ++index;
    }
    *end = cut;
    p = end;
    while (*p == '\r' || *p == '\n') ++p;
  }
  if (stop.load()) return 0;  // the rest after the restart

  DeleteHeldFile(block);
  block.Close();
  DeleteHeldFile(progress.file);
  progress.file.Close();
  ThrottleOnBucket(dir, stop);
  return 1;
}

std::vector<std::string> ListBlocks(const std::string& jobDir) {
  std::vector<FoundFile> found;
  FindFiles(jobDir, kBulkBlockMask, found);
  std::vector<std::string> blocks;
  for (const FoundFile& f : found)
    if (!f.isDirectory) blocks.push_back(f.name);
  return blocks;
}

}  // namespace

void SetBulkQueueStageHookForTests(void (*hook)(int stage)) {
  gStageHook = hook;
}

int ProcessBulkJob(const std::string& jobDir, const std::atomic<int>& stop) {
  const std::string buildLock = jobDir + kBulkBuildLock;
  // A job still being built and without blocks yet has nothing to do.
  if (ListBlocks(jobDir).empty()) {
    if (CheckPlainFileExists(buildLock)) return 0;
    std::vector<FoundFile> entries;
    time_t created = 0;
    time_t modified = 0;
    if (FindFiles(jobDir, "*", entries) == 0 && GetFileTimes(jobDir, created, modified) &&
        time(nullptr) - modified < kEmptyJobGraceSeconds)
      return 0;
  }
  if (IsJobDeferred(jobDir)) return 0;

  SharedFile claim;
  if (!OpenSharedAsListed(jobDir + kBulkJobLock, kAccessRead | kAccessWrite, kShareRead,
                          Disposition::kCreateAlways, claim))
    return 0;  // another thread works on it

  bool broken = false;
  std::vector<std::string> blocks = ListBlocks(jobDir);
  if (!blocks.empty()) {
    std::vector<std::string> templates = ReadTemplates(jobDir);
    if (templates.empty()) {
      DebugLog(kRealm, "Bulk job %s has no message templates: deleted", jobDir.c_str());
      broken = true;
    }
    for (int pass = 0; !broken && pass < kBulkMaxPasses && !blocks.empty() && !stop.load();
         ++pass) {
      for (const std::string& name : blocks) {
        if (stop.load()) break;
        ExpandBlock(jobDir, name, templates, stop);
      }
      blocks = ListBlocks(jobDir);
    }
  }

  // Fails while the writer still holds it.
  if (CheckPlainFileExists(buildLock)) DeleteSharedFileAsListed(buildLock);
  const bool complete = !CheckPlainFileExists(buildLock) && ListBlocks(jobDir).empty();
  DeleteHeldFile(claim);
  claim.Close();
  if (!complete && !broken) return 0;
  DeleteDirectoryTree(jobDir.substr(0, jobDir.size() - 1));
  return 1;
}

void ProcessBulkQueueOnce(const std::atomic<int>& stop) {
  const std::string root = GetBulkQueueDir();
  std::vector<FoundFile> jobs;
  FindFiles(root, "*", jobs);
  for (const FoundFile& job : jobs) {
    if (stop.load()) break;
    if (job.isDirectory) ProcessBulkJob(root + job.name + "/", stop);
  }
}

void ThreadProcessBulkQ(void* stopFlag) {
  const std::atomic<int>& stop = *static_cast<const std::atomic<int>*>(stopFlag);
  BeginWorkerThread(kRealm);
  while (!stop.load()) {
    ProcessBulkQueueOnce(stop);
    if (SleepUnlessStopping(1000, stop)) break;
  }
  EndWorkerThread();
}

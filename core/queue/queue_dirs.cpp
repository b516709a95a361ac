// The queue directory layout: relocatable roots from [TOLVA] (and [MIREL]
// `DataDir`), route and account subdirectories of the outbound queue, the
// deferred-delivery tree and the overflow buckets of large queues.
#include "core/queue/queue_dirs.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <vector>

#include "core/base/data_dirs.h"
#include "core/base/day_counters.h"
#include "core/base/settings_keys.h"
#include "core/base/text_utils.h"
#include "core/queue/queue_settings.h"
#include "outside/halden/halden.h"
#include "platform/file_names.h"

namespace {

constexpr unsigned kDirKeySize = 260;
constexpr const char* kDefaultQueueDir = "Q/";
constexpr const char* kDefaultBulkDir = "BULKQ/";
constexpr const char* kDefaultMmsDataDir = "MIRELDATA/";
constexpr const char* kDefaultVaspQueueDir = "VASPQ/";
constexpr const char* kDefaultSmsInDir = "SMS-IN/";
constexpr const char* kUserQueueDirName = "Q/";
constexpr uint32_t kUnlimitedDirEntries = 1000000;

// The inbound and the account-queue buckets share one lock.
struct BucketState {
  int started = 0;
  uint32_t count = 0;
  uint32_t bucket = 0;
};
std::mutex gBucketLock;
BucketState gSmsInBucket;
BucketState gUserInBucket;

// The directory keys every new message needs, read from the settings once
// rather than through the settings file's change check for each message.
// A set is never changed once published; a new program-data directory (a
// test's home) or ResetQueueDirKeys makes the next call read a fresh one.
struct DirKeys {
  std::string home;       // QUOR_HOME when the set was read
  std::string queueRoot;  // [TOLVA] QDir, else "Q/" under the program data
  std::string smsIn;      // [TOLVA] SmsInDir, else "SMS-IN/"
  std::string usersQDir;  // [TOLVA] UsersQDir as written (may be empty)
  int bulkSmsIn = 1;      // [TOLVA] EnableBulkSmsIn
};
std::mutex gKeysLock;
std::atomic<const DirKeys*> gKeys{nullptr};
// Every set ever read stays, so that a caller still holding an old one
// after a reset reads valid memory; a process reads one or two.
std::vector<std::unique_ptr<const DirKeys>> gKeySets;

std::string CurrentHome() {
  const char* home = getenv("QUOR_HOME");
  return home ? home : "";
}

const DirKeys& Keys() {
  const DirKeys* keys = gKeys.load(std::memory_order_acquire);
  if (keys && keys->home == CurrentHome()) return *keys;
  std::lock_guard<std::mutex> lock(gKeysLock);
  keys = gKeys.load(std::memory_order_acquire);
  if (keys && keys->home == CurrentHome()) return *keys;
  auto fresh = std::make_unique<DirKeys>();
  fresh->home = CurrentHome();
  fresh->queueRoot = GetDirectoryFromKey("QDir", kDefaultQueueDir, 0);
  fresh->smsIn = GetDirectoryFromKey("SmsInDir", kDefaultSmsInDir, 0);
  fresh->usersQDir = ReadTolvaKey("UsersQDir", "", kDirKeySize);
  fresh->bulkSmsIn = ParseBoolSetting(ReadTolvaKey("EnableBulkSmsIn", "Yes").c_str());
  keys = fresh.get();
  gKeySets.push_back(std::move(fresh));
  gKeys.store(keys, std::memory_order_release);
  return *keys;
}

uint32_t MaxDirEntries() {
  return gQueueSettings.maxQDirEntries ? gQueueSettings.maxQDirEntries : kUnlimitedDirEntries;
}

// 1 when `deferred` names a minute later than the current local minute.
int IsLaterMinute(const LocalTime& deferred, const LocalTime& now) {
  const uint16_t a[] = {deferred.year, deferred.month, deferred.day, deferred.hour,
                        deferred.minute};
  const uint16_t b[] = {now.year, now.month, now.day, now.hour, now.minute};
  for (int i = 0; i < 5; ++i) {
    if (a[i] != b[i]) return a[i] > b[i] ? 1 : 0;
  }
  return 0;
}

// One directory level, created when missing.  Result 1 when it exists.
int EnsureLevel(const std::string& dir) {
  if (IsDirectory(dir)) return 1;
  CreateDirectoriesShared(dir);
  return IsDirectory(dir);
}

// The next bucket of `state`: a new one every MaxQDirEntries files.
uint32_t NextBucket(BucketState& state) {
  std::lock_guard<std::mutex> lock(gBucketLock);
  uint32_t limit = MaxDirEntries();
  if (!state.started) {
    state.started = 1;
    state.bucket = static_cast<uint32_t>(time(nullptr));
    state.count = 1;
    return state.bucket;
  }
  if (state.count % limit == 0) ++state.bucket;
  ++state.count;
  return state.bucket;
}

std::string BucketName(uint32_t bucket) {
  char name[16];
  snprintf(name, sizeof name, "%08X/", bucket);
  return name;
}

int BulkSmsInEnabled() {
  return Keys().bulkSmsIn;
}

}  // namespace

std::string GetQueueRootDir() {
  return Keys().queueRoot;
}

std::string GetQueueDir(const char* route, const char* subdir, uint32_t count,
                        const LocalTime* deferred) {
  const std::string root = GetQueueRootDir();
  std::string path = root;

  if (deferred && deferred->year != 0 && IsLaterMinute(*deferred, GetLocalTimeNow())) {
    char date[32], minute[32];
    snprintf(date, sizeof date, "%04u%02u%02u/", deferred->year, deferred->month, deferred->day);
    snprintf(minute, sizeof minute, "%02u%02u/", deferred->hour, deferred->minute);
    std::string delayed = root + kDelayQueueDirName + "/";
    int ok = EnsureLevel(delayed);
    if (ok) ok = EnsureLevel(delayed += date);
    if (ok) ok = EnsureLevel(delayed += minute);
    if (ok) path = delayed;  // else: no deferral
  }

  const uint32_t limit = MaxDirEntries();
  const bool hasRoute = route && *route;
  const bool hasSubdir = subdir && *subdir;
  if (!hasSubdir && !hasRoute && count <= limit) return path;

  std::string name;
  if (hasRoute && gQueueSettings.useRouteQueues) {
    name = kRouteQueuePrefix;
    name += route;
    name += kRouteQueueSuffix;
  }
  if (hasSubdir) name += subdir;
  ReplacePathChars(name);
  // With "/" and "\" gone only a whole name of dots can leave the queue.
  if (name == "." || name == "..") return std::string();
  if (count >= limit && GetCounterValue(kGaugeOutQueue) > limit) {
    char bucket[16];
    snprintf(bucket, sizeof bucket, kOverflowBucketFormat, count / limit);
    name += bucket;
  }
  if (!name.empty()) path += name + "/";
  return path;
}

std::string GetBulkQueueDir() {
  return GetDirectoryFromKey("BulkQDir", kDefaultBulkDir, 1);
}

std::string GetMMSDataDir() {
  return GetMirelDirectoryFromKey("DataDir", kDefaultMmsDataDir, 1);
}

std::string GetVASPQueueDir() {
  return GetMirelDirectoryFromKey("VASPQDir", kDefaultVaspQueueDir, 1);
}

std::string GetSmsInDir() {
  return Keys().smsIn;
}

std::string GetUserQueueDir(const char* account) {
  if (!account || !IsSafeAccountName(account)) return std::string();
  const std::string& value = Keys().usersQDir;
  std::string dir = value.empty() ? GetUsersDir(account) : WithTrailingSlash(value) + account + "/";
  return dir + kUserQueueDirName;
}

std::string GetSmsInQueueDir() {
  std::string dir = GetSmsInDir();
  uint64_t queued = uint64_t{GetCounterValue(kGaugeInQueue)} + GetCounterValue(kGaugeReceiptQueue);
  if (queued <= MaxDirEntries()) return dir;
  if (!BulkSmsInEnabled()) return dir;
  return dir + BucketName(NextBucket(gSmsInBucket));
}

std::string GetUserInQueueDir(const char* account) {
  std::string dir = GetUserQueueDir(account);
  if (dir.empty() || !BulkSmsInEnabled()) return dir;
  return dir + BucketName(NextBucket(gUserInBucket));
}

void ResetQueueDirKeys() {
  std::lock_guard<std::mutex> lock(gKeysLock);
  gKeys.store(nullptr, std::memory_order_release);
}

void ResetQueueBuckets() {
  std::lock_guard<std::mutex> lock(gBucketLock);
  gSmsInBucket = BucketState();
  gUserInBucket = BucketState();
}

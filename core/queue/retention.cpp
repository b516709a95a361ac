// Hourly retention of logs and data.
//
// Log dates are compared as whole dates (days since the epoch), so a log
// of late December is judged against early January with the year it
// belongs to, and a log years old is as expired as one a few months old.
//
// Which files are old: the later of the file's creation and its last
// write lies before the cut-off.  A message-id database created weeks ago
// and written a minute ago is live tracking data, and SQLite's own open of
// it is no open the platform's delete can see.
#include "core/queue/retention.h"

#include <strings.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/data_dirs.h"
#include "core/base/debug_log.h"
#include "core/base/file_utils.h"
#include "core/base/settings_keys.h"
#include "core/queue/queue_dirs.h"
#include "core/queue/unique_names.h"
#include "outside/halden/halden.h"
#include "platform/clock.h"
#include "platform/file_names.h"
#include "platform/shared_file.h"

namespace {

constexpr const char* kDeleteRealm = "DeleteFilesOlderThan";
constexpr const char* kLogPrefixes[] = {"SMS-", "SMSIN-", "SMSOUT-", "SMSWEB-"};
constexpr const char* kLogMask = "SMS*.LOG";
constexpr size_t kLogDateDigits = 8;

constexpr unsigned kDefaultLogRetainDays = 90;
constexpr unsigned kDefaultSmppDataRetainDays = 15;
constexpr unsigned kDefaultErrorQRetainDays = 3;
constexpr time_t kSecondsPerDay = 1440 * 60;
// A producer writes its queue temporary within seconds; one an hour old
// has lost its producer.
constexpr uint32_t kStaleTemporaryAgeSeconds = 3600;

constexpr const char* kSmppDataDirName = "SMPPDATA";
constexpr const char* kActiveUsersDirName = "ActiveUsers";
constexpr const char* kActiveUsersMask = "*.FLG";
constexpr const char* kMmsInDirName = "MMSINQ";
constexpr const char* kMmsInMask = "*.D2?";
constexpr const char* kFailedCopyMask = "*.ERR";
constexpr const char* kLockMask = "*.LCK";
constexpr const char* kSarPrefix = "SAR-";
constexpr const char* kSegmentMaskTail = "-*.REQ";
constexpr const char* kTempDirName = "TEMP";
constexpr const char* kTempMask = "*.*";
constexpr const char* kPrivateTempMask = "*.TMP";

// Days since 1 January 1970 of a proleptic Gregorian date; any day number
// of the month counts on from its first.
long DaysFromCivil(long year, unsigned month, unsigned day) {
  year -= month <= 2 ? 1 : 0;
  const long era = (year >= 0 ? year : year - 399) / 400;
  const long yearOfEra = year - era * 400;
  const long dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const long dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  return era * 146097 + dayOfEra - 719468;
}

// The date of a daily log name as days since the epoch; false when the
// name is no daily log or its date cannot be judged.
bool LogNameDay(std::string_view name, long& dayNumber) {
  for (const char* prefix : kLogPrefixes) {
    const size_t length = strlen(prefix);
    if (name.size() < length + kLogDateDigits || strncasecmp(name.data(), prefix, length) != 0)
      continue;
    unsigned digits[kLogDateDigits];
    for (size_t i = 0; i < kLogDateDigits; ++i) {
      const char ch = name[length + i];
      if (ch < '0' || ch > '9') return false;
      digits[i] = static_cast<unsigned>(ch - '0');
    }
    const long year = digits[0] * 1000 + digits[1] * 100 + digits[2] * 10 + digits[3];
    unsigned month = digits[4] * 10 + digits[5];
    const unsigned day = digits[6] * 10 + digits[7];
    if (month == 0) month = 1;
    if (month > 12) return false;
    dayNumber = DaysFromCivil(year, month, day);
    return true;
  }
  return false;
}

// A days setting: empty or not a number gives `whenEmpty`, 0 gives
// `whenZero`.
unsigned ReadDays(const char* key, unsigned whenEmpty, unsigned whenZero) {
  const std::string text = ReadTolvaKey(key);
  if (text.empty() || text[0] < '0' || text[0] > '9') return whenEmpty;
  const uint32_t days = ParseLeadingNumber(text.c_str());
  return days == 0 ? whenZero : days;
}

bool IsEveryFileMask(const char* mask) {
  return mask == nullptr || *mask == '\0' || strcmp(mask, "*") == 0 || strcmp(mask, "*.*") == 0;
}

bool IsLink(const std::string& path) {
  std::error_code ignored;
  return std::filesystem::is_symlink(path, ignored);
}

// A long message's lock stays while a segment of it is queued beside it,
// however old: it says which link owns the rest of the message.
bool LockStillNeeded(const std::string& dir, const std::string& name) {
  if (strncasecmp(name.c_str(), kSarPrefix, strlen(kSarPrefix)) != 0) return false;
  const std::string stem = name.substr(0, name.size() - strlen(".LCK"));
  return CountMatchingFiles(dir + stem + kSegmentMaskTail) > 0;
}

using KeepRule = bool (*)(const std::string& dir, const std::string& name);

int DeleteOlderIn(const std::string& dir, const char* mask, time_t cutoff, KeepRule keep,
                  const std::atomic<int>& stop) {
  if (stop.load() != 0) return 0;
  const std::string slashed = WithTrailingSlash(dir);
  int deleted = 0;
  // Times cost a stat per entry: only the files the mask names pay it,
  // not the whole of a large queue directory.
  std::vector<FoundFile> entries;
  FindFiles(slashed, "*", entries);
  for (const FoundFile& entry : entries) {
    const std::string path = slashed + entry.name;
    if (entry.isDirectory && !IsLink(path))
      deleted += DeleteOlderIn(path, mask, cutoff, keep, stop);
  }
  FindFiles(slashed, IsEveryFileMask(mask) ? "*" : mask, entries, FindDetail::kSizesAndTimes);
  for (const FoundFile& entry : entries) {
    const std::string path = slashed + entry.name;
    if (entry.isDirectory) continue;
    if (std::max(entry.created, entry.modified) >= cutoff) continue;
    if (keep != nullptr && keep(slashed, entry.name)) continue;
    // Refused while anyone holds the file open; tried again next hour.
    if (DeleteSharedFileAsListed(path)) {
      DebugLog(kDeleteRealm, "%s", path.c_str());
      ++deleted;
    }
  }
  if (IsEveryFileMask(mask)) RemoveDirectoryShared(slashed);  // fails while not empty
  return deleted;
}

// A directory whose recursive clean-up would reach the program-data
// directory (or the whole file system) is no tracking directory.
bool SafeToEmpty(const std::string& dir) {
  std::error_code ignored;
  const std::filesystem::path target = std::filesystem::weakly_canonical(dir, ignored);
  const std::filesystem::path data =
      std::filesystem::weakly_canonical(GetProgramDataDir(), ignored);
  if (target.empty() || target == target.root_path()) return false;
  const auto [end, unused] = std::mismatch(target.begin(), target.end(), data.begin(), data.end());
  return end != target.end();  // `target` is neither `data` nor one of its parents
}

// Every queue root a producer writes temporaries into: the outbound queue
// (with its relay, route, bucket and deferred subdirectories), the inbound
// queue and the account queues.
void DeleteDeadProducersTemporaries(const std::atomic<int>& stop) {
  DeleteStaleQueueTemporaries(GetQueueRootDir(), kStaleTemporaryAgeSeconds);
  DeleteStaleQueueTemporaries(GetSmsInDir(), kStaleTemporaryAgeSeconds);
  std::vector<FoundFile> accounts;
  FindFiles(GetUsersDir(nullptr), "*", accounts);
  for (const FoundFile& account : accounts) {
    if (stop.load() != 0) return;
    if (!account.isDirectory) continue;
    const std::string queue = GetUserQueueDir(account.name.c_str());
    if (!queue.empty()) DeleteStaleQueueTemporaries(queue, kStaleTemporaryAgeSeconds);
  }
}

}  // namespace

int DeleteExpiredLogs(const std::string& dir, unsigned retainDays) {
  const LocalTime now = GetClockLocalTime();
  const long today = DaysFromCivil(now.year, now.month, now.day);
  int deleted = 0;
  std::vector<FoundFile> logs;
  FindFiles(dir, kLogMask, logs);
  for (const FoundFile& log : logs) {
    long day = 0;
    if (log.isDirectory || !LogNameDay(log.name, day)) continue;
    if (day + static_cast<long>(retainDays) >= today) continue;
    // Today's log is held by its writer; an expired one no longer is.
    if (DeleteSharedFileAsListed(WithTrailingSlash(ResolvePath(dir)) + log.name)) ++deleted;
  }
  return deleted;
}

void ApplyLogRetention(const std::atomic<int>& stop) {
  unsigned days = ReadDays("LogRetainDays", kDefaultLogRetainDays, kDefaultLogRetainDays) &
                  0xFFFF;  // a 16-bit setting
  if (days == 0) days = kDefaultLogRetainDays;
  DeleteExpiredLogs(HaldenDirectory(GetLogDirectory), days);
  const std::string users = GetUsersDir(nullptr);
  std::vector<FoundFile> accounts;
  FindFiles(users, "*", accounts);
  for (const FoundFile& account : accounts) {
    if (stop.load() != 0) return;
    if (account.isDirectory) DeleteExpiredLogs(users + account.name + "/", days);
  }
}

int DeleteFilesOlderThan(const std::string& dir, const char* mask, time_t cutoff,
                         const std::atomic<int>& stop) {
  // Found ignoring case once here, so that every name below is exact.
  std::string top = ResolvePath(dir);
  while (top.size() > 1 && top.back() == '/') top.pop_back();
  return DeleteOlderIn(top, mask, cutoff, nullptr, stop);
}

void ApplyDataRetention(const std::atomic<int>& stop) {
  const time_t now = GetClockSeconds();
  const std::string privateDir = HaldenDirectory(GetPrivateDataDirectory);
  const std::string queueRoot = GetQueueRootDir();

  // Flags of bound SMPP clients are held open and stay; the rest are
  // left over from sessions that ended without removing theirs.
  DeleteFilesOlderThan(privateDir + kSmppDataDirName + "/" + kActiveUsersDirName, kActiveUsersMask,
                       now, stop);

  const time_t tracking =
      now - ReadDays("SMPPDataRetainDays", kDefaultSmppDataRetainDays, kDefaultSmppDataRetainDays) *
                kSecondsPerDay;
  DeleteFilesOlderThan(GetProgramDataDir() + kSmppDataDirName, nullptr, tracking, stop);
  std::string trackingDir = ReadTolvaKey("MessageIDTrackingDir", "", 260);
  while (!trackingDir.empty() && (trackingDir.back() == '/' || trackingDir.back() == '\\'))
    trackingDir.pop_back();
  if (!trackingDir.empty()) {
    if (SafeToEmpty(trackingDir))
      DeleteFilesOlderThan(trackingDir, nullptr, tracking, stop);
    else
      DebugLog(kDeleteRealm, "MessageIDTrackingDir %s holds the data directory: not cleaned",
               trackingDir.c_str());
  }
  DeleteFilesOlderThan(privateDir + kMmsInDirName, kMmsInMask, tracking, stop);

  const time_t failed =
      now - ReadDays("ErrorQRetainDays", kDefaultErrorQRetainDays, 0) * kSecondsPerDay;
  DeleteFilesOlderThan(queueRoot, kFailedCopyMask, failed, stop);

  const time_t dayAgo = now - kSecondsPerDay;
  DeleteOlderIn(ResolvePath(queueRoot), kLockMask, dayAgo, LockStillNeeded, stop);
  DeleteFilesOlderThan(privateDir + kTempDirName, kTempMask, dayAgo, stop);
  DeleteFilesOlderThan(privateDir, kPrivateTempMask, dayAgo, stop);

  DeleteDeadProducersTemporaries(stop);
}

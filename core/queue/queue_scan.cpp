// The queue walker and the retry policy (see queue_scan.h).
#include "core/queue/queue_scan.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <utility>

#include "core/base/day_counters.h"
#include "core/base/recipients.h"
#include "core/base/settings_keys.h"
#include "core/queue/queue_count.h"
#include "core/queue/queue_dirs.h"
#include "core/queue/unique_names.h"
#include "outside/halden/halden.h"

namespace {

constexpr const char* kTolvaSection = "TOLVA";
// Waits are held below this (about 34,000 years), so that adding one to a
// time can never wrap however large the settings are.
constexpr uint64_t kLongestWaitSeconds = uint64_t{1} << 40;
constexpr uint64_t kFileTimeUnitsPerSecond = 10000000;

// The index in `files` of the entry handed out `k`-th of the current
// directory: the listing from the walk's start share on, wrapping round.
size_t IndexInTurn(const QueueScan& scan, size_t k) {
  const size_t at = scan.fileStart + k;
  return at < scan.files.size() ? at : at - scan.files.size();
}

size_t StartIndex(uint32_t share, size_t count) {
  return static_cast<size_t>((uint64_t{share} * count) >> 32);
}

// Hands out the next file of the walk, moving through the directories.
int Advance(QueueScan& scan) {
  while (scan.open) {
    while (scan.fileIndex < scan.files.size()) {
      const FoundFile& file = scan.files[IndexInTurn(scan, scan.fileIndex++)];
      // A producer's temporary is no message, whatever the mask: a live
      // producer holds it, a dead one left it half-written.
      if (file.isDirectory || IsQueueTemporaryName(file.name)) continue;
      scan.found = file;
      scan.relativeName =
          scan.subDir.empty() ? file.name : scan.subDir + kQueuePathSeparator + file.name;
      return 1;
    }
    scan.fileIndex = 0;
    scan.fileStart = 0;
    if (!NextQueuePassDir(scan.pass, scan.mask, scan.subDir, scan.files)) break;
    scan.fileStart = StartIndex(scan.startShare, scan.files.size());
    ++scan.dirTurn;
  }
  QueueScanClose(scan);
  return 0;
}

// The value of a retry setting: the link's section first, [TOLVA] when
// that is empty.  Empty when neither has one.
std::string ReadRetrySetting(const char* linkName, const char* key) {
  constexpr unsigned kRetryKeyBound = 64;
  if (linkName != nullptr && linkName[0] != '\0') {
    const std::string section = MakeLinkSectionName(linkName);
    std::string value =
        ReadSettingText(SettingsFile::kTolva, section.c_str(), key, "", kRetryKeyBound);
    if (!value.empty()) return value;
  }
  return ReadSettingText(SettingsFile::kTolva, kTolvaSection, key, "", kRetryKeyBound);
}

uint32_t ReadRetryNumber(const char* linkName, const char* key, uint32_t def) {
  const std::string text = ReadRetrySetting(linkName, key);
  return text.empty() ? def : ParseLeadingNumber(text.c_str());
}

uint64_t SaturatingMultiply(uint64_t a, uint64_t b) {
  if (a != 0 && b > kLongestWaitSeconds / a) return kLongestWaitSeconds;
  return std::min(a * b, kLongestWaitSeconds);
}

}  // namespace

// The back-off both retry rules share: no wait for the first `after`
// failures, then delay x (multiplier x (failures - after)) with a multiplier
// of 0 standing for a factor of 1, capped by `cap` unless it is 0.
//
// Held in 64 bits with saturation: in 32 bits a large count or delay
// wrapped round to a short wait and retried far too early.
uint64_t RetryBackOffSeconds(uint64_t failures, uint32_t afterSetting, uint32_t delay,
                             uint32_t multiplier, uint32_t cap) {
  const uint64_t after = afterSetting != 0 ? afterSetting - 1u : 0;
  if (failures <= after) return 0;
  const uint64_t factor = multiplier == 0 ? 1 : SaturatingMultiply(multiplier, failures - after);
  uint64_t wait = SaturatingMultiply(delay, factor);
  if (cap != 0 && cap < wait) wait = cap;
  return wait;
}

// --- Walk ----------------------------------------------------------------------

namespace {

int StartScan(QueueScan& scan, const std::string& queueDir, int subdirChoice,
              const std::string& mask, bool cached) {
  QueueScanClose(scan);
  scan.mask = mask;
  scan.dirTurn = 0;
  const char* dirPattern =
      subdirChoice == kQueueScanEverySubdir ? kEverySubdirPattern : kPlainSubdirPattern;
  const int started = cached ? StartCachedQueuePass(scan.pass, queueDir, dirPattern, mask)
                             : StartQueuePass(scan.pass, queueDir, dirPattern);
  if (!started) return 0;
  scan.pass.staleDirSeconds = scan.staleDirSeconds;
  scan.queueDir = scan.pass.queueDir;
  scan.open = true;
  return Advance(scan);
}

}  // namespace

int QueueScanFirst(QueueScan& scan, const std::string& queueDir, int subdirChoice,
                   const std::string& mask) {
  return StartScan(scan, queueDir, subdirChoice, mask, false);
}

int QueueScanFirstCached(QueueScan& scan, const std::string& queueDir, int subdirChoice,
                         const std::string& mask) {
  return StartScan(scan, queueDir, subdirChoice, mask, true);
}

int QueueScanNext(QueueScan& scan) {
  return Advance(scan);
}

void QueueScanClose(QueueScan& scan) {
  scan.open = false;
  scan.pass = QueuePass();
  scan.files.clear();
  scan.fileStart = 0;
  scan.fileIndex = 0;
}

void QueueScanKeepRest(QueueScan& scan, uint32_t maxAgeMs) {
  if (!scan.open) return;
  // The rest in the order this walk would have offered it; handed out
  // again it is begun at the start share once more, which still offers
  // all of it.
  std::vector<FoundFile> rest;
  rest.reserve(scan.files.size() - scan.fileIndex);
  for (size_t k = scan.fileIndex; k < scan.files.size(); ++k)
    rest.push_back(std::move(scan.files[IndexInTurn(scan, k)]));
  KeepQueuePassRest(scan.pass, std::move(rest), maxAgeMs);
  scan.files.clear();
  scan.fileStart = 0;
  scan.fileIndex = 0;
}

uint32_t QueueScanSpreadStart(uint32_t walker) {
  constexpr uint32_t kGoldenShare = 0x9E3779B9u;  // 2^32 / golden ratio
  return walker * kGoldenShare;
}

int RemoveStaleQueueDir(const std::string& directory, uint32_t ageSeconds) {
  std::string path = directory;
  while (path.size() > 1 && (path.back() == '/' || path.back() == '\\')) path.pop_back();
  time_t created = 0;
  time_t modified = 0;
  if (!GetFileTimes(path, created, modified)) return 0;
  if (modified >= time(nullptr) - static_cast<time_t>(ageSeconds)) return 0;
  // Fails harmlessly when a file is in it, or when it is no directory.
  return RemoveDirectoryShared(path);
}

int QueueWalkFirst(QueueWalkState& state, const std::string& baseDir, const std::string& pattern) {
  state.staleDirSeconds = kRelayQueueStaleDirSeconds;
  return QueueScanFirst(state, baseDir, kQueueScanEverySubdir, pattern);
}

int QueueWalkNext(QueueWalkState& state) {
  if (!state.open) {
    if (state.queueDir.empty()) return 0;
    const std::string dir = state.queueDir;
    const std::string mask = state.mask;
    return QueueWalkFirst(state, dir, mask);
  }
  return QueueScanNext(state);
}

int RemoveStaleQueueSubdir(const std::string& path) {
  return RemoveStaleQueueDir(path, kRelayQueueStaleDirSeconds);
}

// --- Counts at start -------------------------------------------------------------

// The files (not directories) of one pass over `dir` that `count` counts,
// directory by directory.
static void CountPass(
    const std::string& dir, const char* dirPattern, const char* mask,
    const std::function<void(const std::string& subDir, const FoundFile& file)>& count) {
  QueuePass pass;
  if (!StartQueuePass(pass, dir, dirPattern)) return;
  std::string subDir;
  std::vector<FoundFile> entries;
  while (NextQueuePassDir(pass, mask, subDir, entries)) {
    for (const FoundFile& entry : entries) {
      if (!entry.isDirectory) count(subDir, entry);
    }
  }
}

void CountQueueFiles(const std::string& outboundDir, const std::string& inboundDir,
                     uint32_t& outbound, uint32_t& inbound, uint32_t& receipts) {
  outbound = inbound = receipts = 0;
  // The relay's own subdirectories are not counted in the gauge.
  outbound = CountOutboundQueueFiles(outboundDir, RelayQueueFiles::kLeftOut);
  // The inbound queue in one pass: messages and resolved receipts count as
  // inbound, unresolved receipts apart.
  CountPass(inboundDir, kPlainSubdirPattern, "*", [&](const std::string&, const FoundFile& file) {
    if (MatchFileName("*.IN", file.name) || MatchFileName("*.REC", file.name)) {
      ++inbound;
    } else if (MatchFileName("*.RCT", file.name)) {
      ++receipts;
    }
  });
}

void CountQueuesAtStart() {
  uint32_t outbound = 0;
  uint32_t inbound = 0;
  uint32_t receipts = 0;
  CountQueueFiles(GetQueueRootDir(), GetSmsInDir(), outbound, inbound, receipts);
  if (outbound) AddCounter(kGaugeOutQueue, outbound);
  if (inbound) AddCounter(kGaugeInQueue, inbound);
  if (receipts) AddCounter(kGaugeReceiptQueue, receipts);
}

// --- Retry policy ----------------------------------------------------------------

uint64_t GetRetryDelaySeconds(int attempts, const char* linkName) {
  if (attempts <= 0) return 0;
  return RetryBackOffSeconds(static_cast<uint64_t>(attempts),
                             ReadRetryNumber(linkName, "RetryDelayAfterAttempts", 2),
                             ReadRetryNumber(linkName, "RetryDelay", 30),
                             ReadRetryNumber(linkName, "RetryDelayMultiplier", 1),
                             ReadRetryNumber(linkName, "RetryDelayMax", 0));
}

int IsRetryDue(int attempts, const LocalTime& lastAttempt, const char* linkName) {
  // A negative count can only come from a damaged file; it is treated as no
  // attempt rather than as an enormous one that would hold the message.
  if (attempts <= 0 || lastAttempt.year == 0) return 1;
  const time_t last = FromLocalTime(lastAttempt);
  if (last == -1) return 1;  // not a time: nothing to wait for
  const uint64_t wait = GetRetryDelaySeconds(attempts, linkName);
  return GetClockSeconds() >= last + static_cast<time_t>(wait) ? 1 : 0;
}

uint32_t GetRetryMaxAttempts(const char* linkName) {
  return ReadRetryNumber(linkName, "RetryMaxAttempts", 20);
}

int IsRetryMaxAgeExceeded(const SharedFile& file, const char* linkName) {
  time_t created = 0;
  time_t modified = 0;
  if (!file.IsOpen() || !GetFileTimes(file.Path(), created, modified)) return 0;
  const uint64_t maxAge = uint64_t{ReadRetryNumber(linkName, "RetryMaxAge", 1440)} * 60;
  // 0 expires every file at once, also one made within the current second.
  if (maxAge == 0) return 1;
  return created + static_cast<time_t>(maxAge) < GetClockSeconds() ? 1 : 0;
}

int HaveMinutesElapsed(uint32_t minutes, const LocalTime& time) {
  if (minutes == 0 || time.year == 0) return 1;
  const time_t start = FromLocalTime(time);
  if (start == -1) return 1;
  return GetClockSeconds() >= start + static_cast<time_t>(uint64_t{minutes} * 60) ? 1 : 0;
}

time_t GetNextInitRetryTime(uint32_t failures, const char* linkName) {
  const time_t now = GetClockSeconds();
  if (failures == 0) return now;
  const uint32_t cap = ReadRetryNumber(linkName, "InitRetryDelayMax", 300);
  const std::string delay = ReadRetrySetting(linkName, "InitRetryDelay");
  if (delay.empty())
    return now + static_cast<time_t>(std::min<uint64_t>(uint64_t{20} * failures, cap));
  const uint64_t wait =
      RetryBackOffSeconds(failures, ReadRetryNumber(linkName, "InitRetryDelayAfterAttempts", 1),
                          ParseLeadingNumber(delay.c_str()),
                          ReadRetryNumber(linkName, "InitRetryDelayMultiplier", 1), cap);
  return now + static_cast<time_t>(wait);
}

void AddSecondsToFileTime(uint64_t& fileTime, uint32_t seconds) {
  fileTime += uint64_t{seconds} * kFileTimeUnitsPerSecond;
}

void AddMinutesToFileTime(uint64_t& fileTime, uint32_t minutes) {
  fileTime += uint64_t{minutes} * 60 * kFileTimeUnitsPerSecond;
}

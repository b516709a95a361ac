// Day counters, queue-size gauges and the per-link named counters: counted
// in memory, written to their ".CTR" files by the main thread's
// once-a-second flush.  A day counter or gauge is counted with an atomic
// add under its kind's lock held shared, so counting threads never wait for
// each other; the lock is exclusive only to open, flush or close the file.
#include "core/base/day_counters.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "core/base/file_retry.h"
#include "core/base/text_utils.h"
#include "outside/halden/halden.h"
#include "platform/file_names.h"
#include "platform/shared_file.h"
#include "platform/threads.h"

namespace {

constexpr const char* kStatsDirName = "STATS";
constexpr const char* kGatewayCounterNames[kCounterKinds] = {
    "SMSSUBMIT",   "SMSSENT",  "SMSRECEIVED", "SMSFAILED",    "SMSRETRY",
    "MMSIN-MODEM", "SMSQSIZE", "SMSINQSIZE",  "SMSRCPTQSIZE",
};
// The program's kinds (SetCounterKinds), set before any thread counts.
const char* const* gCounterNames = kGatewayCounterNames;
int gKindCount = kCounterKinds;
int gFirstGauge = kGaugeOutQueue;
constexpr const char* kCounterExtension = ".CTR";

constexpr int kDaysBeforeMonth[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};

std::atomic<uint32_t> gIdleSeconds{300};

// Raises of the outbound-queue gauge and the links waiting for one.  The
// producer counts first and looks for waiters after; a waiter counts itself
// in first and reads the raises after, so one of the two always sees the
// other (both orders are sequentially consistent) and no wake-up is lost.
std::atomic<uint64_t> gOutQueueRaises{0};
std::atomic<uint32_t> gOutQueueWaiters{0};
std::mutex gOutQueueWaitLock;
std::condition_variable gOutQueueRaised;

void NoteOutQueueRaise() {
  gOutQueueRaises.fetch_add(1);
  if (gOutQueueWaiters.load() == 0) return;
  std::lock_guard<std::mutex> hold(gOutQueueWaitLock);
  gOutQueueRaised.notify_all();
}

uint64_t SteadyMs() {
  using namespace std::chrono;
  return static_cast<uint64_t>(
      duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

using Slots = uint32_t[kDayCounterSlots];

// The file is little-endian whatever the machine.
void EncodeSlots(const Slots& slots, unsigned char* out) {
  for (int i = 0; i < kDayCounterSlots; ++i) {
    out[4 * i] = static_cast<unsigned char>(slots[i]);
    out[4 * i + 1] = static_cast<unsigned char>(slots[i] >> 8);
    out[4 * i + 2] = static_cast<unsigned char>(slots[i] >> 16);
    out[4 * i + 3] = static_cast<unsigned char>(slots[i] >> 24);
  }
}

void DecodeSlots(const unsigned char* in, size_t length, Slots& slots) {
  for (size_t i = 0; i + 4 <= length && i / 4 < kDayCounterSlots; i += 4)
    slots[i / 4] = uint32_t{in[i]} | uint32_t{in[i + 1]} << 8 | uint32_t{in[i + 2]} << 16 |
                   uint32_t{in[i + 3]} << 24;
}

// Reads up to a whole file's worth from the start.  Result the bytes read,
// or -1 when the read failed.
long ReadCounterBytes(SharedFile& file, unsigned char* buffer) {
  if (SeekShared(file, 0, 0) != 0) return -1;
  size_t total = 0;
  while (total < static_cast<size_t>(kDayCounterFileSize)) {
    size_t done = 0;
    if (!ReadFileWithRetry(file, buffer + total, kDayCounterFileSize - total, &done)) return -1;
    if (done == 0) break;
    total += done;
  }
  return static_cast<long>(total);
}

int WriteCounterFile(SharedFile& file, const Slots& slots) {
  unsigned char bytes[kDayCounterFileSize];
  EncodeSlots(slots, bytes);
  size_t done = 0;
  if (SeekShared(file, 0, 0) != 0) return 0;
  return WriteFileWithRetry(file, bytes, sizeof bytes, &done);
}

}  // namespace

int ReadDayCounterFile(const std::string& path, uint32_t (&slots)[kDayCounterSlots]) {
  std::fill(std::begin(slots), std::end(slots), 0u);
  SharedFile file;
  if (!OpenShared(path, kAccessRead, kShareRead | kShareWrite | kShareDelete,
                  Disposition::kOpenExisting, file))
    return 0;
  unsigned char bytes[kDayCounterFileSize];
  const long got = ReadCounterBytes(file, bytes);
  if (got > 0) DecodeSlots(bytes, static_cast<size_t>(got), slots);
  return 1;
}

namespace {

// --- Statistics kinds --------------------------------------------------------

struct StatCounter {
  // Shared by counting, exclusive for everything else: `file` and
  // `fileYear` change, and the slots are loaded or written, only under it
  // exclusively.
  std::shared_mutex lock;
  SharedFile file;
  std::atomic<int> fileYear{0};  // the year in the open file's name (day counters)
  std::atomic<bool> dirty{false};
  std::atomic<uint32_t> slots[kDayCounterSlots] = {};
};

// The slots as they are now, for a file.  Caller holds the lock.
void CopySlots(const StatCounter& counter, Slots& out) {
  for (int i = 0; i < kDayCounterSlots; ++i) out[i] = counter.slots[i].load();
}

StatCounter gStats[kMaxCounterKinds];

std::string StatCounterPath(int kind, int year) {
  std::string dir = HaldenDirectory(GetPrivateDataDirectory) + kStatsDirName + "/";
  CreateDirectoryShared(dir);
  char name[64];
  if (kind < gFirstGauge)
    std::snprintf(name, sizeof name, "%s-%u%s", gCounterNames[kind], static_cast<unsigned>(year),
                  kCounterExtension);
  else
    std::snprintf(name, sizeof name, "%s%s", gCounterNames[kind], kCounterExtension);
  return dir + name;
}

// Writes the counter back when it changed.  Caller holds the kind's lock
// exclusively.  Counting goes on under the shared lock only after this, so
// nothing added is left out of the write yet marked clean.
int WriteStatFile(StatCounter& counter) {
  if (!counter.file.IsOpen() || !counter.dirty.load()) return 1;
  Slots copy;
  CopySlots(counter, copy);
  if (!WriteCounterFile(counter.file, copy)) return 0;
  counter.dirty = false;
  return 1;
}

// Writes a dirty buffer back and closes.  Caller holds the kind's lock
// exclusively.
void CloseStatFile(StatCounter& counter) {
  WriteStatFile(counter);
  counter.file.Close();
  counter.dirty = false;
}

// Opens the kind's file and loads it; a file shorter than 1464 bytes starts
// again from zero, written out at once so that every counter file on disk
// has its full length.  Caller holds the kind's lock exclusively.  Result 1
// when open.
int OpenStatFile(int kind, StatCounter& counter, int year) {
  if (!OpenShared(StatCounterPath(kind, year), kAccessRead | kAccessWrite, kShareRead | kShareWrite,
                  Disposition::kOpenAlways, counter.file))
    return 0;
  unsigned char bytes[kDayCounterFileSize];
  long got = ReadCounterBytes(counter.file, bytes);
  if (got < 0) {
    // Unreadable is not the same as new: leave the file as it is.
    counter.file.Close();
    return 0;
  }
  Slots loaded = {};
  if (got < kDayCounterFileSize) {
    if (WriteCounterFile(counter.file, loaded)) FlushShared(counter.file);
  } else {
    DecodeSlots(bytes, sizeof bytes, loaded);
  }
  for (int i = 0; i < kDayCounterSlots; ++i) counter.slots[i] = loaded[i];
  counter.fileYear = year;
  counter.dirty = false;
  return 1;
}

void ChangeSlot(std::atomic<uint32_t>& value, uint32_t amount, bool add) {
  if (add) {
    value.fetch_add(amount);
    return;
  }
  uint32_t seen = value.load();
  while (!value.compare_exchange_weak(seen, seen - (amount < seen ? amount : seen))) {
  }
}

void ChangeCounter(int kind, uint32_t amount, bool add) {
  if (kind < 0 || kind >= gKindCount) return;
  LocalTime now = GetClockLocalTime();
  int slot = kind < gFirstGauge ? GetDayCounterSlot(now) : 0;
  StatCounter& counter = gStats[kind];
  {
    std::shared_lock<std::shared_mutex> counting(counter.lock);
    if (counter.file.IsOpen() && (kind >= gFirstGauge || counter.fileYear == now.year)) {
      ChangeSlot(counter.slots[slot], amount, add);
      counter.dirty = true;
      return;
    }
  }
  std::unique_lock<std::shared_mutex> alone(counter.lock);
  // A day counter's file holds one year: the first count of a new year
  // leaves the old file with its last values and opens the new one.
  if (counter.file.IsOpen() && kind < gFirstGauge && counter.fileYear != now.year)
    CloseStatFile(counter);
  if (!counter.file.IsOpen() && !OpenStatFile(kind, counter, now.year)) return;
  ChangeSlot(counter.slots[slot], amount, add);
  counter.dirty = true;
}

}  // namespace

// --- Named counters ----------------------------------------------------------

struct NamedCounter {
  std::string path;
  SharedFile file;
  uint64_t lastUseMs = 0;
  int references = 0;
  bool dirty = false;
  Slots slots = {};
};

namespace {

CriticalSection gNamedLock;
std::map<std::string, std::unique_ptr<NamedCounter>> gNamed;  // by exact path

void FlushNamedCounters(bool closeAll) {
  SectionLock lock(gNamedLock);
  for (auto& [path, counter] : gNamed) {
    if (!counter->dirty || !counter->file.IsOpen()) continue;
    counter->dirty = false;
    Slots copy;
    for (int i = 0; i < kDayCounterSlots; ++i) copy[i] = counter->slots[i];
    // Counting goes on during the write; what it adds marks the record
    // dirty again for the next flush.
    gNamedLock.Leave();
    int written = WriteCounterFile(counter->file, copy);
    gNamedLock.Enter();
    if (!written) counter->dirty = true;
  }
  uint64_t now = SteadyMs();
  uint64_t idleMs = uint64_t{gIdleSeconds.load()} * 1000;
  for (auto& [path, counter] : gNamed) {
    if (!counter->file.IsOpen()) continue;
    bool idle = counter->references == 0 && !counter->dirty && now - counter->lastUseMs > idleMs;
    if (closeAll || idle) counter->file.Close();
  }
}

}  // namespace

int GetDayCounterSlot(const LocalTime& day) {
  int month = day.month >= 1 && day.month <= 12 ? day.month : 1;
  int slot = kDaysBeforeMonth[month - 1] + day.day - 1;
  if (month >= 3 && day.year % 4 == 0) ++slot;
  if (slot < 0) slot = 0;
  if (slot >= kDayCounterSlots) slot = kDayCounterSlots - 1;
  return slot;
}

void SetCounterKinds(const char* const* names, int count, int firstGauge) {
  if (count > kMaxCounterKinds) count = kMaxCounterKinds;
  if (count < 0) count = 0;
  gCounterNames = names;
  gKindCount = count;
  gFirstGauge = firstGauge < 0 || firstGauge > count ? count : firstGauge;
}

int WriteCounterNow(int kind) {
  if (kind < 0 || kind >= gKindCount) return 0;
  StatCounter& counter = gStats[kind];
  std::unique_lock<std::shared_mutex> alone(counter.lock);
  if (!counter.file.IsOpen()) return 0;
  return WriteStatFile(counter);
}

void InitCounters() {
  for (StatCounter& counter : gStats) {
    std::unique_lock<std::shared_mutex> alone(counter.lock);
    counter.file.Close();
    counter.dirty = false;
    counter.fileYear = 0;
    for (std::atomic<uint32_t>& slot : counter.slots) slot = 0;
  }
  {
    SectionLock lock(gNamedLock);
    gNamed.clear();
  }
  for (int kind = gFirstGauge; kind < gKindCount; ++kind)
    DeleteSharedFile(StatCounterPath(kind, 0));
}

void AddCounter(int kind, uint32_t amount) {
  ChangeCounter(kind, amount, true);
  if (kind == kGaugeOutQueue && amount != 0) NoteOutQueueRaise();
}

uint64_t CountOutQueueRaises() {
  return gOutQueueRaises.load();
}

int WaitOutQueueRaised(uint64_t seen, uint32_t ms) {
  gOutQueueWaiters.fetch_add(1);
  int raised = 0;
  {
    std::unique_lock<std::mutex> hold(gOutQueueWaitLock);
    raised = gOutQueueRaised.wait_for(hold, std::chrono::milliseconds(ms),
                                      [seen] { return gOutQueueRaises.load() != seen; })
                 ? 1
                 : 0;
  }
  gOutQueueWaiters.fetch_sub(1);
  return raised;
}

void SubtractCounter(int kind, uint32_t amount) {
  ChangeCounter(kind, amount, false);
}

uint32_t GetCounterValue(int kind) {
  if (kind < 0 || kind >= gKindCount) return 0;
  LocalTime now = GetClockLocalTime();
  StatCounter& counter = gStats[kind];
  std::shared_lock<std::shared_mutex> reading(counter.lock);
  if (!counter.file.IsOpen()) return 0;
  if (kind >= gFirstGauge) return counter.slots[0].load();
  return counter.fileYear == now.year ? counter.slots[GetDayCounterSlot(now)].load() : 0;
}

std::string GetNamedCounterPath(std::string_view name, int year) {
  std::string fileName(name);
  ReplacePathChars(fileName);
  char suffix[32];
  std::snprintf(suffix, sizeof suffix, "-%d%s", year, kCounterExtension);
  return HaldenDirectory(GetPrivateDataDirectory) + fileName + suffix;
}

NamedCounter* OpenNamedCounter(const std::string& path) {
  SectionLock lock(gNamedLock);
  std::unique_ptr<NamedCounter>& slot = gNamed[path];
  if (!slot) {
    slot = std::make_unique<NamedCounter>();
    slot->path = path;
  }
  NamedCounter* counter = slot.get();
  if (!counter->file.IsOpen() &&
      OpenShared(path, kAccessRead | kAccessWrite, kShareRead | kShareWrite,
                 Disposition::kOpenAlways, counter->file)) {
    unsigned char bytes[kDayCounterFileSize];
    long got = ReadCounterBytes(counter->file, bytes);
    if (got < 0)
      counter->file.Close();
    else
      DecodeSlots(bytes, static_cast<size_t>(got), counter->slots);
  }
  if (counter->file.IsOpen()) ++counter->references;
  return counter;
}

void ReleaseNamedCounter(NamedCounter* counter) {
  if (!counter) return;
  SectionLock lock(gNamedLock);
  counter->lastUseMs = SteadyMs();
  if (counter->references > 0) --counter->references;
}

void AddNamedCounter(std::string_view name, uint32_t amount) {
  LocalTime now = GetClockLocalTime();
  int slot = GetDayCounterSlot(now);
  std::string path = GetNamedCounterPath(name, now.year);
  // Several transmitters of one link count into the same record.
  SectionLock lock(gNamedLock);
  NamedCounter* counter = OpenNamedCounter(path);
  counter->slots[slot] += amount;
  counter->dirty = true;
  ReleaseNamedCounter(counter);
}

void FlushCounters() {
  for (StatCounter& counter : gStats) {
    if (!counter.dirty.load()) continue;
    std::unique_lock<std::shared_mutex> alone(counter.lock);
    // A failed write stays dirty, so the next flush tries again.
    WriteStatFile(counter);
  }
  FlushNamedCounters(false);
}

void CloseCounters() {
  FlushCounters();
  for (StatCounter& counter : gStats) {
    std::unique_lock<std::shared_mutex> alone(counter.lock);
    CloseStatFile(counter);
  }
  FlushNamedCounters(true);
}

void SetNamedCounterIdleSeconds(uint32_t seconds) {
  gIdleSeconds = seconds;
}

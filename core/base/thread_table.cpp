// The thread table and the running-thread count.
//
// A slot's thread id is written only under the lock when claimed and by its
// own thread when released, so a thread scanning without the lock always
// finds its own slot; the ids are atomics so those scans are well defined.
// The description is written and read by the owning thread only.
#include "core/base/thread_table.h"

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>

#include "core/base/base_settings.h"
#include "core/base/crash_handler.h"
#include "core/base/debug_log.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/threads.h"

namespace {

struct ThreadSlot {
  std::atomic<uint32_t> threadId{0};  // 0 = free
  char description[kThreadDescriptionMax + 1] = {};
};

struct ThreadTable {
  CriticalSection lock;  // guards claiming a slot and activeThreads
  ThreadSlot slots[kThreadTableSlots];
  int activeThreads = 0;
};

ThreadTable& Table() {
  static ThreadTable table;
  return table;
}

}  // namespace

int AssignThreadNumber(const char* name) {
  ThreadTable& table = Table();
  const uint32_t self = CurrentThreadId();
  int index = -1;
  {
    SectionLock hold(table.lock);
    for (int i = 0; i < kThreadTableSlots; ++i) {
      if (table.slots[i].threadId.load(std::memory_order_relaxed) == 0) {
        table.slots[i].threadId.store(self, std::memory_order_release);
        index = i;
        break;
      }
    }
  }
  if (index < 0) return 0;
  std::strncpy(table.slots[index].description, name ? name : "", kThreadDescriptionMax);
  table.slots[index].description[kThreadDescriptionMax] = '\0';
  if (gBaseSettings.debug2) WriteDebugLog("AssignThreadNumber", table.slots[index].description);
  return index + 1;
}

int ReleaseThreadNumber() {
  int number = GetThreadNumber();
  if (number == 0) return 0;
  ThreadSlot& slot = Table().slots[number - 1];
  if (gBaseSettings.debug2) WriteDebugLog("ReleaseThreadNumber", slot.description);
  slot.description[0] = '\0';
  slot.threadId.store(0, std::memory_order_release);
  return number;
}

int GetThreadNumber() {
  const uint32_t self = CurrentThreadId();
  ThreadTable& table = Table();
  for (int i = 0; i < kThreadTableSlots; ++i) {
    if (table.slots[i].threadId.load(std::memory_order_acquire) == self) return i + 1;
  }
  return 0;
}

void GetThreadDescription(int number, char* buffer, size_t size) {
  if (size == 0) return;
  buffer[0] = '\0';
  if (number < 1 || number > kThreadTableSlots) return;
  ThreadSlot& slot = Table().slots[number - 1];
  if (slot.threadId.load(std::memory_order_acquire) == 0) return;
  std::strncpy(buffer, slot.description, size - 1);
  buffer[size - 1] = '\0';
}

void IncrementActiveThreads() {
  ThreadTable& table = Table();
  SectionLock hold(table.lock);
  ++table.activeThreads;
}

void DecrementActiveThreads() {
  ThreadTable& table = Table();
  SectionLock hold(table.lock);
  if (table.activeThreads > 0) --table.activeThreads;
}

int GetActiveThreadCount() {
  ThreadTable& table = Table();
  SectionLock hold(table.lock);
  return table.activeThreads;
}

void ClearThreadTable() {
  ThreadTable& table = Table();
  SectionLock hold(table.lock);
  for (ThreadSlot& slot : table.slots) {
    slot.threadId.store(0, std::memory_order_relaxed);
    slot.description[0] = '\0';
  }
  table.activeThreads = 0;
}

namespace {

// How the calling thread stands in the running count.
enum class Counted { kNo, kAtStart, kBegun };
thread_local Counted tCounted = Counted::kNo;

struct CountedStart {
  ThreadProc proc;
  void* argument;
};

void RunCountedThread(void* raw) {
  std::unique_ptr<CountedStart> start(static_cast<CountedStart*>(raw));
  tCounted = Counted::kAtStart;
  start->proc(start->argument);
  // A procedure that returned without the frame's end (or before its
  // begin) is no longer running either.
  if (tCounted != Counted::kNo) DecrementActiveThreads();
  tCounted = Counted::kNo;
}

}  // namespace

int StartWorkerThread(ThreadProc proc, void* argument) {
  IncrementActiveThreads();
  auto start = std::make_unique<CountedStart>(CountedStart{proc, argument});
  if (StartThread(RunCountedThread, start.get()) == 0) {
    DecrementActiveThreads();
    return 0;
  }
  start.release();  // the thread owns it now
  return 1;
}

int BeginWorkerThread(const char* name) {
  if (tCounted != Counted::kAtStart) IncrementActiveThreads();
  tCounted = Counted::kBegun;
  int number = AssignThreadNumber(name);
  InstallCrashHandler();
  PrepareThreadForCrashes();
  return number;
}

void EndWorkerThread() {
  ReleaseThreadNumber();
  DecrementActiveThreads();
  tCounted = Counted::kNo;
}

int SleepUnlessStopping(uint32_t totalMs, const std::atomic<int>& stop) {
  constexpr uint32_t kStepMs = 100;
  for (uint32_t slept = 0; slept < totalMs; slept += kStepMs) {
    if (stop.load() != 0) return 1;
    SleepMs(kStepMs);
  }
  return stop.load() != 0 ? 1 : 0;
}

void RunIdleWorker(const char* name, uint32_t passMs, const std::atomic<int>& stop) {
  BeginWorkerThread(name);
  while (SleepUnlessStopping(passMs, stop) == 0) {
  }
  EndWorkerThread();
}

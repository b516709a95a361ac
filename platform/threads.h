// Threads, locks and events with the semantics the services were written
// for: critical sections that the owner may enter again, auto- and
// manual-reset events, waits that time out, events named within a process.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

using ThreadProc = void (*)(void* argument);

// Starts a detached thread running proc(argument).  Result 1, or 0 when the
// system refused.
int StartThread(ThreadProc proc, void* argument);
// A number for the calling thread, never 0, unique among live threads.
uint32_t CurrentThreadId();

// A lock the owning thread may take again.
class CriticalSection {
 public:
  void Enter() { m_.lock(); }
  void Leave() { m_.unlock(); }
  bool TryEnter() { return m_.try_lock(); }
  // For std::lock_guard and friends.
  void lock() { m_.lock(); }
  void unlock() { m_.unlock(); }

 private:
  std::recursive_mutex m_;
};

using SectionLock = std::lock_guard<CriticalSection>;

inline constexpr int kWaitSignalled = 1;
inline constexpr int kWaitTimeout = 0;
inline constexpr uint32_t kWaitForever = 0xFFFFFFFFu;

// An event: manual-reset events stay signalled until reset, auto-reset
// events release one waiter and reset themselves.  One futex word holds the
// state and the count of sleepers, so a Set with nobody asleep costs no
// system call and a wake-up is one call, with no lock to fight over after
// it.  The record must outlive every Set given to it.
class Event {
 public:
  explicit Event(bool manualReset = false, bool initialState = false)
      : manual_(manualReset), state_(initialState ? kSignalled : 0) {}
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;
  void Set();
  void Reset();
  // kWaitSignalled or kWaitTimeout.
  int Wait(uint32_t milliseconds);
  bool IsSignalled();

 private:
  friend int WaitForAnyEvent(const std::vector<Event*>&, uint32_t);
  // Takes the event when it is signalled (an auto-reset one resets).
  bool Take();
  // The word: the signalled bit, then 15 bits counting the threads asleep
  // in Wait, then 16 counting the multi-waits that watch the event.
  static constexpr uint32_t kSignalled = 1;
  static constexpr uint32_t kSleeper = 2;
  static constexpr uint32_t kSleepers = 0xFFFEu;
  static constexpr uint32_t kWatcher = 0x10000u;
  static constexpr uint32_t kWatchers = 0xFFFF0000u;
  const bool manual_;
  std::atomic<uint32_t> state_;  // the futex word
};

// Waits until any of the events is signalled.  Result its index, or -1 on
// time-out.  Auto-reset events are reset by the wait that takes them.
int WaitForAnyEvent(const std::vector<Event*>& events, uint32_t milliseconds);

// Events named within the process: create returns the existing one when the
// name is taken (`*existed` set), open returns none when there is none.
// Names are compared ignoring case.
std::shared_ptr<Event> CreateNamedEvent(const std::string& name, bool manualReset,
                                        bool* existed = nullptr);
std::shared_ptr<Event> OpenNamedEvent(const std::string& name);

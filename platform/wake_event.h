// A wake-up that one thread sleeps on and any thread gives: the cheapest
// hand-off between two threads, one futex word.  Giving it while nobody
// sleeps costs no system call, and a wake-up reaches the one sleeper and no
// other.  (A standard semaphore spins through sched_yield before it sleeps,
// and a condition variable's mutex costs a further wake-up after each wait.)
//
//   WakeEvent ready;
//   // giver:   job = ...; ready.Set();
//   // sleeper: if (ready.Wait(10000)) Use(job);
//
// What the giver wrote before Set is seen by the sleeper after its Wait
// returned true.  The record must outlive every Set given to it; a wake-up
// given just as the sleeper stopped waiting may still wake whoever waits
// on the same record next, which then simply waits on.
#pragma once

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>

class WakeEvent {
 public:
  WakeEvent() = default;
  WakeEvent(const WakeEvent&) = delete;
  WakeEvent& operator=(const WakeEvent&) = delete;

  // Sets the event and wakes the sleeper if one sleeps.
  void Set() {
    if (state_.exchange(kSet, std::memory_order_acq_rel) == kSleeping)
      Futex(FUTEX_WAKE_PRIVATE, 1, nullptr);
  }

  // Waits until the event is set, at most `milliseconds` (kForever: no
  // limit).  True when it was set, and it is clear again; false when the
  // time ran out first.  Only one thread may wait at a time.
  static constexpr uint32_t kForever = 0xFFFFFFFFu;
  bool Wait(uint32_t milliseconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    for (;;) {
      uint32_t seen = state_.load(std::memory_order_acquire);
      if (seen == kSet) {
        if (state_.compare_exchange_strong(seen, kClear, std::memory_order_acquire)) return true;
        continue;
      }
      if (seen == kClear &&
          !state_.compare_exchange_strong(seen, kSleeping, std::memory_order_acquire))
        continue;
      if (milliseconds == kForever) {
        Futex(FUTEX_WAIT_PRIVATE, kSleeping, nullptr);
        continue;
      }
      const auto left = end - std::chrono::steady_clock::now();
      if (left <= std::chrono::nanoseconds::zero()) {
        uint32_t sleeping = kSleeping;
        if (state_.compare_exchange_strong(sleeping, kClear, std::memory_order_acquire))
          return false;
        continue;  // set just now
      }
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
      timespec limit{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
      Futex(FUTEX_WAIT_PRIVATE, kSleeping, &limit);
    }
  }

 private:
  static constexpr uint32_t kClear = 0, kSet = 1, kSleeping = 2;

  void Futex(int op, uint32_t value, const timespec* limit) {
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&state_), op, value, limit, nullptr, 0);
  }

  std::atomic<uint32_t> state_{kClear};  // the futex word
  static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t));
};

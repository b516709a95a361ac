// Constant-time secret comparison and the failed-login table (see the
// header for the rules the table keeps).
#include "core/base/login_guard.h"

#include <algorithm>
#include <iterator>

#include "core/base/thread_table.h"
#include "platform/clock.h"

namespace {

// Compares secrets without an early exit and makes repeated failed logins from one address wait
// longer. DelayFailure counts the failure and claims a sleeper slot under the lock, sleeps with
// the lock released, then locks again to give the slot back. Forget and TrimLocked keep an entry
// that has sleepers, so the slot count outlasts the sleep.
constexpr uint32_t kMaxCountedFailures = 100;
constexpr uint32_t kFailureMemoryMs = 10 * 60 * 1000;
constexpr size_t kMaxTrackedAddresses = 4096;
// Sleeping connections per address; further failures from it are counted
// but not slept on.
constexpr uint32_t kMaxSleepersPerAddress = 2;

bool Expired(uint32_t lastFailureTick, uint32_t now) {
  // Unsigned subtraction gives the right age across a tick wrap: last 0xFFFFFF00 and now 0x100
  // give 512 ms.
  return now - lastFailureTick >= kFailureMemoryMs;
}

}  // namespace

int SecretsEqual(const std::string& a, const std::string& b) {
  // Every byte of the longer text is looked at, so the time does not tell
  // how long a matching prefix was.
  const size_t n = std::max(a.size(), b.size());
  // A missing byte reads as 0 below, so without this a text and the same text plus a NUL would
  // compare equal.
  unsigned diff = a.size() == b.size() ? 0u : 1u;
  for (size_t i = 0; i < n; ++i) {
    const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    diff |= static_cast<unsigned>(x ^ y);
  }
  return diff == 0 ? 1 : 0;
}

// The caller holds lock_ and calls this before inserting, so that a new entry finds room.
void FailedLoginGuard::TrimLocked(uint32_t now) {
  if (entries_.size() < kMaxTrackedAddresses) return;
  for (auto it = entries_.begin(); it != entries_.end();) {
    const bool drop = Expired(it->second.lastFailureTick, now) && it->second.sleepers == 0;
    it = drop ? entries_.erase(it) : std::next(it);
  }
  if (entries_.size() < kMaxTrackedAddresses) return;
  auto oldest = entries_.end();
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->second.sleepers != 0) continue;
    // Ages are compared, not raw ticks, which would misorder entries after a wrap.
    if (oldest == entries_.end() ||
        now - it->second.lastFailureTick > now - oldest->second.lastFailureTick) {
      oldest = it;
    }
  }
  if (oldest != entries_.end()) entries_.erase(oldest);
}

int FailedLoginGuard::DelayFailure(const std::string& address, const std::atomic<int>& stop) {
  uint32_t waitMs = 0;
  {
    std::lock_guard<std::mutex> hold(lock_);
    const uint32_t now = GetTickCount32();
    auto it = entries_.find(address);
    if (it == entries_.end()) {
      TrimLocked(now);
      it = entries_.emplace(address, Entry{}).first;
    } else if (Expired(it->second.lastFailureTick, now)) {
      // The entry is reset, not erased, because its sleepers may still be counted.
      it->second.failures = 0;
    }
    Entry& entry = it->second;
    if (entry.failures < kMaxCountedFailures) ++entry.failures;
    entry.lastFailureTick = now;
    if (entry.sleepers >= kMaxSleepersPerAddress) return 0;
    ++entry.sleepers;
    // With fixedUnits_ 2 and unitMs_ 1000, the third failure waits (3 + 2) * 1000 = 5000 ms.
    waitMs = (entry.failures + fixedUnits_) * unitMs_;
  }
  SleepUnlessStopping(waitMs, stop);
  std::lock_guard<std::mutex> hold(lock_);
  // Searched afresh because the entry may have been erased during the sleep; the sleepers test
  // keeps a recreated entry from wrapping below 0.
  auto it = entries_.find(address);
  if (it != entries_.end() && it->second.sleepers > 0) --it->second.sleepers;
  return 1;
}

void FailedLoginGuard::Forget(const std::string& address) {
  std::lock_guard<std::mutex> hold(lock_);
  auto it = entries_.find(address);
  if (it == entries_.end()) return;
  // A connection still sleeping keeps the entry; its count starts again.
  if (it->second.sleepers != 0) {
    it->second.failures = 0;
  } else {
    entries_.erase(it);
  }
}

uint32_t FailedLoginGuard::Failures(const std::string& address) {
  std::lock_guard<std::mutex> hold(lock_);
  auto it = entries_.find(address);
  // An expired entry reads as 0 but stays in the table.
  if (it == entries_.end() || Expired(it->second.lastFailureTick, GetTickCount32())) return 0;
  return it->second.failures;
}

struct FailedLoginGuardSwitches {
  static void SetDelayUnitMs(FailedLoginGuard& guard, uint32_t milliseconds) {
    std::lock_guard<std::mutex> hold(guard.lock_);
    // Applies to later failures; a connection already asleep keeps its computed wait.
    guard.unitMs_ = milliseconds;
  }
  static void Clear(FailedLoginGuard& guard) {
    std::lock_guard<std::mutex> hold(guard.lock_);
    guard.entries_.clear();
  }
};

void SetDelayUnitMsForTests(FailedLoginGuard& guard, uint32_t milliseconds) {
  FailedLoginGuardSwitches::SetDelayUnitMs(guard, milliseconds);
}

void ClearForTests(FailedLoginGuard& guard) {
  FailedLoginGuardSwitches::Clear(guard);
}

// Slowing down password guessing: a constant-time comparison of secrets and
// a table of failed logins per client address.
//
// Each guard keeps, per address that failed, its count of recent failures,
// the tick of the last one and how many of its connections sleep now.  An
// entry is forgotten when the address logs in and expires ten minutes after
// its last failure, so the count means "recent" and one client's failures
// never slow another client down.  The table holds at most 4096 addresses;
// a full table first drops the expired entries, then the one whose last
// failure is oldest.  The lock guards only the table: a connection sleeps
// after it is released, and the sleep ends early once the service stops.
// One address cannot put more than two connections to sleep at once, so
// failing logins from one client cannot tie up the threads the others need.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

// 1 when the two texts are the same bytes.  The time taken depends on the
// lengths only, never on where the texts differ.
int SecretsEqual(const std::string& a, const std::string& b);

class FailedLoginGuard {
 public:
  // The wait after a failure is (min(failures, 100) + `fixedUnits`) delay
  // units of `unitMs` milliseconds each.
  explicit FailedLoginGuard(uint32_t fixedUnits, uint32_t unitMs = 1000)
      : fixedUnits_(fixedUnits), unitMs_(unitMs) {}
  FailedLoginGuard(const FailedLoginGuard&) = delete;
  FailedLoginGuard& operator=(const FailedLoginGuard&) = delete;

  // Counts a failure against `address` and waits, until `stop` is set at
  // most.  Result 1 after the wait (also when the stop cut it short); 0 at
  // once, still counted, when two connections of the address already sleep.
  int DelayFailure(const std::string& address, const std::atomic<int>& stop);
  // A login that passed forgets the address's failures.
  void Forget(const std::string& address);
  // The failures now counted against an address.
  uint32_t Failures(const std::string& address);

 private:
  // The switches of core/base/login_guard_testing.h.
  friend struct FailedLoginGuardSwitches;

  struct Entry {
    uint32_t failures = 0;
    uint32_t lastFailureTick = 0;
    uint32_t sleepers = 0;
  };
  void TrimLocked(uint32_t now);

  const uint32_t fixedUnits_;
  std::mutex lock_;  // guards everything below
  uint32_t unitMs_;
  std::unordered_map<std::string, Entry> entries_;
};

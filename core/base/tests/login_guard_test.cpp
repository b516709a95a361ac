// The failed-login guard: waits that grow per address and only for that
// address, the cap of sleeping connections, the stop cutting a wait short,
// and the comparison of secrets.
#include "core/base/login_guard.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/clock.h"

// The stop flag the code under test is handed.
static std::atomic<int> gStopFlag{0};

namespace {

// Returns the milliseconds the call took; slept, when given, receives the guard's result, 1 for a
// wait and 0 for none.
uint32_t TimedFailure(FailedLoginGuard& guard, const std::string& address, int* slept = nullptr) {
  const uint32_t start = GetTickCount32();
  const int result = guard.DelayFailure(address, gStopFlag);
  if (slept != nullptr) *slept = result;
  return TicksSince(start);
}

TEST(FailedLoginGuard, WaitsGrowPerAddressAndAGoodLoginForgetsThem) {
  // The wait is (5 + failures) * 100 ms, so the first failure takes 600 and the second 700.
  FailedLoginGuard guard(5, 100);
  EXPECT_GE(TimedFailure(guard, "10.0.0.1"), 6u * 100);
  EXPECT_GE(TimedFailure(guard, "10.0.0.1"), 7u * 100);
  EXPECT_EQ(guard.Failures("10.0.0.1"), 2u);
  // Another client starts from its own count.
  const uint32_t other = TimedFailure(guard, "10.0.0.2");
  EXPECT_GE(other, 6u * 100);
  // Staying under 700 ms shows that the first address's failures were not counted here.
  EXPECT_LT(other, 7u * 100);
  EXPECT_EQ(guard.Failures("10.0.0.2"), 1u);
  guard.Forget("10.0.0.1");
  EXPECT_EQ(guard.Failures("10.0.0.1"), 0u);
  EXPECT_EQ(guard.Failures("10.0.0.2"), 1u);
}

TEST(FailedLoginGuard, TheCountStopsAtOneHundred) {
  // A zero unit makes every wait zero, so 150 failures run quickly.
  FailedLoginGuard guard(0, 0);
  for (int i = 0; i < 150; ++i) guard.DelayFailure("10.0.0.3", gStopFlag);
  EXPECT_EQ(guard.Failures("10.0.0.3"), 100u);
}

TEST(FailedLoginGuard, AThirdSleeperOfOneAddressIsNotPutToSleepButCounted) {
  FailedLoginGuard guard(0, 400);
  std::vector<std::thread> sleepers;
  for (int i = 0; i < 2; ++i)
    sleepers.emplace_back([&guard] { guard.DelayFailure("10.0.0.4", gStopFlag); });
  // Gives both threads time to fall asleep; the shorter wait lasts 400 ms, so both slots are still
  // taken at the next call.
  SleepMs(100);
  int slept = 1;
  EXPECT_LT(TimedFailure(guard, "10.0.0.4", &slept), 100u);
  EXPECT_EQ(slept, 0);
  // Another address still sleeps.
  EXPECT_GE(TimedFailure(guard, "10.0.0.5", &slept), 400u);
  EXPECT_EQ(slept, 1);
  for (std::thread& t : sleepers) t.join();
  EXPECT_EQ(guard.Failures("10.0.0.4"), 3u);
}

TEST(FailedLoginGuard, TheStopCutsAWaitShort) {
  // Uncut, the first wait would last 6000 ms, far above the limit checked below.
  FailedLoginGuard guard(5, 1000);
  gStopFlag.store(0);
  std::thread stopper([] {
    SleepMs(200);
    gStopFlag.store(1);
  });
  EXPECT_LT(TimedFailure(guard, "10.0.0.6"), 2000u);
  stopper.join();
  // The flag is shared by the tests, and left set it would cut their waits too.
  gStopFlag.store(0);
}

TEST(SecretsEqual, ComparesEveryByteExactly) {
  const struct {
    const char* a;
    const char* b;
    int equal;
  } cases[] = {{"S3cret", "S3cret", 1},
               {"S3cret", "s3cret", 0},
               {"S3cret", "S3cre", 0},
               {"S3cre", "S3cret", 0},
               {"", "", 1},
               {"", "x", 0}};
  for (const auto& c : cases) EXPECT_EQ(SecretsEqual(c.a, c.b), c.equal) << c.a << " " << c.b;
  // The explicit length keeps the zero byte, so the difference lies behind it, where a C string
  // comparison would not look.
  EXPECT_EQ(SecretsEqual(std::string("a\0b", 3), std::string("a\0c", 3)), 0);
}

}  // namespace

// The one-sleeper wake-up the web connection threads are handed work by.
#include "platform/wake_event.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

TEST(WakeEvent, ASetBeforeTheWaitIsKeptAndTakenOnce) {
  WakeEvent event;
  event.Set();
  event.Set();  // twice before the wait still counts once
  EXPECT_TRUE(event.Wait(0));
  const auto start = Clock::now();
  // The second Set left no extra wake-up behind, so this wait has to run its full 50 ms.
  EXPECT_FALSE(event.Wait(50));
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(50));
  EXPECT_FALSE(event.Wait(0));
}

TEST(WakeEvent, EveryHandOffReachesTheSleeperWithWhatWasWrittenBeforeIt) {
  WakeEvent ready;
  WakeEvent done;
  // Neither variable is atomic or locked: the ready and done events take turns between the
  // threads, and each Set must make the writes before it visible to the woken side.
  int job = 0;
  long sum = 0;
  constexpr int kRounds = 2000;
  std::thread sleeper([&] {
    for (int i = 0; i < kRounds; ++i) {
      if (!ready.Wait(WakeEvent::kForever)) return;
      sum += job;
      done.Set();
    }
  });
  long expected = 0;
  for (int i = 1; i <= kRounds; ++i) {
    job = i;
    expected += i;
    ready.Set();
    ASSERT_TRUE(done.Wait(10000)) << i;
  }
  sleeper.join();
  // A job missed or read stale would change the total, which is 2001000 for 1 to 2000.
  EXPECT_EQ(sum, expected);
}

TEST(WakeEvent, ASetDuringATimedWaitEndsItEarly) {
  WakeEvent event;
  const auto start = Clock::now();
  std::thread giver([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    event.Set();
  });
  EXPECT_TRUE(event.Wait(10000));
  // Far above the 50 ms delay yet half the 10000 ms limit, so only a wake-up by Set passes.
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
  giver.join();
}

}  // namespace

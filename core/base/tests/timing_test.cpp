// Tick pacing, including intervals that straddle the wrap of the 32-bit tick.
#include "core/base/timing.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "core/base/timing_testing.h"

// The stop flag the code under test is handed.
static std::atomic<int> gStopFlag{0};

namespace {

std::atomic<uint32_t> gFakeTick{0};
std::atomic<uint32_t> gFakeStep{0};  // added on every read

uint32_t FakeTick() {
  return gFakeTick.fetch_add(gFakeStep.load()) + gFakeStep.load();
}

class TimingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gStopFlag = 0;
    gFakeStep = 0;
    SetTimingTickSource(FakeTick);
  }
  void TearDown() override {
    SetTimingTickSource(nullptr);
    gStopFlag = 0;
  }
};

}  // namespace

TEST_F(TimingTest, CheckIntervalElapsedAcrossTheWrap) {
  struct Case {
    uint32_t last;
    uint32_t now;
    uint32_t interval;
    int elapsed;
  };
  const Case cases[] = {
      {0xFFFFFFF0u, 0x00000005u, 100, 0},  // 21 ms across the wrap
      {0xFFFFFFF0u, 0x00000060u, 100, 1},  // 112 ms across the wrap
      {0xFFFFFF9Cu, 0x00000000u, 100, 1},  // exactly 100 ms
      {1000, 1099, 100, 0},
      {1000, 1000, 0, 1},  // interval 0 is always elapsed
  };
  for (const Case& c : cases) {
    gFakeTick = c.now;
    uint32_t last = c.last;
    EXPECT_EQ(CheckIntervalElapsed(c.interval, last), c.elapsed) << c.last << " " << c.now;
    EXPECT_EQ(last, c.elapsed ? c.now : c.last);
  }
}

TEST_F(TimingTest, WaitUntilElapsedEndsWhenTheIntervalPassedAcrossTheWrap) {
  gFakeTick = 0xFFFFFFFAu;
  gFakeStep = 1;  // one fake millisecond per look at the clock
  const uint32_t start = 0xFFFFFFF6u;
  uint32_t next = WaitUntilElapsed(30, start, gStopFlag);
  EXPECT_EQ(static_cast<uint32_t>(next - start), 31u);  // 30 reached, then the tick it returns
  EXPECT_LT(next, 0x100u);
}

TEST_F(TimingTest, WaitUntilElapsedGivesUpAfterTwiceTheIntervalInSteps) {
  gFakeTick = 5;  // the clock stands still
  const uint32_t start = 5;
  auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ(WaitUntilElapsed(20, start, gStopFlag), 5u);
  auto spent = std::chrono::steady_clock::now() - begin;
  EXPECT_GE(spent, std::chrono::milliseconds(40));  // 40 steps of 1 ms
  EXPECT_LT(spent, std::chrono::seconds(2));
}

TEST_F(TimingTest, WaitUntilElapsedReturnsAtOnceForZeroOrStop) {
  gFakeTick = 77;
  auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ(WaitUntilElapsed(0, 70, gStopFlag), 77u);
  gStopFlag = 1;
  EXPECT_EQ(WaitUntilElapsed(60000, 70, gStopFlag), 77u);
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(500));
}

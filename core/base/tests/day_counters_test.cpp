// test-libs: quor_core_queue
// Day counters: the 1464-byte ".CTR" layout, the slot of each day, the year
// change, the gauge recount at start, named counters and flush failures.
#include "core/base/day_counters.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/base/day_counters_testing.h"
#include "core/queue/queue_scan.h"  // the start-up recount
#include "platform/clock_testing.h"
#include "testing/fake_clock.h"
#include "testing/test_home.h"

namespace {

namespace fs = std::filesystem;

// The slots of a counter file, and its size in bytes (-1 when missing).
struct CounterFile {
  long size = -1;
  std::vector<uint32_t> slots;
};

CounterFile ReadCounterFile(const std::string& path) {
  CounterFile result;
  std::ifstream in(path, std::ios::binary);
  if (!in) return result;
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  result.size = static_cast<long>(bytes.size());
  for (size_t i = 0; i + 4 <= bytes.size(); i += 4) {
    const auto* b = reinterpret_cast<const unsigned char*>(bytes.data() + i);
    result.slots.push_back(b[0] | b[1] << 8 | b[2] << 16 | uint32_t{b[3]} << 24);
  }
  return result;
}

void Touch(const fs::path& path, const std::string& content = "") {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

class DayCountersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = MakeTestHome("counters");
    ASSERT_FALSE(home_.empty());
    gFakeNow = Day(2024, 3, 1);
    SetClockForTests(FakeNow);
    SetNamedCounterIdleSeconds(300);
    InitCounters();
  }
  void TearDown() override {
    CloseCounters();
    SetClockForTests(nullptr);
    RemoveTestHome(home_);
  }
  std::string Stats(const std::string& name) { return home_ + "/PRIVATE/STATS/" + name; }

  std::string home_;
};

TEST(DayCounterSlotTest, SlotIsDayOfYearMinusOneWithTheLeapDayFromMarch) {
  const struct {
    int year, month, day, slot;
  } cases[] = {
      {2023, 1, 1, 0},     {2024, 2, 29, 59},   {2024, 3, 1, 60}, {2023, 3, 1, 59},
      {2024, 12, 31, 365}, {2023, 12, 31, 364}, {2100, 3, 1, 60},  // no century rule
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.year) + "-" + std::to_string(c.month) + "-" +
                 std::to_string(c.day));
    EXPECT_EQ(GetDayCounterSlot(Day(c.year, c.month, c.day)), c.slot);
  }
}

TEST_F(DayCountersTest, CounterFileHoldsTodaysSlotAndSurvivesARestart) {
  AddCounter(kCounterSent, 3);
  AddCounter(kCounterSent, 1);
  FlushCounters();
  CounterFile file = ReadCounterFile(Stats("SMSSENT-2024.CTR"));
  ASSERT_EQ(file.size, 1464);
  for (int i = 0; i < kDayCounterSlots; ++i) EXPECT_EQ(file.slots[i], i == 60 ? 4u : 0u) << i;

  CloseCounters();
  InitCounters();
  AddCounter(kCounterSent, 2);
  EXPECT_EQ(GetCounterValue(kCounterSent), 6u);
  CloseCounters();  // the last values reach the file at stop without a flush of their own
  EXPECT_EQ(ReadCounterFile(Stats("SMSSENT-2024.CTR")).slots[60], 6u);
}

TEST_F(DayCountersTest, NewYearOpensAFreshFileAndLeavesTheOldOneWithItsValues) {
  gFakeNow = Day(2024, 12, 31);
  AddCounter(kCounterSent, 4);  // not flushed before midnight
  gFakeNow = Day(2025, 1, 1);
  AddCounter(kCounterSent, 1);
  FlushCounters();
  CounterFile old = ReadCounterFile(Stats("SMSSENT-2024.CTR"));
  CounterFile fresh = ReadCounterFile(Stats("SMSSENT-2025.CTR"));
  ASSERT_EQ(old.size, 1464);
  ASSERT_EQ(fresh.size, 1464);
  EXPECT_EQ(old.slots[365], 4u);
  EXPECT_EQ(fresh.slots[0], 1u);
  EXPECT_EQ(fresh.slots[365], 0u);
}

TEST_F(DayCountersTest, ShortCounterFileStartsAgainFromZeroAtFullLength) {
  Touch(Stats("SMSFAILED-2024.CTR"), std::string(100, '\xFF'));
  AddCounter(kCounterFailed, 1);
  // Written out at full length on first use, before any flush.
  CounterFile file = ReadCounterFile(Stats("SMSFAILED-2024.CTR"));
  ASSERT_EQ(file.size, 1464);
  for (uint32_t slot : file.slots) EXPECT_EQ(slot, 0u);
  FlushCounters();
  file = ReadCounterFile(Stats("SMSFAILED-2024.CTR"));
  EXPECT_EQ(file.slots[0], 0u);
  EXPECT_EQ(file.slots[60], 1u);
}

TEST_F(DayCountersTest, ReaderTakesWholeSlotsOfAnyFileAndZerosForTheRest) {
  uint32_t slots[kDayCounterSlots];
  std::fill(std::begin(slots), std::end(slots), 7u);
  EXPECT_EQ(ReadDayCounterFile(Stats("MISSING-2024.CTR"), slots), 0);
  for (uint32_t slot : slots) EXPECT_EQ(slot, 0u);

  // Two whole slots (the second with its top bit set) and half of a third.
  Touch(Stats("SHORT.CTR"), std::string("\x01\x00\x00\x00\x02\x01\x00\x80\xFF\xFF", 10));
  std::fill(std::begin(slots), std::end(slots), 7u);
  EXPECT_EQ(ReadDayCounterFile(Stats("SHORT.CTR"), slots), 1);
  EXPECT_EQ(slots[0], 1u);
  EXPECT_EQ(slots[1], 0x80000102u);
  for (int i = 2; i < kDayCounterSlots; ++i) EXPECT_EQ(slots[i], 0u) << i;

  // A file the gateway holds open while it counts.
  AddCounter(kCounterSent, 5);
  FlushCounters();
  EXPECT_EQ(ReadDayCounterFile(Stats("SMSSENT-2024.CTR"), slots), 1);
  EXPECT_EQ(slots[60], 5u);
  EXPECT_EQ(slots[365], 0u);
}

TEST_F(DayCountersTest, ExistingFileSpelledInAnotherCaseIsTheCounterFile) {
  std::string bytes(1464, '\0');
  bytes[60 * 4] = 7;
  Touch(Stats("smssent-2024.ctr"), bytes);
  AddCounter(kCounterSent, 1);
  FlushCounters();
  EXPECT_EQ(ReadCounterFile(Stats("smssent-2024.ctr")).slots[60], 8u);
  EXPECT_FALSE(fs::exists(Stats("SMSSENT-2024.CTR")));
}

TEST_F(DayCountersTest, GaugesAreRecountedFromTheQueuesAtStart) {
  Touch(Stats("SMSQSIZE.CTR"), std::string(4, '\x63') + std::string(1460, '\0'));  // 99 before
  const fs::path q = home_ + "/Q";
  for (const char* name : {"A.REQ", "B.req", "C.REQ"}) Touch(q / name);
  Touch(q / "NOTE.TXT");
  for (const char* name : {"RT_-_x_-_/D.REQ", "###0001/E.REQ"}) Touch(q / name);
  for (const char* name : {"MMSQ__relay/F.REQ", "mmsq__other/G.REQ"}) Touch(q / name);
  fs::create_directories(q / "DEEP" / "DEEPER");
  Touch(q / "DEEP" / "DEEPER" / "H.REQ");  // the walkers look one level down only
  const fs::path in = home_ + "/SMS-IN";
  for (const char* name : {"1.IN", "2.IN", "3.REC", "4.RCT", "5.RCT", "6.RCT", "0000ABCD/7.IN"})
    Touch(in / name);

  CloseCounters();
  InitCounters();
  CountQueuesAtStart();
  EXPECT_EQ(GetCounterValue(kGaugeOutQueue), 5u);
  EXPECT_EQ(GetCounterValue(kGaugeInQueue), 4u);
  EXPECT_EQ(GetCounterValue(kGaugeReceiptQueue), 3u);

  SubtractCounter(kGaugeOutQueue, 4);
  SubtractCounter(kGaugeOutQueue, 3);  // never below 0
  EXPECT_EQ(GetCounterValue(kGaugeOutQueue), 0u);
  SubtractCounter(kGaugeOutQueue, 1);
  EXPECT_EQ(GetCounterValue(kGaugeOutQueue), 0u);
  AddCounter(kGaugeInQueue, 2);
  FlushCounters();
  CounterFile gauge = ReadCounterFile(Stats("SMSINQSIZE.CTR"));
  ASSERT_EQ(gauge.size, 1464);
  EXPECT_EQ(gauge.slots[0], 6u);
  EXPECT_EQ(gauge.slots[60], 0u);  // a gauge uses slot 0 whatever the day
}

TEST_F(DayCountersTest, NamedCounterFileNameHasDashesForPathCharactersAndKeepsCounting) {
  SetNamedCounterIdleSeconds(0);
  AddNamedCounter("SMPP - smsc.example:2775/a\\b", 2);
  usleep(5000);
  FlushCounters();  // written, then closed as idle
  const std::string path = home_ + "/PRIVATE/SMPP - smsc.example-2775-a-b-2024.CTR";
  EXPECT_EQ(GetNamedCounterPath("SMPP - smsc.example:2775/a\\b", 2024), path);
  CounterFile file = ReadCounterFile(path);
  ASSERT_EQ(file.size, 1464);
  EXPECT_EQ(file.slots[60], 2u);

  // Reopened after the idle close, the count continues from the file.
  AddNamedCounter("SMPP - smsc.example:2775/a\\b", 3);
  FlushCounters();
  EXPECT_EQ(ReadCounterFile(path).slots[60], 5u);
  // A new year means a new file.
  gFakeNow = Day(2025, 1, 1);
  AddNamedCounter("SMPP - smsc.example:2775/a\\b", 1);
  FlushCounters();
  EXPECT_EQ(ReadCounterFile(home_ + "/PRIVATE/SMPP - smsc.example-2775-a-b-2025.CTR").slots[0], 1u);
  EXPECT_EQ(ReadCounterFile(path).slots[60], 5u);
}

TEST_F(DayCountersTest, CountsFromManyThreadsDuringFlushesAreAllWritten) {
  constexpr int kThreads = 4;
  constexpr int kEach = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([] {
      for (int i = 0; i < kEach; ++i) {
        AddCounter(kCounterSubmit, 1);
        AddNamedCounter("GSM Modem 1", 1);
      }
    });
  for (int i = 0; i < 50; ++i) {
    FlushCounters();
    usleep(200);
  }
  for (auto& t : threads) t.join();
  FlushCounters();
  EXPECT_EQ(ReadCounterFile(Stats("SMSSUBMIT-2024.CTR")).slots[60], uint32_t{kThreads * kEach});
  EXPECT_EQ(ReadCounterFile(home_ + "/PRIVATE/GSM Modem 1-2024.CTR").slots[60],
            uint32_t{kThreads * kEach});
}

// A write that fails (here: the file-size limit) leaves the counters dirty,
// so the next flush writes what the failed one could not.
TEST_F(DayCountersTest, FailedFlushIsRepeatedByTheNextFlush) {
  AddCounter(kCounterRetry, 1);
  AddNamedCounter("HTTP - provider", 1);
  FlushCounters();  // both files exist at full length now
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    signal(SIGXFSZ, SIG_IGN);
    AddCounter(kCounterRetry, 6);
    AddNamedCounter("HTTP - provider", 6);
    rlimit saved;
    getrlimit(RLIMIT_FSIZE, &saved);
    rlimit tiny = saved;
    tiny.rlim_cur = 16;
    setrlimit(RLIMIT_FSIZE, &tiny);
    FlushCounters();  // fails
    setrlimit(RLIMIT_FSIZE, &saved);
    int failedLeftOld = ReadCounterFile(Stats("SMSRETRY-2024.CTR")).slots[60] == 1;
    FlushCounters();  // nothing changed since, yet this one writes
    CounterFile stats = ReadCounterFile(Stats("SMSRETRY-2024.CTR"));
    CounterFile named = ReadCounterFile(home_ + "/PRIVATE/HTTP - provider-2024.CTR");
    _exit(failedLeftOld && stats.slots[60] == 7 && named.slots[60] == 7 ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace

namespace {

// An idle link waits for the outbound gauge to be raised; only an addition
// to that gauge wakes it, and a raise it has not seen yet ends its wait at
// once.
TEST_F(DayCountersTest, RaisingTheOutboundGaugeWakesAWaitingLink) {
  const uint64_t before = CountOutQueueRaises();
  AddCounter(kCounterSubmit, 1);
  AddCounter(kGaugeInQueue, 1);
  SubtractCounter(kGaugeOutQueue, 1);
  EXPECT_EQ(CountOutQueueRaises(), before) << "only an addition to the outbound gauge counts";
  EXPECT_EQ(WaitOutQueueRaised(before, 10), 0);

  int woken = -1;
  std::thread waiter([&] { woken = WaitOutQueueRaised(before, 120000); });
  AddCounter(kGaugeOutQueue, 1);
  waiter.join();
  EXPECT_EQ(woken, 1);
  EXPECT_EQ(CountOutQueueRaises(), before + 1);
  EXPECT_EQ(WaitOutQueueRaised(before, 120000), 1) << "a raise already made is not waited for";
  EXPECT_EQ(GetCounterValue(kGaugeOutQueue), 1u) << "the gauge itself counts as before";
}

}  // namespace

// The relay thread's life (counted, numbered, its start and end logged),
// the bounded wait for threads at the stop, and the crash filter's one line
// and exit status, and the status bytes the listeners set.
#include "relay/core/relay_threads.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <string>
#include <thread>

#include "core/base/base_settings.h"
#include "core/base/crash_handler.h"
#include "core/base/debug_log_testing.h"
#include "core/base/status_block.h"
#include "core/base/thread_table.h"
#include "outside/halden/halden.h"
#include "platform/clock.h"
#include "platform/shared_file.h"
#include "platform/shared_memory.h"
#include "relay/core/relay_listeners.h"
#include "relay/core/relay_logs.h"
#include "testing/test_home.h"

namespace {

// Each fixture test works on the real debug log below a temporary home: it lets a thread begin,
// end or crash and then reads the log back as text. SetUp turns debug logging on and clears both
// the log's state and the thread table, since a test counts the threads exactly. The stop flag and
// the status block in use are shared by the whole process, so the tests that set them put them
// back.
const auto* const kHome =
    ::testing::AddGlobalTestEnvironment(new TestHomeEnvironment("relaythreads"));

std::string DebugText() {
  std::string text;
  ReadWholeFile(HaldenDirectory(GetMirelDebugLogDirectory) + kRelayDebugLogName, text);
  return text;
}

class RelayThreadsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    UseRelayDebugLog();
    SetDebugLogRolloverPauseMs(0);
    ResetDebugLogState();
    gBaseSettings.debug = 1;
    ClearThreadTable();
  }
  void TearDown() override { gBaseSettings.debug = 0; }
};

TEST_F(RelayThreadsTest, AThreadIsCountedAndNumberedWhileItRunsAndLogsItsLife) {
  // Numbers of running threads start at 1 and 0 means no number, so -1 can mark "not begun yet"
  // for the loop that waits below.
  std::atomic<int> number{-1};
  std::atomic<bool> release{false};
  std::thread worker([&] {
    number = BeginRelayThread("ThreadProcessTest");
    while (!release) SleepMs(10);
    EXPECT_EQ(GetRelayThreadNumber(), number.load());
    EndRelayThread("ThreadProcessTest");
    EXPECT_EQ(GetRelayThreadNumber(), 0);
  });
  while (number < 0) SleepMs(10);
  EXPECT_GE(number.load(), 1);
  EXPECT_EQ(GetActiveThreadCount(), 1);
  EXPECT_EQ(WaitForRelayThreads(200), 1);  // bounded: it gives up, the thread runs on
  // The release has to come before the second wait, because the worker ends its relay thread only
  // after it sees the flag.
  release = true;
  EXPECT_EQ(WaitForRelayThreads(5000), 0);
  // The count falls in EndRelayThread, before the worker's function returns, so a count of 0 does
  // not replace the join.
  worker.join();
  const std::string log = DebugText();
  const std::string n = "[" + std::to_string(number.load()) + "] ";
  EXPECT_NE(log.find(n + "ThreadProcessTest:  Thread started\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find(n + "ThreadProcessTest:  Thread ended\r\n"), std::string::npos) << log;
}

TEST_F(RelayThreadsTest, SleepEndsEarlyAtTheStop) {
  gRelayStopFlag = 1;
  const uint32_t start = GetTickCount32();
  EXPECT_EQ(SleepUnlessRelayStopping(60000), 1);
  EXPECT_LT(TicksSince(start), 60000u);
  gRelayStopFlag = 0;
  EXPECT_EQ(SleepUnlessRelayStopping(1), 0);
}

TEST_F(RelayThreadsTest, TheCrashFilterLogsTheThreadOnceAndEndsWith45233) {
  // The statement runs in a child process, so the filter and the crash do not touch this one; the
  // log file is what remains to be read. An exit status keeps the low eight bits: 45233 is 0xB0B1,
  // which leaves 0xB1, or 177.
  EXPECT_EXIT(
      {
        ChooseCrashFilter(RelayUnhandledExceptionFilter);
        BeginRelayThread("ThreadCrashing");
        raise(SIGSEGV);
      },
      ::testing::ExitedWithCode(45233 & 0xFF), "");
  const std::string log = DebugText();
  EXPECT_NE(log.find("UnhandledExceptionFilter:  Exception occurred in thread #"),
            std::string::npos)
      << log;
  // The second search starts one character past the first hit, so npos means a single occurrence,
  // given the check above that there is one.
  EXPECT_EQ(log.find("Exception occurred", log.find("Exception occurred") + 1), std::string::npos);
}

TEST(RelayStatusBytes, ListenersSetTheirBytesInTheBlockInUseOnly) {
  SetRelayStatusByte(kRelayStatusWebListening, 1);  // no block yet: nothing happens
  SharedBlock block;
  ASSERT_EQ(CreateSharedBlock(GetStatusBlockName(kRelayStatusBlockBase), kStatusBlockBytes, block),
            kBlockCreated);
  UseRelayStatusBlock(&block);
  SetRelayStatusByte(kRelayStatusSmtpListening, 1);
  SetRelayStatusByte(kStatusBlockBytes, 1);  // past the end: ignored
  EXPECT_EQ(block.Bytes()[kRelayStatusSmtpListening], 1);
  EXPECT_EQ(block.Bytes()[kRelayStatusWebListening], 0);
  SetRelayStatusByte(kRelayStatusSmtpListening, 0);
  EXPECT_EQ(block.Bytes()[kRelayStatusSmtpListening], 0);
  // The block is a local variable, so the pointer to it must be withdrawn before it goes.
  UseRelayStatusBlock(nullptr);
}

}  // namespace

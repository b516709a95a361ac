// The alert scan: what counts as queued, the queue-size warning once an
// hour while the queue stays above the threshold and one "Resolved" when it
// is back, read from the alert mails the core writes, on a faked clock; the
// IP-notification flag; and the thread's stop and its saved sequence.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/base/thread_table.h"
#include "core/queue/alerts.h"
#include "core/queue/housekeeping.h"
#include "core/queue/queue_dirs.h"
#include "core/queue/queue_dirs_testing.h"
#include "core/queue/unique_names.h"
#include "outside/halden/halden.h"
#include "platform/clock.h"
#include "platform/clock_testing.h"
#include "platform/event_log.h"
#include "testing/fake_clock.h"
#include "testing/test_home.h"
#include "testing/wait_for.h"

// The stop flag the code under test is handed.
static std::atomic<int> gStopFlag{0};

namespace {

namespace fs = std::filesystem;

class ScanAlertsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    EnableEventLogSyslog(0);
    home_ = MakeTestHome("scan");
    ASSERT_FALSE(home_.empty());
    SMSIniSetFilename((home_ + "/TOLVA.INI").c_str());
    MirelIniSetFilename((home_ + "/MIREL.INI").c_str());
    ASSERT_TRUE(SMSIniWriteProfileString("TOLVA", "AlertEMailRecip", "ops@example.com"));
    ResetQueueDirKeys();
    queue_ = GetQueueRootDir();
    gFakeNow = Day(2026, 12, 17);
    SetClockForTests(FakeNow);
  }
  void TearDown() override {
    SetClockForTests(nullptr);
    gStopFlag = 0;
    RemoveTestHome(home_);
    unsetenv("QUOR_HOME");
  }

  // `count` queue files "<n>.REQ" in `relative` below the outbound queue.
  void Queue(const std::string& relative, int count, int first = 0) {
    fs::create_directories(queue_ + relative);
    for (int i = first; i < first + count; ++i)
      std::ofstream(queue_ + relative + std::to_string(i) + ".REQ") << "[SMS]\r\n";
  }
  // The texts of the alert mails written since the last call.
  std::vector<std::string> NewMails() {
    std::vector<std::string> texts;
    const fs::path dir = home_ + "/MIRELOUT";
    if (!fs::exists(dir)) return texts;
    for (const auto& entry : fs::directory_iterator(dir)) {
      texts.push_back(ReadTextFile(entry.path().string()));
      fs::remove(entry.path());
    }
    return texts;
  }
  void MinutesPass(int minutes) {
    time_t t = FromLocalTime(gFakeNow) + minutes * 60;
    gFakeNow = ToLocalTime(t);
  }

  std::string home_;
  std::string queue_;
};

TEST_F(ScanAlertsTest, CountsQueuedFilesOfTheQueueAndOneLevelBelow) {
  Queue("", 3);
  Queue("RT_-_fast_-_/", 2);
  Queue("MMSQ__relay/", 1);
  Queue("alice/###0001/", 5);  // two levels down: not counted
  std::ofstream(queue_ + "A.ERR") << "x";
  std::ofstream(queue_ + "~0000002A.REQ.tmp") << "x";
  fs::create_directories(queue_ + "D.REQ");  // a directory is no file
  QueueSizeAlertState state;
  EXPECT_EQ(ScanAlertsOnce(state), 6u);
  EXPECT_TRUE(NewMails().empty()) << "no threshold, no alert";
}

TEST_F(ScanAlertsTest, QueueSizeWarningRepeatsHourlyAndResolvesOnce) {
  ASSERT_TRUE(SMSIniWriteProfileString("TOLVA", "AlertEMailQueueSize", "1000"));
  Queue("", 1000);
  Queue("RT_-_fast_-_/", 500);
  QueueSizeAlertState state;

  EXPECT_EQ(ScanAlertsOnce(state), 1500u);
  std::vector<std::string> mails = NewMails();
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_NE(mails[0].find("Message Queue Size Alert:  1500 messages are in the outbound SMS queue"),
            std::string::npos)
      << mails[0];

  // Every minute for the next hour: still above, but no second warning.
  for (int minute = 1; minute < 60; ++minute) {
    MinutesPass(1);
    ScanAlertsOnce(state);
  }
  EXPECT_TRUE(NewMails().empty());
  MinutesPass(1);
  ScanAlertsOnce(state);
  mails = NewMails();
  ASSERT_EQ(mails.size(), 1u) << "an hour later, still above";
  EXPECT_NE(mails[0].find("1500 messages are in the outbound SMS queue"), std::string::npos);

  // Back at the threshold exactly: one "Resolved", then silence.
  for (int i = 0; i < 500; ++i) fs::remove(queue_ + "RT_-_fast_-_/" + std::to_string(i) + ".REQ");
  MinutesPass(1);
  EXPECT_EQ(ScanAlertsOnce(state), 1000u);
  mails = NewMails();
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_NE(mails[0].find("Resolved:  Message Queue Size no longer exceeds threshold (1000 "
                          "messages in outbound SMS queue)"),
            std::string::npos)
      << mails[0];
  MinutesPass(1);
  ScanAlertsOnce(state);
  EXPECT_TRUE(NewMails().empty());

  // Above again: a new warning at once, not an hour after the last one.
  Queue("", 1, 1000);
  MinutesPass(1);
  EXPECT_EQ(ScanAlertsOnce(state), 1001u);
  EXPECT_EQ(NewMails().size(), 1u);
}

TEST_F(ScanAlertsTest, ZeroOrEmptyThresholdRaisesNothing) {
  Queue("", 20);
  for (const char* limit : {"", "0"}) {
    ASSERT_TRUE(SMSIniWriteProfileString("TOLVA", "AlertEMailQueueSize", limit));
    QueueSizeAlertState state;
    ScanAlertsOnce(state);
    EXPECT_TRUE(NewMails().empty()) << "'" << limit << "'";
  }
}

TEST_F(ScanAlertsTest, IPNotifyRoutesAreNoticedAndNeverForgotten) {
  std::atomic<int> configured{0};
  QueueSizeAlertState state;
  state.ipNotifyConfigured = &configured;
  ScanAlertsOnce(state);
  EXPECT_EQ(configured.load(), 0);
  ASSERT_TRUE(MirelIniWriteProfileString("IPNotify", "+4470", "10.0.0.1"));
  ScanAlertsOnce(state);
  EXPECT_EQ(configured.load(), 1);
  ASSERT_TRUE(MirelIniWriteProfileString("IPNotify", nullptr, nullptr));
  ScanAlertsOnce(state);
  EXPECT_EQ(configured.load(), 1);
}

// The thread scans at once, counts as running until the stop flag ends its
// wait (within one 2-second sleep), and leaves without saving the
// sequence it would save after a full minute.
TEST_F(ScanAlertsTest, ThreadScansAtOnceAndEndsWithTheStopFlag) {
  ASSERT_TRUE(SMSIniWriteProfileString("TOLVA", "AlertEMailQueueSize", "1"));
  Queue("", 2);
  const int before = GetActiveThreadCount();
  QueueSizeAlertState state;
  state.stop = &gStopFlag;
  std::thread scanner(ThreadScanAlerts, &state);
  EXPECT_TRUE(
      WaitFor([&] { return fs::exists(home_ + "/MIRELOUT") && !NewMails().empty(); }, 5000));
  EXPECT_EQ(GetActiveThreadCount(), before + 1);
  const uint32_t started = GetTickCount32();
  gStopFlag = 1;
  scanner.join();
  EXPECT_LT(TicksSince(started), 2500u);
  EXPECT_EQ(GetActiveThreadCount(), before);
}

}  // namespace

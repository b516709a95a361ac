// Hourly retention: daily logs judged by whole dates (across the year's
// end and years back), the retention settings and their defaults, the
// directories emptied and removed, files held open or still written that
// stay, long-message locks whose segments wait, and the queue temporaries
// of dead producers on every queue root.  The calendar clock is faked:
// files are aged by moving the clock, since a birth time cannot be set.
#include "core/queue/retention.h"

#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/queue/queue_dirs.h"
#include "core/queue/queue_dirs_testing.h"
#include "outside/halden/halden.h"
#include "platform/clock.h"
#include "platform/clock_testing.h"
#include "platform/file_names.h"
#include "platform/shared_file.h"
#include "testing/fake_clock.h"
#include "testing/test_home.h"

// The stop flag the code under test is handed.
static std::atomic<int> gStopFlag{0};

namespace {

namespace fs = std::filesystem;

constexpr time_t kDay = 86400;

class RetentionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = MakeTestHome("retain");
    ASSERT_FALSE(home_.empty());
    std::ofstream(home_ + "/TOLVA.INI", std::ios::binary) << "[TOLVA]\r\n";
    SMSIniSetFilename((home_ + "/TOLVA.INI").c_str());
    ResetQueueDirKeys();
    start_ = time(nullptr);
    SetClockForTests(FakeNow);
    ClockAt(start_);
  }
  void TearDown() override {
    SetClockForTests(nullptr);
    RemoveTestHome(home_);
    unsetenv("QUOR_HOME");
  }

  void Tolva(const char* key, const char* value) {
    ASSERT_TRUE(SMSIniWriteProfileString("TOLVA", key, value));
  }
  void ClockAt(time_t t) { gFakeNow = ToLocalTime(t); }
  // The clock `days` days (and `seconds` seconds) after the files were made.
  void ClockAfter(double days, time_t seconds = 0) {
    ClockAt(start_ + static_cast<time_t>(days * kDay) + seconds);
  }
  std::string Put(const std::string& relative) {
    const std::string path = home_ + "/" + relative;
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << relative;
    return path;
  }
  bool Has(const std::string& relative) const { return fs::exists(home_ + "/" + relative); }

  std::string home_;
  time_t start_ = 0;
};

std::string LogName(const char* prefix, int year, int month, int day) {
  char name[64];
  snprintf(name, sizeof name, "%s%04d%02d%02d.LOG", prefix, year, month, day);
  return name;
}

// Each case puts one log into the log directory and one into an account's
// directory and runs the retention on `today`.
TEST_F(RetentionTest, LogsOlderThanTheRetentionGoByWholeDates) {
  struct Case {
    LocalTime today;
    const char* retain;  // LogRetainDays
    std::string name;
    bool deleted;
  };
  const Case cases[] = {
      // On 5 January a log of 20 December is 16 days old.
      {Day(2027, 1, 5), "90", LogName("SMSOUT-", 2026, 12, 20), false},
      {Day(2027, 1, 5), "90", LogName("SMSOUT-", 2026, 10, 6), true},   // 91 days
      {Day(2027, 1, 5), "90", LogName("SMSOUT-", 2026, 10, 7), false},  // 90 days
      {Day(2027, 1, 5), "90", LogName("SMSOUT-", 2026, 10, 8), false},  // 89 days
      {Day(2026, 7, 1), "90", LogName("SMSIN-", 2026, 4, 1), true},     // 91 days
      {Day(2026, 7, 1), "90", LogName("SMSIN-", 2026, 4, 3), false},    // 89 days
      // 0, empty and a 16-bit overflow behave as 90.
      {Day(2026, 7, 1), "0", LogName("SMSWEB-", 2026, 4, 1), true},
      {Day(2026, 7, 1), "0", LogName("SMSWEB-", 2026, 4, 3), false},
      {Day(2026, 7, 1), "", LogName("SMS-", 2026, 4, 1), true},
      {Day(2026, 7, 1), "", LogName("SMS-", 2026, 4, 3), false},
      {Day(2026, 7, 1), "65536", LogName("SMS-", 2026, 4, 3), false},
      // Years back, and retentions longer than a year.
      {Day(2027, 1, 5), "90", LogName("SMSIN-", 2024, 12, 20), true},
      {Day(2027, 1, 5), "400", LogName("SMSIN-", 2026, 1, 1), false},
      {Day(2027, 1, 5), "400", LogName("SMSIN-", 2025, 11, 1), true},
      // Leap years: 29 February 2028 + 1 day is 1 March.
      {Day(2028, 3, 1), "1", LogName("SMSOUT-", 2028, 2, 28), true},
      {Day(2028, 3, 1), "1", LogName("SMSOUT-", 2028, 2, 29), false},
      // Case of the prefix is ignored; month 0 counts as January.
      {Day(2026, 7, 1), "90", LogName("smsout-", 2020, 1, 1), true},
      {Day(2026, 7, 1), "90", "SMSOUT-20200010.LOG", true},
      // What is no daily log is never deleted.
      {Day(2026, 7, 1), "90", "SMSOUT-20201310.LOG", false},
      {Day(2026, 7, 1), "90", "SMSOUT-2020011.LOG", false},
      {Day(2026, 7, 1), "90", "SMSOUT-2020x101.LOG", false},
      {Day(2026, 7, 1), "90", "SMSX-20200101.LOG", false},
      {Day(2026, 7, 1), "90", "SMSOUT-20200101.TXT", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.name << " on " << c.today.year << "-" << c.today.month
                                      << "-" << c.today.day << " keeping '" << c.retain << "'");
    gFakeNow = c.today;
    Tolva("LogRetainDays", c.retain);
    const std::string inLogs = HaldenDirectory(GetLogDirectory) + c.name;
    const std::string inAccount = GetUsersDir("alice") + c.name;
    fs::create_directories(GetUsersDir("alice"));
    std::ofstream(inLogs) << "x";
    std::ofstream(inAccount) << "x";

    ApplyLogRetention(gStopFlag);

    EXPECT_EQ(!fs::exists(inLogs), c.deleted) << "log directory";
    EXPECT_EQ(!fs::exists(inAccount), c.deleted) << "account directory";
    fs::remove(inLogs);
    fs::remove(inAccount);
  }
}

TEST_F(RetentionTest, ErrorCopiesKeepForTheirRetention) {
  struct Case {
    const char* retain;  // ErrorQRetainDays
    double days;         // the clock this long after the copies were made
    bool deleted;
  };
  const Case cases[] = {
      {"", 2.9, false}, {"", 3.1, true},  // empty: 3 days
      {"0", 0, true},                     // every copy, however young
      {"1", 1.1, true}, {"5", 4.9, false}, {"5", 5.1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "'" << c.retain << "' after " << c.days << " days");
    Tolva("ErrorQRetainDays", c.retain);
    Put("Q/A.ERR");
    Put("Q/RT_-_fast_-_/alice/B.err");
    Put("Q/C.REQ");
    ClockAfter(c.days, 2);

    ApplyDataRetention(gStopFlag);

    EXPECT_EQ(!Has("Q/A.ERR"), c.deleted);
    EXPECT_EQ(!Has("Q/RT_-_fast_-_/alice/B.err"), c.deleted);
    EXPECT_TRUE(Has("Q/C.REQ")) << "a queued message is no failed copy";
    EXPECT_TRUE(Has("Q/RT_-_fast_-_/alice")) << "a masked pass removes no directory";
    fs::remove_all(home_ + "/Q");
    ClockAt(start_);
  }
}

TEST_F(RetentionTest, TrackingDataGoesWithItsEmptiedDirectories) {
  Put("SMPPDATA/SMPP - Main.DB");
  Put("SMPPDATA/old links/SMPP - Old.DB");
  fs::create_directories(home_ + "/SMPPDATA/empty/deeper");
  Put("PRIVATE/MMSINQ/1.D21");
  Put("PRIVATE/MMSINQ/1.DAT");

  // An empty directory goes at once; tracking data stays 15 days.
  ClockAfter(14.9);
  ApplyDataRetention(gStopFlag);
  EXPECT_FALSE(Has("SMPPDATA/empty"));
  EXPECT_TRUE(Has("SMPPDATA/SMPP - Main.DB"));
  EXPECT_TRUE(Has("SMPPDATA/old links/SMPP - Old.DB"));
  EXPECT_TRUE(Has("PRIVATE/MMSINQ/1.D21"));

  // A database still written to is live, however long ago it was made.
  ClockAfter(15.1);
  ASSERT_TRUE(SetFileTimes(home_ + "/SMPPDATA/SMPP - Main.DB", start_ + 15 * kDay));
  ApplyDataRetention(gStopFlag);
  EXPECT_TRUE(Has("SMPPDATA/SMPP - Main.DB"));
  EXPECT_FALSE(Has("SMPPDATA/old links"));
  EXPECT_FALSE(Has("PRIVATE/MMSINQ/1.D21"));
  EXPECT_TRUE(Has("PRIVATE/MMSINQ/1.DAT"));

  // 0 means 15; once the last file is gone "SMPPDATA" goes too.
  Tolva("SMPPDataRetainDays", "0");
  ClockAfter(30.1);
  ApplyDataRetention(gStopFlag);
  EXPECT_FALSE(Has("SMPPDATA"));

  Tolva("SMPPDataRetainDays", "40");
  Put("SMPPDATA/A.DB");
  ClockAfter(30.1);
  ApplyDataRetention(gStopFlag);
  EXPECT_TRUE(Has("SMPPDATA/A.DB"));
}

TEST_F(RetentionTest, ConfiguredTrackingDirectoryIsCleanedButNeverTheDataDirectory) {
  const std::string tracking = home_ + "/ids";
  Tolva("MessageIDTrackingDir", (tracking + "//").c_str());
  Put("ids/SMPP - Main.DB");
  Put("USERS/alice/keep.txt");
  ClockAfter(16);
  ApplyDataRetention(gStopFlag);
  EXPECT_FALSE(Has("ids"));

  // A tracking directory that holds every other would be emptied with them.
  for (const std::string& dir : {home_, home_ + "/", std::string("/")}) {
    Tolva("MessageIDTrackingDir", dir.c_str());
    ApplyDataRetention(gStopFlag);
    EXPECT_TRUE(Has("USERS/alice/keep.txt")) << dir;
  }
}

TEST_F(RetentionTest, TemporaryFilesGoAfterADay) {
  Put("PRIVATE/TEMP/job/part.dat");
  Put("PRIVATE/TEMP/x");
  Put("PRIVATE/sub/a.TMP");
  Put("PRIVATE/sub/a.DAT");
  Put("Q/X.LCK");
  ClockAfter(0.9);
  ApplyDataRetention(gStopFlag);
  EXPECT_TRUE(Has("PRIVATE/TEMP/job/part.dat"));
  EXPECT_TRUE(Has("PRIVATE/sub/a.TMP"));
  EXPECT_TRUE(Has("Q/X.LCK"));

  ClockAfter(1.1);
  ApplyDataRetention(gStopFlag);
  EXPECT_FALSE(Has("PRIVATE/TEMP"));
  EXPECT_FALSE(Has("PRIVATE/sub/a.TMP"));
  EXPECT_TRUE(Has("PRIVATE/sub/a.DAT"));
  EXPECT_FALSE(Has("Q/X.LCK"));
}

// Each file is held open the way its owner holds it; the pass that finds
// it held leaves it, the next one after the owner let go deletes it.
TEST_F(RetentionTest, FilesHeldOpenAreNeverDeleted) {
  struct Case {
    const char* relative;
    unsigned share;
    const char* setting;  // a TOLVA key set to 0 first, so the rule applies
  };
  const Case cases[] = {
      // A bound SMPP client's flag.
      {"PRIVATE/SMPPData/ActiveUsers/127.0.0.1-4000-T-alice.FLG", kShareRead, nullptr},
      // A long message's lock while a link sends a segment.
      {"Q/SAR-4410-1f.LCK", kShareRead | kShareWrite, nullptr},
      // A failed copy being written, and a queued file being sent.
      {"Q/A.ERR", kShareRead, "ErrorQRetainDays"},
      {"PRIVATE/TEMP/B.REQ", kShareRead, nullptr},
      {"SMPPDATA/SMPP - Main.DB", kShareRead | kShareWrite, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.relative);
    if (c.setting != nullptr) Tolva(c.setting, "0");
    const std::string path = Put(c.relative);
    ClockAfter(20);
    {
      SharedFile held;
      ASSERT_TRUE(
          OpenShared(path, kAccessRead | kAccessWrite, c.share, Disposition::kOpenExisting, held));
      ApplyDataRetention(gStopFlag);
      EXPECT_TRUE(fs::exists(path)) << "deleted while held";
    }
    ApplyDataRetention(gStopFlag);
    EXPECT_FALSE(fs::exists(path)) << "kept after it was let go";
    ClockAt(start_);
  }

  // Today's activity log is held by its writer, and so is an old one.
  gFakeNow = Day(2026, 7, 1);
  const std::string log = HaldenDirectory(GetLogDirectory) + LogName("SMSOUT-", 2020, 1, 1);
  std::ofstream(log) << "x";
  SharedFile held;
  ASSERT_TRUE(OpenShared(log, kAccessRead | kAccessWrite, kShareRead | kShareWrite,
                         Disposition::kOpenExisting, held));
  ApplyLogRetention(gStopFlag);
  EXPECT_TRUE(fs::exists(log));
  held.Close();
  ApplyLogRetention(gStopFlag);
  EXPECT_FALSE(fs::exists(log));
}

TEST_F(RetentionTest, LongMessageLockStaysWhileASegmentWaits) {
  Put("Q/SAR-4410-1f.LCK");
  Put("Q/SAR-4410-1f-3-2.REQ");
  Put("Q/RT_-_r_-_/SAR-4410-2a.LCK");
  Put("Q/RT_-_r_-_/SAR-4410-2a-2-2.req");
  Put("Q/SAR-4410-3b.LCK");
  Put("Q/SAR-4410-3b-2-1.ERR");  // a failed copy is no waiting segment
  ClockAfter(5);
  ApplyDataRetention(gStopFlag);
  EXPECT_TRUE(Has("Q/SAR-4410-1f.LCK"));
  EXPECT_TRUE(Has("Q/RT_-_r_-_/SAR-4410-2a.LCK"));
  EXPECT_FALSE(Has("Q/SAR-4410-3b.LCK"));

  fs::remove(home_ + "/Q/SAR-4410-1f-3-2.REQ");
  ApplyDataRetention(gStopFlag);
  EXPECT_FALSE(Has("Q/SAR-4410-1f.LCK"));
  EXPECT_TRUE(Has("Q/RT_-_r_-_/SAR-4410-2a.LCK"));
}

// A producer killed mid-write leaves its "~...tmp" behind; on every queue
// root those an hour old go, a young one or one still held stays.
TEST_F(RetentionTest, DeadProducersTemporariesGoOnEveryQueueRoot) {
  const char* roots[] = {"Q/",
                         "Q/MMSQ__relay/",
                         "Q/DELAYQ/20261217/1015/bob/",
                         "SMS-IN/",
                         "SMS-IN/0000ABCD/",
                         "USERS/alice/Q/",
                         "USERS/alice/Q/0000ABCD/"};
  for (const char* root : roots) {
    SCOPED_TRACE(root);
    const std::string old = Put(std::string(root) + "~0000002A.req.tmp");
    const std::string young = Put(std::string(root) + "~0000002B.req.tmp");
    const std::string held = Put(std::string(root) + "~0000002C.req.tmp");
    const std::string queued = Put(std::string(root) + "0000002D.req");
    const time_t hourAgo = time(nullptr) - 3700;
    ASSERT_TRUE(SetFileTimes(old, hourAgo));
    ASSERT_TRUE(SetFileTimes(held, hourAgo));
    ASSERT_TRUE(SetFileTimes(queued, hourAgo));
    SharedFile writer;
    ASSERT_TRUE(
        OpenShared(held, kAccessRead | kAccessWrite, 0, Disposition::kOpenExisting, writer));

    ApplyDataRetention(gStopFlag);

    EXPECT_FALSE(fs::exists(old));
    EXPECT_TRUE(fs::exists(young));
    EXPECT_TRUE(fs::exists(held));
    EXPECT_TRUE(fs::exists(queued));
  }
}

}  // namespace

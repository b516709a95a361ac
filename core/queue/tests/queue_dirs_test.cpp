// Queue directories: the relocatable roots, route and account names in the
// outbound queue, the deferred-delivery tree, overflow and inbound buckets,
// and account names that would lead out of the accounts directory.
#include "core/queue/queue_dirs.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "core/base/day_counters.h"
#include "core/queue/queue_dirs_testing.h"
#include "core/queue/queue_settings.h"
#include "outside/halden/halden.h"
#include "testing/test_home.h"

namespace {

namespace fs = std::filesystem;

// Checks how queue, account, log and inbound paths are put together from INI keys, route, account,
// message count, due time and load gauges. Each test starts in a fresh home directory with empty
// INI sections, route queues off, a limit of 10000 entries and empty gauges. Settings and gauges
// are process-wide, so a test sets them before it asks for a path, and teardown puts the settings
// back. Besides the returned text some tests look at the disk, because certain lookups create
// directories on the way.
class QueueDirsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = MakeTestHome("queuedirs");
    // A fatal failure here keeps the test body from running; with an empty home, home_ + "/Q/"
    // would name a directory at the file system root.
    ASSERT_FALSE(home_.empty());
    UseSettings("");
    gQueueSettings.useRouteQueues = 0;
    gQueueSettings.maxQDirEntries = 10000;
    ResetQueueBuckets();
    InitCounters();  // empty gauges
  }
  void TearDown() override {
    CloseCounters();
    gQueueSettings.useRouteQueues = 0;
    gQueueSettings.maxQDirEntries = 10000;
    RemoveTestHome(home_);
    unsetenv("QUOR_HOME");
  }

  // [TOLVA] lines and [MIREL] lines, each case in files of its own.
  void UseSettings(const std::string& tolva, const std::string& mirel = "") {
    // SetUp already takes ini1, so the first settings a test writes itself go to ini2.
    std::string dir = home_ + "/ini" + std::to_string(++caseNumber_);
    fs::create_directories(dir);
    std::ofstream(dir + "/TOLVA.INI", std::ios::binary) << "[TOLVA]\r\n" << tolva;
    std::ofstream(dir + "/MIREL.INI", std::ios::binary) << "[MIREL]\r\n" << mirel;
    SMSIniSetFilename((dir + "/TOLVA.INI").c_str());
    MirelIniSetFilename((dir + "/MIREL.INI").c_str());
    ResetQueueDirKeys();
  }

  void SetGauge(int kind, uint32_t value) {
    // Counters move only by amounts here, so the present value is taken off before the new one is
    // added: from 30000 to 5000 means minus 30000, then plus 5000.
    SubtractCounter(kind, GetCounterValue(kind));
    AddCounter(kind, value);
  }

  std::string home_;
  int caseNumber_ = 0;
};

// Negative seconds give a time in the past: Shifted(-3600) is an hour ago.
LocalTime Shifted(int seconds) {
  return ToLocalTime(time(nullptr) + seconds);
}

}  // namespace

TEST_F(QueueDirsTest, RootsComeFromKeysOrDefaults) {
  struct Case {
    const char* tolva;
    const char* mirel;
    // Run only after UseSettings has installed the row's keys; a path worked out while the table
    // is built would come from the empty settings of SetUp.
    std::function<std::string()> get;
    std::string expected;
  } cases[] = {
      {"", "", [] { return GetQueueRootDir(); }, home_ + "/Q/"},
      {"QDir=/srv/q\r\n", "", [] { return GetQueueRootDir(); }, "/srv/q/"},
      {"QDir=/srv/q/\r\n", "", [] { return GetQueueDir(nullptr, "", 0, nullptr); }, "/srv/q/"},
      {"", "", [] { return GetBulkQueueDir(); }, home_ + "/BULKQ/"},
      {"BulkQDir=/srv/bulk\r\n", "", [] { return GetBulkQueueDir(); }, "/srv/bulk/"},
      {"", "", [] { return GetMMSDataDir(); }, home_ + "/MIRELDATA/"},
      {"", "DataDir=/srv/mms\r\n", [] { return GetMMSDataDir(); }, "/srv/mms/"},
      {"", "", [] { return GetSmsInDir(); }, home_ + "/SMS-IN/"},
      {"SmsInDir=/srv/in\r\n", "", [] { return GetSmsInQueueDir(); }, "/srv/in/"},
      {"", "", [] { return GetUsersDir(nullptr); }, home_ + "/USERS/"},
      {"UsersDir=/srv/users\r\n", "", [] { return GetUsersDir("alice"); }, "/srv/users/alice/"},
      {"", "", [] { return GetUserQueueDir("alice"); }, home_ + "/USERS/alice/Q/"},
      {"UsersQDir=/srv/uq\r\n", "", [] { return GetUserQueueDir("alice"); }, "/srv/uq/alice/Q/"},
      {"", "", [] { return GetUserLogDir("alice"); }, home_ + "/USERS/alice/"},
      {"UsersLogDir=/srv/ul/\r\n", "", [] { return GetUserLogDir("alice"); }, "/srv/ul/alice/"},
  };
  for (const Case& c : cases) {
    UseSettings(c.tolva, c.mirel);
    EXPECT_EQ(c.get(), c.expected) << c.tolva << c.mirel;
  }
  EXPECT_TRUE(fs::is_directory(home_ + "/BULKQ")) << "default bulk queue made";
  EXPECT_TRUE(fs::is_directory(home_ + "/MIRELDATA")) << "default relay store made";
  EXPECT_FALSE(fs::exists("/srv/bulk")) << "a configured directory is not made here";
}

// The name is built as route, account, then bucket. With route queues on, the route sits between
// "RT_-_" and "_-_"; colons, slashes and backslashes become "-". So "../.." turns into the
// ordinary name "..-..", while a bare "." or ".." has nothing to replace and yields an empty path.
TEST_F(QueueDirsTest, RouteAccountAndBucketFormOneName) {
  const std::string q = home_ + "/Q/";
  struct Case {
    int useRouteQueues;
    const char* route;
    const char* subdir;
    // The bucket number is count divided by the limit, 25000 / 10000 = 2 giving "###0002". It
    // appears only when both the gauge and the count are above the limit, so a gauge of 5000 keeps
    // the same count in the plain directory.
    uint32_t count;
    uint32_t gauge;
    uint32_t maxEntries;
    std::string expected;
  } cases[] = {
      {1, "SMPP - Host:2775", nullptr, 0, 0, 10000, q + "RT_-_SMPP - Host-2775_-_/"},
      {0, "SMPP - Host:2775", nullptr, 0, 0, 10000, q},
      {1, "r/1", "alice", 0, 0, 10000, q + "RT_-_r-1_-_alice/"},
      {0, nullptr, "dom\\user:x", 0, 0, 10000, q + "dom-user-x/"},
      {0, nullptr, nullptr, 25000, 30000, 10000, q + "###0002/"},
      {0, nullptr, nullptr, 25000, 5000, 10000, q},
      {0, nullptr, "alice", 25000, 30000, 10000, q + "alice###0002/"},
      {0, nullptr, nullptr, 10000, 30000, 10000, q},  // not above the limit
      {0, nullptr, nullptr, 10001, 30000, 10000, q + "###0001/"},
      {0, nullptr, nullptr, 9999, 30000, 10000, q},
      {0, nullptr, nullptr, 25000, 3000000, 0, q},  // 0 counts as 1000000
      {0, nullptr, nullptr, 2500000, 3000000, 0, q + "###0002/"},
      {0, nullptr, "..", 0, 0, 10000, ""},
      {0, nullptr, ".", 0, 0, 10000, ""},
      {0, nullptr, "../..", 0, 0, 10000, q + "..-../"},
  };
  for (const Case& c : cases) {
    gQueueSettings.useRouteQueues = c.useRouteQueues;
    gQueueSettings.maxQDirEntries = c.maxEntries;
    // The gauge keeps its value from the row before, so each row has to set its own.
    SetGauge(kGaugeOutQueue, c.gauge);
    EXPECT_EQ(GetQueueDir(c.route, c.subdir, c.count, nullptr), c.expected)
        << (c.route ? c.route : "-") << " " << (c.subdir ? c.subdir : "-") << " " << c.count;
  }
}

TEST_F(QueueDirsTest, DeferredMessagesGoUnderDelayqByMinute) {
  const std::string q = home_ + "/Q/";
  LocalTime now = GetLocalTimeNow();
  LocalTime past = Shifted(-3600);
  LocalTime never;  // year 0
  // Taken before the call, this time can only be level with the clock or behind it, so the result
  // holds even if the minute turns in between.
  EXPECT_EQ(GetQueueDir(nullptr, nullptr, 0, &now), q) << "within the current minute";
  EXPECT_EQ(GetQueueDir(nullptr, nullptr, 0, &past), q);
  EXPECT_EQ(GetQueueDir(nullptr, nullptr, 0, &never), q);
  EXPECT_FALSE(fs::exists(q + "DELAYQ"));

  LocalTime later = Shifted(2 * 3600);
  char expected[64];
  // Seconds are dropped, so messages due in the same minute share a directory: 16:37:05 and
  // 16:37:50 both go under "1637/".
  snprintf(expected, sizeof expected, "DELAYQ/%04u%02u%02u/%02u%02u/", later.year, later.month,
           later.day, later.hour, later.minute);
  EXPECT_EQ(GetQueueDir(nullptr, nullptr, 0, &later), q + expected);
  EXPECT_TRUE(fs::is_directory(q + expected));
  EXPECT_EQ(GetQueueDir(nullptr, "alice", 0, &later), q + expected + "alice/");

  // A level that cannot be made leaves the message undeferred.
  UseSettings("QDir=" + home_ + "/file-not-dir\r\n");
  // The queue root now names a regular file, so no DELAYQ level can be created below it and the
  // plain root comes back.
  std::ofstream(home_ + "/file-not-dir") << "x";
  EXPECT_EQ(GetQueueDir(nullptr, nullptr, 0, &later), home_ + "/file-not-dir/");
}

TEST_F(QueueDirsTest, InboundBucketsHoldMaxQDirEntriesFiles) {
  const std::string in = home_ + "/SMS-IN/";
  // 5000 + 5000 is exactly the limit of 10000; one more receipt makes 10001 and switches buckets
  // on.
  SetGauge(kGaugeInQueue, 5000);
  SetGauge(kGaugeReceiptQueue, 5000);
  EXPECT_EQ(GetSmsInQueueDir(), in) << "gauges together not above the limit";

  SetGauge(kGaugeReceiptQueue, 5001);
  const uint32_t before = static_cast<uint32_t>(time(nullptr));
  std::string first = GetSmsInQueueDir();
  // A bucket adds nine characters: eight hexadecimal digits and the slash.
  ASSERT_EQ(first.size(), in.size() + 9);
  uint32_t bucket = static_cast<uint32_t>(std::stoul(first.substr(in.size(), 8), nullptr, 16));
  EXPECT_GE(bucket, before);
  EXPECT_LE(bucket, before + 5);
  // Starts at 2 because `first` was the first file of this bucket.
  for (int i = 2; i <= 10000; ++i) ASSERT_EQ(GetSmsInQueueDir(), first) << i;
  char next[16];
  snprintf(next, sizeof next, "%08X/", bucket + 1);
  EXPECT_EQ(GetSmsInQueueDir(), in + next) << "file 10001 opens the next bucket";

  UseSettings("EnableBulkSmsIn=No\r\n");
  // The gauges still add up to 10001, so only the switched-off key explains the flat path.
  EXPECT_EQ(GetSmsInQueueDir(), in);
}

TEST_F(QueueDirsTest, AccountInboundBucketsAlwaysWhileEnabled) {
  gQueueSettings.maxQDirEntries = 2;
  const std::string q = home_ + "/USERS/bob/Q/";
  std::string a = GetUserInQueueDir("bob");
  ASSERT_EQ(a.rfind(q, 0), 0u) << a;
  EXPECT_EQ(a.size(), q.size() + 9);
  EXPECT_EQ(GetUserInQueueDir("bob"), a);
  // With a limit of 2, the first two calls share a bucket and this third one opens another,
  // although the gauges are empty.
  EXPECT_NE(GetUserInQueueDir("bob"), a);
  UseSettings("EnableBulkSmsIn=No\r\n");
  EXPECT_EQ(GetUserInQueueDir("bob"), q);
}

TEST_F(QueueDirsTest, AccountNamesThatLeaveTheirDirectoryAreRefused) {
  for (const char* account : {"..", ".", "../etc", "a/b", "a\\b", "x..y", "/abs", ""}) {
    EXPECT_EQ(IsSafeAccountName(account), 0) << account;
    EXPECT_EQ(GetUserQueueDir(account), "") << account;
    EXPECT_EQ(GetUserLogDir(account), "") << account;
    EXPECT_EQ(GetUserInQueueDir(account), "") << account;
    // Left out for the empty name, since GetUsersDir also serves callers without an account and
    // answers nullptr with the users root.
    if (*account) {
      EXPECT_EQ(GetUsersDir(account), "") << account;
    }
  }
  EXPECT_EQ(GetUserQueueDir(nullptr), "");
  EXPECT_EQ(IsSafeAccountName("localsystem-2way"), 1);
  EXPECT_EQ(GetUsersDir("a.b"), home_ + "/USERS/a.b/");
}

TEST_F(QueueDirsTest, CreateDirectoryPathStopsBeforeTheFileName) {
  CreateDirectoryPath(home_ + "/a/b/c/file.req");
  EXPECT_TRUE(fs::is_directory(home_ + "/a/b/c"));
  EXPECT_FALSE(fs::exists(home_ + "/a/b/c/file.req"));
  // Everything up to the last slash is created, so a trailing slash makes "e" a directory too, and
  // a name without a slash creates nothing.
  CreateDirectoryPath(home_ + "/d/e/");
  EXPECT_TRUE(fs::is_directory(home_ + "/d/e"));
  CreateDirectoryPath("no-slash-here");
  EXPECT_FALSE(fs::exists("no-slash-here"));
}

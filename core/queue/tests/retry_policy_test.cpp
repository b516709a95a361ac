// When a failed message may be tried again, when it has failed for good,
// and how long a link waits before it connects again: the formulas over the
// settings of the link's section and [TOLVA], read afresh at every call.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/base/recipients.h"
#include "core/base/time_utils.h"
#include "core/queue/queue_scan.h"
#include "outside/halden/halden.h"
#include "platform/clock_testing.h"
#include "platform/file_names.h"
#include "platform/shared_file.h"
#include "testing/test_home.h"

namespace {

constexpr time_t kNow = 1767323045;  // 2 January 2026, 03:04:05 UTC
LocalTime FakeNow() {
  return ToLocalTime(kNow);
}

constexpr const char* kLink = "SMPP - smsc.example:2775";

class RetryPolicyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = MakeTestHome("retry");
    ASSERT_FALSE(home_.empty());
    SetClockForTests(FakeNow);
    UseIni("");
  }
  void TearDown() override {
    SetClockForTests(nullptr);
    RemoveTestHome(home_);
    unsetenv("QUOR_HOME");
  }

  // A fresh "TOLVA.INI" of its own for each case, so that no cached reading
  // of an earlier one answers.  `tolva` and `link` are key lines.
  void UseIni(const std::string& tolva, const std::string& link = "") {
    const std::string dir = home_ + "/ini" + std::to_string(++iniNumber_);
    std::filesystem::create_directories(dir);
    std::ofstream out(dir + "/TOLVA.INI", std::ios::binary);
    out << "[TOLVA]\r\n" << tolva << "\r\n[" << MakeLinkSectionName(kLink) << "]\r\n" << link;
    out.close();
    SMSIniSetFilename((dir + "/TOLVA.INI").c_str());
  }

  std::string home_;
  int iniNumber_ = 0;
};

TEST_F(RetryPolicyTest, RetryDelayFollowsTheBackOffFormula) {
  struct Case {
    const char* tolva;
    int attempts;
    uint64_t seconds;
  } cases[] = {
      // Defaults: 30 s, factor 1, after 2 attempts, no cap.
      {"", 1, 0},
      {"", 2, 30},
      {"", 3, 60},
      {"", 10, 270},
      {"RetryDelay=60\r\nRetryDelayMultiplier=2\r\nRetryDelayAfterAttempts=1\r\nRetryDelayMax=300",
       1, 120},
      {"RetryDelay=60\r\nRetryDelayMultiplier=2\r\nRetryDelayAfterAttempts=1\r\nRetryDelayMax=300",
       2, 240},
      {"RetryDelay=60\r\nRetryDelayMultiplier=2\r\nRetryDelayAfterAttempts=1\r\nRetryDelayMax=300",
       3, 300},
      {"RetryDelay=60\r\nRetryDelayMultiplier=2\r\nRetryDelayAfterAttempts=1\r\nRetryDelayMax=300",
       4, 300},
      // A multiplier of 0 stands for a factor of 1 over the whole product.
      {"RetryDelay=45\r\nRetryDelayMultiplier=0", 1, 0},
      {"RetryDelay=45\r\nRetryDelayMultiplier=0", 2, 45},
      {"RetryDelay=45\r\nRetryDelayMultiplier=0", 9, 45},
      {"RetryDelay=45\r\nRetryDelayMultiplier=0\r\nRetryDelayAfterAttempts=4", 3, 0},
      {"RetryDelay=45\r\nRetryDelayMultiplier=0\r\nRetryDelayAfterAttempts=4", 4, 45},
      {"RetryDelayAfterAttempts=0", 1, 30},
      // An unreadable number counts as 0.
      {"RetryDelay=soon", 5, 0},
      // 65536 x 65536 x 2 is 0 in 32 bits; the wait must not collapse.
      {"RetryDelay=65536\r\nRetryDelayMultiplier=65536\r\nRetryDelayAfterAttempts=1", 2,
       uint64_t{1} << 33},
  };
  for (const Case& c : cases) {
    UseIni(c.tolva);
    EXPECT_EQ(GetRetryDelaySeconds(c.attempts, nullptr), c.seconds)
        << c.tolva << " attempts " << c.attempts;
  }
}

TEST_F(RetryPolicyTest, RetryIsDueOnceTheDelayHasPassed) {
  struct Case {
    int attempts;
    time_t secondsAgo;
    int due;
  } cases[] = {
      {1, 0, 1},  {2, 29, 0}, {2, 30, 1}, {3, 59, 0},
      {3, 60, 1}, {0, 0, 1},  {-4, 0, 1},  // a damaged negative count holds nothing
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsRetryDue(c.attempts, ToLocalTime(kNow - c.secondsAgo), nullptr), c.due)
        << c.attempts << " attempts, " << c.secondsAgo << " s ago";
  }
  LocalTime never;  // year 0
  EXPECT_EQ(IsRetryDue(5, never, nullptr), 1);
}

TEST_F(RetryPolicyTest, LinkSectionOverridesTolvaUnlessEmpty) {
  UseIni("RetryMaxAttempts=7\r\nRetryDelay=10", "RetryMaxAttempts=3\r\nRetryDelay=\r\n");
  EXPECT_EQ(GetRetryMaxAttempts(kLink), 3u);
  EXPECT_EQ(GetRetryMaxAttempts(nullptr), 7u);
  EXPECT_EQ(GetRetryMaxAttempts(""), 7u);
  EXPECT_EQ(GetRetryDelaySeconds(3, kLink), 20u);  // the link's empty value falls back
  EXPECT_EQ(GetRetryMaxAttempts("SMPP - other"), 7u);

  UseIni("", "RetryMaxAttempts=\r\n");
  EXPECT_EQ(GetRetryMaxAttempts(kLink), 20u);
  // A change applies to the next call.
  UseIni("RetryMaxAttempts=2");
  EXPECT_EQ(GetRetryMaxAttempts(kLink), 2u);
}

TEST_F(RetryPolicyTest, ConnectionBackOffFollowsItsFormula) {
  struct Case {
    const char* tolva;
    uint32_t failures;
    time_t wait;
  } cases[] = {
      // No InitRetryDelay: 20 s per failure, at most InitRetryDelayMax (300).
      {"", 0, 0},
      {"", 1, 20},
      {"", 2, 40},
      {"", 15, 300},
      {"", 40, 300},
      {"InitRetryDelayMax=100", 7, 100},
      {"InitRetryDelayMax=0", 3, 0},
      // With InitRetryDelay: the same formula as the message retry.
      {"InitRetryDelay=10\r\nInitRetryDelayMultiplier=2", 1, 20},
      {"InitRetryDelay=10\r\nInitRetryDelayMultiplier=2", 2, 40},
      {"InitRetryDelay=10\r\nInitRetryDelayMultiplier=2", 100, 300},
      {"InitRetryDelay=10\r\nInitRetryDelayMax=0", 100, 1000},
      {"InitRetryDelay=10\r\nInitRetryDelayMultiplier=0", 50, 10},
      {"InitRetryDelay=10\r\nInitRetryDelayAfterAttempts=3", 2, 0},
      {"InitRetryDelay=10\r\nInitRetryDelayAfterAttempts=3", 3, 10},
      {"InitRetryDelay=10\r\nInitRetryDelayAfterAttempts=3", 5, 30},
  };
  for (const Case& c : cases) {
    UseIni(c.tolva);
    EXPECT_EQ(GetNextInitRetryTime(c.failures, kLink) - kNow, c.wait)
        << c.tolva << " failures " << c.failures;
  }
  UseIni("", "InitRetryDelay=5\r\n");
  EXPECT_EQ(GetNextInitRetryTime(4, kLink) - kNow, 20);
  EXPECT_EQ(GetNextInitRetryTime(4, nullptr) - kNow, 80);
}

TEST_F(RetryPolicyTest, MaximumAgeCountsFromTheFileCreation) {
  const std::string path = home_ + "/00000001.req";
  SharedFile file;
  ASSERT_EQ(OpenShared(path, kAccessRead | kAccessWrite, kShareRead, Disposition::kCreateNew, file),
            1);
  struct Case {
    const char* tolva;
    time_t ageSeconds;
    int exceeded;
  } cases[] = {
      {"", 1441 * 60, 1},
      {"", 1439 * 60, 0},
      {"RetryMaxAge=10", 11 * 60, 1},
      {"RetryMaxAge=10", 9 * 60, 0},
      {"RetryMaxAge=0", 1, 1},
      {"RetryMaxAge=0", 0, 1},  // made this very second: still expired at once
  };
  for (const Case& c : cases) {
    UseIni(c.tolva);
    ASSERT_EQ(SetFileTimes(path, kNow - c.ageSeconds), 1);
    EXPECT_EQ(IsRetryMaxAgeExceeded(file, nullptr), c.exceeded) << c.tolva << " " << c.ageSeconds;
  }
  SharedFile closed;
  EXPECT_EQ(IsRetryMaxAgeExceeded(closed, nullptr), 0);
}

TEST_F(RetryPolicyTest, MinutesElapsedAndFileTimeArithmetic) {
  EXPECT_EQ(HaveMinutesElapsed(0, ToLocalTime(kNow)), 1);
  EXPECT_EQ(HaveMinutesElapsed(5, LocalTime()), 1);
  EXPECT_EQ(HaveMinutesElapsed(5, ToLocalTime(kNow - 299)), 0);
  EXPECT_EQ(HaveMinutesElapsed(5, ToLocalTime(kNow - 300)), 1);

  uint64_t fileTime = 116444736000000000ull;  // 1970-01-01 in file time
  AddSecondsToFileTime(fileTime, 90);
  EXPECT_EQ(fileTime, 116444736000000000ull + 900000000ull);
  AddMinutesToFileTime(fileTime, 2);
  SubtractMinutesFromFileTime(fileTime, 2);
  EXPECT_EQ(fileTime, 116444736000000000ull + 900000000ull);
}

}  // namespace

// Quotas refusing at the limit, counts that concurrent counters do not
// lose, credit files in both layouts, and the exemptions.
#include "relay/core/relay_quotas.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/base/data_dirs.h"
#include "core/base/settings_keys.h"
#include "outside/ardent/ardent.h"
#include "outside/halden/halden.h"
#include "platform/file_names.h"
#include "relay/core/relay_files.h"
#include "relay/core/relay_settings.h"
#include "testing/fake_clock.h"
#include "testing/test_home.h"

namespace {

const auto* const kHome = ::testing::AddGlobalTestEnvironment(new TestHomeEnvironment("quotas"));

std::string Home() {
  return HaldenDirectory(GetProgramDataDirectory);
}

// A file that is missing or cannot be opened reads as an empty string.
std::string ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Missing parent directories are made first, and an existing file is replaced whole.
void WriteBytes(const std::string& path, const std::string& bytes) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// Low byte first: `Le(4000, 8)` is A0 0F and six zero bytes, as 4000 is 0xFA0.
std::string Le(uint64_t value, int size) {
  std::string out;
  for (int i = 0; i < size; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
  return out;
}

// A missing or short file counts as 0; slot 90 needs at least 91 * 4 = 364 bytes. The copy takes
// the bytes in the machine's own order, which must be little-endian to agree with `Le`.
uint32_t Slot(const std::string& file, int slot) {
  const std::string bytes = ReadBytes(file);
  if (bytes.size() < static_cast<size_t>(slot + 1) * 4) return 0;
  uint32_t value = 0;
  std::memcpy(&value, bytes.data() + slot * 4, 4);
  return value;
}

class Quotas : public ::testing::Test {
 protected:
  // 31 March 2024 is slot 31 + 29 + 30 = 90, the one the tests read and fill. The settings files
  // are written anew for every test, so no limit carries over, but quota and credit files stay;
  // for that reason each test uses accounts of its own.
  void SetUp() override {
    gFakeNow = Day(2024, 3, 31);
    SetClockForTests(FakeNow);
    WriteBytes(Home() + "MIREL.INI", "[MIREL]\r\n");
    WriteBytes(Home() + "TOLVA.INI", "[TOLVA]\r\n");
    NameSettingsFiles();
  }
  void TearDown() override { SetClockForTests(nullptr); }
  // The record starts out all zero, so the number is followed by zero bytes. A failed assertion in
  // here ends only this helper, and the calling test goes on.
  void AddSubscriber(const std::string& number, uint32_t daily, uint32_t monthly) {
    unsigned char record[kMmsUserRecordSize] = {};
    std::memcpy(record, number.data(), number.size());
    std::memcpy(record + kMmsUserDailyLimitOffset, &daily, 4);
    std::memcpy(record + kMmsUserMonthlyLimitOffset, &monthly, 4);
    ASSERT_NE(MirelAddUser(record), 0);
  }
  std::string SubscriberQuota(const std::string& number) {
    return GetMMSUserDirectory(number) + number + "-2024.QTA";
  }
};

TEST_F(Quotas, ASubscribersNPlusFirstMessageOfTheDayIsRefused) {
  // Both defaults have to be set before any limit applies. The subscriber's own 3 then goes before
  // the default of 100, and its monthly 0 does not mean that no message is allowed.
  ASSERT_EQ(MirelIniWriteProfileString("MIREL", "DefaultMsgLimitPerDay", "100"), 1);
  ASSERT_EQ(MirelIniWriteProfileString("MIREL", "DefaultMsgLimitPerMonth", "1000"), 1);
  AddSubscriber("+447700900001", 3, 0);
  std::string why;
  for (int i = 0; i < 3; ++i)
    EXPECT_TRUE(CheckMmsAccountQuota("+447700900001", 1, false, &why)) << i;
  EXPECT_FALSE(CheckMmsAccountQuota("+447700900001", 1, false, &why));
  EXPECT_EQ(why,
            "MMS Account +447700900001:  message quota exceeded.  Account can generate no more "
            "than 3 messages per day.");
  EXPECT_EQ(Slot(SubscriberQuota("+447700900001"), 90), 3u) << "the refused one is not counted";
  EXPECT_TRUE(
      std::filesystem::exists(GetMMSUserDirectory("+447700900001") + "+447700900001-QUOTA.ERR"));
}

TEST_F(Quotas, OneDefaultAloneLimitsNothing) {
  ASSERT_EQ(MirelIniWriteProfileString("MIREL", "DefaultMsgLimitPerDay", "1"), 1);
  // The subscriber's own limits of 1 have no effect either while the monthly default is missing,
  // so all five messages pass.
  AddSubscriber("+447700900002", 1, 1);
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(CheckMmsAccountQuota("+447700900002", 1, false, nullptr));
}

TEST_F(Quotas, TheMonthOfALeapYearCountsItsLastDayAndNotFebruary) {
  ASSERT_EQ(MirelIniWriteProfileString("MIREL", "DefaultMsgLimitPerDay", "100"), 1);
  ASSERT_EQ(MirelIniWriteProfileString("MIREL", "DefaultMsgLimitPerMonth", "9"), 1);
  // March holds 3 + 5 = 8 messages, so one more reaches the limit of 9 and two more pass it.
  // Counting the 100 of 29 February would refuse the first call, and leaving out today's 5 would
  // let the second one through.
  std::string slots(366 * 4, '\0');
  slots.replace(59 * 4, 4, Le(100, 4));  // 29 February
  slots.replace(60 * 4, 4, Le(3, 4));    // 1 March
  slots.replace(90 * 4, 4, Le(5, 4));    // 31 March, today
  WriteBytes(SubscriberQuota("+447700900003"), slots);
  std::string why;
  EXPECT_TRUE(CheckMmsAccountQuota("+447700900003", 1, true, &why));
  EXPECT_FALSE(CheckMmsAccountQuota("+447700900003", 2, true, &why));
  EXPECT_NE(why.find("9 messages per month."), std::string::npos) << why;
}

TEST_F(Quotas, DailyLimitOfTenWithNineCounted) {
  // The SMS limits come from the [TOLVA] section, the MMS limits from [MIREL].
  ASSERT_EQ(SMSIniWriteProfileString("TOLVA", "DefaultMsgLimitPerDay", "10"), 1);
  ASSERT_EQ(SMSIniWriteProfileString("TOLVA", "DefaultMsgLimitPerMonth", "1000"), 1);
  std::string slots(366 * 4, '\0');
  slots.replace(90 * 4, 4, Le(9, 4));
  WriteBytes(GetRelayUsersDir("shop") + "2024.QTA", slots);
  std::string why;
  // 9 + 2 is over 10, so the request is refused as a whole and nothing of it is counted. That is
  // why a single message still fits afterwards, and the next one does not.
  EXPECT_FALSE(CheckSmsAccountQuota("shop", 2, false, &why));
  EXPECT_EQ(why,
            "Account shop:  message quota exceeded.  Account can send no more than 10 messages per "
            "day.");
  EXPECT_TRUE(CheckSmsAccountQuota("shop", 1, false, &why));
  EXPECT_FALSE(CheckSmsAccountQuota("shop", 1, false, &why));
  EXPECT_TRUE(CheckSmsAccountQuota("LocalSystem", 1000, false, &why)) << "exempt";
}

TEST_F(Quotas, ConcurrentThreadsAndProcessesLoseNoCount) {
  const std::string conn = "peer";
  constexpr int kEach = 40;
  auto count = [&] {
    for (int i = 0; i < kEach; ++i) AddVaspOutQuota(conn, 1, false);
  };
  std::vector<pid_t> children;
  for (int p = 0; p < 2; ++p) {
    // Both forks come before this process starts its own counting thread, because a forked child
    // gets a copy of the calling thread only.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      std::thread a(count), b(count);
      a.join();
      b.join();
      // `_exit` keeps the child from returning into gtest, where it would run the remaining tests
      // a second time.
      _exit(0);
    }
    children.push_back(child);
  }
  std::thread here(count);
  here.join();
  // The total may be read only after all children have ended. Two children with two threads each
  // and one thread here make 5 * 40 = 200.
  for (pid_t child : children) {
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_EQ(Slot(GetVaspConfigDir() + "VASPOUT/peer/2024.QTA", 90), 5u * kEach);
  EXPECT_TRUE(AddVaspOutQuota(conn, 7, true));
  EXPECT_EQ(Slot(GetVaspConfigDir() + "VASPOUT/peer/2024.QTA", 90), 5u * kEach) << "skipped";
}

TEST_F(Quotas, SmsCreditInBothLayoutsNeverBelowZero) {
  const std::string path = GetRelayUsersDir("payg") + "SMS.CTR";
  // The 4-byte form counts in units 1000 times larger than the 8-byte form: a stored 5 is worth
  // 5000, and a charge of 1000 leaves 4000.
  WriteBytes(path, Le(5, 4));
  EXPECT_EQ(ChargeSmsCredit("payg", nullptr, 1000, true), 4000);
  EXPECT_EQ(ReadBytes(path), Le(5, 4)) << "a check writes nothing";
  EXPECT_EQ(ChargeSmsCredit("payg", nullptr, 1000, false), 4000);
  EXPECT_EQ(ReadBytes(path), Le(4000, 8)) << "the 4-byte file becomes the 8-byte form";
  std::string why;
  // The result shows the shortfall, 4000 - 5000 = -1000, while the file is set to 0 and not to the
  // negative number.
  EXPECT_EQ(ChargeSmsCredit("payg", &why, 5000, false), -1000);
  EXPECT_EQ(why, "Account payg:  credit limit exceeded.");
  EXPECT_EQ(ReadBytes(path), Le(0, 8));
  // An account without a credit file is not limited by credit and gets a fixed large balance, as
  // the internal account does.
  EXPECT_EQ(ChargeSmsCredit("nofile", nullptr, 1000, false), 1000000);
  EXPECT_EQ(ChargeSmsCredit("localsystem", nullptr, 1000, false), 1000000);
  WriteBytes(path, Le(static_cast<uint64_t>(-7000), 8));
  EXPECT_EQ(ChargeSmsCredit("payg", nullptr, 0, true), 0) << "a negative balance counts as 0";
}

TEST_F(Quotas, ApplicationCreditRefusesAtZero) {
  const std::string path = GetVaspConfigDir() + "VASPIN/app/MMS.CTR";
  WriteBytes(path, Le(2, 4));
  std::string why;
  // Application credit is counted in whole messages. A check returns the shortfall, 2 - 3 = -1,
  // and leaves the file alone.
  EXPECT_EQ(ChargeVaspCredit("app", &why, 3, true), -1);
  EXPECT_EQ(ReadBytes(path), Le(2, 4));
  EXPECT_TRUE(CheckVaspInQuota("VASP:app", 2, false, &why));
  EXPECT_EQ(ReadBytes(path), Le(0, 4));
  EXPECT_FALSE(CheckVaspInQuota("VASP:app", 1, false, &why));
  EXPECT_EQ(why, "VASP Account app:  credit limit exceeded.");
  EXPECT_FALSE(CheckMmsAccountQuota("vasp:app", 1, true, &why))
      << "handed to the application check";
  // The two results differ so that a caller can tell the exempt account (1000) from an application
  // without a credit file (1001). A name with path parts gets the same answer as a missing file.
  EXPECT_EQ(ChargeVaspCredit("localsystem", nullptr, 5, false), 1000);
  EXPECT_EQ(ChargeVaspCredit("other", nullptr, 5, false), 1001);
  EXPECT_EQ(ChargeVaspCredit("../../etc", nullptr, 5, false), 1001);
  EXPECT_FALSE(std::filesystem::exists(GetVaspConfigDir() + "etc"));
}

TEST_F(Quotas, BulkVaspQueueBucketsTakeMaxQDirEntriesEach) {
  EXPECT_EQ(GetVaspQueueBucketDir(), Home() + "VASPQ/");
  ASSERT_EQ(MirelIniWriteProfileString("MIREL", "EnableBulkVASPQ", "Yes"), 1);
  // The settings object is global, so the old value is put back at the end; a fatal assertion in
  // between would skip that.
  const uint32_t saved = gRelaySettings.maxQDirEntries;
  gRelaySettings.maxQDirEntries = 2;
  const std::string first = GetVaspQueueBucketDir();
  EXPECT_EQ(first.substr(0, Home().size() + 6), Home() + "VASPQ/");
  // The bucket adds nine characters: eight hex digits and the final slash.
  EXPECT_EQ(first.size(), Home().size() + 6 + 9);
  EXPECT_EQ(GetVaspQueueBucketDir(), first);
  // With room for two entries, the first two calls share a bucket and the third moves on to the
  // next number.
  const std::string third = GetVaspQueueBucketDir();
  EXPECT_NE(third, first);
  EXPECT_EQ(std::stoul(third.substr(third.size() - 9, 8), nullptr, 16),
            std::stoul(first.substr(first.size() - 9, 8), nullptr, 16) + 1);
  gRelaySettings.maxQDirEntries = saved;
}

}  // namespace

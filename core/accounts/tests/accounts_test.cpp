// Accounts: daily and monthly quotas with their defaults, the cached quota
// file and its flush, credit files in both forms and the three modes, a
// top-up by another program between flushes, files that cannot be opened,
// and the credit texts.
#include "core/accounts/accounts.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/accounts/account_settings.h"
#include "core/accounts/accounts_testing.h"
#include "core/accounts/sms_account_record.h"
#include "core/base/base_settings.h"
#include "core/base/debug_log.h"
#include "core/base/debug_log_testing.h"
#include "outside/halden/halden.h"
#include "platform/clock_testing.h"
#include "platform/shared_file_testing.h"
#include "platform/threads.h"
#include "testing/fake_clock.h"
#include "testing/test_home.h"

// The stop flag the code under test is handed.
static std::atomic<int> gStopFlag{0};

namespace {

namespace fs = std::filesystem;

// A file that cannot be opened yields an empty string, which Slot and FromLe then turn into 0. An
// expected 0 therefore does not show that the file exists.
std::string ReadBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Written the way another program would, ignoring the gateway's share modes.
void WriteBytes(const fs::path& path, const std::string& bytes) {
  // The account's directory does not exist yet in a fresh test home, and an ofstream does not
  // create directories. Truncating on open keeps a shorter text from leaving the tail of a longer
  // one behind.
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Least significant byte first, so Le(12, 4) gives the bytes 0C 00 00 00. A negative number cast
// to uint64_t comes out in two's complement. The size must not exceed 8, since the shift would
// then reach the width of the value.
std::string Le(uint64_t value, int size) {
  std::string bytes;
  for (int i = 0; i < size; ++i) bytes += static_cast<char>(value >> (8 * i));
  return bytes;
}

// Starts at the last byte, the most significant one, and shifts it up as lower bytes follow. The
// cast to unsigned char keeps bytes from 0x80 up from being sign-extended over the bits already
// gathered. An empty string gives 0.
uint64_t FromLe(const std::string& bytes) {
  uint64_t value = 0;
  for (size_t i = bytes.size(); i-- > 0;) value = value << 8 | static_cast<unsigned char>(bytes[i]);
  return value;
}

// Reads the 4-byte count of one day, with 1 January at slot 0. Slot 90 lies at bytes 360 to 363,
// so the file must hold at least 364 bytes; a slot past the end reads as 0.
uint32_t Slot(const std::string& file, int slot) {
  return static_cast<size_t>(slot) * 4 + 4 <= file.size()
             ? static_cast<uint32_t>(FromLe(file.substr(static_cast<size_t>(slot) * 4, 4)))
             : 0;
}

// Gives each test its own home directory, a clock standing at 31 March 2024 and unlimited
// defaults. Tests that need a quota set the limits themselves, and those that loop over cases
// append a letter to account_ to get an account without earlier cached state.
class AccountsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = MakeTestHome("accounts");
    ASSERT_FALSE(home_.empty());
    SMSIniSetFilename((home_ + "/TOLVA.INI").c_str());
    SMSIniWriteProfileString("TOLVA", "UsersDir", (home_ + "/USERS").c_str());
    SMSIniWriteProfileString("TOLVA", "AlertEMailRecip", "");
    // The settings are globals that outlive a test, so they are set back here, or the limits of
    // the previous test would still apply. A limit of -1 stands for unlimited.
    gAccountSettings.disableUserQuota = 0;
    gAccountSettings.defaultMsgLimitPerDay = -1;
    gAccountSettings.defaultMsgLimitPerMonth = -1;
    // 2024 is a leap year, so this day is slot 90 of the quota file: 31 + 29 + 31 - 1. Many tests
    // below rely on that number.
    gFakeNow = Day(2024, 3, 31);
    SetClockForTests(FakeNow);
    // Short waits let the tests with a locked file reach their refusal soon. The test that needs a
    // thread to stay waiting raises both values.
    SetAccountFileTimeouts(200, 200);
    // Each test uses its own account names: records live for the process.
    static int serial = 0;
    account_ = "acct" + std::to_string(++serial);
  }
  // The caches are flushed while the home directory still exists and the fake clock is still set,
  // because the records and their cached files outlive the fixture.
  void TearDown() override {
    FlushQuotaCaches();
    FlushCreditCaches();
    SetClockForTests(nullptr);
    RemoveTestHome(home_);
  }
  // Built from account_ on each call, so a test that changes account_ gets the new account's paths
  // from then on.
  fs::path Dir() const { return fs::path(home_) / "USERS" / account_; }
  // Each year has its own quota file. The default argument matches the year SetUp puts on the
  // clock; tests that move to another year pass it.
  fs::path QuotaFile(int year = 2024) const { return Dir() / (std::to_string(year) + ".QTA"); }
  fs::path CreditFile() const { return Dir() / "SMS.CTR"; }
  // Stores limits of the account's own, as opposed to the defaults in gAccountSettings. A 0 means
  // the account sets no limit for that period. A failed ASSERT leaves just this helper, not the
  // test that called it.
  void StoreLimits(int daily, int monthly) {
    SmsAccountRecord record;
    ASSERT_EQ(record.SetAccountName(account_), 1);
    record.SetDailyLimit(daily);
    record.SetMonthlyLimit(monthly);
    ASSERT_EQ(StoreSmsAccountRecord(record), 1);
  }
  // The pointer belongs to account_ and may dangle once that string changes, so call this again
  // after appending to the name.
  const char* Name() const { return account_.c_str(); }

  std::string home_;
  std::string account_;
};

TEST_F(AccountsTest, NameLongerThanARecordHoldsGetsNoRecord) {
  // Padded to exactly 50 characters, the longest name a record takes; tooLong is one character
  // over.
  const std::string fifty = account_ + std::string(50 - account_.size(), 'n');
  const std::string tooLong = fifty + "x";
  SetDebugLogRolloverPauseMs(1);
  // The refusal is reported through the debug log, so debugging must be on and stderr captured
  // before the first call. Both are undone before the checks, so a failed check does not leave
  // logging on for later tests.
  gBaseSettings.debug = 1;
  testing::internal::CaptureStderr();
  EXPECT_EQ(AcquireAccountRecord(tooLong.c_str()), nullptr);
  EXPECT_EQ(AcquireAccountRecord(tooLong.c_str()), nullptr);
  std::string logged = testing::internal::GetCapturedStderr();
  ResetDebugLogState();
  gBaseSettings.debug = 0;
  EXPECT_NE(logged.find("AcquireAccountRecord: Account name longer than 50 characters refused"),
            std::string::npos)
      << logged;
  // No record under the cut name either.
  EXPECT_EQ(FindAccountRecord(fifty.c_str()), nullptr);
  EXPECT_EQ(FindAccountRecord(tooLong.c_str()), nullptr);

  // Fifty characters still fit. A second acquire returns the same record, and each acquire is
  // paired with a release of its own.
  AccountRecord* record = AcquireAccountRecord(fifty.c_str());
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(AcquireAccountRecord(fifty.c_str()), record);
  ReleaseAccountRecord(record);
  ReleaseAccountRecord(record);

  // The long name is still served, straight from its file.
  gAccountSettings.defaultMsgLimitPerDay = 1;
  // With one message a day, the second call can be refused only if the first one's count was kept,
  // although this name has no record to cache it in.
  gAccountSettings.defaultMsgLimitPerMonth = 100;
  EXPECT_EQ(CheckUserQuota(tooLong.c_str(), nullptr, 1, 0), kQuotaAllowed);
  EXPECT_EQ(CheckUserQuota(tooLong.c_str(), nullptr, 1, 0), kQuotaExceeded);
}

TEST_F(AccountsTest, DailyLimitCountsAndRefusesWithTheReason) {
  gAccountSettings.defaultMsgLimitPerDay = 100;
  gAccountSettings.defaultMsgLimitPerMonth = 1000000;
  // 1464 bytes are 366 slots of 4 bytes, enough for a leap year.
  std::string slots(1464, '\0');
  const int today = 90;  // 31 March in a year divisible by 4
  slots.replace(today * 4, 4, Le(95, 4));
  WriteBytes(QuotaFile(), slots);
  // Acquiring and releasing at once leaves a record behind that later look-ups by name find. From
  // then on CheckUserQuota counts in the cache; without a record it works on the file directly.
  // Many tests below use this line to choose the cached way.
  ReleaseAccountRecord(AcquireAccountRecord(Name()));

  std::string reason;
  // The limit itself is still allowed: 95 + 5 = 100 passes, and one more would make 101 and is
  // refused.
  EXPECT_EQ(CheckUserQuota(Name(), &reason, 5, 0), kQuotaAllowed);
  EXPECT_EQ(CheckUserQuota(Name(), &reason, 1, 0), kQuotaExceeded);
  EXPECT_EQ(reason, "Account " + account_ +
                        ":  message quota exceeded.  Account can send no more than 100 messages "
                        "per day.");
  // The count lives in the cache until the flush writes it back.
  EXPECT_EQ(Slot(ReadBytes(QuotaFile()), today), 95u);
  FlushQuotaCaches();
  EXPECT_EQ(Slot(ReadBytes(QuotaFile()), today), 100u);
  // What a restarted gateway reads from the file.
  EXPECT_EQ(CheckUserQuotaUncached(Name(), &reason, 1, 1), kQuotaExceeded);
}

// Puts a count of 10, the whole monthly limit, on a single day and asks for one more message. The
// answer shows whether that day falls in the month of the current date. On 1 March a count on the
// 31st matters too, so the window covers the full month and not just the days up to today.
TEST_F(AccountsTest, MonthWindowHoldsEveryDayOfTheMonth) {
  gAccountSettings.defaultMsgLimitPerDay = 1000000;
  gAccountSettings.defaultMsgLimitPerMonth = 10;
  struct Case {
    LocalTime today;
    int countedSlot;
    bool refused;
  };
  // In 2024 March covers slots 60 to 90, so 59 is 29 February and 90 is 31 March. In 2023 the
  // missing leap day moves 31 March to slot 89.
  const Case cases[] = {
      {Day(2024, 3, 1), 90, true},   // 31 March counts in March
      {Day(2024, 3, 1), 59, false},  // 29 February does not
      {Day(2024, 2, 1), 59, true},   // ... but in February
      {Day(2023, 3, 1), 89, true},   // 31 March of a common year
      {Day(2024, 4, 1), 90, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.countedSlot);
    gFakeNow = c.today;
    std::string slots(1464, '\0');
    slots.replace(static_cast<size_t>(c.countedSlot) * 4, 4, Le(10, 4));
    // The file is named after the year of the case, so the 2023 case gets a file of its own. The
    // uncached check reads the new contents without a flush between cases.
    WriteBytes(QuotaFile(c.today.year), slots);
    std::string reason;
    EXPECT_EQ(CheckUserQuotaUncached(Name(), &reason, 1, 1),
              c.refused ? kQuotaExceeded : kQuotaAllowed);
    if (c.refused) {
      EXPECT_NE(reason.find("no more than 10 messages per month."), std::string::npos);
    }
  }
}

TEST_F(AccountsTest, ShortQuotaFileReadsZerosForMissingSlots) {
  gAccountSettings.defaultMsgLimitPerDay = 5;
  gAccountSettings.defaultMsgLimitPerMonth = 1000000;
  gFakeNow = Day(2024, 1, 20);  // slot 19 lies in the 100 bytes, slot 30 not
  std::string slots(100, '\0');
  // Slot 19 takes bytes 76 to 79 and is read from the file: 5 + 1 is over the limit of 5. Slot 30
  // would start at byte 120, past the end, and counts as 0, so 5 messages on 31 January just fit.
  slots.replace(19 * 4, 4, Le(5, 4));
  WriteBytes(QuotaFile(), slots);
  EXPECT_EQ(CheckUserQuotaUncached(Name(), nullptr, 1, 1), kQuotaExceeded);
  gFakeNow = Day(2024, 1, 31);
  EXPECT_EQ(CheckUserQuotaUncached(Name(), nullptr, 5, 0), kQuotaAllowed);
  std::string written = ReadBytes(QuotaFile());
  // Counting grows the file to all 366 slots, and the count already stored for 20 January must
  // survive that.
  EXPECT_EQ(written.size(), 1464u);
  EXPECT_EQ(Slot(written, 19), 5u);
  EXPECT_EQ(Slot(written, 30), 5u);
}

// In 32-bit arithmetic each of these sums would wrap to a small number and pass. 5 + 0xFFFFFFFF
// becomes 4, which is under the daily 100, and 0xFFFFFFF0 + 0x20 becomes 16, which is under the
// monthly 1000. With no limit the stored count stays at 0xFFFFFFFF instead of starting again near
// 0.
TEST_F(AccountsTest, CountsThatWouldWrapNeverSlipPastALimit) {
  // 31 March 2024: slot 90; 1 and 2 March are slots 60 and 61.
  struct Case {
    const char* name;
    int day;
    int month;
    std::vector<std::pair<int, uint32_t>> stored;
    uint32_t count;
    int want;
    uint32_t todayAfter;
  };
  const std::vector<Case> cases = {
      {"huge count against the day", 100, 1000000, {{90, 5}}, 0xFFFFFFFFu, kQuotaExceeded, 5},
      {"month total past 32 bits",
       1000000,
       1000,
       {{60, 0xFFFFFFF0u}, {61, 0x20}},
       1,
       kQuotaExceeded,
       0},
      {"unlimited keeps the highest count",
       -1,
       -1,
       {{90, 0xFFFFFFF0u}},
       0x20,
       kQuotaAllowed,
       0xFFFFFFFFu},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    gAccountSettings.defaultMsgLimitPerDay = c.day;
    gAccountSettings.defaultMsgLimitPerMonth = c.month;
    std::string slots(1464, '\0');
    for (const auto& [slot, value] : c.stored)
      slots.replace(static_cast<size_t>(slot) * 4, 4, Le(value, 4));
    WriteBytes(QuotaFile(), slots);
    EXPECT_EQ(CheckUserQuotaUncached(Name(), nullptr, c.count, 0), c.want);
    // A refused call leaves today's slot as it was: 5 in the first case, 0 in the second.
    EXPECT_EQ(Slot(ReadBytes(QuotaFile()), 90), c.todayAfter);
  }
}

// The first count of a new year writes the old year's file back and counts
// in the new one; threads still on the old day keep their counts too.
TEST_F(AccountsTest, YearChangeKeepsBothYearsCounts) {
  gAccountSettings.defaultMsgLimitPerDay = 2;
  gAccountSettings.defaultMsgLimitPerMonth = 100;
  ReleaseAccountRecord(AcquireAccountRecord(Name()));
  gFakeNow = Day(2024, 12, 31);
  // The old year's last day gets 1, the new year's first day gets 2 and is then full. Back on the
  // old day a second message fits and a third does not, which holds only if the 1 counted before
  // the switch was read back from the old file.
  EXPECT_EQ(CheckUserQuota(Name(), nullptr, 1, 0), kQuotaAllowed);
  gFakeNow = Day(2025, 1, 1);
  EXPECT_EQ(CheckUserQuota(Name(), nullptr, 2, 0), kQuotaAllowed);
  EXPECT_EQ(CheckUserQuota(Name(), nullptr, 1, 0), kQuotaExceeded);
  gFakeNow = Day(2024, 12, 31);
  EXPECT_EQ(CheckUserQuota(Name(), nullptr, 1, 0), kQuotaAllowed);
  EXPECT_EQ(CheckUserQuota(Name(), nullptr, 1, 0), kQuotaExceeded);
  FlushQuotaCaches();
  // 31 December of a leap year is slot 365, the last one of its file, and 1 January is slot 0 of
  // the next file.
  EXPECT_EQ(Slot(ReadBytes(QuotaFile(2024)), 365), 2u);
  EXPECT_EQ(Slot(ReadBytes(QuotaFile(2025)), 0), 2u);
}

TEST_F(AccountsTest, AccountLimitsApplyOnlyWhenBothDefaultsAreLimited) {
  StoreLimits(10, 0);
  struct Case {
    int day;
    int month;
    uint32_t wantDaily;
    uint32_t wantMonthly;
  };
  // The account's own limits are 10 a day and none a month. With one default unlimited, the 10 is
  // ignored and the daily default of 1000000 stands. With both defaults limited, the 10 applies,
  // while the own monthly 0 leaves the default of 2000000 in force.
  const Case cases[] = {
      {-1, -1, kNoMessageLimit, kNoMessageLimit},
      {1000000, -1, 1000000, kNoMessageLimit},
      {1000000, 2000000, 10, 2000000},
  };
  for (const Case& c : cases) {
    gAccountSettings.defaultMsgLimitPerDay = c.day;
    gAccountSettings.defaultMsgLimitPerMonth = c.month;
    uint32_t daily = 0, monthly = 0;
    GetUserMessageLimits(Name(), &daily, &monthly);
    EXPECT_EQ(daily, c.wantDaily);
    EXPECT_EQ(monthly, c.wantMonthly);
  }
  // Unknown accounts keep the defaults.
  uint32_t daily = 0, monthly = 0;
  GetUserMessageLimits("nobody", &daily, &monthly);
  EXPECT_EQ(daily, 1000000u);
}

// A session keeps the account's record; the account's own limits are kept
// in it and read again a second later, so a change made meanwhile counts
// from then on.
TEST_F(AccountsTest, KeptRecordSeesAChangedAccountLimitWithinASecond) {
  gAccountSettings.defaultMsgLimitPerDay = 1000000;
  gAccountSettings.defaultMsgLimitPerMonth = 2000000;
  StoreLimits(2, 0);
  // The record is held over the change of limits below, the way a long session would hold it, so
  // the new limit has to reach a record acquired earlier.
  AccountRecord* record = AcquireAccountRecord(Name());
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(CheckRecordQuota(record, Name(), nullptr, 1, 0), kQuotaAllowed);
  EXPECT_EQ(CheckRecordQuota(record, Name(), nullptr, 1, 0), kQuotaAllowed);
  std::string reason;
  EXPECT_EQ(CheckRecordQuota(record, Name(), &reason, 1, 0), kQuotaExceeded);
  EXPECT_NE(reason.find("no more than 2 messages per day"), std::string::npos) << reason;

  StoreLimits(3, 0);
  // This wait is real time, since the fake clock stands still. The extra 100 ms make sure the kept
  // limits have run out.
  std::this_thread::sleep_for(std::chrono::milliseconds(kAccountLimitsKeptMs + 100));
  // The two messages counted under the old limit still count: 2 + 1 = 3 fits the new limit, a
  // fourth does not.
  EXPECT_EQ(CheckRecordQuota(record, Name(), nullptr, 1, 0), kQuotaAllowed);
  EXPECT_EQ(CheckRecordQuota(record, Name(), nullptr, 1, 0), kQuotaExceeded);
  // The record and the look-up by name count in one place.
  EXPECT_EQ(CheckUserQuota(Name(), nullptr, 1, 1), kQuotaExceeded);
  ReleaseAccountRecord(record);
  FlushQuotaCaches();
  EXPECT_EQ(Slot(ReadBytes(QuotaFile()), 90), 3u);  // 31 March
}

TEST_F(AccountsTest, UnlimitedAccountsPassUncounted) {
  gAccountSettings.defaultMsgLimitPerDay = 1;
  gAccountSettings.defaultMsgLimitPerMonth = 1;
  // Fifty messages pass a limit of 1 for this name, and pass for an ordinary account once quotas
  // are disabled. The ordinary account gets no quota file, so nothing is counted for it.
  EXPECT_EQ(CheckUserQuota("LocalSystem", nullptr, 50, 0), kQuotaAllowed);
  gAccountSettings.disableUserQuota = 1;
  EXPECT_EQ(CheckUserQuota(Name(), nullptr, 50, 0), kQuotaAllowed);
  EXPECT_FALSE(fs::exists(QuotaFile()));
  gAccountSettings.disableUserQuota = 0;
  // One message would fit the limit of 1, so it is the name, which points out of the users
  // directory, that gets refused.
  EXPECT_EQ(CheckUserQuota("../x", nullptr, 1, 0), kQuotaExceeded);
}

TEST_F(AccountsTest, LockedQuotaFileRefusesForNow) {
  gAccountSettings.defaultMsgLimitPerDay = 100;
  gAccountSettings.defaultMsgLimitPerMonth = 1000;
  WriteBytes(QuotaFile(), std::string(1464, '\0'));
  SharedFile holder;
  // Share mode 0 keeps others from opening the file until holder is closed, as a program working
  // on it would.
  ASSERT_EQ(OpenShared(QuotaFile().string(), kAccessRead | kAccessWrite, 0,
                       Disposition::kOpenExisting, holder),
            1);
  std::string reason;
  // A file that cannot be opened in time has its own result, apart from kQuotaExceeded, and a text
  // asking to try again. The message is neither let through uncounted nor refused for good.
  EXPECT_EQ(CheckUserQuotaUncached(Name(), &reason, 1, 0), kQuotaUnavailable);
  EXPECT_NE(reason.find("try again later"), std::string::npos);
  ReleaseAccountRecord(AcquireAccountRecord(Name()));
  EXPECT_EQ(CheckUserQuota(Name(), &reason, 1, 0), kQuotaUnavailable);
  holder.Close();
  // The failed open is not remembered in the record: the same call succeeds once the file is free.
  EXPECT_EQ(CheckUserQuota(Name(), &reason, 1, 0), kQuotaAllowed);
}

TEST_F(AccountsTest, CreditFileForms) {
  // Without a credit file the account has no credit limit, and a debit returns kNoCreditLimit
  // instead of a balance.
  EXPECT_EQ(IsCreditBalanceEnabled(Name()), 0);
  EXPECT_EQ(AdjustUserCreditBalance(Name(), nullptr, 500, kCreditDebit), kNoCreditLimit);
  EXPECT_EQ(AdjustUserCreditBalance("localsystem", nullptr, 500, kCreditDebit), kNoCreditLimit);

  WriteBytes(CreditFile(), Le(12, 4));  // whole credits
  ReleaseAccountRecord(AcquireAccountRecord(Name()));
  // Amounts are in thousandths of a credit, while the 4-byte file holds whole credits, so 12 is
  // read as 12000.
  EXPECT_EQ(AdjustUserCreditBalance(Name(), nullptr, 0, kCreditQuery), 12000);
  EXPECT_EQ(AdjustUserCreditBalance(Name(), nullptr, 500, kCreditDebit), 11500);
  FlushCreditCaches();
  std::string stored = ReadBytes(CreditFile());
  // The flush writes the 8-byte form in thousandths, whichever form was read.
  EXPECT_EQ(stored.size(), 8u);
  EXPECT_EQ(FromLe(stored), 11500u);

  for (const std::string& odd : {std::string(10, '\x7f'), Le(static_cast<uint64_t>(-5000), 8)}) {
    WriteBytes(CreditFile(), odd);  // another length, or negative: 0
    // A negative debit is a credit, so 0 + 2000 gives 2000. The written file is exactly 8 bytes
    // long, so nothing of the 10-byte one is left at its end.
    EXPECT_EQ(AdjustUserCreditBalanceUncached(Name(), nullptr, -2000, kCreditDebit), 2000);
    EXPECT_EQ(ReadBytes(CreditFile()), Le(2000, 8));
  }
}

TEST_F(AccountsTest, CreditModes) {
  struct Case {
    int mode;
    int64_t amount;
    int64_t result;
    int64_t stored;
  };
  // Each case starts from 1000. An uncovered debit of 1500 returns -500 in both debit modes, but
  // kCreditDebitCovered leaves the 1000 in place while kCreditDebit takes the balance down to 0.
  // kCreditQuery returns what would remain, here 600, and stores nothing. A debit of -2500 adds to
  // the balance.
  const Case cases[] = {
      {kCreditDebitCovered, 1500, -500, 1000}, {kCreditDebit, 1500, -500, 0},
      {kCreditDebitCovered, 400, 600, 600},    {kCreditQuery, 400, 600, 1000},
      {kCreditDebit, -2500, 3500, 3500},
  };
  for (bool cached : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message()
                   << "cached " << cached << " mode " << c.mode << " amount " << c.amount);
      // A new name for each case keeps a balance cached for the case before from answering for the
      // file written here.
      account_ += "x";
      WriteBytes(CreditFile(), Le(1000, 8));
      if (cached) ReleaseAccountRecord(AcquireAccountRecord(Name()));
      std::string reason;
      EXPECT_EQ(AdjustUserCreditBalance(Name(), &reason, c.amount, c.mode), c.result);
      EXPECT_EQ(reason.empty(), c.result >= 0);
      if (c.result < 0) {
        EXPECT_EQ(reason, "Account " + account_ + ":  credit limit exceeded.");
      }
      FlushCreditCaches();
      EXPECT_EQ(static_cast<int64_t>(FromLe(ReadBytes(CreditFile()))), c.stored);
    }
  }
}

// The alert does not depend on the caller wanting the reason.
TEST_F(AccountsTest, CreditLimitAlertIsRaisedWithoutAReason) {
  for (bool cached : {false, true}) {
    SCOPED_TRACE(cached ? "cached" : "uncached");
    account_ += "a";
    WriteBytes(CreditFile(), Le(100, 8));
    if (cached) ReleaseAccountRecord(AcquireAccountRecord(Name()));
    // A result of 100 - 500 = -400 is below zero, so the alert file appears in the account's
    // directory even though no reason string was passed.
    EXPECT_EQ(AdjustUserCreditBalance(Name(), nullptr, 500, kCreditDebitCovered), -400);
    EXPECT_TRUE(fs::exists(Dir() / "QUOTA.ERR"));
  }
}

// A balance near the top of the 64-bit range (a file another program
// wrote) stops there when credited, instead of wrapping to a debt.
TEST_F(AccountsTest, CreditOnTheLargestBalanceStopsThere) {
  constexpr int64_t kTop = INT64_MAX;
  for (bool cached : {false, true}) {
    SCOPED_TRACE(cached ? "cached" : "uncached");
    account_ += "m";
    WriteBytes(CreditFile(), Le(static_cast<uint64_t>(kTop - 500), 8));
    if (cached) ReleaseAccountRecord(AcquireAccountRecord(Name()));
    // The start is 500 below the top, so adding 1000 would overflow by 500. The result is held at
    // INT64_MAX, in a query as well as in a debit.
    EXPECT_EQ(AdjustUserCreditBalance(Name(), nullptr, -1000, kCreditQuery), kTop);
    EXPECT_EQ(AdjustUserCreditBalance(Name(), nullptr, -1000, kCreditDebit), kTop);
    // The configuration program tops up meanwhile; the flush adds the change.
    WriteBytes(CreditFile(), Le(static_cast<uint64_t>(kTop - 100), 8));
    FlushCreditCaches();
    // With a record, the flush adds the cached change to the file's new kTop - 100 and must stop
    // at the top again. Without one, the change was written at once and the flush has nothing to
    // add, so the other program's value stays.
    EXPECT_EQ(static_cast<int64_t>(FromLe(ReadBytes(CreditFile()))), cached ? kTop : kTop - 100);
  }
}

TEST_F(AccountsTest, EnabledCreditStartsEmpty) {
  EXPECT_EQ(EnableCreditBalance(Name()), 1);
  EXPECT_EQ(IsCreditBalanceEnabled(Name()), 1);
  std::string reason;
  // A newly enabled balance is 0, so even one thousandth is not covered: 0 - 1 = -1.
  EXPECT_EQ(AdjustUserCreditBalance(Name(), &reason, 1, kCreditDebitCovered), -1);
  EXPECT_FALSE(reason.empty());
  EXPECT_EQ(DisableCreditBalance(Name()), 1);
  // Disabling removes the file, and with it the limit, so the debit after it is unlimited again.
  EXPECT_FALSE(fs::exists(CreditFile()));
  EXPECT_EQ(AdjustUserCreditBalance(Name(), nullptr, 1, kCreditDebit), kNoCreditLimit);
}

// The flush applies the change made since the file was read, not the cached balance. The file then
// holds 20000 - 500 = 19500; writing the cached 9500 back would lose the top-up.
TEST_F(AccountsTest, TopUpBetweenFlushesIsKept) {
  WriteBytes(CreditFile(), Le(10000, 8));
  ReleaseAccountRecord(AcquireAccountRecord(Name()));
  EXPECT_EQ(AdjustUserCreditBalance(Name(), nullptr, 500, kCreditDebit), 9500);
  // The configuration program adds 10 credits while the cache is open.
  WriteBytes(CreditFile(), Le(20000, 8));
  FlushCreditCaches();
  EXPECT_EQ(FromLe(ReadBytes(CreditFile())), 19500u);
}

// The top-up may change the file's length too: an enabled but empty file,
// or the 4-byte whole-credit form, rewritten in the 8-byte form.
TEST_F(AccountsTest, TopUpThatChangesTheFileLengthIsKept) {
  struct Case {
    std::string before;
    int64_t amount;
    int64_t cached;
    std::string topUp;
    uint64_t flushed;
  };
  // In the first case an empty file counts as 0, the credit of 2000 is cached, and the flush adds
  // it to the topped-up 10000. In the last case the other program writes 20 whole credits in 4
  // bytes, which the flush must read as 20000 before taking off 500. Each result is read in the
  // 8-byte form.
  const Case cases[] = {
      {"", -2000, 2000, Le(10000, 8), 12000},
      {Le(12, 4), 500, 11500, Le(20000, 8), 19500},
      {Le(10000, 8), 500, 9500, Le(20, 4), 19500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "from " << c.before.size() << " to " << c.topUp.size() << " bytes");
    account_ += "t";
    WriteBytes(CreditFile(), c.before);
    ReleaseAccountRecord(AcquireAccountRecord(Name()));
    EXPECT_EQ(AdjustUserCreditBalance(Name(), nullptr, c.amount, kCreditDebit), c.cached);
    WriteBytes(CreditFile(), c.topUp);
    FlushCreditCaches();
    EXPECT_EQ(FromLe(ReadBytes(CreditFile())), c.flushed);
  }
}

TEST_F(AccountsTest, LockedCreditFileRefusesForNow) {
  WriteBytes(CreditFile(), Le(10000, 8));
  SharedFile holder;
  ASSERT_EQ(OpenShared(CreditFile().string(), kAccessRead | kAccessWrite, 0,
                       Disposition::kOpenExisting, holder),
            1);
  std::string reason;
  EXPECT_EQ(AdjustUserCreditBalanceUncached(Name(), &reason, 1, kCreditDebit), kCreditUnavailable);
  EXPECT_NE(reason.find("try again later"), std::string::npos);
  holder.Close();
  // 10000 - 1 = 9999 shows that the refused call before it took nothing; otherwise 9998 would
  // remain.
  EXPECT_EQ(AdjustUserCreditBalanceUncached(Name(), &reason, 1, kCreditDebit), 9999);
}

// Tells when an open of the held file gets as far as its share check: the
// thread that makes it is then waiting inside its open.
std::string gHeldFile;
// Atomic because the waiting thread sets it while the test thread polls it.
std::atomic<bool> gHeldFileTried{false};
// Runs on whichever thread is opening a file, so it compares the path first and ignores opens of
// other files. It just reads gHeldFile, which must be set before the hook is installed.
void NoteHeldFileTried(const std::string& path) {
  if (path == gHeldFile) gHeldFileTried = true;
}

TEST_F(AccountsTest, RecordStaysReachableWhileAnotherProgramHoldsAFile) {
  gAccountSettings.defaultMsgLimitPerDay = 100;
  gAccountSettings.defaultMsgLimitPerMonth = 1000;
  // The waiter must still be waiting when the other file and both flushes have been tried. With
  // the short timeouts of SetUp it could give up before that.
  SetAccountFileTimeouts(3000, 3000);
  for (bool quotaHeld : {true, false}) {
    SCOPED_TRACE(quotaHeld ? "quota file held" : "credit file held");
    account_ += "h";
    WriteBytes(QuotaFile(), std::string(1464, '\0'));
    WriteBytes(CreditFile(), Le(10000, 8));
    ReleaseAccountRecord(AcquireAccountRecord(Name()));
    const fs::path held = quotaHeld ? QuotaFile() : CreditFile();
    SharedFile holder;
    ASSERT_EQ(OpenShared(held.string(), kAccessRead | kAccessWrite, 0, Disposition::kOpenExisting,
                         holder),
              1);
    gHeldFile = held.string();
    gHeldFileTried = false;
    SetOpenSharedPauseForTests(NoteHeldFileTried);
    std::atomic<bool> waiterDone{false};
    // A plain integer is enough here, as it is read only after the join.
    int64_t waiterResult = 0;
    std::thread waiter([&] {
      waiterResult = quotaHeld ? CheckUserQuota(Name(), nullptr, 1, 0)
                               : AdjustUserCreditBalance(Name(), nullptr, 500, kCreditDebit);
      waiterDone = true;
    });
    while (!gHeldFileTried) std::this_thread::sleep_for(std::chrono::milliseconds(1));

    // The record's other file and both flushes, while the waiter waits.
    if (quotaHeld) {
      EXPECT_EQ(AdjustUserCreditBalance(Name(), nullptr, 0, kCreditQuery), 10000);
    } else {
      EXPECT_EQ(CheckUserQuota(Name(), nullptr, 2, 0), kQuotaAllowed);
    }
    // Neither flush may wait for the file that is held. If one did, the waiter could finish first
    // and the check below would fail.
    FlushQuotaCaches();
    FlushCreditCaches();
    EXPECT_FALSE(waiterDone) << "the record waited behind the held file";

    // Closing comes before the join, since the waiter can succeed only once the file is free.
    holder.Close();
    waiter.join();
    SetOpenSharedPauseForTests(nullptr);
    EXPECT_EQ(waiterResult, quotaHeld ? kQuotaAllowed : 9500);
    FlushQuotaCaches();
    FlushCreditCaches();
    // With the quota file held, the waiter counted 1 message and the credit was just queried. With
    // the credit file held, this thread counted 2 messages and the waiter took 500 from 10000.
    EXPECT_EQ(Slot(ReadBytes(QuotaFile()), 90), quotaHeld ? 1u : 2u);
    EXPECT_EQ(FromLe(ReadBytes(CreditFile())), quotaHeld ? 10000u : 9500u);
  }
}

TEST_F(AccountsTest, FirstUsesByManyThreadsCountEveryMessageOnce) {
  gAccountSettings.defaultMsgLimitPerDay = 100000;
  gAccountSettings.defaultMsgLimitPerMonth = 1000000;
  WriteBytes(CreditFile(), Le(100000, 8));
  ReleaseAccountRecord(AcquireAccountRecord(Name()));
  constexpr int kThreads = 6;
  constexpr int kEach = 40;
  std::atomic<int> refused{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Gtest checks are left out of the threads; failures are added up in an atomic and checked
        // once after the join.
        if (CheckUserQuota(Name(), nullptr, 1, 0) != kQuotaAllowed) ++refused;
        if (AdjustUserCreditBalance(Name(), nullptr, 10, kCreditDebit) < 0) ++refused;
        // Closed caches make every thread race to open them again.
        if ((i + t) % 4 == 0) {
          FlushQuotaCaches();
          FlushCreditCaches();
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  FlushQuotaCaches();
  FlushCreditCaches();
  EXPECT_EQ(refused.load(), 0);
  // Six threads with 40 messages each make 240 counts, and 240 debits of 10 leave 100000 - 2400 =
  // 97600. A lost or doubled update shows up as a difference here.
  EXPECT_EQ(Slot(ReadBytes(QuotaFile()), 90), static_cast<uint32_t>(kThreads * kEach));
  EXPECT_EQ(FromLe(ReadBytes(CreditFile())), static_cast<uint64_t>(100000 - kThreads * kEach * 10));
}

// The record is found ignoring case, and so is the account's directory: a
// name written in two ways is one account with one pair of files.
TEST_F(AccountsTest, NameInTwoCasesSharesTheCachedFiles) {
  gAccountSettings.defaultMsgLimitPerDay = 100000;
  gAccountSettings.defaultMsgLimitPerMonth = 1000000;
  WriteBytes(QuotaFile(), std::string(1464, '\0'));
  WriteBytes(CreditFile(), Le(100000, 8));
  std::string upper = account_;
  // The cast matters because toupper is undefined for a negative char.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  ReleaseAccountRecord(AcquireAccountRecord(Name()));
  // Both spellings must lead to the same record, or each thread would count in a cache of its own
  // and the totals below would prove nothing about sharing.
  ASSERT_EQ(FindAccountRecord(upper.c_str()), FindAccountRecord(Name()));
  constexpr int kEach = 100;
  std::atomic<int> refused{0};
  std::vector<std::thread> threads;
  for (const std::string& name : {account_, upper}) {
    // The name is captured by value, because the list the loop runs over is gone before the
    // threads are joined.
    threads.emplace_back([&refused, name] {
      for (int i = 0; i < kEach; ++i) {
        if (CheckUserQuota(name.c_str(), nullptr, 1, 0) != kQuotaAllowed) ++refused;
        if (AdjustUserCreditBalance(name.c_str(), nullptr, 10, kCreditDebit) < 0) ++refused;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  FlushQuotaCaches();
  FlushCreditCaches();
  EXPECT_EQ(refused.load(), 0);
  EXPECT_EQ(Slot(ReadBytes(QuotaFile()), 90), 2u * kEach);
  EXPECT_EQ(FromLe(ReadBytes(CreditFile())), 100000u - 2u * kEach * 10);
}

TEST_F(AccountsTest, FailedWriteBackIsWrittenAtTheNextFlush) {
  gAccountSettings.defaultMsgLimitPerDay = 100;
  gAccountSettings.defaultMsgLimitPerMonth = 1000;
  WriteBytes(CreditFile(), Le(10000, 8));
  ReleaseAccountRecord(AcquireAccountRecord(Name()));
  EXPECT_EQ(CheckUserQuota(Name(), nullptr, 3, 0), kQuotaAllowed);
  EXPECT_EQ(AdjustUserCreditBalance(Name(), nullptr, 300, kCreditDebit), 9700);
  // Makes the next quota write and the next credit write fail once each; later writes go through.
  FailAccountFileWritesForTests(1, 1, 0);
  FlushQuotaCaches();
  FlushCreditCaches();
  EXPECT_EQ(Slot(ReadBytes(QuotaFile()), 90), 0u);
  EXPECT_EQ(FromLe(ReadBytes(CreditFile())), 10000u);
  // Counting and debiting go on where the failed writes left them.
  EXPECT_EQ(CheckUserQuota(Name(), nullptr, 2, 0), kQuotaAllowed);
  EXPECT_EQ(AdjustUserCreditBalance(Name(), nullptr, 200, kCreditDebit), 9500);
  FlushQuotaCaches();
  FlushCreditCaches();
  // Both rounds arrive together: 3 + 2 = 5 messages, and 10000 - 300 - 200 = 9500. Had the failed
  // flush dropped its change, 2 and 9800 would be here.
  EXPECT_EQ(Slot(ReadBytes(QuotaFile()), 90), 5u);
  EXPECT_EQ(FromLe(ReadBytes(CreditFile())), 9500u);
}

TEST_F(AccountsTest, UncachedWriteThatFailsRefusesForNow) {
  gAccountSettings.defaultMsgLimitPerDay = 100;
  gAccountSettings.defaultMsgLimitPerMonth = 1000;
  WriteBytes(CreditFile(), Le(10000, 8));
  std::string reason;
  FailAccountFileWritesForTests(1, 1, 0);
  // Without a cache there is nowhere to keep a count whose write failed, so the call reports that
  // it is unavailable instead of allowing an uncounted message.
  EXPECT_EQ(CheckUserQuotaUncached(Name(), &reason, 1, 0), kQuotaUnavailable);
  EXPECT_NE(reason.find("try again later"), std::string::npos);
  EXPECT_EQ(AdjustUserCreditBalanceUncached(Name(), &reason, 500, kCreditDebit),
            kCreditUnavailable);
  EXPECT_NE(reason.find("try again later"), std::string::npos);
  // Nothing was taken by the refused calls.
  EXPECT_EQ(CheckUserQuotaUncached(Name(), &reason, 1, 0), kQuotaAllowed);
  // A count of 1, not 2, shows that the refused call left nothing in the file.
  EXPECT_EQ(Slot(ReadBytes(QuotaFile()), 90), 1u);
  EXPECT_EQ(AdjustUserCreditBalanceUncached(Name(), &reason, 500, kCreditDebit), 9500);
}

TEST_F(AccountsTest, CreditWrittenButNotCutIsNotAppliedTwice) {
  WriteBytes(CreditFile(), Le(10000, 8));
  ReleaseAccountRecord(AcquireAccountRecord(Name()));
  EXPECT_EQ(AdjustUserCreditBalance(Name(), nullptr, 500, kCreditDebit), 9500);
  // The balance reaches the file but the step that cuts the file to its length fails. The change
  // must count as written by then, or the second flush would take the 500 again and leave 9000.
  FailAccountFileWritesForTests(0, 0, 1);
  FlushCreditCaches();
  EXPECT_EQ(FromLe(ReadBytes(CreditFile())), 9500u);
  FlushCreditCaches();
  EXPECT_EQ(FromLe(ReadBytes(CreditFile())), 9500u);
  EXPECT_EQ(AdjustUserCreditBalance(Name(), nullptr, 0, kCreditQuery), 9500);
}

TEST_F(AccountsTest, CreditTexts) {
  // Thousandths are written with trailing zeros dropped and leading ones kept: 1050 gives 1.05,
  // 1005 gives 1.005, and 3000 needs no point.
  const std::pair<int64_t, const char*> formats[] = {
      {1500, "1.5"},   {1050, "1.05"}, {1005, "1.005"}, {3000, "3"},
      {-1500, "-1.5"}, {0, "0"},       {7, "0.007"}};
  for (const auto& [amount, text] : formats) EXPECT_EQ(FormatCredits(amount), text) << amount;
  // Reading stops at the first character that does not fit, so "1.2x5" is 1200, and digits after
  // the third decimal are dropped. A text without digits counts as one credit, 1000, not as 0.
  const std::pair<const char*, int64_t> parses[] = {
      {"2.5", 2500}, {"0.125", 125},   {"1.2x5", 1200}, {"", 1000},
      {"  -", 1000}, {" -1.5", -1500}, {"3", 3000},     {"7.1234", 7123}};
  for (const auto& [text, amount] : parses) EXPECT_EQ(ParseCredits(text), amount) << text;

  StringList recipients;
  StringList charges;
  for (const char* r : {"1", "2", "3"}) StringListAdd(recipients, r);
  for (const char* c : {"0.5", ""}) StringListAdd(charges, c);
  // Charges pair up with recipients by position. The first costs 500; the second has an empty
  // charge and the third has none, so each costs one credit. The sum of 2500 is doubled by the
  // last argument.
  EXPECT_EQ(SumRouteCharges(recipients, &charges, 2), 2 * (500 + 1000 + 1000));
  // With no list of charges, each of the three recipients costs one credit.
  EXPECT_EQ(SumRouteCharges(recipients, nullptr, 1), 3000);
}

TEST_F(AccountsTest, FlushThreadWritesWithin300Milliseconds) {
  gAccountSettings.defaultMsgLimitPerDay = 100;
  gAccountSettings.defaultMsgLimitPerMonth = 1000;
  ReleaseAccountRecord(AcquireAccountRecord(Name()));
  // Cleared before the start, since the thread watches this flag to know when to end.
  gStopFlag.store(0);
  ASSERT_EQ(StartThread(ThreadFlushCounters, &gStopFlag), 1);
  EXPECT_EQ(CheckUserQuota(Name(), nullptr, 3, 0), kQuotaAllowed);
  // Leaves room for more than two rounds of 300 ms, so a slow start of the thread does not fail
  // the test. No flush is called here, so a count in the file comes from the thread.
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  EXPECT_EQ(Slot(ReadBytes(QuotaFile()), 90), 3u);
  gStopFlag.store(1);
  // The thread needs time to see the flag and leave. If the flag were cleared too early, it could
  // miss the stop and go on flushing during later tests.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  gStopFlag.store(0);
}

}  // namespace

// The relay's logs and counters: "MIRELDEBUG.LOG" rolled to ".BAK" at the
// first line and by size, the standard-error echo with the file log off,
// transaction-log records (fields that cannot forge a record, the size
// item, the new day's file after midnight), relay-wide counters on disk at
// every count in the day-counter layout (read back by python3's struct),
// and the route counter and error file names.
#include "relay/core/relay_logs.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/base/activity_logs.h"
#include "core/base/base_settings.h"
#include "core/base/day_counters.h"
#include "core/base/debug_log_testing.h"
#include "outside/halden/halden.h"
#include "platform/file_names.h"
#include "platform/shared_file.h"
#include "testing/fake_clock.h"
#include "testing/run_command.h"
#include "testing/test_home.h"

namespace {

const auto* const kHome = ::testing::AddGlobalTestEnvironment(new TestHomeEnvironment("relaylogs"));

// The result of the read is dropped, so a caller cannot tell a missing file from an empty one;
// tests that care ask `PathExists`.
std::string Read(const std::string& path) {
  std::string text;
  ReadWholeFile(path, text);
  return text;
}

std::string DebugDir() {
  return HaldenDirectory(GetMirelDebugLogDirectory);
}

class RelayDebugLogTest : public ::testing::Test {
 protected:
  // The log state is reset so that the next line written counts as the first of a start, which is
  // what triggers the first roll-over. Both files are deleted because the tests share one
  // directory.
  void SetUp() override {
    UseRelayDebugLog();
    // Without this the tests would sit through the pause that goes with a roll-over.
    SetDebugLogRolloverPauseMs(0);
    ResetDebugLogState();
    gBaseSettings.debug = 1;
    gBaseSettings.debugMaxSize = uint64_t{1} << 20;
    DeleteSharedFile(DebugDir() + "MIRELDEBUG.LOG");
    DeleteSharedFile(DebugDir() + "MIRELDEBUG.BAK");
  }
  // `gBaseSettings` is global, so debug left on would reach later tests in the same process.
  void TearDown() override {
    ResetDebugLogState();
    gBaseSettings.debug = 0;
  }
};

TEST_F(RelayDebugLogTest, TheFirstLineMovesTheOldLogToBakReplacingAnOlderOne) {
  ASSERT_EQ(WriteWholeFile(DebugDir() + "MIRELDEBUG.LOG", "old log\r\n"), 1);
  ASSERT_EQ(WriteWholeFile(DebugDir() + "MIRELDEBUG.BAK", "older backup\r\n"), 1);
  WriteRelayDebugLog("main", "first line");
  EXPECT_EQ(Read(DebugDir() + "MIRELDEBUG.BAK"), "old log\r\n");
  const std::string log = Read(DebugDir() + "MIRELDEBUG.LOG");
  // Only the tail of the line is compared; what stands before the bracket is left open.
  EXPECT_NE(log.find("] main:  first line\r\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("old log"), std::string::npos);
}

TEST_F(RelayDebugLogTest, ALogPastDebugMaxSizeRollsAndZeroNeverRollsForSize) {
  // One such line stays under the 1 MiB limit and two pass it: 2 * 600 KiB = 1200 KiB against 1024
  // KiB.
  const std::string big(600 * 1024, 'x');
  for (uint64_t limit : {uint64_t{1} << 20, uint64_t{0}}) {
    SCOPED_TRACE(limit);
    gBaseSettings.debugMaxSize = limit;
    ResetDebugLogState();
    WriteRelayDebugLog("main", "start");  // the start's own roll-over
    // The start line can itself leave a backup: in the second round it moves the first round's log
    // away. With that file deleted, a backup found later can only come from the size rule.
    DeleteSharedFile(DebugDir() + "MIRELDEBUG.BAK");
    WriteRelayDebugLog("main", big.c_str());
    WriteRelayDebugLog("main", big.c_str());  // now past 1 MiB
    WriteRelayDebugLog("main", "after");
    const bool rolled = PathExists(DebugDir() + "MIRELDEBUG.BAK") != 0;
    EXPECT_EQ(rolled, limit != 0);
    const std::string log = Read(DebugDir() + "MIRELDEBUG.LOG");
    // After a roll the log holds little more than the "after" line. Had the roll come before the
    // second big line, over 600 KiB would remain and this check would fail. With the limit at 0
    // both big lines are still there.
    EXPECT_EQ(log.size() < big.size(), limit != 0);
  }
}

TEST_F(RelayDebugLogTest, WithDebugOffTheTextStillGoesToStandardErrorAndNoFileIsTouched) {
  gBaseSettings.debug = 0;
  ::testing::internal::CaptureStderr();
  WriteRelayDebugLog("ThreadProcessIPNotifyQ", "Thread started");
  RelayDebugLog("main", "%u threads", 3u);
  // The echo has one blank after the colon and a bare line feed, while the file's line has two
  // blanks and CR LF.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "ThreadProcessIPNotifyQ: Thread started\nmain: 3 threads\n");
  EXPECT_EQ(PathExists(DebugDir() + "MIRELDEBUG.LOG"), 0);
}

class TransactionLogTest : public ::testing::Test {
 protected:
  // The clock stands two seconds before midnight, so a test can cross into the next day. The log
  // is closed before the files of both days are deleted, so that no handle from an earlier test
  // goes on writing to a deleted file.
  void SetUp() override {
    SetClockForTests(FakeNow);
    gFakeNow = Day(2026, 12, 17);
    gFakeNow.hour = 23;
    gFakeNow.minute = 59;
    gFakeNow.second = 58;
    CloseRelayLog();
    for (int day : {17, 18})
      DeleteSharedFile(HaldenDirectory(GetMirelLogDirectory) + GetRelayLogName(2026, 12, day));
  }
  void TearDown() override {
    CloseRelayLog();
    SetClockForTests(nullptr);
  }
  // The name comes from `GetRelayLogName` itself, so these tests check what a file holds and not
  // how it is named.
  static std::string LogOf(int year, int month, int day) {
    return Read(HaldenDirectory(GetMirelLogDirectory) + GetRelayLogName(year, month, day));
  }
};

TEST_F(TransactionLogTest, RecordsHoldSixItemsAndTheSizeOnlyWhenNotZero) {
  ASSERT_EQ(OpenRelayLog(false), 1);
  // An empty item keeps its comma, but a zero size drops the comma too, so a record has seven or
  // eight fields counting the time. The file is read back while the log is open, so each record
  // must have been written out by then.
  WriteRelayLog("MMSIN", "10.0.0.7", "+4455501", "+4455502", "ab12@host", "OK", 1234);
  WriteRelayLog("MMSRETRIEVE", "10.0.0.8", "", "+4455502", "", "FAILED", 0);
  EXPECT_EQ(LogOf(2026, 12, 17),
            "2026-12-17 23:59:58,MMSIN,10.0.0.7,+4455501,+4455502,ab12@host,OK,1234\r\n"
            "2026-12-17 23:59:58,MMSRETRIEVE,10.0.0.8,,+4455502,,FAILED\r\n");
}

TEST_F(TransactionLogTest, NoFieldCanEndItsRecordOrAddAnItem) {
  // A comma becomes a semicolon and each control character one blank, so CR LF turns into two
  // blanks and the length stays the same. The "nul" literal is split because the compiler would
  // otherwise read the "de" of "del" as more hex digits of the \x01 escape.
  const struct {
    const char* field;
    const char* written;
  } kCases[] = {
      {"a,b", "a;b"},
      {"x\r\n2026-12-17 00:00:00,MMSIN,forged", "x  2026-12-17 00:00:00;MMSIN;forged"},
      {"tab\there", "tab here"},
      {"nul\x01"
       "del\x7F",
       "nul del "},
      {"plain +44 text@host", "plain +44 text@host"},
  };
  for (const auto& c : kCases) EXPECT_EQ(CleanRelayLogField(c.field), c.written) << c.field;

  ASSERT_EQ(OpenRelayLog(false), 1);
  // The raw text goes straight to `WriteRelayLog`, which shows that the writer cleans its fields
  // itself and callers need not.
  WriteRelayLog("MMSIN", "VASP:acme", "a,b\r\nX", "c", "d", "e", 0);
  const std::string log = LogOf(2026, 12, 17);
  EXPECT_EQ(log, "2026-12-17 23:59:58,MMSIN,VASP:acme,a;b  X,c,d,e\r\n");
}

TEST_F(TransactionLogTest, ALineJustAfterMidnightGoesToTheNewDaysFile) {
  ASSERT_EQ(OpenRelayLog(false), 1);
  WriteRelayLog("MMSIN", "before", "", "", "", "", 0);
  // The log is not opened again after the date changes; the writer has to notice the new day from
  // the clock.
  gFakeNow = Day(2026, 12, 18);
  gFakeNow.hour = 0;
  gFakeNow.minute = 0;
  gFakeNow.second = 1;
  WriteRelayLog("MMSIN", "after", "", "", "", "", 0);
  EXPECT_EQ(LogOf(2026, 12, 17), "2026-12-17 23:59:58,MMSIN,before,,,,\r\n");
  EXPECT_EQ(LogOf(2026, 12, 18), "2026-12-18 00:00:01,MMSIN,after,,,,\r\n");
}

TEST_F(TransactionLogTest, EchoCopiesEachRecordToStandardOutput) {
  // The capture starts after the log is opened, so only the record itself is compared, CR LF
  // included.
  ASSERT_EQ(OpenRelayLog(true), 1);
  ::testing::internal::CaptureStdout();
  WriteRelayLog("SMTPIN", "1.2.3.4", "a@b", "+1", "", "OK", 0);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "2026-12-17 23:59:58,SMTPIN,1.2.3.4,a@b,+1,,OK\r\n");
}

class RelayCounterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetClockForTests(FakeNow);
    InitRelayCounters();
  }
  // The counters are closed while the fake clock is still in place.
  void TearDown() override {
    CloseRelayCounters();
    SetClockForTests(nullptr);
  }
  // Slot `slot` of a counter file as python3's struct reads the layout.
  static std::string PythonSlot(const std::string& path, int slot) {
    // '<366I' means 366 little-endian unsigned 32-bit numbers, 1464 bytes. `unpack` raises an
    // error for any other length, and `2>&1` brings that message into the compared text. The path
    // stands in single quotes, so it must not contain one.
    return RunCommand(
        "python3 -c \"import struct,sys; d=open(sys.argv[1],'rb').read(); "
        "print(len(d), struct.unpack('<366I', d)[" +
        std::to_string(slot) + "])\" '" + path + "' 2>&1");
  }
  // The path is put together by hand, so the directory, the name and the year of the counter file
  // are checked as well.
  static std::string StatsPath(const char* name, int year) {
    return HaldenDirectory(GetPrivateDataDirectory) + "STATS/" + name + "-" + std::to_string(year) +
           ".CTR";
  }
};

TEST_F(RelayCounterTest, EveryCountIsOnDiskAtOnceInTheDaySlotOfTheLayout) {
  // Slots count the days of the year from 0. 1 March is 31 + 29 = 60 in 2028 and 31 + 28 = 59 in
  // 2027; the layout counts 2100 with a 29 February too. The last day of 2028 takes slot 365, the
  // last of the 366.
  const struct {
    int year, month, day, slot;
  } kDays[] = {{2028, 3, 1, 60}, {2100, 3, 1, 60}, {2027, 3, 1, 59}, {2028, 12, 31, 365}};
  for (const auto& d : kDays) {
    SCOPED_TRACE(d.year);
    gFakeNow = Day(d.year, d.month, d.day);
    // The two calls must add up to 5 in the same slot, and each change of year must go to a file
    // of its own.
    AddRelayCounter(kRelayCounterMmsInUser, 2);
    AddRelayCounter(kRelayCounterMmsInUser, 3);
    // No flush: the file already holds the count.
    EXPECT_EQ(PythonSlot(StatsPath("MMSIN-USER", d.year), d.slot), "1464 5\n");
  }
  gFakeNow = Day(2028, 3, 1);
  AddRelayCounter(kRelayCounterRetrieved, 7);
  EXPECT_EQ(PythonSlot(StatsPath("MMSRETRIEVED", 2028), 60), "1464 7\n");
  // `kRelayCounterKinds` is the bound of the kinds and no kind itself, so it must not reach a
  // file.
  AddRelayCounter(kRelayCounterKinds, 1);  // no such kind: nothing
  EXPECT_EQ(PathExists(HaldenDirectory(GetPrivateDataDirectory) + "STATS/SMSSUBMIT-2028.CTR"), 0);
}

TEST_F(RelayCounterTest, RouteFilesAreNamedWithPathCharactersAsDashes) {
  gFakeNow = Day(2026, 12, 18);
  const std::string privateDir = HaldenDirectory(GetPrivateDataDirectory);
  // The counter path carries the year of the clock, while the error path has none and so stays the
  // same from year to year.
  EXPECT_EQ(GetRouteCounterPath("VASP:acme/x"), privateDir + "MIRELROUTE--VASP-acme-x-2026.CTR");
  EXPECT_EQ(GetRouteErrorPath("VASP:acme/x"), privateDir + "MIRELROUTE--VASP-acme-x.ERR");
  // Dots stay, but the backslashes become dashes, so the result remains a single file name inside
  // the private directory.
  EXPECT_EQ(GetRouteErrorPath("..\\..\\etc"), privateDir + "MIRELROUTE--..-..-etc.ERR");

  AddRouteCounter("VASP:acme/x", 4);
  // Unlike the relay-wide counters, the route counter is flushed before its file is read. 18
  // December 2026 is day 334 + 18 = 352 of the year, which is slot 351.
  FlushRelayCounters();
  EXPECT_EQ(RunCommand("python3 -c \"import struct; print(struct.unpack('<366I', open('" +
                       GetRouteCounterPath("VASP:acme/x") + "','rb').read())[351])\""),
            "4\n");

  SetRouteErrorFile("VASP:acme/x", "Connection refused by peer");
  // A new text replaces the old one instead of being added to it, and an empty text deletes the
  // file, so the file exists only while there is an error to show.
  SetRouteErrorFile("VASP:acme/x", "Timed out");
  EXPECT_EQ(Read(GetRouteErrorPath("VASP:acme/x")), "Timed out");
  SetRouteErrorFile("VASP:acme/x", "");
  EXPECT_EQ(PathExists(GetRouteErrorPath("VASP:acme/x")), 0);
}

TEST(UserSmsLog, OneLinePerEntryAndNoneForTheInternalAccount) {
  SetClockForTests(FakeNow);
  gFakeNow = Day(2026, 12, 18);
  WriteUserSmsLog("LocalSystem", "SMSSubmit", "+441", "", "", "SendMMS", 0, 0, 0, nullptr, "x");
  // The CR LF in the text is written as the four characters \r\n, so an entry stays on one line. A
  // binary entry lists its PID and DCS in hex, the UDH and the data instead of the text.
  WriteUserSmsLog("acct", "SMSSubmit", "+4477", "10.0.0.1", "ABCD1234.req", "SendMMS", 0, 0, 0,
                  nullptr, "two\r\nlines");
  WriteUserSmsLog("acct", "SendMMS", "+4477", "", "", "SendMMS", 1, 0x7F, 0xF5, "0605", "C0DE");
  CloseUserLog();
  SetClockForTests(nullptr);
  const std::string usersDir = HaldenDirectory(GetProgramDataDirectory) + "USERS/";
  // Both spellings are checked because the directory could have been made under the name as given
  // or in lower case.
  EXPECT_EQ(PathExists(usersDir + "localsystem"), 0);
  EXPECT_EQ(PathExists(usersDir + "LocalSystem"), 0);
  std::string log;
  std::error_code ignored;
  // The search goes through the whole tree, so the test does not depend on how the account's
  // directory is named. With the error code passed in, a missing directory gives no entries
  // instead of an exception.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(usersDir, ignored))
    if (entry.path().filename() == "SMS-20261218.LOG") log = Read(entry.path().string());
  EXPECT_EQ(log,
            "2026-12-18 12:00:00,acct,SMSSubmit,+4477,10.0.0.1,ABCD1234.req,SendMMS,"
            "Text=two\\r\\nlines\r\n"
            "2026-12-18 12:00:00,acct,SendMMS,+4477,,,SendMMS,"
            "Binary=1;PID=7F;DCS=F5;UDH=0605;Data=C0DE\r\n");
}

}  // namespace

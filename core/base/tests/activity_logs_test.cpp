// Activity logs: the fields and details of each log, the text shown for
// binary GSM and UCS-2 data, one line per event whatever the text holds,
// the switches, and the new file of each day.
#include "core/base/activity_logs.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/base/base_settings.h"
#include "core/base/sms_charsets.h"
#include "outside/halden/halden.h"
#include "platform/clock_testing.h"
#include "testing/test_home.h"

namespace {

namespace fs = std::filesystem;

// These tests write log lines through the public writers into a temporary home, then read the
// files back and compare whole lines. A fake clock fixes the date, which decides both the time
// stamp in a line and the file it goes to. The clock, the settings and the open logs belong to the
// process, so the fixture sets them before each test and closes the logs before it removes the
// home. The later tests add a second process, a second handle or many threads, and then count the
// lines that arrived.
LocalTime gFakeNow;
LocalTime FakeNow() {
  return gFakeNow;
}

// Year and month are fixed at March 2024, so At(1, 12, 0, 5) gives the stamp "2024-03-01 12:00:05"
// and the file date 20240301 that the expectations spell out.
LocalTime At(int day, int hour, int minute, int second) {
  LocalTime t;
  t.year = 2024;
  t.month = 3;
  t.day = static_cast<uint16_t>(day);
  t.hour = static_cast<uint16_t>(hour);
  t.minute = static_cast<uint16_t>(minute);
  t.second = static_cast<uint16_t>(second);
  return t;
}

// The file's lines without their CR LF; a line not ended by CR LF fails.
std::vector<std::string> Lines(const fs::path& path) {
  // A file that cannot be opened reads as empty and gives no lines, so a missing log shows up as a
  // wrong line count in the caller.
  std::ifstream in(path, std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < all.size()) {
    size_t end = all.find("\r\n", start);
    // EXPECT rather than ASSERT, because ASSERT needs a function returning void; the break below
    // then ends the loop by hand.
    EXPECT_NE(end, std::string::npos) << "unterminated line in " << path;
    if (end == std::string::npos) break;
    std::string line = all.substr(start, end - start);
    // The cut at CR LF leaves no pair inside the line, so this catches a lone CR or a lone LF,
    // which a raw break in a logged text would leave.
    EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos) << "line break inside " << line;
    lines.push_back(line);
    start = end + 2;
  }
  return lines;
}

class ActivityLogsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = MakeTestHome("actlogs");
    ASSERT_FALSE(home_.empty());
    SMSIniSetFilename((home_ + "/TOLVA.INI").c_str());
    // The settings are global and some tests end with a switch still on, so each test starts by
    // turning all of them off.
    gBaseSettings.disableOutLog = gBaseSettings.disableInLog = gBaseSettings.disableWebLog = 0;
    gBaseSettings.disableUserLog = gBaseSettings.excludeSmsDetailsFromLog = 0;
    gBaseSettings.debug = 0;
    gFakeNow = At(1, 12, 0, 5);
    SetClockForTests(FakeNow);
  }
  // The logs are closed while their home still exists, so that none stays open on a removed file
  // when the next test makes a new home.
  void TearDown() override {
    CloseOutLog();
    CloseInLog();
    CloseWebLog();
    CloseUserLog();
    SetClockForTests(nullptr);
    RemoveTestHome(home_);
  }
  fs::path Log(const std::string& name) { return home_ + "/LOGS/" + name; }
  // Reads only the file of 1 March, the fixture's default day. Tests append several lines to that
  // file, so the last one belongs to the latest call.
  std::string LastOutLine() {
    std::vector<std::string> lines = Lines(Log("SMSOUT-20240301.LOG"));
    return lines.empty() ? "" : lines.back();
  }

  std::string home_;
};

TEST_F(ActivityLogsTest, OutboundDetailsShowBinaryAsTextWhereTheAlphabetAllows) {
  char gsmHi[64];
  // Septets are packed from the low bit up: 0x48 takes bits 0 to 6 and the lowest bit of 0x69
  // fills bit 7, giving C8, and the rest of 0x69 gives 34, so the hex is "C834".
  PackSeptetsToHex("\x48\x69", 2, gsmHi, sizeof gsmHi, 0);
  // After a 6-octet header the septets start after one fill bit.
  char gsmAfterHeader[64];
  // Six header octets are 48 bits, and the next multiple of 7 is 49, hence the one fill bit. The
  // same two septets move up by one and become "9069".
  PackSeptetsToHex("\x48\x69", 2, gsmAfterHeader, sizeof gsmAfterHeader, 6);
  // If both packings were equal, the header case below could pass without the header length being
  // taken into account.
  ASSERT_STRNE(gsmHi, gsmAfterHeader);
  struct Case {
    const char* name;
    int binary, pid, dcs;
    const char* udh;
    const char* data;
    const char* details;  // what follows the four fields
  };
  // Binary data is shown as text when the DCS names GSM or UCS-2, and only data left as hex
  // carries Binary=1. PID and DCS are written in hex without leading zeros and left out when 0; of
  // 0x141 only the low byte 0x41 remains. An empty UDH is left out just as a null one is.
  const Case cases[] = {
      {"8-bit binary", 1, 0, 0xF4, "", "0102FF", ",Binary=1;DCS=F4;Data=0102FF"},
      {"UCS-2 binary", 1, 0, 0x08, nullptr, "00480069", ",DCS=8;Text=\"Hi\""},
      {"GSM binary", 1, 0, 0x00, nullptr, gsmHi, ",Text=\"Hi\""},
      {"GSM after a header", 1, 0, 0x00, "050003010201", gsmAfterHeader,
       ",UDH=050003010201;Text=\"Hi\""},
      {"plain text", 0, 0, 0, nullptr, "hello, world", ",Text=\"hello, world\""},
      {"pid and dcs in hex, low byte", 0, 0x141, 0x111, nullptr, "x", ",PID=41;DCS=11;Text=\"x\""},
      {"line breaks and quotes stay on the line", 0, 0, 0, nullptr, "a\r\nb \"q\"",
       ",Text=\"a\\r\\nb \\\"q\\\"\""},
      {"no details, no trailing comma", 0, 0, 0, nullptr, nullptr, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteOutLog("0000ABCD.REQ", "10.0.0.1", "+4712345678", "OK -- SMPP - smsc", c.binary, c.pid,
                c.dcs, c.udh, c.data, nullptr, nullptr, nullptr);
    EXPECT_EQ(
        LastOutLine(),
        std::string("2024-03-01 12:00:05,0000ABCD.REQ,10.0.0.1,+4712345678,OK -- SMPP - smsc") +
            c.details);
  }
}

TEST_F(ActivityLogsTest, OutboundAndInboundKeepTheirIdsWhenDetailsAreExcluded) {
  // The status field is escaped too: its closing CR LF must appear as the four characters \r\n, or
  // the record would break in two.
  WriteOutLog("F.REQ", "web", "+1", "Retry Pending - busy\r\n", 0, 0, 0, nullptr, "hi", "alice",
              "smsc-id-1", "+2");
  EXPECT_EQ(LastOutLine(),
            "2024-03-01 12:00:05,F.REQ,web,+1,Retry Pending - busy\\r\\n,"
            "SubmitUser=alice;Sender=+2;SMSCMsgId=smsc-id-1;Text=\"hi\"");
  WriteInLog("+2", "GSM Modem 1", "+1", 0, 0, 0, nullptr, "yo", "id-9", "0x9");
  // The switch is turned on between two writes to the same log, so it has to take effect on the
  // next line without a reopen.
  gBaseSettings.excludeSmsDetailsFromLog = 1;
  // Binary, PID, DCS, UDH and data are all set here so that each would show if it were not
  // excluded; the user, sender and message id must remain.
  WriteOutLog("F.REQ", "web", "+1", "OK", 1, 0x41, 0xF4, "0500", "FF", "alice", "smsc-id-1", "+2");
  EXPECT_EQ(LastOutLine(),
            "2024-03-01 12:00:05,F.REQ,web,+1,OK,SubmitUser=alice;Sender=+2;SMSCMsgId=smsc-id-1");
  // A null line name still keeps its place as an empty field (",,"), while the null original id
  // drops its whole entry.
  WriteInLog("+2", nullptr, "+1", 1, 0x41, 0xF4, "0500", "FF", "id-9", nullptr);

  std::vector<std::string> in = Lines(Log("SMSIN-20240301.LOG"));
  ASSERT_EQ(in.size(), 2u);
  EXPECT_EQ(in[0],
            "2024-03-01 12:00:05,+2,GSM Modem 1,Text=\"yo\";Recip=+1;SMSCReceiptMsgId=id-9;"
            "SMSCReceiptMsgIdOrig=0x9");
  EXPECT_EQ(in[1], "2024-03-01 12:00:05,+2,,Recip=+1;SMSCReceiptMsgId=id-9");
}

TEST_F(ActivityLogsTest, WebLogHasFourFieldsAndEachLogHasItsSwitch) {
  WriteWebLog("192.168.1.5", "alice", "+4712345678", "Text");
  EXPECT_EQ(Lines(Log("SMSWEB-20240301.LOG")),
            std::vector<std::string>{"2024-03-01 12:00:05,192.168.1.5,alice,+4712345678,Text"});

  gBaseSettings.disableOutLog = gBaseSettings.disableInLog = gBaseSettings.disableWebLog = 1;
  gBaseSettings.disableUserLog = 1;
  CloseOutLog();
  CloseInLog();
  CloseWebLog();
  // The web log written above is already on disk, so it has to go before the checks below can show
  // that the switched-off writers create nothing.
  fs::remove_all(home_ + "/LOGS");
  WriteOutLog("F.REQ", "", "+1", "OK", 0, 0, 0, nullptr, "x", nullptr, nullptr, nullptr);
  WriteInLog("+2", "L", "+1", 0, 0, 0, nullptr, "x", nullptr, nullptr);
  WriteWebLog("1.2.3.4", "alice", "+1", "Text");
  WriteUserLog("alice", "SMSSubmit", "+1", "1.2.3.4", "F.REQ", "Text", 0, 0, 0, nullptr, "x",
               nullptr);
  EXPECT_FALSE(fs::exists(Log("SMSOUT-20240301.LOG")));
  EXPECT_FALSE(fs::exists(Log("SMSIN-20240301.LOG")));
  EXPECT_FALSE(fs::exists(Log("SMSWEB-20240301.LOG")));
  EXPECT_FALSE(fs::exists(home_ + "/USERS/alice"));
}

TEST_F(ActivityLogsTest, EachDayWritesANewFile) {
  // Opening alone creates the file but adds no line: the day's file is later expected to hold
  // exactly the one line written after this.
  ASSERT_EQ(OpenOutLog(), 1);
  EXPECT_TRUE(fs::exists(Log("SMSOUT-20240301.LOG")));
  WriteOutLog("A.REQ", "", "+1", "OK", 0, 0, 0, nullptr, nullptr, nullptr, nullptr, nullptr);
  WriteInLog("+2", "L", nullptr, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
  WriteWebLog("1.2.3.4", "alice", "+1", "Text");
  WriteUserLog("alice", "SMSSubmit", "+1", "1.2.3.4", "A.REQ", "Text", 0, 0, 0, nullptr, "x",
               nullptr);
  // Only the clock moves; no log is closed or reopened by the test, so each writer has to notice
  // the new date by itself.
  gFakeNow = At(2, 0, 0, 1);
  WriteOutLog("B.REQ", "", "+1", "OK", 0, 0, 0, nullptr, nullptr, nullptr, nullptr, nullptr);
  WriteInLog("+2", "L", nullptr, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
  WriteWebLog("1.2.3.4", "alice", "+1", "Text");
  WriteUserLog("alice", "SMSSubmit", "+1", "1.2.3.4", "B.REQ", "Text", 0, 0, 0, nullptr, "x",
               nullptr);
  for (const char* prefix : {"SMSOUT-", "SMSIN-", "SMSWEB-"}) {
    SCOPED_TRACE(prefix);
    std::vector<std::string> first = Lines(Log(std::string(prefix) + "20240301.LOG"));
    std::vector<std::string> second = Lines(Log(std::string(prefix) + "20240302.LOG"));
    ASSERT_EQ(first.size(), 1u);
    ASSERT_EQ(second.size(), 1u);
    // rfind with position 0 can match only at the start, so this is a "starts with" test.
    EXPECT_EQ(first[0].rfind("2024-03-01 12:00:05,", 0), 0u);
    EXPECT_EQ(second[0].rfind("2024-03-02 00:00:01,", 0), 0u);
  }
  EXPECT_EQ(Lines(home_ + "/USERS/alice/SMS-20240301.LOG").size(), 1u);
  EXPECT_EQ(Lines(home_ + "/USERS/alice/SMS-20240302.LOG").size(), 1u);
}

TEST_F(ActivityLogsTest, AccountLogLinesKeepBreaksEscapedAndSkipTheRelayAccount) {
  WriteUserLog("alice", "SMSSubmit", "+4712345678", "10.1.1.1", "0000ABCD.REQ", "Text", 0, 0x41, 0,
               nullptr, "two\r\nlines", "+4799999999");
  WriteUserLog("alice", "SMSReceive", "+4799999999", "+4712345678", "00000001.IN", "Binary", 1, 0,
               0xF4, "0605041580", "00480069", nullptr);
  // Gives bob a directory of his own, which makes the second of the two entries counted under
  // USERS below.
  WriteUserLog("bob", "SMSSubmit", "+1", "10.1.1.2", "B.REQ", "Text", 0, 0, 0, nullptr, "hi",
               nullptr);
  gBaseSettings.excludeSmsDetailsFromLog = 1;
  WriteUserLog("alice", "SMSSubmit", "+1", "10.1.1.1", "C.REQ", "Text", 0, 0, 0, nullptr, "gone",
               "+2");
  std::vector<std::string> alice = Lines(home_ + "/USERS/alice/SMS-20240301.LOG");
  ASSERT_EQ(alice.size(), 3u);
  EXPECT_EQ(alice[0],
            "2024-03-01 12:00:05,alice,SMSSubmit,+4712345678,10.1.1.1,0000ABCD.REQ,Text,"
            "Sender=+4799999999;PID=41;Text=two\\r\\nlines");
  EXPECT_EQ(alice[1],
            "2024-03-01 12:00:05,alice,SMSReceive,+4799999999,+4712345678,00000001.IN,Binary,"
            "Binary=1;DCS=F4;UDH=0605041580;Data=00480069");
  EXPECT_EQ(alice[2], "2024-03-01 12:00:05,alice,SMSSubmit,+1,10.1.1.1,C.REQ,Text,Sender=+2");
  EXPECT_EQ(Lines(home_ + "/USERS/bob/SMS-20240301.LOG").size(), 1u);

  gBaseSettings.excludeSmsDetailsFromLog = 0;
  for (const char* account : {"localsystem", "LocalSystem", "", "..", "a/b"})
    WriteUserLog(account, "SMSSubmit", "+1", "x", "D.REQ", "Text", 0, 0, 0, nullptr, "x", nullptr);
  // Counts the entries directly under USERS. Only alice and bob may be there: the relay account in
  // either spelling, the empty name and the names with path parts add none.
  EXPECT_EQ(std::distance(fs::directory_iterator(home_ + "/USERS"), fs::directory_iterator()), 2);

  // A long text is cut so that the line stays within 2048 bytes.
  WriteUserLog("alice", "SMSSubmit", "+1", "x", "E.REQ", "Text", 0, 0, 0, nullptr,
               std::string(5000, 'z').c_str(), nullptr);
  alice = Lines(home_ + "/USERS/alice/SMS-20240301.LOG");
  ASSERT_EQ(alice.size(), 4u);
  // Lines() has stripped the CR LF, so 2 is added back for the limit. The lower bound shows that
  // the text is shortened to fit and not dropped.
  EXPECT_LE(alice[3].size() + 2, 2048u);
  EXPECT_GT(alice[3].size(), 2000u);
}

// The relay writes the same account logs from another process: lines of
// two writers never overwrite each other.
TEST_F(ActivityLogsTest, TwoProcessesAppendingToOneAccountLogLoseNoLine) {
  constexpr int kLines = 300;
  const std::string text(400, 'w');
  std::vector<pid_t> children;
  for (int writer = 0; writer < 2; ++writer) {
    // The fork comes before this test writes anything, so each child opens the account log for
    // itself instead of sharing a handle inherited from the parent.
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int i = 0; i < kLines; ++i) {
        const std::string file = std::to_string(writer) + "-" + std::to_string(i) + ".REQ";
        WriteUserLog("alice", "SMSSubmit", "+1", "x", file.c_str(), "Text", 0, 0, 0, nullptr,
                     text.c_str(), nullptr);
      }
      // _exit skips the fixture's TearDown, which would delete the home the other child is still
      // writing to. It also flushes no stdio buffers, so each line must already have reached the
      // file.
      _exit(0);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  const std::vector<std::string> lines = Lines(home_ + "/USERS/alice/SMS-20240301.LOG");
  EXPECT_EQ(lines.size(), static_cast<size_t>(2 * kLines));
  int whole = 0;
  for (const std::string& line : lines)
    if (line.find("Text=" + text) != std::string::npos && line.rfind("2024-03-01", 0) == 0) ++whole;
  EXPECT_EQ(whole, 2 * kLines);
}

// A line another program appends between two of this process's (through
// its own handle) stays: the next line goes after it, not over it.
TEST_F(ActivityLogsTest, AccountLogLinesFollowWhatAnotherWriterAppended) {
  const fs::path path = home_ + "/USERS/alice/SMS-20240301.LOG";
  WriteUserLog("alice", "SMSSubmit", "+1", "x", "A.REQ", "Text", 0, 0, 0, nullptr, "first",
               nullptr);
  {
    // The inner block ends the stream's life, which flushes its line to the file before the next
    // WriteUserLog call.
    std::ofstream relay(path, std::ios::binary | std::ios::app);
    relay << "2024-03-01 12:00:05,alice,SMSReceive,+1,+2,R.IN,Text,Text=from the relay\r\n";
  }
  // Spelled otherwise, the account still shares the one file.
  WriteUserLog("ALICE", "SMSSubmit", "+1", "x", "B.REQ", "Text", 0, 0, 0, nullptr, "second",
               nullptr);
  const std::vector<std::string> lines = Lines(path);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find("A.REQ"), std::string::npos);
  EXPECT_NE(lines[1].find("from the relay"), std::string::npos);
  EXPECT_NE(lines[2].find("B.REQ"), std::string::npos);
}

// Threads writing the logs of more accounts than stay open at once, across
// a day change (the files of the earlier day are then let go): every line
// lands whole in its account's file of its day.
TEST_F(ActivityLogsTest, AccountLogsOfManyAccountsAndThreadsLoseNoLine) {
  constexpr int kThreads = 6;
  constexpr int kAccounts = 80;
  constexpr int kLines = 400;
  const std::string text(200, 'a');
  for (int day : {1, 2}) {
    // gFakeNow is a plain variable that the writers read, so it may change only while none of them
    // runs: before the threads start and after the join below.
    gFakeNow = At(day, 12, 0, 5);
    std::vector<std::thread> writers;
    for (int k = 0; k < kThreads; ++k)
      writers.emplace_back([&, k, day] {
        for (int i = 0; i < kLines; ++i) {
          // 400 is a multiple of 80, so every thread starts at acct0 and walks the accounts in the
          // same order, which makes the threads meet on the same files. Each account gets 6 * 5 =
          // 30 lines a day.
          const std::string account = "acct" + std::to_string((k * kLines + i) % kAccounts);
          const std::string file =
              std::to_string(day) + "-" + std::to_string(k) + "-" + std::to_string(i) + ".REQ";
          WriteUserLog(account.c_str(), "SMSSubmit", "+1", "x", file.c_str(), "Text", 0, 0, 0,
                       nullptr, text.c_str(), nullptr);
        }
      });
    for (std::thread& w : writers) w.join();
  }
  for (int day : {1, 2}) {
    const std::string date = "2024-03-0" + std::to_string(day);
    const std::string fileDate = "2024030" + std::to_string(day);
    std::set<std::string> seen;
    for (int a = 0; a < kAccounts; ++a) {
      const std::string account = "acct" + std::to_string(a);
      for (const std::string& line :
           Lines(home_ + "/USERS/" + account + "/SMS-" + fileDate + ".LOG")) {
        EXPECT_EQ(line.rfind(date + " 12:00:05," + account + ",SMSSubmit,", 0), 0u) << line;
        EXPECT_NE(line.find("Text=" + text), std::string::npos) << line;
        const size_t name = line.find(".REQ");
        ASSERT_NE(name, std::string::npos) << line;
        // Searches back from ".REQ" to the comma before it, so "...,x,1-0-7.REQ,Text" yields
        // "1-0-7": day, thread and index.
        const size_t start = line.rfind(',', name);
        const std::string written = line.substr(start + 1, name - start - 1);
        EXPECT_EQ(written.rfind(std::to_string(day) + "-", 0), 0u) << line;
        seen.insert(written);
      }
    }
    // The names are unique per day, so 6 * 400 = 2400 different ones mean that no line was lost.
    EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines)) << date;
  }
}

// The day the threads of a test see, moved on while they write.
std::atomic<int> gThreadDay{1};
// Writer threads call this while the test changes the day, hence the atomic load. The time is the
// same on both days, so only the date tells the lines apart.
LocalTime ThreadNow() {
  return At(gThreadDay.load(), 23, 59, 59);
}

// Writers of many threads share each daily log with no lock between them;
// the day changing under them opens the new file without losing a line of
// either day or letting two lines run into one another.
TEST_F(ActivityLogsTest, LinesOfManyThreadsStayWholeAndNoneIsLostAcrossADayChange) {
  constexpr int kThreads = 8;
  constexpr int kLines = 1500;
  const std::string text(300, 't');
  gThreadDay = 1;
  // Replaces the fixture's clock; the day is set back to 1 first so that the first lines fall on 1
  // March.
  SetClockForTests(ThreadNow);
  std::atomic<int> written{0};
  std::vector<std::thread> writers;
  for (int k = 0; k < kThreads; ++k)
    writers.emplace_back([&, k] {
      for (int i = 0; i < kLines; ++i) {
        const std::string file = std::to_string(k) + "-" + std::to_string(i) + ".REQ";
        WriteOutLog(file.c_str(), "", "+1", "OK", 0, 0, 0, nullptr, text.c_str(), nullptr, nullptr,
                    nullptr);
        WriteWebLog("1.2.3.4", "alice", file.c_str(), "Text");
        // Counted after both writes, so when the count reaches 6000, half of 12000, each log has
        // at least that many finished lines from the first day.
        ++written;
      }
    });
  while (written.load() < kThreads * kLines / 2) std::this_thread::yield();
  gThreadDay = 2;
  for (std::thread& w : writers) w.join();

  for (const char* prefix : {"SMSOUT-", "SMSWEB-"}) {
    SCOPED_TRACE(prefix);
    std::set<std::string> seen;
    size_t total = 0;
    for (const char* date : {"20240301", "20240302"}) {
      const std::vector<std::string> lines = Lines(Log(std::string(prefix) + date + ".LOG"));
      // Lines in both files prove that the day changed while the writers were still busy.
      EXPECT_FALSE(lines.empty());
      total += lines.size();
      // date[7] is the last digit of the file date, so "20240302" gives the stamp "2024-03-02
      // 23:59:59,".
      const std::string stamp = std::string("2024-03-0") + date[7] + " 23:59:59,";
      for (const std::string& line : lines) {
        // The outbound log files a line by the time it carries.
        if (prefix[3] == 'O') {
          EXPECT_EQ(line.rfind(stamp, 0), 0u) << line;
          EXPECT_NE(line.find("Text=\"" + text + "\""), std::string::npos) << line;
        }
        const size_t name = line.find(".REQ");
        ASSERT_NE(name, std::string::npos) << line;
        // The web log was given the file name as its recipient, so the name stands between commas
        // there too and the same cut works for both logs.
        const size_t start = line.rfind(',', name);
        seen.insert(line.substr(start + 1, name - start - 1));
      }
    }
    // Total and distinct names are checked together: 12000 lines with 12000 different names leave
    // no room for a lost line or one written twice.
    EXPECT_EQ(total, static_cast<size_t>(kThreads * kLines));
    EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines));
  }
}

}  // namespace

// Queue files: the parser's line and key rules, time stamps, the writer's
// one-line values and the backslash that survives a round trip, and the
// retry-section rewrite on real files.
#include "core/queue/queue_file.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "core/queue/unique_names.h"
#include "outside/halden/halden.h"
#include "platform/file_names.h"

namespace {

namespace fs = std::filesystem;

// Exercises the text format of queue files in both directions: parsing into an SmsQueueMessage,
// building text from one, and replacing the retry section in a file on disk. Pure text cases call
// ParseQueueFileText directly, while Load goes through a real file and a shared handle. The
// fixture's INI file describes two links, one with a route name and one without, because the
// parser fills ModemRouteName from there. Several tests reuse one record for successive loads and
// so depend on each load clearing it. Round-trip tests build text, parse it again and compare
// fields, including what a reader that knows only Data would see.
class QueueFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array and
    // is copied to home_ only after the call has succeeded.
    char pattern[] = "/tmp/quor-queuefile-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    home_ = pattern;
    setenv("QUOR_HOME", home_.c_str(), 1);
    // ModemName=GSM1 leads to [Modem - GSM1] and its RouteName "Mobile"; the SMPP section has no
    // RouteName, so there the link name itself is the answer.
    WriteFile(
        home_ + "/TOLVA.INI",
        "[TOLVA]\r\n[Modem - GSM1]\r\nRouteName=Mobile\r\n[SMPP - Host:2775]\r\nPort=2775\r\n");
    SMSIniSetFilename((home_ + "/TOLVA.INI").c_str());
  }
  void TearDown() override {
    // With an error_code, remove_all reports a failed delete without throwing out of the teardown.
    std::error_code ignored;
    fs::remove_all(home_, ignored);
    unsetenv("QUOR_HOME");
  }

  // Binary mode keeps CR and LF bytes exactly as given. The temporary stream closes at the end of
  // the statement, so the text is complete before anyone opens the file.
  static void WriteFile(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
  }
  static std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

  // Writes `text` to a file and loads it through a handle opened the way
  // the link engine opens queue files.
  int Load(const std::string& text, SmsQueueMessage& msg) {
    std::string path = home_ + "/case.req";
    WriteFile(path, text);
    SharedFile file;
    // EXPECT rather than ASSERT, because a fatal assertion returns without a value and does not
    // compile in a function with a result.
    EXPECT_EQ(
        OpenShared(path, kAccessRead | kAccessWrite, kShareRead, Disposition::kOpenExisting, file),
        1);
    return LoadSMSMessage(file, msg);
  }

  std::string home_;
};

// The search moves on by one character after a hit, so overlapping pieces count too: "aa" occurs
// twice in "aaa".
size_t CountOf(const std::string& text, const std::string& piece) {
  size_t count = 0;
  for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1))
    ++count;
  return count;
}

}  // namespace

// Keys match in any case but must touch the "=", so "PhoneNumber =5" sets nothing. A control
// character such as a tab ends the value, while bytes from 0x80 up pass through. Only the lines
// between the message header and the next section count, and a repeated key overwrites the earlier
// value.
TEST_F(QueueFileTest, ParserReadsTextKeysByTheLineRules) {
  struct Case {
    const char* what;
    const char* text;
    // Returns a std::string so that the comparison is between texts and not between pointers.
    std::function<std::string(const SmsQueueMessage&)> field;
    const char* expected;
  } cases[] = {
      {"data line breaks", "[SMS]\r\nPhoneNumber=4711\r\nData=Hello\\nWorld\r\n",
       [](const SmsQueueMessage& m) { return std::string(m.Data); }, "Hello\nWorld"},
      {"CR escape", "[SMS]\r\nData=a\\r\\nb\r\n",
       [](const SmsQueueMessage& m) { return std::string(m.Data); }, "a\r\nb"},
      {"lower-case key", "[SMS]\r\nphonenumber=123\r\n",
       [](const SmsQueueMessage& m) { return std::string(m.PhoneNumber); }, "123"},
      {"udh in any case", "[sms]\r\nudh=050003\r\n",
       [](const SmsQueueMessage& m) { return std::string(m.UDH); }, "050003"},
      {"blank before =", "[SMS]\r\nPhoneNumber =5\r\n",
       [](const SmsQueueMessage& m) { return std::string(m.PhoneNumber); }, ""},
      {"tab cuts the value", "[SMS]\r\nSender=ab\tcd\r\n",
       [](const SmsQueueMessage& m) { return std::string(m.Sender); }, "ab"},
      {"high bytes pass", "[SMS]\r\nData=\xC3\xA9\xFF\x80\r\n",
       [](const SmsQueueMessage& m) { return std::string(m.Data); }, "\xC3\xA9\xFF\x80"},
      {"trailing blanks stay", "[SMS]\r\nSender=ab  \r\n",
       [](const SmsQueueMessage& m) { return std::string(m.Sender); }, "ab  "},
      {"later duplicate wins", "[SMS]\r\nSender=one\r\nSender=two\r\n",
       [](const SmsQueueMessage& m) { return std::string(m.Sender); }, "two"},
      {"lines before the header ignored", "PhoneNumber=9\r\n[SMS]\r\nSender=x\r\n",
       [](const SmsQueueMessage& m) { return std::string(m.PhoneNumber); }, ""},
      {"blank lines and indentation", " \r\n\r\n  [SMS-IN]\r\n\r\n\t  PhoneNumber=77\r\n",
       [](const SmsQueueMessage& m) { return std::string(m.PhoneNumber); }, "77"},
      {"keys end at the next section", "[SMS]\r\n[Other]\r\nPhoneNumber=1\r\n",
       [](const SmsQueueMessage& m) { return std::string(m.PhoneNumber); }, ""},
      {"LF-only lines", "[SMS]\nPhoneNumber=12\nSender=34\n",
       [](const SmsQueueMessage& m) { return std::string(m.Sender); }, "34"},
      {"modem route name", "[SMS-IN]\r\nModemName=GSM1\r\n",
       [](const SmsQueueMessage& m) { return std::string(m.ModemRouteName); }, "Mobile"},
      {"no route name: the link name", "[SMS-IN]\r\nModemName=SMPP - Host:2775\r\n",
       [](const SmsQueueMessage& m) { return std::string(m.ModemRouteName); }, "SMPP - Host:2775"},
      {"UTF8 key ignored", "[SMS-IN]\r\nBinary=0\r\nUTF8=1\r\nData=x\r\n",
       [](const SmsQueueMessage& m) { return std::string(m.Data); }, "x"},
  };
  for (const Case& c : cases) {
    SmsQueueMessage msg;
    ParseQueueFileText(c.text, msg);
    EXPECT_EQ(c.field(msg), c.expected) << c.what;
  }
}

// Flags are only ever added: "No" after "Yes" leaves 0x02 standing. ReceiptFailed gives 0x24 and
// ReceiptIntransit 0x14, so both set the common bit 0x04 beside one of their own. pid and dcs are
// read as hexadecimal and cut to a byte: "108" is 0x108 and becomes 0x08, and "f5x" stops at the x
// and gives 0xF5.
TEST_F(QueueFileTest, ParserReadsFlagsNumbersAndRetrySection) {
  struct Case {
    const char* text;
    // The wide signed type lets one table hold the unsigned flags as well as a retry count of -2.
    std::function<int64_t(const SmsQueueMessage&)> field;
    int64_t expected;
  } cases[] = {
      {"[SMS]\r\nReceiptFailed=Yes\r\n", [](const SmsQueueMessage& m) { return m.MessageFlags; },
       0x24},
      {"[SMS]\r\nReceiptRequested=No\r\n", [](const SmsQueueMessage& m) { return m.MessageFlags; },
       0},
      {"[SMS]\r\nReceiptRequested=Yes\r\nReceiptRequested=No\r\n",
       [](const SmsQueueMessage& m) { return m.MessageFlags; }, 0x02},
      {"[SMS]\r\nReplyRequested=Yes\r\nReceiptDelivered=yes\r\nNonDelReceiptRequested=1\r\n",
       [](const SmsQueueMessage& m) { return m.MessageFlags; }, 0x4D},
      {"[SMS]\r\nReceiptIntransit=On\r\n", [](const SmsQueueMessage& m) { return m.MessageFlags; },
       0x14},
      {"[SMS]\r\npid=7F\r\n", [](const SmsQueueMessage& m) { return m.pid; }, 0x7F},
      {"[SMS]\r\ndcs=108\r\n", [](const SmsQueueMessage& m) { return m.dcs; }, 0x08},
      {"[SMS]\r\ndcs=f5x\r\n", [](const SmsQueueMessage& m) { return m.dcs; }, 0xF5},
      {"[SMS]\r\nBinary=1\r\n", [](const SmsQueueMessage& m) { return m.Binary; }, 1},
      {"[SMS]\r\nBinary=TRUE\r\n", [](const SmsQueueMessage& m) { return m.Binary; }, 1},
      {"[SMS]\r\nBinary=0\r\n", [](const SmsQueueMessage& m) { return m.Binary; }, 0},
      {"[SMS]\r\n[ErrorDetail]\r\nRetryCount=-2\r\n",
       [](const SmsQueueMessage& m) { return m.RetryCount; }, -2},
      {"[SMS]\r\n[ErrorDetail]\r\nRetryCount=\r\n",
       [](const SmsQueueMessage& m) { return m.RetryCount; }, 0},
      {"[SMS]\r\n[errordetail]\r\nRetryCount=4x\r\n",
       [](const SmsQueueMessage& m) { return m.RetryCount; }, 4},
      // Sections other than the retry section are passed over up to it.
      {"[SMS]\r\nData=x\r\n[Other]\r\nRetryCount=9\r\n[ErrorDetail]\r\nRetryCount=3\r\n",
       [](const SmsQueueMessage& m) { return m.RetryCount; }, 3},
      // A retry section before the header is not read.
      {"[ErrorDetail]\r\nRetryCount=5\r\n[SMS]\r\nData=x\r\n",
       [](const SmsQueueMessage& m) { return m.RetryCount; }, 0},
      {"[ErrorDetail]\r\nRetryCount=5\r\n", [](const SmsQueueMessage& m) { return m.RetryCount; },
       0},
  };
  for (const Case& c : cases) {
    SmsQueueMessage msg;
    ParseQueueFileText(c.text, msg);
    EXPECT_EQ(c.field(msg), c.expected) << c.text;
  }
}

// A 0x1A byte ends the text, so a header behind it is never seen. Keys without any header do not
// count either; the result is 0 and the fields stay empty.
TEST_F(QueueFileTest, FilesWithoutSectionStayZero) {
  for (const char* text :
       {"", "\x1A[SMS]\r\nPhoneNumber=1\r\n", "  \r\n\x1A", "PhoneNumber=1\r\nData=x\r\n"}) {
    SmsQueueMessage msg;
    EXPECT_EQ(ParseQueueFileText(text, msg), 0) << text;
    EXPECT_STREQ(msg.PhoneNumber, "");
    EXPECT_STREQ(msg.Data, "");
    EXPECT_EQ(msg.MessageFlags, 0u);
  }
}

// A record is loaded again and again on the send path, and cleared, not
// zeroed, before each load: nothing of the message before may show.
TEST_F(QueueFileTest, ARecordLoadedAgainKeepsNothingOfTheMessageBefore) {
  SmsQueueMessage msg;
  // Fills every field the checks below look at, so that each of them has something to lose in the
  // second load.
  ASSERT_EQ(ParseQueueFileText(
                "[SMS]\r\nPhoneNumber=111\r\nSender=S\r\nData=D\r\nUDH=0500\r\n"
                "SubmittedBy=B\r\nSubmitUser=U\r\nServiceType=T\r\nRouteToLocalUser=L\r\n"
                "SMPPOptions=O\r\nSMSCRoute=R\r\nModemName=M\r\nReceivedSMSC=C\r\n"
                "Validity=V\r\nBillingInfo=I\r\nAcctInfo=A\r\nReceiptMessageId=X\r\npid=1\r\n"
                "dcs=2\r\nBinary=1\r\nReceiptRequested=Yes\r\n[ErrorDetail]\r\nRetryCount=3\r\n"
                "LastRetryTime=20260102030405\r\nFirstAttemptTime=20260102030405\r\n",
                msg),
            1);
  // ModemRouteName has no key of its own. No INI section belongs to "M", so it falls back to the
  // link name, and the later check for an empty string then proves that the derived field is
  // cleared as well.
  ASSERT_STREQ(msg.ModemRouteName, "M");
  ASSERT_EQ(ParseQueueFileText("[SMS]\r\nPhoneNumber=222\r\n", msg), 1);
  EXPECT_STREQ(msg.PhoneNumber, "222");
  for (const char* text :
       {msg.Sender, msg.Data, msg.UDH, msg.SubmittedBy, msg.SubmitUser, msg.ServiceType,
        msg.RouteToLocalUser, msg.SMPPOptions, msg.SMSCRoute, msg.ModemName, msg.ModemRouteName,
        msg.ReceivedSMSC, msg.Validity, msg.BillingInfo, msg.AcctInfo, msg.ReceiptMessageId})
    EXPECT_STREQ(text, "");
  EXPECT_EQ(msg.pid, 0);
  EXPECT_EQ(msg.dcs, 0);
  EXPECT_EQ(msg.Binary, 0);
  EXPECT_EQ(msg.MessageFlags, 0u);
  EXPECT_EQ(msg.RetryCount, 0);
  // Year 0 stands for "never", so an old retry time left here would look like an earlier attempt
  // at the new message.
  EXPECT_EQ(msg.LastRetryTime.year, 0);
  EXPECT_EQ(msg.FirstAttemptTime.year, 0);
}

// Two results must stay apart: a missing stamp leaves year 0, while one that is present but
// unreadable becomes 2000-01-01 00:00. "2026" is too short and takes the second way.
TEST_F(QueueFileTest, TimeStampsOfTheRetrySection) {
  SmsQueueMessage msg;
  ParseQueueFileText(
      "[SMS]\r\n[ErrorDetail]\r\nLastRetryTime=20260102030405\r\nFirstAttemptTime=2026\r\n", msg);
  EXPECT_EQ(msg.LastRetryTime.year, 2026);
  EXPECT_EQ(msg.LastRetryTime.month, 1);
  EXPECT_EQ(msg.LastRetryTime.day, 2);
  EXPECT_EQ(msg.LastRetryTime.hour, 3);
  EXPECT_EQ(msg.LastRetryTime.minute, 4);
  EXPECT_EQ(msg.LastRetryTime.second, 5);
  EXPECT_EQ(msg.FirstAttemptTime.year, 2000);
  EXPECT_EQ(msg.FirstAttemptTime.month, 1);
  EXPECT_EQ(msg.FirstAttemptTime.day, 1);
  EXPECT_EQ(msg.FirstAttemptTime.hour, 0);

  ParseQueueFileText("[SMS]\r\nData=x\r\n", msg);
  EXPECT_EQ(msg.LastRetryTime.year, 0) << "no retry section: never";

  LocalTime t;
  // The length of 14 is right, but one character is no digit: the whole stamp falls back to the
  // year 2000 and the readable 2026 is not kept.
  ParseTimeStamp("2026010203040x", t);
  EXPECT_EQ(t.year, 2000);
  LocalTime odd;
  odd.year = 2025;
  odd.month = 12;
  odd.day = 31;
  odd.hour = 23;
  odd.minute = 59;
  odd.second = 7;
  // Fourteen digits and the terminating zero.
  char buffer[15];
  FormatTimeStamp(odd, buffer);
  EXPECT_STREQ(buffer, "20251231235907");
  // The clock's year before and after the stamp: the year may turn between.
  const uint16_t yearBefore = GetLocalTimeNow().year;
  // The overload without a time stamps the present moment.
  FormatTimeStamp(buffer);
  const uint16_t yearAfter = GetLocalTimeNow().year;
  EXPECT_EQ(strlen(buffer), 14u);
  ParseTimeStamp(buffer, t);
  EXPECT_TRUE(t.year == yearBefore || t.year == yearAfter) << t.year;
}

// Data keeps 8191 characters and a terminator. The other 11809 are dropped with their line and not
// taken for a new one, which the Sender behind them shows.
TEST_F(QueueFileTest, LargeFileIsReadWholeAndDataCut) {
  std::string text = "[SMS]\r\nData=" + std::string(20000, 'a') + "\r\nSender=after\r\n";
  SmsQueueMessage msg;
  EXPECT_EQ(Load(text, msg), 1);
  EXPECT_EQ(strlen(msg.Data), 8191u);
  EXPECT_STREQ(msg.Sender, "after");
}

TEST_F(QueueFileTest, FailedReadLeavesTheMarkers) {
  // Never opened, so the read itself fails. Text without a section also gives 0 but leaves
  // PhoneNumber empty; the markers are what tells the two apart.
  SharedFile closed;
  SmsQueueMessage msg;
  EXPECT_EQ(LoadSMSMessage(closed, msg), 0);
  EXPECT_STREQ(msg.PhoneNumber, kLoadErrorPhoneNumber);
  EXPECT_STREQ(msg.SMSCRoute, kLoadErrorRoute);
  EXPECT_STREQ(msg.Data, "");
}

TEST_F(QueueFileTest, CutHelpersStopAndReportTheByte) {
  char text[] = "ab\xE9\tcd\r\nef";
  char cut = 0;
  // The cut writes a zero over the first control byte, returns its place and hands back the byte,
  // so the caller can restore the text. 0xE9 is not taken for a control character, even where char
  // is signed.
  char* at = CutAtControlChar(text, &cut);
  EXPECT_STREQ(text, "ab\xE9");
  EXPECT_EQ(cut, '\t');
  *at = cut;
  // With the tab put back, this cut passes over it and stops only at the CR.
  at = CutAtLineEnd(text, &cut);
  EXPECT_STREQ(text, "ab\xE9\tcd");
  EXPECT_EQ(cut, '\r');
  char empty[] = "";
  // Nothing to cut: the start comes back and the reported byte is zero.
  EXPECT_EQ(CutAtLineEnd(empty, &cut), empty);
  EXPECT_EQ(cut, '\0');
}

TEST_F(QueueFileTest, WrittenRecordReadsBackTheSame) {
  SmsQueueMessage msg{};
  strcpy(msg.PhoneNumber, "+4917012345");
  strcpy(msg.Sender, "Quor");
  // Mixes real line breaks with a backslash followed by n or r as plain text. Data writes both in
  // the same way, so only DataExact lets the reader tell them apart.
  strcpy(msg.Data, "line one\r\nline two\nC:\\new\\readme and \\r too");
  strcpy(msg.UDH, "050003AB0201");
  strcpy(msg.SubmitUser, "alice");
  strcpy(msg.SMSCRoute, "SMPP - Host:2775");
  strcpy(msg.ReceiptMessageId, "ID-9");
  strcpy(msg.AcctInfo, "cost=1");
  msg.pid = 0x7F;
  msg.dcs = 0xF5;
  msg.Binary = 1;
  msg.MessageFlags = kFlagReplyRequested | kFlagReceiptRequested | kFlagIsReceipt | kFlagFailed;

  std::string text = BuildQueueFileText(msg, kSmsSectionHeader);
  EXPECT_EQ(text.rfind("[SMS]\r\n", 0), 0u);
  SmsQueueMessage back;
  ASSERT_EQ(ParseQueueFileText(text.c_str(), back), 1);
  EXPECT_STREQ(back.PhoneNumber, msg.PhoneNumber);
  EXPECT_STREQ(back.Sender, msg.Sender);
  EXPECT_STREQ(back.Data, msg.Data);
  EXPECT_STREQ(back.UDH, msg.UDH);
  EXPECT_STREQ(back.SubmitUser, msg.SubmitUser);
  EXPECT_STREQ(back.SMSCRoute, msg.SMSCRoute);
  EXPECT_STREQ(back.ReceiptMessageId, msg.ReceiptMessageId);
  EXPECT_STREQ(back.AcctInfo, msg.AcctInfo);
  EXPECT_EQ(back.pid, 0x7F);
  EXPECT_EQ(back.dcs, 0xF5);
  EXPECT_EQ(back.Binary, 1);
  EXPECT_EQ(back.MessageFlags, msg.MessageFlags);

  // Readers that know only Data see it by the old rule, as before.
  EXPECT_NE(text.find("\r\nData=line one\\r\\nline two\\nC:\\new\\readme and \\r too\r\n"),
            std::string::npos);
  // Drops DataExact and whatever follows it, leaving what a reader without that key works from;
  // the path then falls apart, as "\n" in "C:\new" is read as a line break.
  std::string oldReader = text.substr(0, text.find("DataExact="));
  ParseQueueFileText(oldReader.c_str(), back);
  EXPECT_STREQ(back.Data, "line one\r\nline two\nC:\new\readme and \r too");
}

// DataExact is the writer's own note beside Data.  Programs that know only
// Data edit Data; a DataExact that no longer says the same text is stale and
// must not undo their edit.
TEST_F(QueueFileTest, DataExactCountsOnlyWhileItAgreesWithData) {
  SmsQueueMessage msg{};
  strcpy(msg.Data, "C:\\new\\x\r\nline two");
  const std::string written = BuildQueueFileText(msg, kSmsSectionHeader);
  // Data escapes line breaks only, while DataExact also doubles each backslash. That makes "\\n" a
  // backslash and an n, and "\n" a break.
  const std::string dataLine = "Data=C:\\new\\x\\r\\nline two\r\n";
  const std::string exactLine = "DataExact=C:\\\\new\\\\x\\r\\nline two\r\n";
  ASSERT_NE(written.find(dataLine), std::string::npos) << written;
  ASSERT_NE(written.find(exactLine), std::string::npos) << written;
  // Works on a copy, so each case changes one line of the same original. The assertions above
  // guarantee that the line is found; replace would throw on npos.
  auto replaced = [&](const std::string& line, const std::string& by) {
    std::string text = written;
    return text.replace(text.find(line), line.size(), by);
  };
  // When the two lines disagree, Data wins by the old rule, and so "C:\new\x" becomes "C:", a line
  // break and "ew\x". DataExact does not stand in for a missing Data line either: the text is then
  // empty.
  struct Case {
    const char* what;
    std::string text;
    const char* data;
  } cases[] = {
      {"as written", written, "C:\\new\\x\r\nline two"},
      {"Data edited", replaced(dataLine, "Data=edited by hand\\nsecond\r\n"),
       "edited by hand\nsecond"},
      {"Data shortened", replaced(dataLine, "Data=C:\\new\\x\r\n"), "C:\new\\x"},
      {"DataExact edited", replaced(exactLine, "DataExact=other\r\n"), "C:\new\\x\r\nline two"},
      {"Data gone", replaced(dataLine, ""), ""},
  };
  for (const Case& c : cases) {
    SmsQueueMessage back;
    ASSERT_EQ(ParseQueueFileText(c.text.c_str(), back), 1) << c.what;
    EXPECT_STREQ(back.Data, c.data) << c.what;
  }
}

TEST_F(QueueFileTest, FullDataWithLineBreaksSurvivesTheEscapes) {
  SmsQueueMessage msg{};
  // Filled to 8191 characters with a line break at every twentieth place, 409 in all. Each break
  // takes two characters in the file, so the value there is 8600 long; it must be unescaped before
  // it is cut to the field, or the end would be lost.
  std::string data;
  while (data.size() < sizeof msg.Data - 1) data += data.size() % 20 == 19 ? '\n' : 'x';
  memcpy(msg.Data, data.data(), data.size());
  SmsQueueMessage back;
  ParseQueueFileText(BuildQueueFileText(msg, kSmsSectionHeader).c_str(), back);
  EXPECT_EQ(std::string(back.Data), data);
}

TEST_F(QueueFileTest, DataWithoutBackslashEscapesNeedsNoExtraKey) {
  SmsQueueMessage msg{};
  // "\T" and "\x" are no escapes under the old rule, so Data alone reads back correctly and the
  // second key would carry nothing new.
  strcpy(msg.Data, "C:\\Temp\\x and a\nbreak");
  std::string text = BuildQueueFileText(msg, kSmsInSectionHeader);
  EXPECT_EQ(text.find("DataExact"), std::string::npos);
  SmsQueueMessage back;
  ParseQueueFileText(text.c_str(), back);
  EXPECT_STREQ(back.Data, msg.Data);
}

// Line breaks inside a value are written as the two characters "\r" or "\n" and a tab becomes a
// blank, so a value cannot start a line of its own. Only Data is turned back on reading, which is
// why SubmittedBy keeps its visible escapes.
TEST_F(QueueFileTest, NoValueCanInjectAKey) {
  SmsQueueMessage msg{};
  strcpy(msg.PhoneNumber, "123");
  strcpy(msg.SubmittedBy, "web\r\nSMSCRoute=evil");
  strcpy(msg.Sender, "x\tReceiptRequested=Yes");
  strcpy(msg.AcctInfo, "a\x1A\x01[ErrorDetail]");
  std::string text = BuildQueueFileText(msg, kSmsSectionHeader);
  SmsQueueMessage back;
  ParseQueueFileText(text.c_str(), back);
  EXPECT_STREQ(back.SMSCRoute, "");
  EXPECT_EQ(back.MessageFlags, 0u);
  EXPECT_STREQ(back.SubmittedBy, "web\\r\\nSMSCRoute=evil");
  EXPECT_STREQ(back.Sender, "x ReceiptRequested=Yes");
  // The size of the text is the answer when there is no retry section; the name inside AcctInfo
  // does not stand at the start of a line.
  EXPECT_EQ(FindErrorDetailOffset(text), text.size());

  std::string line;
  AppendQueueKey(line, "LastErrorInfo", "bad\r\nRetryCount=0");
  EXPECT_EQ(line, "LastErrorInfo=bad\\r\\nRetryCount=0\r\n");
}

TEST_F(QueueFileTest, RetryRewriteKeepsDataThatNamesTheSection) {
  const std::string path = home_ + "/retry.req";
  // The section name appears twice inside Data, once after a backslash and n. In the file that is
  // two ordinary characters and no line end, so neither place may be taken for the real section.
  const std::string body =
      "[SMS]\r\nPhoneNumber=1\r\nData=see [ErrorDetail] and \\n[ErrorDetail]\r\n";
  WriteFile(path, body);
  SharedFile file;
  ASSERT_EQ(
      OpenShared(path, kAccessRead | kAccessWrite, kShareRead, Disposition::kOpenExisting, file),
      1);
  ASSERT_EQ(RewriteErrorDetail(file, 1, "SMPP - Host:2775", nullptr), 1);
  const uint16_t yearBefore = GetLocalTimeNow().year;
  // The second rewrite must replace the section written by the first, not add another. Its error
  // text contains a line break, which has to stay within one line.
  ASSERT_EQ(RewriteErrorDetail(file, 2, "SMPP - Host:2775", "Throttled\r\nby peer"), 1);
  const uint16_t yearAfter = GetLocalTimeNow().year;
  file.Close();

  std::string text = ReadFile(path);
  EXPECT_EQ(text.rfind(body, 0), 0u) << text;
  // The pattern begins with a real CRLF, so the names inside the Data line are not counted.
  EXPECT_EQ(CountOf(text, "\r\n[ErrorDetail]\r\n"), 1u) << text;
  EXPECT_NE(text.find("\r\nRetryCount=2\r\n"), std::string::npos);
  EXPECT_NE(text.find("\r\nLastErrorInfo=Throttled\\r\\nby peer -- SMPP - Host:2775\r\n"),
            std::string::npos);
  EXPECT_EQ(text.find("RetryCount=1"), std::string::npos);

  SmsQueueMessage msg;
  ASSERT_EQ(Load(text, msg), 1);
  EXPECT_STREQ(msg.Data, "see [ErrorDetail] and \n[ErrorDetail]");
  EXPECT_EQ(msg.RetryCount, 2);
  EXPECT_TRUE(msg.LastRetryTime.year == yearBefore || msg.LastRetryTime.year == yearAfter)
      << msg.LastRetryTime.year;
}

// The age limit counts from the file's creation, which is its
// modification time here: a retry rewrite must not make the message young.
TEST_F(QueueFileTest, RetryRewriteKeepsTheFilesAge) {
  const std::string path = home_ + "/aged.req";
  WriteFile(path, "[SMS]\r\nPhoneNumber=1\r\nData=x\r\n");
  // Two hours back, far enough that a time renewed by the rewrite could not be mistaken for it.
  const time_t created = time(nullptr) - 7200;
  ASSERT_EQ(SetFileTimes(path, created), 1);
  SharedFile file;
  ASSERT_EQ(
      OpenShared(path, kAccessRead | kAccessWrite, kShareRead, Disposition::kOpenExisting, file),
      1);
  ASSERT_EQ(RewriteErrorDetail(file, 3, "SMPP - Host:2775", "busy"), 1);
  file.Close();
  time_t stillCreated = 0, modified = 0;
  // Read after Close, so a change of the times made while closing would show as well.
  ASSERT_EQ(GetFileTimes(path, stillCreated, modified), 1);
  EXPECT_EQ(stillCreated, created);
  // Shows that the file really was written; otherwise an unchanged time would prove nothing.
  EXPECT_NE(ReadFile(path).find("RetryCount=3"), std::string::npos);
}

// The section must land where LoadSMSMessage finds it. Without a final line end, a break has to
// come before it, or the header would run into "Data=x". A retry section ahead of [SMS] is not
// read, so it stays as it is and a new one goes behind the message. An empty file gets a retry
// section but still has no message header, so its count loads as 0.
TEST_F(QueueFileTest, RetryRewriteOnOddFiles) {
  struct Case {
    const char* what;
    std::string before;
    std::string keptPrefix;  // must survive unchanged
    int retryCount;          // as LoadSMSMessage sees it afterwards
  } cases[] = {
      {"no line end after the last key", "[SMS]\r\nData=x", "[SMS]\r\nData=x", 7},
      {"retry section before the header", "[ErrorDetail]\r\nRetryCount=5\r\n[SMS]\r\nData=x\r\n",
       "[ErrorDetail]\r\nRetryCount=5\r\n[SMS]\r\nData=x\r\n", 7},
      {"foreign section and retry section before the header",
       "[Note]\r\nBy=relay\r\n[ErrorDetail]\r\nRetryCount=5\r\n[SMS]\r\nData=x\r\n",
       "[Note]\r\nBy=relay\r\n[ErrorDetail]\r\nRetryCount=5\r\n[SMS]\r\nData=x\r\n", 7},
      {"section in another case", "[SMS]\r\nData=x\r\n[errordetail]\r\nRetryCount=5\r\n",
       "[SMS]\r\nData=x\r\n", 7},
      {"empty file", "", "", 0},
  };
  for (const Case& c : cases) {
    const std::string path = home_ + "/odd.req";
    WriteFile(path, c.before);
    SharedFile file;
    ASSERT_EQ(OpenShared(path, kAccessRead | kAccessWrite, 0, Disposition::kOpenExisting, file), 1);
    // Called without link and error text, so no LastErrorInfo line may appear.
    ASSERT_EQ(RewriteErrorDetail(file, 7), 1) << c.what;
    file.Close();
    std::string after = ReadFile(path);
    EXPECT_EQ(after.rfind(c.keptPrefix, 0), 0u) << c.what << ": " << after;
    EXPECT_EQ(after.find("LastErrorInfo"), std::string::npos) << c.what;
    EXPECT_EQ(CountOf(after, "RetryCount=7"), 1u) << c.what;
    SmsQueueMessage msg;
    // The result is not checked, because the empty-file row holds no message even after the
    // rewrite.
    Load(after, msg);
    EXPECT_EQ(msg.RetryCount, c.retryCount) << c.what;
  }
}

// Choosing a two-way command and filling it in: the scoring of keyword
// patterns and receiving numbers, the older table forms, every placeholder,
// URL encoding, and program lines whose argument count no received text
// can change.
#include "gateway/inbound/two_way_choice.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "outside/halden/halden.h"
#include "platform/process.h"
#include "testing/test_home.h"

namespace {

// Follows a received message from the command table to the finished program line or URL. Some
// tests hand ChooseTwoWayCommand or GetProgramToExecute a table built in place; others write
// TOLVA.INI through Settings and let the code read its table, options or charset from there.
// Program lines are split again with SplitCommandLine, so the tests compare the arguments a
// program would get and not the quoting. GetProgramToExecute returns 1 with the choice filled in,
// or 0 when no command applies, and it may change the message it is given.
class TwoWayChoiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = MakeTestHome("two-way-choice");
    ASSERT_FALSE(home_.empty());
    Settings("");
  }
  void TearDown() override { RemoveTestHome(home_); }

  // The second argument follows the [TOLVA] lines, so it can open a section of its own. Each call
  // replaces the file SetUp wrote, and the name is handed over again once the file is closed.
  void Settings(const std::string& tolva, const std::string& more = "") {
    std::ofstream(home_ + "/TOLVA.INI", std::ios::binary) << "[TOLVA]\r\n" << tolva << more;
    SMSIniSetFilename((home_ + "/TOLVA.INI").c_str());
  }

  static TwoWayMessage Message(const std::string& text) {
    TwoWayMessage msg;
    msg.sender = "+447700900111";
    msg.recipient = "551";
    msg.text = text;
    return msg;
  }

  // The arguments of the program line chosen for `text` by one entry.
  static std::vector<std::string> ProgramArguments(const std::string& command, TwoWayMessage msg) {
    // The pattern "*" with no receiving numbers takes any text, so only the filling in is tested
    // here. The message is a copy, as GetProgramToExecute may alter it.
    std::vector<TwoWayCommandEntry> table = {{"*", command, true, ""}};
    TwoWayChoice choice;
    // EXPECT and not ASSERT, since GoogleTest allows a fatal check only in functions that return
    // nothing.
    EXPECT_EQ(GetProgramToExecute(table, msg, choice), 1);
    return SplitCommandLine(choice.command);
  }

  std::string home_;
};

TEST(TwoWayTable, NumberSpecificEntriesAndLongerPatternsWin) {
  // The command texts are only labels that tell which entry won. "H*" carries numbers of its own:
  // to 551 it beats the exact "HELP", while to 441 its numbers do not match and it drops out,
  // however well the keyword fits.
  const TwoWayCommandEntry help = {"HELP", "help", false, ""};
  const TwoWayCommandEntry hStar55 = {"H*", "h55", false, "55*"};
  const TwoWayCommandEntry info = {"INFO", "info", false, ""};
  const TwoWayCommandEntry infQ = {"INF?", "inf", false, ""};
  const TwoWayCommandEntry any = {"*", "any", false, ""};
  const TwoWayCommandEntry anyStar = {"*", "star-numbers", false, "*"};
  // "A*" and "?B" both fit "ab" with one literal letter each, so they tie and the earlier entry
  // wins. Numbers given as "*" count as no restriction: if they scored like "55*", the wildcard
  // entry would beat "HELP". In a list such as "44*,55*" one matching pattern is enough, so 559
  // fits by the second.
  const struct {
    const char* name;
    std::vector<TwoWayCommandEntry> table;
    const char* text;
    const char* recipient;
    const char* expected;  // null: no command
  } cases[] = {
      {"number-specific wins over exact keyword", {help, hStar55}, "help me", "551", "h55"},
      {"number-specific wins in either order", {hStar55, help}, "help me", "551", "h55"},
      {"other number: exact keyword", {help, hStar55}, "help me", "441", "help"},
      {"exact keyword scores one more", {info, infQ}, "info please", "441", "info"},
      {"whatever the order", {infQ, info}, "info please", "441", "info"},
      {"only the wildcard matches", {info, any}, "weather", "441", "any"},
      {"equal scores keep the earlier",
       {{"A*", "first", false, ""}, {"?B", "second", false, ""}},
       "ab",
       "1",
       "first"},
      {"\"*\" numbers mean every number", {anyStar, help}, "help", "9", "help"},
      {"no pattern matches", {help, info}, "stop", "1", nullptr},
      {"numbers that do not match", {hStar55}, "hi", "44", nullptr},
      {"keyword cut at the first control byte", {help}, "HELP\r\nme", "1", "help"},
      {"list of receiving numbers", {{"*", "listed", false, "44*,55*"}, any}, "x", "559", "listed"},
  };
  for (const auto& c : cases) {
    // The keyword is cut from the text first, so patterns see "help" and not "help me". The result
    // is a position in the table, or -1 when nothing matches.
    const int index = ChooseTwoWayCommand(c.table, TwoWayKeyword(c.text), c.recipient);
    if (c.expected == nullptr) {
      EXPECT_EQ(index, -1) << c.name;
    } else {
      ASSERT_GE(index, 0) << c.name;
      EXPECT_EQ(c.table[static_cast<size_t>(index)].command, c.expected) << c.name;
    }
  }
}

TEST(TwoWayTable, OlderFormsReadAsThreeFields) {
  // Tabs separate the fields, and blanks do so too after a pattern or a URL. A program line
  // between tabs keeps its blanks, so "/bin/prog a b" is one command. A missing reply field reads
  // as false and missing numbers as empty.
  const struct {
    const char* value;
    const char* pattern;
    const char* command;
    bool reply;
    const char* numbers;
  } cases[] = {
      {"HELP\thttp://h/x?a=@@SMS@@\tYes\t55*", "HELP", "http://h/x?a=@@SMS@@", true, "55*"},
      {"HELP http://h/x Yes", "HELP", "http://h/x", true, ""},
      {"HELP\thttp://h/x No", "HELP", "http://h/x", false, ""},
      {"*\t/bin/prog a b\tYes", "*", "/bin/prog a b", true, ""},
      {"*\t/bin/prog", "*", "/bin/prog", false, ""},
  };
  for (const auto& c : cases) {
    TwoWayCommandEntry e;
    ASSERT_EQ(ParseTwoWayCommandEntry(c.value, e), 1) << c.value;
    EXPECT_EQ(e.pattern, c.pattern) << c.value;
    EXPECT_EQ(e.command, c.command) << c.value;
    EXPECT_EQ(e.replyExpected, c.reply) << c.value;
    EXPECT_EQ(e.numbers, c.numbers) << c.value;
  }
  // A value with a pattern but no command is refused with 0.
  TwoWayCommandEntry e;
  EXPECT_EQ(ParseTwoWayCommandEntry("nocommand", e), 0);
}

TEST_F(TwoWayChoiceTest, TableIsReadInOrderUpToTheFirstEmptyKey) {
  // Key 3 is missing, so reading ends after two entries and the STOP entry at 4 is never seen.
  Settings(
      "ReceiveSMSCommand1=HELP\t/bin/help\tYes\r\nReceiveSMSCommand2=INFO\t/bin/info\r\n"
      "ReceiveSMSCommand4=STOP\t/bin/stop\r\n");
  const std::vector<TwoWayCommandEntry> table = LoadTwoWayCommandTable();
  ASSERT_EQ(table.size(), 2u);
  EXPECT_EQ(table[1].command, "/bin/info");
  TwoWayMessage msg = Message("stop now");
  TwoWayChoice choice;
  // This form takes no table and reads it from the settings; "stop now" would match only the entry
  // after the gap.
  EXPECT_EQ(GetProgramToExecute(msg, choice), 0) << "entries after a gap are not read";
}

TEST_F(TwoWayChoiceTest, EveryPlaceholderHasItsValue) {
  // Two blanks follow the keyword on purpose: @@SMS@@ drops both and gives "me now", while
  // @@FULLSMS@@ and @@TEXT@@ keep them.
  TwoWayMessage msg = Message("Help  me now");
  msg.udh = "0605040B8423F0";
  msg.dcs = 0xF5;
  msg.pid = 0x3C;
  msg.messageId = "0000ABCD.in";
  msg.serviceType = "WAP";
  msg.receivedSmsc = "+440000";
  msg.smscRoute = "RouteA";
  msg.receiptMessageId = "1234";
  msg.messageDate = "20261217";
  msg.messageTime = "091500";
  // The pid and dcs come out as two hex digits, 0x3C as "3C". Placeholder names match in any
  // letter case, and an unknown one is left standing. The flag behind @@Binary@@ is separate from
  // the header, so it is 0 here although a UDH is set.
  const struct {
    const char* placeholder;
    const char* value;
  } cases[] = {
      {"@@SENDER@@", "+447700900111"},
      {"@@RECIP@@", "551"},
      {"@@SMSPREFIX@@", "Help"},
      {"@@FULLSMS@@", "Help  me now"},
      {"@@TEXT@@", "Help  me now"},
      {"@@SMS@@", "me now"},
      {"@@sms@@", "me now"},
      {"@@Binary@@", "0"},
      {"@@UDH@@", "0605040B8423F0"},
      {"@@PID@@", "3C"},
      {"@@DCS@@", "F5"},
      {"@@MESSAGEID@@", "0000ABCD.in"},
      {"@@RECEIPTMESSAGEID@@", "1234.req"},
      {"@@SERVICETYPE@@", "WAP"},
      {"@@RECEIVEDSMSC@@", "+440000"},
      {"@@SMSCROUTE@@", "RouteA"},
      {"@@MSGDATE@@", "20261217"},
      {"@@MSGTIME@@", "091500"},
      {"@@UNKNOWN@@", "@@UNKNOWN@@"},
  };
  for (const auto& c : cases) {
    const std::vector<std::string> args =
        ProgramArguments(std::string("/bin/prog ") + c.placeholder, msg);
    // Two arguments, the program and the value, even where the value holds blanks: a filled-in
    // value does not split.
    ASSERT_EQ(args.size(), 2u) << c.placeholder;
    EXPECT_EQ(args[1], c.value) << c.placeholder;
  }
  // An id that already ends in ".req" is not given a second one; no id, no
  // ".req".
  msg.receiptMessageId = "77.REQ";
  EXPECT_EQ(ProgramArguments("p @@RECEIPTMESSAGEID@@", msg)[1], "77.REQ");
  msg.receiptMessageId = "";
  EXPECT_EQ(ProgramArguments("p @@RECEIPTMESSAGEID@@", msg)[1], "");
}

TEST_F(TwoWayChoiceTest, AProgramGetsTheWholeTextAsOneArgumentWhateverItHolds) {
  // Quotes, runs of backslashes before quotes and a backslash at the very end are what could close
  // or stretch a quoted argument. The shell signs have to arrive as plain characters.
  const std::string hostile =
      "say \"hi there\" ; rm -rf / $(touch x) `id` \\\" back\\slash\\ \\\\\" 'single' end\\";
  // The placeholder stands once bare and once inside quotes of the template's own; both must give
  // the same four arguments.
  const std::vector<std::string> templates = {
      "/bin/prog --text=@@SMS@@ -n @@SENDER@@",
      "/bin/prog \"--text=@@SMS@@\" -n \"@@SENDER@@\"",
  };
  for (const std::string& t : templates) {
    TwoWayMessage msg = Message(hostile);
    msg.sender = "a\" b";
    const std::vector<std::string> args = ProgramArguments(t, msg);
    ASSERT_EQ(args.size(), 4u) << t;
    EXPECT_EQ(args[0], "/bin/prog");
    // The first four characters, "say ", are the keyword and its blank, which @@SMS@@ leaves out.
    EXPECT_EQ(args[1], "--text=" + hostile.substr(4)) << t;
    EXPECT_EQ(args[3], "a\" b") << t;
  }
  // Control characters after the keyword reach the program as blanks.
  EXPECT_EQ(ProgramArguments("p @@TEXT@@", Message("go\r\nnow\ttoo"))[1], "go  now too");
  // A value in the program's name reaches no other directory.
  EXPECT_EQ(ProgramArguments("/opt/cmds/@@SMSPREFIX@@.sh @@SMSPREFIX@@", Message("../../bin/sh x")),
            (std::vector<std::string>{"/opt/cmds/.._.._bin_sh.sh", "../../bin/sh"}));
  // A value that names a placeholder stays as it came.
  EXPECT_EQ(ProgramArguments("p @@SMS@@ @@SENDER@@", Message("x @@SENDER@@"))[1], "@@SENDER@@");
}

TEST_F(TwoWayChoiceTest, AnOverlongLineKeepsItsArguments) {
  // Each quote in the value needs a backslash before it, so 8100 of them take 16200 characters.
  // The value is shortened to fit, and the template's own "b c" behind it still arrives.
  const std::vector<std::string> args =
      ProgramArguments("p a @@SMS@@ \"b c\"", Message("k " + std::string(8100, '"')));
  ASSERT_EQ(args.size(), 4u);
  EXPECT_EQ(args[1], "a");
  EXPECT_EQ(args[3], "b c");
  EXPECT_LT(args[2].size(), 8100u);
  // Only quotes may be left: a cut between a backslash and its quote would leave a stray backslash
  // or swallow the next argument.
  EXPECT_EQ(args[2].find_first_not_of('"'), std::string::npos);
}

TEST(TwoWayCommandLine, WindowsRulesAndAnExactRoundTrip) {
  // A backslash is special only in front of a quote. Two and a quote give one backslash and open a
  // quoted part, so a\\"b c" reads as a\b c, while a\\b keeps both. Quotes in the middle of a word
  // join up, an empty pair is an empty argument, and a line of blanks has none.
  const struct {
    const char* line;
    std::vector<std::string> args;
  } cases[] = {
      {"a b\tc", {"a", "b", "c"}}, {"\"a b\" c", {"a b", "c"}},
      {"a\\\"b", {"a\"b"}},        {"a\\\\\"b c\"", {"a\\b c"}},
      {"a\\\\b", {"a\\\\b"}},      {"\"\" x", {"", "x"}},
      {"x\"y\"z", {"xyz"}},        {"  ", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(SplitCommandLine(c.line), c.args) << c.line;
  // Values that need care when joined: an empty one must still be written, blanks and tabs need
  // quotes, and backslashes at the end must not take the closing quote with them.
  const std::vector<std::string> hostile = {"", "a b", "\\", "\"", "\\\"", "x\\\\", " \t", "$(id)"};
  EXPECT_EQ(SplitCommandLine(JoinCommandLine(hostile)), hostile);
}

TEST_F(TwoWayChoiceTest, UrlValuesAreEncodedAndOptionsAppended) {
  // Only ussd_service_op is listed in this section. The message brings two options, and the
  // unlisted one does not reach the URL.
  Settings("", "[SMPPOptions]\r\nussd_service_op=0501,Integer,1\r\n");
  TwoWayMessage msg = Message("Q a&b=c 100% caf\xC3\xA9");
  msg.sender = "+44 77";
  msg.extras = "SMPPOption_ussd_service_op=2; SMPPOption_unlisted=9";
  std::vector<TwoWayCommandEntry> table = {
      {"q", "http://h/r?from=@@SENDER@@&text=@@SMS@@&k=@@SMSPREFIX@@", true, ""}};
  TwoWayChoice choice;
  ASSERT_EQ(GetProgramToExecute(table, msg, choice), 1);
  // "&" becomes %26 and "%" becomes %25, so the text cannot add a parameter or pass for an escape;
  // "=" stays as it is. The e with acute goes as its two UTF-8 octets, C3 A9. The pattern "q" also
  // takes "Q", and @@SMSPREFIX@@ keeps the letter as sent.
  EXPECT_EQ(choice.command,
            "http://h/r?from=%2B44%2077&text=a%26b=c%20100%25%20caf%C3%A9&k=Q"
            "&SMPPOption_ussd_service_op=2");
  EXPECT_TRUE(choice.replyExpected);
}

TEST_F(TwoWayChoiceTest, UrlValuesGoInTheReceiveCharset) {
  // In this charset each accented letter is one octet, so the same e with acute is %E9 and not
  // %C3%A9, in the keyword as in the text.
  Settings("ReceiveSMSCharset=iso-8859-1\r\n");
  TwoWayMessage msg = Message("caf\xC3\xA9 cr\xC3\xA8me");
  std::vector<TwoWayCommandEntry> table = {{"*", "http://h/?k=@@SMSPREFIX@@&t=@@SMS@@", false, ""}};
  TwoWayChoice choice;
  ASSERT_EQ(GetProgramToExecute(table, msg, choice), 1);
  EXPECT_EQ(choice.command, "http://h/?k=caf%E9&t=cr%E8me");
}

TEST(TwoWayLog, UrlPasswordsStayOutOfTheLog) {
  // The password runs from the first ":" after the scheme to the last "@" before the path, so
  // "p@ss" is hidden whole. An "@" in the query does not count, a user without a password is left
  // alone, and so is a program line.
  const struct {
    const char* command;
    const char* logged;
  } cases[] = {
      {"http://user:secret@h:8080/p?a=b@c", "http://user:****@h:8080/p?a=b@c"},
      {"HTTPS://u:p@ss@h/x", "HTTPS://u:****@h/x"},
      {"http://user@h/p", "http://user@h/p"},
      {"http://h/p?mail=a@b", "http://h/p?mail=a@b"},
      {"/bin/prog user:pw@host", "/bin/prog user:pw@host"},
  };
  for (const auto& c : cases) EXPECT_EQ(TwoWayCommandForLog(c.command), c.logged) << c.command;
}

TEST_F(TwoWayChoiceTest, BinaryMessagesNeedACommandThatNamesBinary) {
  // The pattern "*" matches both times; what decides is whether the command holds @@binary@@.
  // Without it a program could not tell hex digits from text, and the result is 0.
  for (const char* command : {"http://h/?d=@@TEXT@@", "http://h/?b=@@binary@@&d=@@TEXT@@"}) {
    TwoWayMessage msg = Message("0A0B");
    msg.binary = true;
    std::vector<TwoWayCommandEntry> table = {{"*", command, false, ""}};
    TwoWayChoice choice;
    const bool names = std::string(command).find("@@binary@@") != std::string::npos;
    EXPECT_EQ(GetProgramToExecute(table, msg, choice), names ? 1 : 0) << command;
    if (names) {
      EXPECT_EQ(choice.command, "http://h/?b=1&d=0A0B");
    }
  }
}

TEST_F(TwoWayChoiceTest, MailToTheKeywordTakesTheRestAsText) {
  // The keyword itself has to look like a mail address for this entry to match, and it then
  // becomes the recipient.
  std::vector<TwoWayCommandEntry> table = {{"*@*", "MAILTO:@@SMSPREFIX@@", false, ""}};
  TwoWayMessage msg = Message("ops@example.com   the printer is out");
  TwoWayChoice choice;
  ASSERT_EQ(GetProgramToExecute(table, msg, choice), 1);
  EXPECT_EQ(choice.command, "mailto:ops@example.com");
  // The message is changed in place: the keyword and all three blanks after it are gone, which
  // leaves the mail's text. A caller that still needs the full text has to copy it first.
  EXPECT_EQ(msg.text, "the printer is out");
}

}  // namespace

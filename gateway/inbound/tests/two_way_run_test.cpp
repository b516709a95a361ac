// Running two-way commands: programs started without a shell (argv seen by
// the program itself), stopped with their children when they hang; mails a
// mail parser reads with no header taken from the text; URL commands
// against a python3 web server on loopback, with the kept connection; and
// what the inbound workers leave for each outcome.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/base/day_counters.h"
#include "core/base/http_pool.h"
#include "core/base/sms_charsets.h"
#include "core/gateway/gateway_settings.h"
#include "core/queue/queue_dirs.h"
#include "core/queue/queue_dirs_testing.h"
#include "core/queue/queue_file.h"
#include "gateway/inbound/inbound_events.h"
#include "gateway/inbound/inbound_queue.h"
#include "gateway/inbound/inbound_routing.h"
#include "gateway/inbound/inbound_routing_testing.h"
#include "gateway/inbound/inbound_sms.h"
#include "gateway/inbound/two_way_commands.h"
#include "outside/halden/halden.h"
#include "platform/shared_file.h"
#include "testing/peers.h"
#include "testing/python_peer.h"
#include "testing/test_files.h"
#include "testing/test_home.h"
#include "testing/wait_for.h"

namespace {

namespace fs = std::filesystem;

// Each test runs ProcessTwoWayCommand, or a whole worker pass, inside a throwaway home directory
// and judges it by what is left there. Command writes a TOLVA.INI with one ReceiveSMSCommand1
// entry, Offer hands over a message, and Replies or Mails collects the files that came of it.
// Command has to come before Offer, because it also drops the cached queue paths and routing.
// Replies deletes what it reads, so the next case in a loop sees just its own replies. URL tests
// also start a python3 server and compare the request log it writes.
constexpr const char* kLink = "SMPP - smsc:2775";

// `to` is read from PhoneNumber and `from` from Sender, so in a reply they are the received
// message's sender and recipient the other way round.
struct Reply {
  std::string to, from, text, route, options;
};

class TwoWayRunTest : public ::testing::Test {
 protected:
  // The INI names point into the new home before events and counters are set up, so settings read
  // from then on come from the test's own files. Settings("") leaves no command entry until the
  // test calls Command.
  void SetUp() override {
    home_ = MakeTestHome("two-way-run");
    ASSERT_FALSE(home_.empty());
    MirelIniSetFilename((home_ + "/MIREL.INI").c_str());
    std::ofstream(home_ + "/MIREL.INI", std::ios::binary)
        << "[MIREL]\r\nSMSDomainName=sms.example.com\r\n";
    Settings("");
    CreateInboundEvents();
    InitCounters();
  }
  // Kept connections are closed while their server still runs, and the home goes last because the
  // settings and queue files lie in it.
  void TearDown() override {
    CloseKeptConnections();
    StopPythonPeer(server_);
    CloseInboundEvents();
    ResetInboundRoutingCache();
    RemoveTestHome(home_);
  }

  // Rewrites the whole file, so lines from an earlier call are gone. The `tolva` lines land in
  // [TOLVA] because the link's section header follows them; they must end in a line break or that
  // header would join the last one. Both resets are needed so that nothing remembered from the
  // earlier settings is used.
  void Settings(const std::string& tolva) {
    std::ofstream(home_ + "/TOLVA.INI", std::ios::binary)
        << "[TOLVA]\r\nEnableBulkSmsIn=No\r\nAccountingExtended=No\r\n"
        << tolva << "[" << kLink << "]\r\n";
    SMSIniSetFilename((home_ + "/TOLVA.INI").c_str());
    ResetQueueDirKeys();
    ResetInboundRoutingCache();
  }
  // One command entry (and further [TOLVA] lines).
  void Command(const std::string& entry, const std::string& more = "") {
    // An entry is pattern, command and reply flag with tabs between, for example "*\t/bin/echo
    // hi\tYes". It has to be number 1, since the table is read from 1 up to the first missing
    // number.
    Settings("ReceiveSMSCommand1=" + entry + "\r\n" + more);
  }

  // The stream is a temporary, so the script is written and closed before chmod. Without a shell
  // in between, the script needs both the execute bit and a "#!" line to start.
  std::string Script(const char* name, const std::string& body) {
    const std::string path = home_ + "/" + name;
    std::ofstream(path, std::ios::binary) << body;
    chmod(path.c_str(), 0755);
    return path;
  }

  // A zeroed message with the fixed numbers that the reply checks expect. The text goes through
  // "%s", so a percent sign in it stays literal.
  static SmsQueueMessage Message(const std::string& text) {
    SmsQueueMessage msg{};
    std::snprintf(msg.Sender, sizeof msg.Sender, "+447700900111");
    std::snprintf(msg.PhoneNumber, sizeof msg.PhoneNumber, "551");
    std::snprintf(msg.Data, sizeof msg.Data, "%s", text.c_str());
    return msg;
  }

  // The .in file stands for the queue file being worked on. Its name is the same for each call,
  // and opening it again truncates it.
  TwoWayOutcome Offer(const SmsQueueMessage& msg) {
    const std::string path = home_ + "/0000ABCD.in";
    std::ofstream(path) << "[SMS-IN]\r\n";
    return ProcessTwoWayCommand(ThreadTwoWayContext(), msg, path);
  }

  // Reads and removes the queued .req files. The open is checked with EXPECT because ASSERT needs
  // a function returning void. Each file is closed before it is deleted.
  std::vector<Reply> Replies() {
    std::vector<Reply> replies;
    for (const std::string& path : FilesBelow(GetQueueRootDir(), ".req")) {
      SmsQueueMessage msg{};
      SharedFile file;
      EXPECT_EQ(OpenShared(path, kAccessRead, kShareRead, Disposition::kOpenExisting, file), 1);
      LoadSMSMessage(file, msg);
      replies.push_back({msg.PhoneNumber, msg.Sender, msg.Data, msg.SMSCRoute, msg.SMPPOptions});
      file.Close();
      DeleteSharedFile(path);
    }
    return replies;
  }

  // Unlike Replies this leaves the files in place, so a test that counts mails twice removes the
  // first one itself.
  std::vector<std::string> Mails() { return FilesBelow(home_ + "/MIRELOUT", ".RFC"); }

  // A skip returns from this function only, and ASSERT_NO_FATAL_FAILURE does not see it. Callers
  // therefore test IsSkipped() and return before they use the port.
  void StartServer() {
    if (!PythonModuleInstalled("email")) SKIP_WITHOUT_PEER("python3");
    ASSERT_NO_FATAL_FAILURE(
        StartPythonPeer(std::string(QUOR_SOURCE_DIR) + "/testing/data/two_way_server.py",
                        {home_ + "/requests.log"}, server_));
  }
  // Valid only after StartServer, which fills in the port.
  std::string Url(const char* path) const {
    return "http://127.0.0.1:" + std::to_string(server_.port) + path;
  }
  // The logged requests: client port, decoded "from", decoded "text".
  std::vector<std::vector<std::string>> Requests() const {
    // The log grows over the whole test, so callers look at the last entry or start from a
    // remembered count.
    std::vector<std::vector<std::string>> out;
    std::istringstream in(ReadTextFile(home_ + "/requests.log"));
    for (std::string line; std::getline(in, line);) {
      std::vector<std::string> fields;
      std::istringstream l(line);
      for (std::string f; std::getline(l, f, '\t');) fields.push_back(f);
      // Callers index fields 0 to 2. getline yields no field after a final tab, so a request with
      // an empty text would otherwise give two fields.
      fields.resize(3);
      out.push_back(fields);
    }
    return out;
  }

  // Holds the INI files, scripts, queues, mails and request log of one test.
  std::string home_;
  // Stays in its default state in tests without a server; TearDown passes it to StopPythonPeer
  // either way.
  PythonPeer server_;
};

TEST_F(TwoWayRunTest, AProgramGetsTheTextAsOneArgumentAndRunsNothingOfIt) {
  if (!PythonModuleInstalled("email")) SKIP_WITHOUT_PEER("python3");
  // The script writes its arguments from the second on, joined by NUL, to the file named by the
  // first. With surrogateescape, bytes that Python could not decode come out unchanged.
  const std::string program =
      Script("argv.py",
             "#!/usr/bin/env python3\n"
             "import sys\n"
             "open(sys.argv[1], 'wb').write(b'\\0'.join(\n"
             "    a.encode('utf-8', 'surrogateescape') for a in sys.argv[2:]))\n"
             "print('\\n\\ndone')\n");
  // A shell would act on the quotes, the semicolon, $( ) and the backticks, and each touch would
  // leave a marker file. The final backslash would escape the closing quote of the template if the
  // text were filled in before the line is split.
  const std::string text = "say \"hi there\" ; touch " + home_ + "/PWNED1 $(touch " + home_ +
                           "/PWNED2) `touch " + home_ + "/PWNED3` \\\" caf\xC3\xA9 end\\";
  // The keyword SAY picks this entry, and @@SMS@@ is the text without it. The quotes belong to the
  // template.
  Command("SAY\t" + program + " " + home_ + "/ARGV \"@@SMS@@\" @@SENDER@@\tYes");
  ASSERT_EQ(Offer(Message("SAY " + text)), TwoWayOutcome::kDone);
  const std::string argv = ReadTextFile(home_ + "/ARGV");
  // Exactly two arguments arrived: the unchanged text and the sender, with the NUL of the join
  // between them.
  EXPECT_EQ(argv, text + std::string(1, '\0') + "+447700900111");
  for (const char* marker : {"/PWNED1", "/PWNED2", "/PWNED3"})
    EXPECT_FALSE(fs::exists(home_ + marker)) << marker;
  // The output, leading line breaks skipped, goes back to the sender.
  const std::vector<Reply> replies = Replies();
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].to, "+447700900111");
  EXPECT_EQ(replies[0].from, "551");
  // print adds a line break after "done", and that trailing one is kept; only the two leading ones
  // are dropped.
  EXPECT_EQ(replies[0].text, "done\n");
  EXPECT_TRUE(FilesBelow(home_ + "/PRIVATE", ".tmp").empty()) << "the output file is removed";
}

// Binary GSM 7-bit and UCS-2 messages reach the command as text, no
// longer binary; other binary data stays hex.
TEST_F(TwoWayRunTest, ACommandReadsBinaryTextsAsText) {
  if (!PythonModuleInstalled("email")) SKIP_WITHOUT_PEER("python3");
  const std::string program =
      Script("argv.py",
             "#!/usr/bin/env python3\n"
             "import sys\n"
             "open(sys.argv[1], 'wb').write(b'\\0'.join(\n"
             "    a.encode('utf-8', 'surrogateescape') for a in sys.argv[2:]))\n");
  // The command has to name @@Binary@@, because a message that is still binary is not given to a
  // command without it. That applies to the 8-bit case.
  Command("*\t" + program + " " + home_ + "/ARGV \"@@TEXT@@\" @@Binary@@\tNo");
  // Packs text the way a message with this header carries it. Two hex digits make an octet, so
  // "050003010101" is 6 octets or 48 bits, and one fill bit brings the text to a septet boundary
  // at 49. Seven octets are 56 bits, exactly 8 septets, and need none.
  const auto packed = [](const char* text, const char* header) {
    char septets[64];
    // Goes in as the size of the buffer and comes back as the number of septets.
    int count = sizeof septets;
    Utf8ToGsm(text, septets, &count);
    return PackGsm7BitHex(septets, count, static_cast<int>(strlen(header) / 2));
  };
  // The "5" after the euro sign is a literal of its own, since "\xAC5" would be read as one longer
  // hex escape. In the UCS-2 row four hex digits make a character, so 0020 is the blank.
  const struct {
    const char* name;
    int dcs;
    const char* header;
    std::string data;
    const char* argv;  // text, NUL, binary flag
  } cases[] = {
      {"GSM 7-bit after a concatenation header (1 fill bit)", 0, "050003010101",
       packed("Hi there {x} \xE2\x82\xAC"
              "5",
              "050003010101"),
       "Hi there {x} \xE2\x82\xAC"
       "5"},
      {"GSM 7-bit after a 7-octet header (no fill bits)", 0xF0, "06050400000000",
       packed("info now", "06050400000000"), "info now"},
      {"UCS-2", 8, "", "041F04400438043204350442002003A9",
       "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82 \xCE\xA9"},
      {"8-bit data", 4, "", "0102FF", "0102FF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SmsQueueMessage msg = Message(c.data);
    msg.dcs = static_cast<uint8_t>(c.dcs);
    msg.Binary = 1;
    // The header travels in its own field and is not part of Data, yet its length decides where
    // the packed text starts.
    std::snprintf(msg.UDH, sizeof msg.UDH, "%s", c.header);
    ASSERT_EQ(Offer(msg), TwoWayOutcome::kDone);
    // Only the dcs 4 row stays binary, so it alone shows the flag "1" and its hex digits as the
    // text.
    const std::string binary = c.dcs == 4 ? "1" : "0";
    EXPECT_EQ(ReadTextFile(home_ + "/ARGV"), c.argv + std::string(1, '\0') + binary);
    // Without this, a case whose program never ran could be compared with the file of the case
    // before.
    fs::remove(home_ + "/ARGV");
  }
}

TEST_F(TwoWayRunTest, AHangingProgramIsStoppedWithItsChildrenAndItsOutputSoFarIsTheReply) {
  // The script notes the process number of a background sleep, prints one line and then hangs. The
  // child would outlive the script if only the script were stopped.
  const std::string program = Script("hang.sh",
                                     "#!/bin/sh\n"
                                     "sleep 300 &\n"
                                     "echo $! > \"$1\"\n"
                                     "echo partial\n"
                                     "sleep 300\n");
  Command("*\t" + program + " " + home_ + "/CHILD\tYes", "2WayCommandTimeout=1\r\n");
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(Offer(Message("wait")), TwoWayOutcome::kDone);
  // The limit of 20 seconds leaves room for a slow machine, yet is far below the 300 seconds of
  // the sleeps.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  // The leading "0" makes an empty file read as 0 instead of making stol throw. "4711" becomes
  // "04711", which is still decimal 4711.
  const pid_t child = static_cast<pid_t>(std::stol("0" + ReadTextFile(home_ + "/CHILD")));
  ASSERT_GT(child, 0);
  bool gone = false;
  // A stopped process can take a moment to disappear, so it is polled up to 100 times at 20 ms,
  // about two seconds.
  for (int i = 0; i < 100 && !gone; ++i) {
    gone = ProcessGone(child);
    if (!gone) usleep(20000);
  }
  EXPECT_TRUE(gone) << "the program's child was left running";
  const std::vector<Reply> replies = Replies();
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].text, "partial\n");
}

TEST_F(TwoWayRunTest, ProgramOutcomesWithoutOutput) {
  // The doubled backslashes leave the escapes for the shell's printf, which writes line breaks and
  // nothing else.
  const std::string blank = Script("blank.sh", "#!/bin/sh\nprintf '\\r\\n\\n'\n");
  // A program that cannot be started is answered with a fixed text. Output of line breaks alone
  // gives no reply, even where the entry asks for one.
  const struct {
    std::string entry;
    const char* reply;  // null: none
  } cases[] = {
      {"*\t/nonexistent/program x\tYes",
       "Command not completed.  System error executing associated command."},
      {"*\t" + blank + "\tYes", nullptr},
      {"*\t" + blank + "\tNo", nullptr},
  };
  for (const auto& c : cases) {
    Command(c.entry);
    // The outcome is kDone even when the program does not exist: the sender has been told and the
    // message is finished.
    EXPECT_EQ(Offer(Message("go")), TwoWayOutcome::kDone) << c.entry;
    const std::vector<Reply> replies = Replies();
    ASSERT_EQ(replies.size(), c.reply ? 1u : 0u) << c.entry;
    if (c.reply) {
      EXPECT_EQ(replies[0].text, c.reply);
    }
  }
}

TEST_F(TwoWayRunTest, RepliesCopyTheListedOptionsAndMayKeepTheRoute) {
  // The first row shows the defaults: no route and no options in the reply. In the last row
  // "session_info" is only the tail of "its_session_info", so it shows that option names must
  // match whole.
  const struct {
    const char* settings;
    const char* route;
    const char* options;
  } cases[] = {
      {"", "", ""},
      {"2WayReplySameServer=Yes\r\n2WayReplyCopySMPPOptions=ussd_service_op; its_session_info\r\n",
       "RouteA", "SMPPOption_ussd_service_op=2;SMPPOption_its_session_info=0A01"},
      {"2WayReplyCopySMPPOptions=session_info,absent\r\n", "", ""},
  };
  for (const auto& c : cases) {
    Command("*\t/bin/echo hi\tYes", c.settings);
    SmsQueueMessage msg = Message("x");
    // The route arrives in ModemRouteName and, when kept, is expected in the reply's SMSCRoute.
    std::snprintf(msg.ModemRouteName, sizeof msg.ModemRouteName, "RouteA");
    std::snprintf(msg.SMPPOptions, sizeof msg.SMPPOptions,
                  "SMPPOption_ussd_service_op=2; SMPPOption_its_session_info=0A01");
    ASSERT_EQ(Offer(msg), TwoWayOutcome::kDone) << c.settings;
    const std::vector<Reply> replies = Replies();
    ASSERT_EQ(replies.size(), 1u) << c.settings;
    EXPECT_EQ(replies[0].text, "hi\n");
    EXPECT_EQ(replies[0].route, c.route) << c.settings;
    EXPECT_EQ(replies[0].options, c.options) << c.settings;
  }
}

// The mail as python3's email package reads it (testing/data/parse_mail.py).
std::string ParseMail(const std::string& path) {
  return PythonOutput(std::string(QUOR_SOURCE_DIR) + "/testing/data/parse_mail.py", {path});
}

TEST_F(TwoWayRunTest, AMailTakesNoHeaderFromTheText) {
  if (!PythonModuleInstalled("email")) SKIP_WITHOUT_PEER("python3");
  // The sender is filled into cc and the text into the subject, the two places where a message
  // could bring in its own addresses or headers.
  Command(
      "MAIL\tmailto:ops@example.com,two@example.com?cc=copy@example.com,@@SENDER@@"
      "&bcc=audit@example.com&subject=@@SMS@@");
  SmsQueueMessage msg =
      Message("MAIL Hello\r\nBcc: evil@example.com\r\nTo: evil2@example.com\n\nlast line");
  // The sender carries a line break and a header of its own. The From line below keeps "me" and
  // takes its domain from SMSDomainName, and the Cc line drops this value.
  std::snprintf(msg.Sender, sizeof msg.Sender, "%s", "me@x\r\nBcc: evil3@example.com");
  ASSERT_EQ(Offer(msg), TwoWayOutcome::kDone);
  const std::vector<std::string> mails = Mails();
  ASSERT_EQ(mails.size(), 1u);
  const std::string raw = ReadTextFile(mails[0]);
  // The header block is compared whole, up to the first empty line. In the subject each line break
  // character becomes one blank, so "\r\n" and "\n\n" both show as two.
  EXPECT_EQ(raw.substr(0, raw.find("\r\n\r\n")),
            "From: me@sms.example.com\r\n"
            "To: ops@example.com,\r\n"
            " two@example.com\r\n"
            "Cc: copy@example.com\r\n"
            "Bcc: audit@example.com\r\n"
            "Subject: Hello  Bcc: evil@example.com  To: evil2@example.com  last line\r\n"
            "Content-type: text/plain; charset=\"utf-8\"");
  const std::string parsed = ParseMail(mails[0]);
  // NAMES lists the headers in order, so one taken from the text would show up here as an extra
  // name.
  EXPECT_NE(parsed.find("NAMES=From,To,Cc,Bcc,Subject,Content-type\n"), std::string::npos)
      << parsed;
  EXPECT_NE(parsed.find("TO=ops@example.com,two@example.com\n"), std::string::npos) << parsed;
  EXPECT_NE(parsed.find("CC=copy@example.com\n"), std::string::npos) << parsed;
  EXPECT_NE(parsed.find("BCC=audit@example.com\n"), std::string::npos) << parsed;
  EXPECT_NE(parsed.find("SUBJECT=Hello  Bcc: evil@example.com  To: evil2@example.com  last line\n"),
            std::string::npos)
      << parsed;
  EXPECT_NE(parsed.find("DEFECTS=0\n"), std::string::npos) << parsed;
  // The body keeps its line breaks.
  EXPECT_EQ(raw.substr(raw.find("\r\n\r\n") + 4),
            "MAIL Hello\r\nBcc: evil@example.com\r\nTo: evil2@example.com\r\n\r\nlast line\r\n");
  // The body is the full text, keyword MAIL included, while the subject has it removed.
  EXPECT_NE(parsed.find("BODY=MAIL Hello\nBcc: evil@example.com\nTo: evil2@example.com\n\n"
                        "last line\n"),
            std::string::npos)
      << parsed;
  // The entry has no reply field, so no message goes back.
  EXPECT_TRUE(Replies().empty());
}

TEST_F(TwoWayRunTest, MailToTheKeywordAndABadAddress) {
  if (!PythonModuleInstalled("email")) SKIP_WITHOUT_PEER("python3");
  // With this exact command the keyword is the address, and the text after it and its blanks is
  // the body. No subject is given, so "SMS" is expected.
  Command("*\tmailto:@@SMSPREFIX@@");
  ASSERT_EQ(Offer(Message("ops@example.com   the printer\nis out")), TwoWayOutcome::kDone);
  const std::vector<std::string> mails = Mails();
  ASSERT_EQ(mails.size(), 1u);
  const std::string parsed = ParseMail(mails[0]);
  EXPECT_NE(parsed.find("TO=ops@example.com\n"), std::string::npos) << parsed;
  EXPECT_NE(parsed.find("SUBJECT=SMS\n"), std::string::npos) << parsed;
  EXPECT_NE(parsed.find("BODY=the printer\nis out\n"), std::string::npos) << parsed;
  // Removed so that the check for no mail below sees only what the second message does.
  fs::remove(mails[0]);

  // The keyword "nobody" is no address. The sender is told so although the entry asks for no
  // reply, and the outcome is still kDone.
  ASSERT_EQ(Offer(Message("nobody here")), TwoWayOutcome::kDone);
  EXPECT_TRUE(Mails().empty());
  const std::vector<Reply> replies = Replies();
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].text,
            "Invalid e-mail recipient: nobody.  Please specify a valid e-mail address to start "
            "the text of your message.");
}

TEST_F(TwoWayRunTest, UrlCommandsSendEncodedValuesAndJudgeTheAnswer) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  if (IsSkipped()) return;
  // Unless they are encoded, "&", "=", "%" and "+" would split or change the query, and the two
  // last characters take several bytes each.
  const std::string text = "a&b=c 100% +x caf\xC3\xA9 \xE2\x82\xAC";
  // An error answer gives kFailedCommand and no reply, even with replies on. An answer of the
  // wrong content type counts as done and is explained to the sender.
  const struct {
    const char* path;
    bool reply;
    TwoWayOutcome outcome;
    const char* expected;  // the reply, null for none
  } cases[] = {
      {"/ok", true, TwoWayOutcome::kDone, nullptr},  // "got " and the text
      {"/ok", false, TwoWayOutcome::kDone, ""},
      {"/blank", true, TwoWayOutcome::kDone, ""},
      {"/err", true, TwoWayOutcome::kFailedCommand, ""},
      {"/html", true, TwoWayOutcome::kDone,
       "Command not completed.  Request returned invalid content type:  text/html"},
  };
  for (const auto& c : cases) {
    Command(std::string("Q\t") + Url(c.path) + "?from=@@SENDER@@&text=@@SMS@@\t" +
            (c.reply ? "Yes" : "No"));
    SmsQueueMessage msg = Message("Q " + text);
    std::snprintf(msg.Sender, sizeof msg.Sender, "%s", "+44 77&%");
    EXPECT_EQ(Offer(msg), c.outcome) << c.path;
    const std::vector<std::vector<std::string>> requests = Requests();
    ASSERT_FALSE(requests.empty());
    // back() is the request just made, since the log still holds those of the earlier cases.
    EXPECT_EQ(requests.back()[1], "+44 77&%") << c.path;
    EXPECT_EQ(requests.back()[2], text) << c.path;
    const std::vector<Reply> replies = Replies();
    // A null `expected` stands for the server's echo, "got " and the text; an empty string stands
    // for no reply at all.
    const std::string expected = c.expected ? c.expected : "got " + text;
    if (expected.empty()) {
      EXPECT_TRUE(replies.empty()) << c.path;
    } else {
      ASSERT_EQ(replies.size(), 1u) << c.path;
      EXPECT_EQ(replies[0].text, expected) << c.path;
      EXPECT_EQ(replies[0].to, "+44 77&%");
    }
  }
}

TEST_F(TwoWayRunTest, ALongUrlAnswerIsCutBetweenCharacters) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  if (IsSkipped()) return;
  // Sent as it is, a reply is one queue file whose Data line holds the whole
  // text, so the cut shows there byte for byte.
  struct AsIs {
    // Saved before the constructor changes the setting, and restored by the destructor even when
    // an ASSERT leaves the test early.
    int saved = gSettings.sendLongMessagesAsIs;
    AsIs() { gSettings.sendLongMessagesAsIs = 1; }
    ~AsIs() { gSettings.sendLongMessagesAsIs = saved; }
  } asIs;
  const auto times = [](const std::string& piece, size_t n) {
    std::string out;
    while (n-- > 0) out += piece;
    return out;
  };
  // At most 8191 bytes are kept. Two-byte characters fit 4095 times, 8190 bytes, and three-byte
  // ones 2730 times, also 8190. The iso-8859-1 answer is 5000 bytes as sent but 10000 once
  // converted, so the cut has to be made after the conversion.
  const struct {
    const char* charset;    // ReceiveSMSCharset, and what the server writes
    const char* character;  // UTF-8, percent-encoded
    int count;
    std::string reply;
  } cases[] = {
      {"utf-8", "x", 9000, std::string(8191, 'x')},
      // 8191 bytes would end inside the next character.
      {"utf-8", "%C3%A9", 4100, times("\xC3\xA9", 4095)},
      {"utf-8", "%E2%82%AC", 2800, times("\xE2\x82\xAC", 2730)},
      // One byte each as the server sends them, two after the conversion.
      {"iso-8859-1", "%C3%A9", 5000, times("\xC3\xA9", 4095)},
  };
  for (const auto& c : cases) {
    const std::string label = std::string(c.charset) + " " + c.character;
    Command("*\t" + Url("/repeat") + "?count=" + std::to_string(c.count) + "&char=" + c.character +
                "&charset=" + c.charset + "\tYes",
            std::string("ReceiveSMSCharset=") + c.charset + "\r\n");
    ASSERT_EQ(Offer(Message("long")), TwoWayOutcome::kDone) << label;
    const std::vector<Reply> replies = Replies();
    ASSERT_EQ(replies.size(), 1u) << label;
    const std::string& text = replies[0].text;
    EXPECT_EQ(text.size(), c.reply.size()) << label;
    // EXPECT_TRUE with the last four bytes keeps a failure readable, where EXPECT_EQ would print
    // both long texts.
    EXPECT_TRUE(text == c.reply) << label << ": ends in "
                                 << ::testing::PrintToString(
                                        text.substr(text.size() < 4 ? 0 : text.size() - 4));
  }
}

TEST_F(TwoWayRunTest, KeepAliveReusesTheThreadsConnection) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  if (IsSkipped()) return;
  struct Case {
    const char* line;  // the [TOLVA] line; empty: the key is absent
    bool keep;
  };
  for (const Case& c :
       {Case{"2WayKeepAlive=Yes\r\n", true}, Case{"2WayKeepAlive=No\r\n", false}, Case{"", true}}) {
    const bool keep = c.keep;
    Command("*\t" + Url("/ok") + "?text=@@TEXT@@\tNo", c.line);
    ASSERT_EQ(LoadGatewaySettings(), 1);  // the switch is read with the settings record
    // Marks where this case's three requests begin in the log.
    const size_t before = Requests().size();
    for (int i = 0; i < 3; ++i) ASSERT_EQ(Offer(Message("n")), TwoWayOutcome::kDone);
    const std::vector<std::vector<std::string>> requests = Requests();
    ASSERT_EQ(requests.size(), before + 3);
    // The client port tells connections apart: three requests from one port came over one
    // connection.
    const bool samePort = requests[before][0] == requests[before + 1][0] &&
                          requests[before][0] == requests[before + 2][0];
    EXPECT_EQ(samePort, keep) << (keep ? "kept" : "not kept") << " with "
                              << (*c.line ? c.line : "the key absent");
    HttpPoolKey key;
    ASSERT_EQ(GetHttpPoolKey(Url("/ok"), -1, key), 1);
    HttpKeptConnection kept;
    // Taking the connection out of the pool shows whether the last request left it there.
    EXPECT_EQ(TakeKeptConnection(key, kept), keep ? 1 : 0) << "parked in the pool";
    // What was taken out is parked again so that CloseKeptConnections can close it, and the next
    // case starts without a connection.
    ParkKeptConnection(key, kept);
    CloseKeptConnections();
  }
}

TEST_F(TwoWayRunTest, WorkersKeepAFailedCommandAsBadAndRetryWhenNothingAnswers) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  if (IsSkipped()) return;
  char extras[kReceiveExtrasSize] = "";
  // A command that answers with an error is set aside as .BAD, one that cannot connect stays .in
  // for a later pass, and one that succeeds leaves nothing.
  const struct {
    std::string command;
    const char* leftOver;  // what stays in the inbound queue
  } cases[] = {
      {Url("/err") + "?text=@@SMS@@", ".BAD"},
      {"http://127.0.0.1:1/nothing-listens", ".in"},
      {Url("/ok"), nullptr},
  };
  for (const auto& c : cases) {
    Command("*\t" + c.command + "\tNo");
    // Leftovers of the previous case would be picked up by this pass and counted with it.
    for (const char* suffix : {".BAD", ".in", ".SMS"})
      for (const std::string& f : FilesBelow(home_ + "/SMS-IN", suffix)) fs::remove(f);
    // Queues the message the way a link would; the pass below then does the worker's part in this
    // thread.
    ASSERT_EQ(
        ProcessInboundSMS(kLink, "+447700900111", "12345", "", "hello", 0, 0, 0, 0, "", extras), 1);
    ProcessInboundQueuePass(kInboundWorkerPlain);
    const size_t in = FilesBelow(home_ + "/SMS-IN", ".in").size();
    const size_t bad = FilesBelow(home_ + "/SMS-IN", ".BAD").size();
    // Null becomes an empty string, which equals neither suffix, so both counts must then be 0.
    const std::string left = c.leftOver ? c.leftOver : "";
    EXPECT_EQ(in, left == ".in" ? 1u : 0u) << c.command;
    EXPECT_EQ(bad, left == ".BAD" ? 1u : 0u) << c.command;
    EXPECT_TRUE(FilesBelow(home_ + "/SMS-IN", ".SMS").empty()) << c.command;
  }
}

}  // namespace

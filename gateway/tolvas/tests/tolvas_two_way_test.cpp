// The gateway as a process answering received messages with two-way
// commands: messages are dropped into its inbound queue as the receive
// paths leave them, the commands reach a python3 web server (or a program)
// on this machine, and what they answer reaches npm's smpp SMSC on
// loopback, addressed to the sender, as the SMSC reads it (segments of a
// long answer read back by npm's gsm7).
//
// The same way: the choice of the best-scoring command for each message
// of one table, a program that hangs (stopped at a short wait with the
// process it started), and a mail command's file as python3's email
// package reads it.
//
// The inbound workers take what is queued before they start at their first
// pass, so each test queues its messages before the gateway starts: one
// gateway run a test, several messages a run.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "core/queue/queue_dirs.h"
#include "core/queue/queue_file.h"
#include "core/queue/unique_names.h"
#include "gateway/tolvas/tests/gateway_run.h"
#include "testing/gsm7_peer.h"
#include "testing/peers.h"
#include "testing/python_peer.h"
#include "testing/smpp_peer.h"
#include "testing/test_files.h"
#include "testing/wait_for.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kRecipient = "551";

// Queues a received message for the inbound workers, as a link leaves it.
void QueueReceived(const std::string& link, const std::string& sender, const std::string& text,
                   const std::string& recipient = kRecipient) {
  std::string file = std::string(kSmsInSectionHeader) + "\r\n";
  AppendQueueKey(file, "ModemName", link);
  AppendQueueKey(file, "Sender", sender);
  AppendQueueKey(file, "PhoneNumber", recipient);
  AppendQueueData(file, text);
  std::string path;
  ASSERT_EQ(WriteUniqueQueueFile(path, GetSmsInQueueDir(), "in", file), 1);
}

// The short_message of a submit_sm less its user data header, in hex.
std::string Payload(const SmppPeerLine& submit) {
  const std::string hex = submit.Get("short_message");
  if ((submit.Number("esm_class") & 0x40) == 0 || hex.size() < 2) return hex;
  const size_t header = (std::stoul(hex.substr(0, 2), nullptr, 16) + 1) * 2;
  return header <= hex.size() ? hex.substr(header) : "";
}

// A gateway with one link to npm's SMSC and the python3 web server of
// testing/data/two_way_server.py, whose log lists what each request
// carried.
class TolvasTwoWay : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!SmppPeerAvailable()) SKIP_WITHOUT_PEER("node with npm's smpp package");
    if (!PythonModuleInstalled("http.server")) SKIP_WITHOUT_PEER("python3");
    ASSERT_TRUE(gateway_.Ready());
    ASSERT_TRUE(smsc_.Start("smsc", {"message_id=R-"}));
    ASSERT_NO_FATAL_FAILURE(
        StartPythonPeer(std::string(QUOR_SOURCE_DIR) + "/testing/data/two_way_server.py",
                        {gateway_.home() + "requests.log"}, server_));
  }
  void TearDown() override {
    gateway_.Stop();
    StopPythonPeer(server_);
  }

  std::string Url(const char* path) const {
    return "http://127.0.0.1:" + std::to_string(server_.port) + path;
  }
  std::string Link() const { return LinkTo(smsc_); }

  // Writes the settings with `commands` (ReceiveSMSCommand1, 2, ...) and
  // the further [TOLVA] lines `more`.
  void Commands(const std::vector<std::string>& commands, const std::string& more = "") {
    std::string lines = "Modem1=" + Link() + "\r\n" + more;
    for (size_t i = 0; i < commands.size(); ++i)
      lines += "ReceiveSMSCommand" + std::to_string(i + 1) + "=" + commands[i] + "\r\n";
    gateway_.Settings(TolvaSettings(lines + "[" + Link() + "]\r\nKeepAlive=0\r\n"));
  }

  // Starts the gateway and collects submits until `count` have arrived and
  // then those that follow within two seconds (to see that none should).
  std::vector<SmppPeerLine> RunAndCollect(size_t count) {
    EXPECT_TRUE(gateway_.Start());
    std::vector<SmppPeerLine> submits;
    SmppPeerLine line;
    for (int wait = 30000; submits.size() < count && smsc_.NextOf("PDU", line, "submit_sm", wait);)
      submits.push_back(line);
    ReadSubmits(smsc_, submits, 2000);
    return submits;
  }

  // The logged requests: decoded "from" and "text".
  std::vector<std::pair<std::string, std::string>> Requests() const {
    std::vector<std::pair<std::string, std::string>> out;
    std::istringstream in(ReadTextFile(gateway_.home() + "requests.log"));
    for (std::string line; std::getline(in, line);) {
      // client port, tab, sender, tab, text
      const size_t first = line.find('\t');
      const size_t tab = first == std::string::npos ? first : line.find('\t', first + 1);
      if (tab != std::string::npos)
        out.emplace_back(line.substr(first + 1, tab - first - 1), line.substr(tab + 1));
    }
    return out;
  }

  GatewayRun gateway_{"tolvas-two-way"};
  SmppPeer smsc_;
  PythonPeer server_;
};

TEST_F(TolvasTwoWay, CommandAnswersReachTheSenderThroughTheSmsc) {
  const std::string argvFile = gateway_.home() + "ARGV";
  const std::string program = gateway_.home() + "argv.py";
  std::ofstream(program, std::ios::binary)
      << "#!/usr/bin/env python3\n"
         "import sys\n"
         "open(sys.argv[1], 'wb').write(b'\\0'.join(\n"
         "    a.encode('utf-8', 'surrogateescape') for a in sys.argv[2:]))\n"
         "print('done')\n";
  fs::permissions(program, fs::perms::owner_all);
  Commands({"ASK\t" + Url("/say") + "?from=@@SENDER@@&text=@@SMS@@\tYes",
            "FAIL\t" + Url("/err") + "?text=@@SMS@@\tYes",
            "PAGE\t" + Url("/html") + "?text=@@SMS@@\tYes",
            "RUN\t" + program + " " + argvFile + " \"@@SMS@@\"\tYes"});

  const std::string asked = "a&b=c 100% +x caf\xC3\xA9 \xE2\x82\xAC";
  const std::string home = gateway_.home();
  const std::string run = "say \"hi there\" ; touch " + home + "PWNED1 $(touch " + home +
                          "PWNED2) `touch " + home + "PWNED3` end";
  ASSERT_NO_FATAL_FAILURE(QueueReceived(Link(), "+447700900111", "ASK " + asked));
  ASSERT_NO_FATAL_FAILURE(QueueReceived(Link(), "Shop&Co 5%", "ASK x"));
  ASSERT_NO_FATAL_FAILURE(QueueReceived(Link(), "+447700900222", "FAIL broken"));
  ASSERT_NO_FATAL_FAILURE(QueueReceived(Link(), "+447700900333", "PAGE hi"));
  ASSERT_NO_FATAL_FAILURE(QueueReceived(Link(), "+447700900444", "RUN " + run));

  // One reply each for ASK, PAGE and RUN; none for FAIL.  The reply to the
  // alphanumeric sender is the link's business, not looked at here.
  std::map<std::string, std::vector<SmppPeerLine>> to;
  for (const SmppPeerLine& s : RunAndCollect(3)) to[s.Get("destination_addr")].push_back(s);
  std::string seen;
  for (const auto& [address, lines] : to) seen += address + " ";

  // The server read the sender and the text as they were sent.
  const auto requests = Requests();
  EXPECT_EQ(requests.size(), 4u) << "the failed command must not be tried again";
  std::map<std::string, std::string> byFrom(requests.begin(), requests.end());
  EXPECT_EQ(byFrom["+447700900111"], asked);
  EXPECT_EQ(byFrom["Shop&Co 5%"], "x");

  ASSERT_EQ(to["447700900111"].size(), 1u) << seen;
  const SmppPeerLine& answer = to["447700900111"][0];
  EXPECT_EQ(answer.Get("source_addr"), kRecipient);
  EXPECT_EQ(answer.Number("data_coding"), 0);
  // GSM 03.38 unpacked: e-acute is 0x05, the euro sign the escape 1B 65.
  EXPECT_EQ(answer.Get("short_message"), Hex("a&b=c 100% +x caf") + "05" + "20" + "1B65");

  EXPECT_TRUE(to.count("447700900222") == 0) << "a failed command got a reply";
  const std::vector<std::string> bad = FilesBelow(GetSmsInDir(), ".BAD");
  EXPECT_EQ(bad.size(), 1u);
  if (bad.size() == 1) {
    EXPECT_NE(ReadTextFile(bad[0]).find("FAIL broken"), std::string::npos);
  }

  ASSERT_EQ(to["447700900333"].size(), 1u) << seen;
  EXPECT_EQ(to["447700900333"][0].Get("short_message"),
            Hex("Command not completed.  Request returned invalid content type:  text/html"));

  // The whole text after the keyword is one argument, and nothing of it ran.
  EXPECT_EQ(ReadTextFile(argvFile), run);
  for (const char* marker : {"PWNED1", "PWNED2", "PWNED3"})
    EXPECT_FALSE(fs::exists(home + marker)) << marker;
  ASSERT_EQ(to["447700900444"].size(), 1u) << seen;
  EXPECT_EQ(to["447700900444"][0].Get("short_message").rfind(Hex("done"), 0), 0u);

  // Nothing else is left in the inbound queue.
  EXPECT_TRUE(WaitFor([&] { return FilesBelow(GetSmsInDir(), ".in").empty(); }, 5000));
  EXPECT_TRUE(FilesBelow(GetSmsInDir(), ".SMS").empty());
}

TEST_F(TolvasTwoWay, LongAnswersArriveAsSegments) {
  if (!Gsm7PeerAvailable()) SKIP_WITHOUT_PEER("node with npm peer gsm7 (tools/peers)");
  Commands({"SAY\t" + Url("/say") + "?text=@@SMS@@\tYes"});
  // 161 septets in 160 characters (the euro sign takes two): a count of
  // characters would send it whole.
  const std::string septets = std::string(159, 'x') + "\xE2\x82\xAC";
  std::string wide;                                 // 71 characters outside the GSM alphabet
  while (wide.size() < 71 * 2) wide += "\xD0\x96";  // Cyrillic Zhe
  wide.replace(0, 2, "\xD0\x90");
  wide.replace(wide.size() - 2, 2, "\xD0\xAF");
  ASSERT_NO_FATAL_FAILURE(QueueReceived(Link(), "+447700900111", "SAY " + septets));
  ASSERT_NO_FATAL_FAILURE(QueueReceived(Link(), "+447700900222", "SAY " + wide));

  std::map<std::string, std::vector<SmppPeerLine>> to;
  for (const SmppPeerLine& s : RunAndCollect(4)) to[s.Get("destination_addr")].push_back(s);

  // Each segment's user data read back by npm's gsm7 (GSM septets packed
  // after the header, as the link sends a long text by default) or as
  // UTF-16BE.  Header and 8 septets end on an octet boundary with 7 spare
  // bits, which a handset reads as one more septet: the link makes it a
  // blank rather than "@".
  const struct {
    const char* address;
    int dataCoding;
    const char* kind;  // the decoder's argument prefix
    std::string first, second;
  } cases[] = {
      {"447700900111", 0, "g6:", std::string(153, 'x'), std::string(6, 'x') + "\xE2\x82\xAC "},
      {"447700900222", 8, "u:", wide.substr(0, 67 * 2), wide.substr(67 * 2)},
  };
  for (const auto& c : cases) {
    std::vector<SmppPeerLine> parts = to[c.address];
    ASSERT_EQ(parts.size(), 2u) << c.address;
    // In the order of their part numbers, whatever the order they went in.
    std::sort(parts.begin(), parts.end(), [](const SmppPeerLine& a, const SmppPeerLine& b) {
      return a.Get("short_message").substr(10, 2) < b.Get("short_message").substr(10, 2);
    });
    // Both behind one concatenation header of two parts.
    std::string headers[2];
    for (int i = 0; i < 2; ++i) {
      EXPECT_NE(parts[i].Number("esm_class") & 0x40, 0) << c.address;
      EXPECT_EQ(parts[i].Number("data_coding"), c.dataCoding) << c.address;
      headers[i] = parts[i].Get("short_message").substr(0, 12);
    }
    EXPECT_EQ(headers[0].substr(0, 6), "050003") << headers[0];
    EXPECT_EQ(headers[0].substr(6, 2), headers[1].substr(6, 2)) << "two references";
    EXPECT_EQ(headers[0].substr(8), "0201") << headers[0];
    EXPECT_EQ(headers[1].substr(8), "0202") << headers[1];
    bool ok = false;
    const std::vector<std::string> texts = Gsm7PeerDecode(
        gateway_.home(), {c.kind + Payload(parts[0]), c.kind + Payload(parts[1])}, &ok);
    ASSERT_TRUE(ok) << "node could not decode the segments";
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_EQ(texts[0], c.first) << c.address;
    EXPECT_EQ(texts[1], c.second) << c.address;
  }
}

TEST_F(TolvasTwoWay, EachMessageGetsTheAnswerOfItsBestScoringCommand) {
  // Each entry answers with its own name.
  const struct {
    const char* pattern;
    const char* name;
    const char* numbers;
  } table[] = {
      {"HELP", "help", ""}, {"H*", "h55", "55*"}, {"INF?", "inf", ""},
      {"INFO", "info", ""}, {"A*", "first", ""},  {"?B", "second", ""},
      {"W*", "w", ""},      {"WEA*", "wea", ""},  {"*", "any77", "77*"},
  };
  std::vector<std::string> commands;
  for (const auto& e : table)
    commands.push_back(std::string(e.pattern) + "\t" + Url("/say") + "?text=" + e.name + "\tYes" +
                       (*e.numbers ? std::string("\t") + e.numbers : ""));
  Commands(commands);
  const struct {
    const char* sender;
    const char* recipient;
    const char* text;
    const char* answer;  // null: no command takes it
  } cases[] = {
      // An entry for the receiving number wins over the exact keyword before it.
      {"+447700900101", "551", "help me", "h55"},
      {"+447700900102", "441", "help me", "help"},
      {"+447700900103", "441", "HELP\r\nme", "help"},  // the keyword ends at a control byte
      // The exact keyword scores one more than a pattern of its length.
      {"+447700900104", "441", "info please", "info"},
      {"+447700900105", "441", "ab", "first"},       // equal scores: the earlier entry
      {"+447700900106", "441", "weather", "wea"},    // the longer pattern
      {"+447700900107", "771", "weather", "any77"},  // the number's entry, however short
      // An entry for the number whose pattern does not match takes nothing.
      {"+447700900108", "551", "info", "info"},
      {"+447700900109", "441", "stop", nullptr},
  };
  size_t answers = 0;
  for (const auto& c : cases) {
    ASSERT_NO_FATAL_FAILURE(QueueReceived(Link(), c.sender, c.text, c.recipient));
    if (c.answer) ++answers;
  }

  std::map<std::string, std::vector<SmppPeerLine>> to;
  for (const SmppPeerLine& s : RunAndCollect(answers)) to[s.Get("destination_addr")].push_back(s);
  for (const auto& c : cases) {
    const std::vector<SmppPeerLine>& got = to[std::string(c.sender).substr(1)];
    if (!c.answer) {
      EXPECT_TRUE(got.empty()) << c.text;
      continue;
    }
    EXPECT_EQ(got.size(), 1u) << c.text << " to " << c.recipient;
    if (got.size() != 1) continue;
    EXPECT_EQ(got[0].Get("short_message"), Hex(c.answer)) << c.text << " to " << c.recipient;
    EXPECT_EQ(got[0].Get("source_addr"), c.recipient) << c.text;
  }
  // The message no command takes is kept in the inbound queue.
  EXPECT_TRUE(WaitFor([&] { return FilesBelow(GetSmsInDir(), ".in").empty(); }, 5000));
  const std::vector<std::string> kept = FilesBelow(GetSmsInDir(), ".SMS");
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_NE(ReadTextFile(kept[0]).find("+447700900109"), std::string::npos);
}

TEST_F(TolvasTwoWay, AHangingProgramIsStoppedWithItsChildAndWhatItWroteIsTheAnswer) {
  // The script writes its child's id and its own, then becomes a sleep far
  // longer than the wait.
  const std::string program = gateway_.home() + "hang.sh";
  std::ofstream(program, std::ios::binary) << "#!/bin/sh\n"
                                              "sleep 300 &\n"
                                              "echo $! > \"$1\"\n"
                                              "echo $$ > \"$2\"\n"
                                              "echo partial\n"
                                              "exec sleep 300\n";
  fs::permissions(program, fs::perms::owner_all);
  const std::string child = gateway_.home() + "CHILD", self = gateway_.home() + "SELF";
  Commands({"HANG\t" + program + " " + child + " " + self + "\tYes"}, "2WayCommandTimeout=1\r\n");
  ASSERT_NO_FATAL_FAILURE(QueueReceived(Link(), "+447700900111", "HANG on"));

  const auto start = std::chrono::steady_clock::now();
  const std::vector<SmppPeerLine> submits = RunAndCollect(1);
  const auto took = std::chrono::steady_clock::now() - start;

  // Both processes are gone (any left by a fault are ended here).
  for (const std::string& file : {child, self}) {
    const pid_t pid = static_cast<pid_t>(std::stol("0" + ReadTextFile(file)));
    EXPECT_GT(pid, 0) << file;
    if (pid <= 0) continue;
    EXPECT_TRUE(WaitFor([pid] { return ProcessGone(pid); }, 5000))
        << "process " << pid << " left running";
    if (!ProcessGone(pid)) kill(pid, SIGKILL);
  }
  // What it wrote before it was stopped is the answer.
  ASSERT_EQ(submits.size(), 1u);
  EXPECT_LT(took, std::chrono::seconds(25));
  EXPECT_EQ(submits[0].Get("destination_addr"), "447700900111");
  EXPECT_EQ(submits[0].Get("short_message").rfind(Hex("partial"), 0), 0u)
      << submits[0].Get("short_message");
}

TEST_F(TolvasTwoWay, AMailCommandsFileTakesNoHeaderFromTheText) {
  std::ofstream(gateway_.home() + "MIREL.INI", std::ios::binary)
      << "[MIREL]\r\nSMSDomainName=sms.example.com\r\n";
  Commands(
      {"MAIL\tmailto:ops@example.com,two@example.com?cc=copy@example.com"
       "&bcc=audit@example.com&subject=@@SMS@@"});
  ASSERT_NO_FATAL_FAILURE(
      QueueReceived(Link(), "+447700900111",
                    "MAIL Hello\r\nBcc: evil@example.com\r\nTo: evil2@example.com\n\nlast line"));
  ASSERT_TRUE(gateway_.Start());
  const std::string outbox = gateway_.home() + "MIRELOUT";
  ASSERT_TRUE(WaitFor([&] { return !FilesBelow(outbox, ".RFC").empty(); }, 30000));
  const std::vector<std::string> mails = FilesBelow(outbox, ".RFC");
  ASSERT_EQ(mails.size(), 1u);

  // Read as a mail program reads it: the headers the command names and no
  // other, the text's lines only in the subject (made one line) and the body.
  const std::string parsed =
      PythonOutput(std::string(QUOR_SOURCE_DIR) + "/testing/data/parse_mail.py", {mails[0]});
  for (const char* line : {
           "NAMES=From,To,Cc,Bcc,Subject,Content-type\n",
           "FROM=+447700900111@sms.example.com\n",
           "TO=ops@example.com,two@example.com\n",
           "CC=copy@example.com\n",
           "BCC=audit@example.com\n",
           "SUBJECT=Hello  Bcc: evil@example.com  To: evil2@example.com  last line\n",
           "DEFECTS=0\n",
           "BODY=MAIL Hello\nBcc: evil@example.com\nTo: evil2@example.com\n\nlast line\n",
       })
    EXPECT_NE(parsed.find(line), std::string::npos) << line << "in:\n" << parsed;
  SmppPeerLine line;
  EXPECT_FALSE(smsc_.NextOf("PDU", line, "submit_sm", 1000)) << "a mail command sends no reply";
}

}  // namespace

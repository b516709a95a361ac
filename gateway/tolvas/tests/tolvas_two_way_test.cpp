// The gateway as a process answering received messages with two-way
// commands: messages are dropped into its inbound queue as the receive
// paths leave them, the commands reach a python3 web server (or a program)
// on this machine, and what they answer reaches npm's smpp SMSC on
// loopback, addressed to the sender, as the SMSC reads it (segments of a
// long answer read back by npm's gsm7).
//
// The inbound workers take what is queued before they start at their first
// pass, so each test queues its messages before the gateway starts: one
// gateway run a test, several messages a run.
#include <gtest/gtest.h>

#include <algorithm>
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

bool HavePython() { return std::system("python3 -c 'import http.server' >/dev/null 2>&1") == 0; }

// Queues a received message for the inbound workers, as a link leaves it.
void QueueReceived(const std::string& link, const std::string& sender, const std::string& text) {
  std::string file = std::string(kSmsInSectionHeader) + "\r\n";
  AppendQueueKey(file, "ModemName", link);
  AppendQueueKey(file, "Sender", sender);
  AppendQueueKey(file, "PhoneNumber", kRecipient);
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
    if (!HavePython()) SKIP_WITHOUT_PEER("python3");
    ASSERT_TRUE(gateway_.Ready());
    ASSERT_TRUE(smsc_.Start("smsc", {"message_id=R-"}));
    ASSERT_NO_FATAL_FAILURE(StartPythonPeer(std::string(QUOR_SOURCE_DIR) + "/testing/data/two_way_server.py",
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

  // Writes the settings with `commands` (ReceiveSMSCommand1, 2, ...).
  void Commands(const std::vector<std::string>& commands) {
    std::string lines = "Modem1=" + Link() + "\r\n";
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
  std::string wide;  // 71 characters outside the GSM alphabet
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

}  // namespace

// The gateway as a process with a modem link on "COM7:" (the scripted
// modem of testing/at_modem.py on a pseudo-terminal the device map names,
// its stored PDUs encoded by python3-gammu) and `ReceiveSMS` on: stored
// messages reach the inbound log and the received files and leave the
// modem; while the inbound queue cannot be written they stay on it.  And
// queued messages of every kind go out through "AT+CMGS", their PDUs read
// back by python3-gammu and node-pdu; and each kind of modem opened in the
// order of its dialogue.
#include <gtest/gtest.h>
#include <strings.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "core/queue/queue_dirs.h"
#include "gateway/links/tests/modem_openings.h"
#include "gateway/tolvas/tests/gateway_run.h"
#include "outside/halden/halden.h"
#include "testing/at_modem.h"
#include "testing/debug_log_text.h"
#include "testing/pdu_peers.h"
#include "testing/peers.h"
#include "testing/wait_for.h"

namespace {

namespace fs = std::filesystem;

const std::string kScenario = R"({"storages": {"SM": [
    {"status": 0, "deliver": {"Number": "+447700900123", "SMSC": "+447785016005",
                              "Text": "Stored on the modem"}},
    {"status": 1, "deliver": {"Number": "+447700900124", "SMSC": "+447785016005",
                              "Text": "Read before"}}]}})";

// Every received file the gateway left, in its inbound queue or, once its
// inbound workers took them, in "SMS-IN".
std::string ReceivedTexts() {
  std::string texts;
  std::error_code ignored;
  for (const std::string& dir : {GetSmsInQueueDir(), GetSmsInDir()})
    for (auto it = fs::recursive_directory_iterator(dir, ignored);
         it != fs::recursive_directory_iterator(); it.increment(ignored))
      if (it->is_regular_file()) texts += ReadTextFile(it->path().string()) + "\n--\n";
  return texts;
}

// The gateway's settings with one modem link on "COM7:" (`linkKeys` in its
// section), the device map naming a pseudo-terminal in its home for it, and
// `modem` started there on `scenario`.
void ModemOnCom7(GatewayRun& gateway, AtModem& modem, const std::string& linkKeys,
                 const std::string& scenario) {
  std::ofstream(gateway.home() + "MODEMS.INI")
      << "[Devices]\r\nCOM7=" << gateway.home() << "modem7\r\n";
  gateway.Settings(TolvaSettings("Modem1=COM7:\r\n[Modem - COM7:]\r\n" + linkKeys));
  ASSERT_TRUE(modem.StartOnPty(gateway.home(), scenario, gateway.home() + "modem7"))
      << modem.Output();
}

class TolvasModemLink : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!AtModemAvailable()) SKIP_WITHOUT_PEER("python3-gammu (Debian python3-gammu)");
    ASSERT_TRUE(gateway_.Ready());
    ASSERT_NO_FATAL_FAILURE(
        ModemOnCom7(gateway_, modem_,
                    "ReceiveSMS=Yes\r\nPhoneNumber=+447700900999\r\nReceivePoll=1\r\n", kScenario));
  }

  GatewayRun gateway_{"tolvas-modem"};
  AtModem modem_;
};

TEST_F(TolvasModemLink, StoredMessagesAreReceivedAndLeaveTheModem) {
  ASSERT_TRUE(gateway_.Start());
  ASSERT_TRUE(modem_.Saw("DELETED SM 2\n", 30000)) << modem_.Log() << gateway_.Output();
  EXPECT_TRUE(modem_.Saw("DELETED SM 1\n", 0)) << modem_.Log();
  std::string received;
  EXPECT_TRUE(WaitFor(
      [&] {
        received = ReceivedTexts();
        return received.find("Data=Read before") != std::string::npos &&
               received.find("Data=Stored on the modem") != std::string::npos;
      },
      10000))
      << received;
  for (const char* line : {"Sender=+447700900123\r\n", "PhoneNumber=+447700900999\r\n",
                           "ReceivedSMSC=+447785016005", "ModemName=COM7:\r\n"})
    EXPECT_NE(received.find(line), std::string::npos) << line << "\n" << received;
  const std::string inLog = ActivityLogs(HaldenDirectory(GetLogDirectory), "SMSIN-");
  EXPECT_NE(inLog.find("+447700900123,COM7:"), std::string::npos) << inLog;
  EXPECT_NE(inLog.find("Stored on the modem"), std::string::npos) << inLog;
  EXPECT_EQ(gateway_.Stop(), 0);
  // The link switched the modem to PDU mode before it polled.
  const std::string log = modem_.Log();
  EXPECT_LT(log.find("CMD AT+CMGF=0\n"), log.find("CMD AT+CMGL=0\n")) << log;
}

TEST_F(TolvasModemLink, MessagesStayOnTheModemWhileTheInboundQueueCannotBeWritten) {
  std::string dir = GetSmsInQueueDir();
  while (!dir.empty() && dir.back() == '/') dir.pop_back();
  fs::create_directories(fs::path(dir).parent_path());
  std::ofstream(dir) << "not a directory";
  ASSERT_TRUE(gateway_.Start());
  // Two polls that listed both messages, and neither was deleted.
  ASSERT_TRUE(WaitFor(
      [&] {
        const std::string log = modem_.Log();
        const size_t first = log.find("CMD AT+CMGL=1\n");
        return first != std::string::npos &&
               log.find("CMD AT+CMGL=1\n", first + 1) != std::string::npos;
      },
      30000))
      << modem_.Log() << gateway_.Output();
  EXPECT_EQ(modem_.Log().find("DELETED"), std::string::npos) << modem_.Log();
  EXPECT_EQ(gateway_.Stop(), 0);
}

TEST(TolvasModemOpening, EachKindOfModemIsOpenedInTheOrderOfItsDialogue) {
  if (!AtModemAvailable()) SKIP_WITHOUT_PEER("python3-gammu (Debian python3-gammu)");
  for (const ModemOpening& c : kModemOpenings) {
    SCOPED_TRACE(c.name);
    GatewayRun gateway("tolvas-modem-open");
    ASSERT_TRUE(gateway.Ready());
    AtModem modem;
    ASSERT_NO_FATAL_FAILURE(ModemOnCom7(gateway, modem, c.keys, c.scenario));
    ASSERT_TRUE(gateway.Start());
    ASSERT_TRUE(modem.Saw("CMD AT+CNUM\n", 30000)) << modem.Log() << gateway.Output();
    EXPECT_EQ(gateway.Stop(), 0);
    const std::string log = modem.Log();
    EXPECT_EQ("", InOrder(log, c.Order())) << log;
    for (const std::string& command : c.absent)
      EXPECT_EQ(log.find("CMD " + command + "\n"), std::string::npos) << command << "\n" << log;
    const std::string debug = DebugLogText();
    EXPECT_NE(debug.find("Modem initialization complete:  COM7:"), std::string::npos) << debug;
    EXPECT_EQ(debug.find("4321"), std::string::npos) << "the PIN reached the debug log";
  }
}

TEST(TolvasModemSend, QueuedMessagesOfEveryKindGoOutThroughTheModem) {
  if (!AtModemAvailable()) SKIP_WITHOUT_PEER("python3-gammu (Debian python3-gammu)");
  GatewayRun gateway("tolvas-modem-send");
  ASSERT_TRUE(gateway.Ready());
  AtModem modem;
  ASSERT_NO_FATAL_FAILURE(
      ModemOnCom7(gateway, modem, "SMSC=+447785016005\r\nPhoneNumber=+447700900999\r\n", "{}"));
  ASSERT_TRUE(gateway.Start());

  // Ten rounds of five files: a GSM text asking for a report, a UCS-2
  // text, a binary message with a header, and a long text in two segments.
  struct Sent {
    std::string number, text, udh;
    bool report = false;
  };
  std::map<std::string, Sent> sent;  // by recipient
  for (int i = 0; i < 10; ++i) {
    const std::string n = std::to_string(10 + i);
    auto queue = [&](const std::string& number, const std::string& keys, Sent s) {
      QueueMessage(number, keys);
      s.number = number;
      sent[number] = s;
    };
    queue("+4477009001" + n, "Round " + n + " {text}\r\nReceiptRequested=Yes",
          {"", "Round " + n + " {text}", "", true});
    // UCS-2 is queued as its units in hexadecimal.
    queue("+4477009002" + n,
          "0047007200FC00DF00650020003" + n.substr(0, 1) + "003" + n.substr(1) +
              "\r\ndcs=8\r\nBinary=1",
          {"", "Grüße " + n, ""});
    queue("+4477009003" + n, "FF00" + n + "\r\nUDH=0504158A0000\r\ndcs=4\r\nBinary=1",
          {"", "FF00" + n, "0504158A0000"});
    const std::string ref = "A" + std::to_string(i);
    queue("+4477009004" + n, "00480069\r\nUDH=050003" + ref + "0201\r\ndcs=8",
          {"", "Hi", "050003" + ref + "0201"});
    queue("+4477009005" + n, "00480069\r\nUDH=050003" + ref + "0202\r\ndcs=8",
          {"", "Hi", "050003" + ref + "0202"});
  }
  ASSERT_EQ(sent.size(), 50u);
  ASSERT_TRUE(WaitFor([] { return QueuedRequests() == 0; }, 120000))
      << modem.Log() << gateway.Output();
  const std::string out = ActivityLogs(HaldenDirectory(GetLogDirectory), "SMSOUT-");
  size_t oks = 0;
  for (size_t at = out.find("OK -- COM7:"); at != std::string::npos;
       at = out.find("OK -- COM7:", at + 1))
    ++oks;
  EXPECT_EQ(oks, 50u) << out;
  EXPECT_EQ(gateway.Stop(), 0);

  std::vector<std::string> pdus;
  std::istringstream lines(modem.Log());
  for (std::string line; std::getline(lines, line);)
    if (line.rfind("PDU ", 0) == 0) pdus.push_back(line.substr(4));
  ASSERT_EQ(pdus.size(), 50u) << modem.Log();
  const bool node = NodePduAvailable();
  std::set<std::string> seen;
  for (size_t i = 0; i < pdus.size(); ++i) {
    const std::string& pdu = pdus[i];
    const auto g = GammuDecode(pdu);
    ASSERT_TRUE(g.count("Number") && sent.count(g.at("Number"))) << pdu;
    const Sent& want = sent.at(g.at("Number"));
    seen.insert(want.number);
    EXPECT_EQ(g.at("SMSC"), "+447785016005") << pdu;
    EXPECT_EQ(g.at("UDH"), want.udh) << pdu;
    EXPECT_EQ(g.at("Text").substr(0, want.text.size()), want.text) << pdu;
    if (node && i % 5 == 0) {
      const auto p = PeerFields(NodePdu("decode " + pdu));
      EXPECT_EQ(p.at("Number"), want.number) << pdu;
      EXPECT_EQ(p.at("SMSC"), "447785016005") << pdu;
      EXPECT_EQ(p.at("StatusReport"), want.report ? "1" : "0") << pdu;
    }
  }
  EXPECT_EQ(seen.size(), 50u);
}

}  // namespace

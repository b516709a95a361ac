// The modem driver against the scripted modem of testing/at_modem.py: on a
// pseudo-terminal opened as "COM7:" through the device map (speed search,
// exclusive open, the completion cases, pushed "+CMT:"/"+CDS:" results, a
// line that goes away), and as an IP modem behind socat (telnet replies
// read back by tshark's telnet dissector, login, init script, a password
// kept out of the debug log).
#include "gateway/links/modem_device.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/base/day_counters.h"
#include "core/base/debug_log.h"
#include "core/gateway/gateway_settings.h"
#include "core/queue/queue_dirs.h"
#include "gateway/inbound/inbound_events.h"
#include "gateway/inbound/inbound_routing.h"
#include "gateway/links/tests/modem_device_fixture.h"
#include "gateway/links/tests/modem_openings.h"
#include "outside/halden/halden.h"
#include "testing/debug_log_text.h"
#include "testing/peers.h"
#include "testing/run_command.h"
#include "testing/test_home.h"
#include "testing/tshark_capture.h"
#include "testing/wait_for.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

long ElapsedMs(Clock::time_point since) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

// A deliver python3-gammu encodes for the scenario.
const std::string kDeliver =
    R"({"Number": "+447700900123", "SMSC": "+447785016005", "Text": "Pushed to the link"})";

class ModemDriverTest : public ModemDeviceFixture {
 protected:
  ModemDriverTest() : ModemDeviceFixture("modem-driver") {}
  // Sends `command` and reads the answer (a 2-second read unless said).
  std::string Ask(const std::string& command, const char* expected = nullptr, int seconds = 2,
                  bool prompt = false, int* count = nullptr) {
    FlushInput(device_);  // what is left of the last exchange: an "OK" to "AT+CNMA"
    EXPECT_EQ(SendModemCommand(device_, (command + "\r").c_str()), 1);
    char buffer[4096];
    const int n = ReceiveModemCommand(device_, buffer, sizeof buffer, prompt, expected, seconds,
                                      false, context_);
    if (count != nullptr) *count = n;
    return std::string(buffer, n > 0 ? static_cast<size_t>(n) : 0);
  }
};

TEST_F(ModemDriverTest, FindsTheSpeedAfterSilentTriesAndHoldsTheLineAlone) {
  // Silent at 115200 bit/s: both tries there go unanswered.
  ASSERT_NO_FATAL_FAILURE(Open(R"({"speed": 57600})"));
  const std::string log = modem_.Log();
  EXPECT_NE(log.find("SILENT 115200"), std::string::npos) << log;
  EXPECT_NE(log.find("CMD ATE0V1"), std::string::npos) << log;
  EXPECT_EQ(log.find("SILENT 57600"), std::string::npos) << log;

  // A second opener (another link on the same port) is refused at once.
  ModemReceiveContext other;
  const Clock::time_point start = Clock::now();
  ModemHandle second = OpenDevice("COM7:", tapi_, line_, call_, "", other);
  EXPECT_FALSE(second.IsOpen());
  EXPECT_LT(ElapsedMs(start), 1000);
  EXPECT_NE(Ask("AT").find("OK\r\n"), std::string::npos) << "the first open still works";

  // A name the map does not hold is not opened at all.
  EXPECT_FALSE(OpenDevice("COM9:", tapi_, line_, call_, "", other).IsOpen());
}

TEST_F(ModemDriverTest, ReadsEndAtTheirFinalResultAndNotBefore) {
  ASSERT_NO_FATAL_FAILURE(Open(R"({"rules": [
      {"match": "AT\\+T1", "reply": "\r\n+CMS ERROR: 500\r\n"},
      {"match": "AT\\+T2", "reply": "\r\nOK"},
      {"match": "AT\\+T3", "reply": ["\r\nOK\r\n", {"sleep": 0.4}, "\r\n+CMGS: 12\r\n\r\nOK\r\n"]},
      {"match": "AT\\+T4", "reply": "\r\n> "},
      {"match": "AT\\+T5", "reply": "\r\n+CME ERROR"}]})"));
  struct Case {
    const char* command;
    const char* expected;
    bool prompt;
    const char* ends;  // what the answer ends with
    bool waits;        // only the time-out ends it
  } cases[] = {
      {"AT+T1", nullptr, false, "+CMS ERROR: 500\r\n", false},
      {"AT+T2", nullptr, false, "\r\nOK", true},
      {"AT+T3", "+CMGS:", false, "+CMGS: 12\r\n\r\nOK\r\n", false},
      {"AT+T4", nullptr, true, "> ", false},
      {"AT+T5", nullptr, false, "+CME ERROR", true},
  };
  for (const Case& c : cases) {
    const Clock::time_point start = Clock::now();
    const std::string answer = Ask(c.command, c.expected, 2, c.prompt);
    const long ms = ElapsedMs(start);
    ASSERT_GE(answer.size(), strlen(c.ends)) << c.command;
    EXPECT_EQ(answer.substr(answer.size() - strlen(c.ends)), c.ends) << c.command;
    if (c.waits)
      EXPECT_GE(ms, 1900) << c.command;
    else
      EXPECT_LT(ms, 1500) << c.command;
  }
}

TEST_F(ModemDriverTest, APushedPduIsHeldUntilWholeThenHandedOnCutOutAndAcknowledged) {
  // The first half arrives near the end of a 1-second read; the read waits
  // on for the rest, which comes 1.2 s later, and for the "OK" after it.
  ASSERT_NO_FATAL_FAILURE(Open(R"({"rules": [
      {"match": "AT\\+T1", "reply": [{"sleep": 0.7}, {"cmt": )" +
                               kDeliver +
                               R"(, "cut": 30, "pause": 1.2}, "\r\nOK\r\n"]},
      {"match": "AT\\+T2", "reply": [{"cmt": )" +
                               kDeliver + R"(}, "\r\nOK\r\n"]}]})"));
  context_.ackMode = true;
  // The result ends after its last octet; the line break stays.
  const std::string answer = Ask("AT+T1", nullptr, 1);
  EXPECT_EQ(answer, "\r\n\r\n\r\nOK\r\n");
  std::vector<std::string> files = Inbound();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_NE(files[0].find("Data=Pushed to the link\r\n"), std::string::npos) << files[0];
  EXPECT_NE(files[0].find("+447700900123"), std::string::npos) << files[0];
  EXPECT_NE(files[0].find("ReceivedSMSC=+447785016005"), std::string::npos) << files[0];
  EXPECT_TRUE(modem_.Saw("CMD AT+CNMA"));

  // In the middle of a command the acknowledgement is left to the caller.
  bool deferred = false;
  context_.deferredAck = &deferred;
  EXPECT_EQ(Ask("AT+T2"), "\r\n\r\n\r\nOK\r\n");
  EXPECT_TRUE(deferred);
  EXPECT_EQ(Inbound().size(), 1u);
  const std::string log = modem_.Log();
  EXPECT_EQ(log.find("CMD AT+CNMA"), log.rfind("CMD AT+CNMA")) << log;
}

TEST_F(ModemDriverTest, APushNotQueuedStaysUnacknowledged) {
  ASSERT_NO_FATAL_FAILURE(Open(R"({"rules": [
      {"match": "AT\\+T1", "reply": [{"cmt": )" +
                               kDeliver + R"(}, "\r\nOK\r\n"]}]})"));
  context_.ackMode = true;
  // The inbound queue cannot be written.
  fs::remove_all(GetSmsInQueueDir());
  std::string dir = GetSmsInQueueDir();
  while (!dir.empty() && dir.back() == '/') dir.pop_back();
  std::ofstream(dir) << "not a directory";
  EXPECT_EQ(Ask("AT+T1"), "\r\n\r\n\r\nOK\r\n");
  EXPECT_EQ(Ask("AT").find("OK"), 2u);
  EXPECT_EQ(modem_.Log().find("CMD AT+CNMA"), std::string::npos) << modem_.Log();
}

TEST_F(ModemDriverTest, TextModePushesAndReportsAreTakenOut) {
  ASSERT_NO_FATAL_FAILURE(Open(R"({"rules": [
      {"match": "AT\\+T1", "reply": "\r\n+CMT: \"+447700900123\",,\"21/01/01,12:00:00+00\"\r\nHello text\r\n\r\nOK\r\n"},
      {"match": "AT\\+T2", "reply": "\r\n+CDS: 6,46,\"+447700900123\",145,\"21/01/01,12:00:00+00\",\"21/01/01,12:00:05+00\",0\r\n\r\nOK\r\n"},
      {"match": "AT\\+T3", "reply": [{"cds": {"SMSC": "+447785016005", "Reference": 9, "Recipient": "+447700900123", "Status": 70}}, "\r\nOK\r\n"]}]})"));
  context_.ackMode = true;
  EXPECT_EQ(Ask("AT+T1"), "\r\n\r\nOK\r\n");
  std::vector<std::string> files = Inbound();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_NE(files[0].find("Data=Hello text\r\n"), std::string::npos) << files[0];
  EXPECT_NE(files[0].find("Sender=+447700900123\r\n"), std::string::npos) << files[0];

  // A text-mode report is acknowledged only; a PDU one becomes a receipt.
  EXPECT_EQ(Ask("AT+T2"), "\r\n\r\nOK\r\n");
  EXPECT_TRUE(Inbound().empty());
  EXPECT_EQ(Ask("AT+T3"), "\r\n\r\nOK\r\n");
  files = Inbound();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_NE(files[0].find("stat:REJECTD err:046"), std::string::npos) << files[0];
  auto acks = [this] { return Occurrences(modem_.Log(), "CMD AT+CNMA"); };
  EXPECT_TRUE(WaitFor([&] { return acks() >= 3; }, 2000)) << modem_.Log();
  EXPECT_EQ(acks(), 3u) << modem_.Log();
}

TEST_F(ModemDriverTest, ALineClosedMidReadFailsTheReadAndTheNextOpenWorks) {
  ASSERT_NO_FATAL_FAILURE(Open(R"({"rules": [
      {"match": "AT\\+CMGL=4", "reply": ["\r\n+CMGL: 1,0,,24\r\n", {"sleep": 0.3}, {"close": true}]}]})"));
  int count = -1;
  const Clock::time_point start = Clock::now();
  Ask("AT+CMGL=4", nullptr, 5, false, &count);
  EXPECT_EQ(count, 0);
  EXPECT_LT(ElapsedMs(start), 3000) << "the read waited for a line that was gone";
  device_.Close();
  ASSERT_TRUE(modem_.Saw("CLOSE\n")) << "the modem lays a fresh line";
  ModemHandle again = OpenDevice("COM7:", tapi_, line_, call_, "", context_);
  ASSERT_TRUE(again.IsOpen()) << modem_.Log();
}

TEST_F(ModemDriverTest, ALineNameOpensThroughTheMapIgnoringCase) {
  std::ofstream(home_ + "/MODEMS.INI") << "[Devices]\r\nquor usb modem=" << home_ << "/modem7\r\n";
  ASSERT_TRUE(modem_.StartOnPty(home_, "{}", home_ + "/modem7")) << modem_.Output();
  ASSERT_EQ(InitTAPIThread(tapi_), 1);
  ModemHandle modem = OpenDevice("Quor USB Modem", tapi_, line_, call_, "", context_);
  EXPECT_TRUE(modem.IsOpen()) << modem_.Log();
  EXPECT_NE(line_, 0u);
  EXPECT_NE(call_, 0u);
  modem.Close();
  // Without its line application the line is not opened.
  ShutdownTAPIThread(tapi_);
  EXPECT_FALSE(OpenDevice("Quor USB Modem", tapi_, line_, call_, "", context_).IsOpen());
  // "COM7" without its colon is a line name, and the map has no such line.
  ASSERT_EQ(InitTAPIThread(tapi_), 1);
  EXPECT_FALSE(OpenDevice("COM7", tapi_, line_, call_, "", context_).IsOpen());
}

TEST_F(ModemDriverTest, TheWorkingReadIntervalFollowsTheLinkSettings) {
  WriteSettings(
      "[Modem - COM7:]\r\nOldPollingLogic=Yes\r\n[Modem - COM8:]\r\nMinimumReadDelay=30\r\n"
      "OldPollingLogic=Yes\r\n");
  const struct {
    const char* link;
    int intervalMs;
  } cases[] = {{"COM7:", 50}, {"COM8:", 30}, {"COM9:", 10}};
  for (const auto& c : cases) {
    ModemHandle modem;
    SetModemTimeouts(c.link, modem);
    EXPECT_EQ(modem.readIntervalMs, c.intervalMs) << c.link;
    EXPECT_EQ(modem.readTotalMs, kWorkingTotalMs) << c.link;
  }
}

// An IP modem: a terminal server asking for telnet options and a login,
// then the link's own script.
TEST_F(ModemDriverTest, AnIpModemNegotiatesLogsInAndRunsItsScript) {
  if (!SocatAvailable()) SKIP_WITHOUT_PEER("socat");
  if (!TsharkAvailable()) SKIP_WITHOUT_PEER("tshark");
  const uint16_t port = FreeLoopbackPort();
  const std::string link = "IPModem - 127.0.0.1:" + std::to_string(port);
  WriteSettings("Debug=Yes\r\n[" + link +
                "]\r\nUsername=alice\r\nPassword=s3cret\r\nIPModemInitWaitFor1=port>\r\n"
                "IPModemInitSend1=modem1\\r\r\nIPModemInitWaitFor2=PIN?\r\n"
                "IPModemInitSend2=4711\\r\r\n");
  gBaseSettings.debug = 1;
  ASSERT_TRUE(modem_.StartOnTcp(home_, R"({
      "telnet": [["DO", 1], ["DO", 3], ["WILL", 1], ["DONT", 5]],
      "login": [{"prompt": "\r\nUsername: ", "field": "Username"},
                {"prompt": "Password: ", "field": "Password"}],
      "script": [{"prompt": "port> ", "expect": "\r"},
                 {"prompt": "Password again, PIN? ", "expect": "\r"}]})",
                                port));
  TsharkCapture capture;
  const std::string file = home_ + "/telnet.pcapng";
  ASSERT_TRUE(capture.Start(file, port)) << "tshark cannot capture on lo";
  ModemReceiveContext context;
  context.linkName = link;
  ModemHandle ip = OpenDevice(link.c_str(), tapi_, line_, call_, "", context);
  ASSERT_TRUE(ip.IsOpen()) << modem_.Log();
  EXPECT_TRUE(ip.device.IsSocket());
  ip.Close();
  ASSERT_TRUE(modem_.Saw("CMD AT\n"));
  capture.Stop();

  const std::string log = modem_.Log();
  for (const char* line : {"LOGIN Username=alice\n", "LOGIN Password=s3cret\n",
                           "SCRIPT \"modem1\\r\"\n", "SCRIPT \"4711\\r\"\n", "CMD ATE1\n"})
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;

  // What went to the terminal server, as tshark's telnet dissector reads it.
  bool ok = false;
  const std::string decoded = RunCommand(
      "tshark -r " + file + " -d tcp.port==" + std::to_string(port) +
          ",telnet -Y 'tcp.dstport==" + std::to_string(port) + "' -O telnet -V 2>/dev/null",
      &ok);
  ASSERT_TRUE(ok) << decoded;
  for (const char* reply :
       {"Won't Echo", "Will Suppress Go Ahead", "Do Suppress Go Ahead", "Won't Status"})
    EXPECT_NE(decoded.find(reply), std::string::npos) << reply << "\n" << decoded;
  EXPECT_EQ(decoded.find("Will Echo"), std::string::npos) << decoded;

  // The password and what the script typed at a password prompt stay out
  // of the debug log.
  const std::string debug = DebugLogText();
  EXPECT_NE(debug.find("Telnet IN:  DO Echo"), std::string::npos) << debug;
  EXPECT_EQ(debug.find("s3cret"), std::string::npos) << debug;
  EXPECT_EQ(debug.find("4711"), std::string::npos) << debug;
}

// The telnet loop on its own: each command taken out, the replies due.
TEST(TelnetCommands, RepliesAndRemovesEachCommandAtTheStart) {
  const std::string input = std::string(
      "\xff\xfd\x01\xff\xfd\x03\xff\xfe\x05\xff\xfb\x01"
      "\xff\xfa\x18\x01\xff\xf0\xff\xf1\xff\xffUser",
      26);
  std::vector<char> buffer(input.begin(), input.end());
  std::string replies;
  bool sawDo = false;
  const size_t left = TakeTelnetCommands(buffer.data(), buffer.size(), replies, sawDo);
  EXPECT_EQ(std::string(buffer.data(), left), "User");
  EXPECT_EQ(replies, std::string("\xff\xfd\x03\xff\xfb\x03"  // offered at the first DO
                                 "\xff\xfc\x01"              // DO ECHO: WONT
                                 "\xff\xfb\x03"              // DO SGA: WILL
                                 "\xff\xfc\x05",             // DONT STATUS: WONT
                                 15));
  // A command whose option is still to come waits for it.
  char partial[] = "\xff\xfd";
  replies.clear();
  EXPECT_EQ(TakeTelnetCommands(partial, 2, replies, sawDo), 2u);
  EXPECT_TRUE(replies.empty());
  EXPECT_EQ(TelnetOptionName(39), "Telnet Environment Option");
  EXPECT_EQ(TelnetOptionName(200), "Unknown Option 200 (0xC8)");
}

// Where a pushed result ends, for the forms a modem gives.
TEST(UnsolicitedResults, EndWhereTheirFormSays) {
  const std::string pdu = "07914477581006500411000A9110325476980000A70568656C6C6F";
  const std::string cmt = "+CMT: ," + std::to_string(pdu.size() / 2 - 8) + "\r\n" + pdu;
  struct Case {
    std::string text;
    size_t end;  // std::string::npos: incomplete
  } cases[] = {
      {cmt + "\r\nOK", cmt.size()},
      {cmt.substr(0, cmt.size() - 4), std::string::npos},
      {"+cmt: \"+4477\",,\"21/01/01,12:00:00+00\"\r\ntext\r\nOK", 45},
      {"+CMT: \"+4477\",,\"21/01/01,12:00:00+00\"\r\ntext", std::string::npos},
      {"+CMT: ,0\r\nxyz\n", 14},
      {"+CDS: 25\r\n0006\r\nOK", 16},
      {"+CDS: 25\r\nZZ\r\n", std::string::npos},
      {"+CDS: 6,46,\"+4477\",145\r\nOK", 24},
      {"+CDS: x\r\n", std::string::npos},
      {"+CMT: ,24", std::string::npos},
  };
  for (const Case& c : cases) {
    const char* end = FindCMTorCDSEnd(c.text.c_str());
    if (c.end == std::string::npos)
      EXPECT_EQ(end, nullptr) << c.text;
    else
      EXPECT_EQ(end == nullptr ? std::string::npos : static_cast<size_t>(end - c.text.c_str()),
                c.end)
          << c.text;
  }
  const std::string longSender = "+CMT: \"" + std::string(60, '7') + "\",,\"x,y\"\r\nhi\r\n";
  const TextModeCmt parsed = ParseTextModeCmt(longSender.c_str());
  EXPECT_EQ(parsed.sender, std::string(49, '7'));
  EXPECT_EQ(parsed.text, "hi");
}

}  // namespace

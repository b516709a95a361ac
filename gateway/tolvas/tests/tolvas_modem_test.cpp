// The gateway as a process with a modem link on "COM7:" (the scripted
// modem of testing/at_modem.py on a pseudo-terminal the device map names,
// its stored PDUs encoded by python3-gammu) and `ReceiveSMS` on: stored
// messages reach the inbound log and the received files and leave the
// modem; while the inbound queue cannot be written they stay on it.
#include <gtest/gtest.h>
#include <strings.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include "core/queue/queue_dirs.h"
#include "gateway/tolvas/tests/gateway_run.h"
#include "outside/halden/halden.h"
#include "testing/at_modem.h"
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

class TolvasModemLink : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!AtModemAvailable()) SKIP_WITHOUT_PEER("python3-gammu (Debian python3-gammu)");
    ASSERT_TRUE(gateway_.Ready());
    std::ofstream(gateway_.home() + "MODEMS.INI")
        << "[Devices]\r\nCOM7=" << gateway_.home() << "modem7\r\n";
    gateway_.Settings(TolvaSettings(
        "Modem1=COM7:\r\n[Modem - COM7:]\r\nReceiveSMS=Yes\r\nPhoneNumber=+447700900999\r\n"
        "ReceivePoll=1\r\n"));
    ASSERT_TRUE(modem_.StartOnPty(gateway_.home(), kScenario, gateway_.home() + "modem7"))
        << modem_.Output();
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
        return first != std::string::npos && log.find("CMD AT+CMGL=1\n", first + 1) != std::string::npos;
      },
      30000))
      << modem_.Log() << gateway_.Output();
  EXPECT_EQ(modem_.Log().find("DELETED"), std::string::npos) << modem_.Log();
  EXPECT_EQ(gateway_.Stop(), 0);
}

}  // namespace

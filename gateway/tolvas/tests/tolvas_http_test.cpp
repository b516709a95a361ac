// The gateway as a process with an HTTP link to the scripted python3 SMSC of
// testing/http_smsc.py: a queued message goes out as the link's GET, the
// SMSC's id in the reply is recorded under "HTTP", and a receipt the SMSC
// later reports through the web send interface (ReceiptMessageId) finds the
// local message and reaches the submitting account naming its local id.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/queue/queue_dirs.h"
#include "core/queue/unique_names.h"
#include "outside/halden/halden.h"
#include "platform/process.h"
#include "testing/peers.h"
#include "testing/scripted_http_service.h"
#include "testing/test_files.h"
#include "testing/test_home.h"
#include "testing/tolvas_process.h"
#include "testing/wait_for.h"

namespace {

namespace fs = std::filesystem;

class TolvasHttpLink : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HavePythonHttpServer()) SKIP_WITHOUT_PEER("python3");
    REQUIRE_PEER("curl");
    home_ = MakeTestHome("tolvas-http") + "/";
    ASSERT_NO_FATAL_FAILURE(
        StartScriptedHttpService(home_ + "smsc", "Queued. MessageID=S-{n}.", smsc_));
    webPort_ = FreeLoopbackPort();
  }
  void TearDown() override {
    if (pid_ > 0) KillProcess(pid_);
    StopScriptedHttpService(smsc_);
    if (!home_.empty()) RemoveTestHome(home_);
  }

  std::string home_;
  ScriptedHttpService smsc_;
  uint16_t webPort_ = 0;
  int pid_ = -1;
};

TEST_F(TolvasHttpLink, AReceiptForTheSmscsIdReachesTheAccountWithTheLocalId) {
  const std::string link = "HTTP - 127.0.0.1:" + std::to_string(smsc_.peer.port);
  std::ofstream(home_ + "TOLVA.INI", std::ios::binary)
      << "[TOLVA]\r\nWebPort=" << webPort_ << "\r\nAccountingExtended=No\r\nDebug=Yes\r\n"
      << "Modem1=" << link << "\r\n[" << link << "]\r\nTrackHTTPReceipts=Yes\r\n"
      << "Password=Secret-123\r\nTemplateText=/send?to=@@PhoneNumber@@&pw=@@Password@@"
         "&text=@@Text@@\r\n";
  pid_ = StartGateway(home_);
  ASSERT_GT(pid_, 0);
  std::string path;
  ASSERT_EQ(WriteUniqueQueueFile(path, GetQueueRootDir(), "REQ",
                                 "[SMS]\r\nPhoneNumber=+447700900456\r\nData=Track me\r\n"
                                 "SubmitUser=alice\r\n"),
            1);
  const std::string local = fs::path(path).stem().string();
  ASSERT_TRUE(WaitFor([&] { return !fs::exists(path); }, 30000))
      << ReadTextFile(home_ + "tolvas.log");
  EXPECT_NE(smsc_.Log().find("/send?to=%2B447700900456&pw=Secret-123&text=Track%20me"),
            std::string::npos)
      << smsc_.Log();
  const std::string out = ActivityLogs(HaldenDirectory(GetLogDirectory), "SMSOUT-");
  EXPECT_NE(out.find("OK -- " + link), std::string::npos) << out;
  EXPECT_NE(out.find("S-1"), std::string::npos) << out;

  // The SMSC reports delivery of its S-1.
  std::string answer;
  int code = 0;
  ASSERT_EQ(RunProcessCapture({"curl", "-s", "--max-time", "20",
                               "http://127.0.0.1:" + std::to_string(webPort_) +
                                   "/?ReceiptMessageId=S-1&ReceiptDelivered=Yes"},
                              "", answer, 30000, &code),
            1);
  std::string receipt;
  ASSERT_TRUE(WaitFor(
      [&] {
        for (const std::string& file : FilesBelow(home_)) {
          if (file.find("tolvas.log") != std::string::npos ||
              file.find(".LOG") != std::string::npos)
            continue;
          const std::string text = ReadTextFile(file);
          if (text.find("id:" + local + " ") != std::string::npos) {
            receipt = text;
            return true;
          }
        }
        return false;
      },
      20000))
      << answer;
  EXPECT_NE(receipt.find("stat:DELIVRD"), std::string::npos) << receipt;

  // The link's password went to the SMSC but never into a log.
  const std::string logs =
      ReadTextFile(home_ + "tolvas.log") + ActivityLogs(HaldenDirectory(GetLogDirectory), "");
  EXPECT_EQ(logs.find("Secret-123"), std::string::npos);
}

}  // namespace

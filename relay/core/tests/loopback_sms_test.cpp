// The loopback contract of plain SMS: the relay's SendTextSMS against the
// gateway program itself, run as a process on the same home with the web
// login on.  The gateway takes the text as the internal account and queues
// it.  (Refusals of other passwords and names: gateway/web's tests.)
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "core/base/settings_keys.h"
#include "platform/process.h"
#include "relay/core/delivery_helpers.h"
#include "testing/test_files.h"
#include "testing/test_home.h"
#include "testing/tolvas_process.h"
#include "testing/wait_for.h"

namespace {

namespace fs = std::filesystem;

class LoopbackSms : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(std::string(QUOR_BIN_DIR) + "/tolvas")) GTEST_SKIP() << "tolvas not built";
    home_ = MakeTestHome("loopback-sms") + "/";
    port_ = FreeLoopbackPort();
  }
  void TearDown() override {
    if (pid_ > 0) KillProcess(pid_);
    RemoveTestHome(home_);
  }
  // The gateway with the web login on, no link (queued files stay) and the
  // shared password `gatewayPassword`.
  void Start(const std::string& gatewayPassword) {
    std::ofstream(home_ + "TOLVA.INI", std::ios::binary)
        << "[TOLVA]\r\nWebPort=" << port_
        << "\r\nWebAuth=Yes\r\nLocalSystemPassword=" << gatewayPassword << "\r\n";
    pid_ = StartGateway(home_);
    ASSERT_GT(pid_, 0);
    ASSERT_TRUE(WaitFor([&] { return Listening(); }, 20000)) << ReadTextFile(home_ + "tolvas.log");
    NameSettingsFiles();
  }
  bool Listening() const {
    return std::system(
               ("curl -s -o /dev/null --max-time 2 http://127.0.0.1:" + std::to_string(port_) + "/")
                   .c_str()) == 0;
  }
  std::string home_;
  uint16_t port_ = 0;
  int pid_ = -1;
};

TEST_F(LoopbackSms, TheGatewayQueuesTheRelaysTextAsTheInternalAccount) {
  ASSERT_NO_FATAL_FAILURE(Start("Shared-Pw"));
  EXPECT_EQ(SendTextSMS("", "+447700900123", "Code 1234"), 1) << ReadTextFile(home_ + "tolvas.log");
  const std::vector<std::string> files = FilesBelow(home_ + "Q", ".req");
  ASSERT_EQ(files.size(), 1u);
  const std::string text = ReadTextFile(files[0]);
  EXPECT_NE(text.find("PhoneNumber=+447700900123\r\n"), std::string::npos) << text;
  EXPECT_NE(text.find("SubmitUser=localsystem\r\n"), std::string::npos) << text;
}

}  // namespace

// The configuration program with Lusk (config/tests/testlibs/lusk_dialer):
// the MMS settings' dial-up list, test and driver update, and the SMSC
// page's modem test, which borrows the modem instead of stopping the
// gateway.  Lusk binds once per process, so these tests have a program of
// their own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "config/tolva/tolva.h"
#include "config/tolva/tolva_testing.h"
#include "config/ui/fake_ui.h"
#include "platform/service_manager.h"
#include "testing/test_home.h"

namespace {

std::string ReadRaw(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

class LuskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = MakeTestHome("tolva-lusk");
    ASSERT_FALSE(dir_.empty());
    setenv("QUOR_LIB_DIR", QUOR_TEST_BIN_DIR "/tolva_lusk", 1);
    setenv("QUOR_LUSK_CONTROL", (dir_ + "/lusk.control").c_str(), 1);
    setenv("QUOR_LUSK_LOG", (dir_ + "/lusk.log").c_str(), 1);
    tolva::StartUp();
    tolva::Program().changesPending = false;
    ui::SetUi(&backend_);
    tolva::SetServiceManagerForTests(&manager_);
    tolva::SetSleepForTests([](uint32_t) {});
    tolva::SetGatewayStatusBlockBaseForTests("QUOR_TEST_LUSK_ShMem");
    // The modem of the GPRS connection, a pseudo-terminal the device map
    // names as a line.
    master_ = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master_, 0);
    ASSERT_EQ(grantpt(master_), 0);
    ASSERT_EQ(unlockpt(master_), 0);
    std::ofstream(dir_ + "/MODEMS.INI") << "[Devices]\r\nGSM Line=" << ptsname(master_) << "\r\n";
  }
  void TearDown() override {
    if (master_ >= 0) close(master_);
    tolva::SetServiceManagerForTests(nullptr);
    tolva::SetSleepForTests(nullptr);
    tolva::SetGatewayStatusBlockBaseForTests("");
    ui::SetUi(nullptr);
    RemoveTestHome(dir_);
  }
  void Control(const std::string& words) { std::ofstream(dir_ + "/lusk.control") << words; }
  std::string LuskLog() const { return ReadRaw(dir_ + "/lusk.log"); }
  // Opens the link's MMS settings, picks the GPRS connection, fills the
  // gateway and APN and presses Test Connection.
  void TestDialUp(const char* gateway) {
    backend_.onDialog["DIALOG_MMSSETTINGS"] = [&](ui::FakeDialog& d) {
      EXPECT_TRUE(d.IsEnabled(110));
      EXPECT_EQ(d.ListText(112, 0), "Modem: GSM Line");
      EXPECT_EQ(d.ListText(112, 1), "Office VPN");
      d.Click(110);
      EXPECT_TRUE(d.IsEnabled(112));
      d.Pick(112, 0);
      // The connection's credentials and modem come from Lusk.
      EXPECT_EQ(d.GetText(116), "wap");
      EXPECT_EQ(d.GetText(119), "wap-pass");
      EXPECT_EQ(d.GetText(130), "GSM Line");
      EXPECT_TRUE(d.IsEnabled(114));
      d.Type(117, gateway);
      d.Type(114, "internet");
      d.Click(131);
      d.Click(ui::kIdCancel);
    };
    tolva::ShowMMSSettings(nullptr, "GSM Line");
  }

  std::string dir_;
  int master_ = -1;
  ui::FakeBackend backend_;
  FakeServiceManager manager_;
};

TEST_F(LuskTest, TheDialUpTestReportsEachOutcome) {
  std::ofstream(dir_ + "/TOLVA.INI", std::ios::binary) << "[TOLVA]\r\nModem1=GSM Line\r\n";
  const struct {
    const char* control;
    const char* gateway;
    const char* box;
    unsigned icon;
    const char* dialled;  // the gateway as dialled, or null when not dialled
  } cases[] = {
      {"", "10.1.1.1", "Connection Test OK!", ui::kMbIconInformation, "10.1.1.1"},
      {"", "http://10.1.1.1:8080", "Connection Test OK!", ui::kMbIconInformation,
       "http:10.1.1.1:8080"},
      {"dial 1", "10.1.1.1", "Unable to connect to WAP Gateway", ui::kMbIconError, "10.1.1.1"},
      {"dial 678", "10.1.1.1",
       "Connection Failed\r\nRAS Error 678\r\nError 678: the remote computer did not respond.",
       ui::kMbIconError, "10.1.1.1"},
      {"", "wap.example", "Invalid IP Address", ui::kMbIconError, nullptr},
      {"refuse", "10.1.1.1", "Unable to allocate modem, modem in use by Quorlink",
       ui::kMbIconInformation, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.control + std::string(" ") + c.gateway);
    Control(c.control);
    std::remove((dir_ + "/lusk.log").c_str());
    backend_.boxes.clear();
    TestDialUp(c.gateway);
    ASSERT_FALSE(backend_.boxes.empty());
    EXPECT_EQ(backend_.boxes.back().text, c.box);
    EXPECT_EQ(backend_.boxes.back().flags, c.icon);
    const std::string log = LuskLog();
    if (c.dialled) {
      EXPECT_NE(log.find("ALLOCATE GSM Line 30\n"), std::string::npos) << log;
      EXPECT_NE(log.find(std::string("DIAL Modem: GSM Line internet wap wap-pass ") + c.dialled),
                std::string::npos)
          << log;
      EXPECT_NE(log.find("RELEASE\n"), std::string::npos) << log;
    } else {
      EXPECT_EQ(log.find("DIAL "), std::string::npos) << log;
    }
  }
}

// A driver update would need the computer restarted: the administrator is
// told so, the test ends, and nothing restarts the machine.
TEST_F(LuskTest, ADriverUpdateIsReportedNeverRebooted) {
  std::ofstream(dir_ + "/TOLVA.INI", std::ios::binary) << "[TOLVA]\r\nModem1=GSM Line\r\n";
  Control("update");
  TestDialUp("10.1.1.1");
  ASSERT_FALSE(backend_.boxes.empty());
  EXPECT_EQ(backend_.boxes.back().text,
            "Quorlink has updated your modem driver settings to enable GPRS "
            "connectivity.\r\n\r\nPlease restart your system before continuing");
  EXPECT_EQ(backend_.boxes.back().flags, ui::kMbIconInformation);
  const std::string log = LuskLog();
  EXPECT_NE(log.find("DRIVER GSM Line internet\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("DIAL "), std::string::npos) << log;
  EXPECT_NE(log.find("RELEASE\n"), std::string::npos) << log;
}

// With Lusk the running gateway lends the modem: it is never stopped.
TEST_F(LuskTest, ThePagesModemTestBorrowsTheModemFromTheRunningGateway) {
  std::ofstream(dir_ + "/TOLVA.INI", std::ios::binary) << "[TOLVA]\r\nModem1=COM9:\r\n";
  manager_.status.installed = true;
  manager_.status.state = ServiceState::kRunning;
  backend_.onSheet = [&](ui::FakeSheet& sheet) {
    ui::FakeDialog& page = *sheet.Active();
    Control("refuse");
    page.Click(103);
    EXPECT_EQ(backend_.boxes.back().text,
              "Modem is in use by the Quorlink service.\r\n\r\nPlease try again later.");
    EXPECT_EQ(backend_.boxes.back().flags, ui::kMbIconError);
    Control("");
    backend_.Answer(ui::kAnswerOk);
    backend_.Answer(ui::kAnswerOk);
    backend_.Answer(ui::kAnswerCancel);
    page.Click(103);  // COM9 is not in the device map: the test fails
    EXPECT_EQ(backend_.boxes.back().text,
              "Modem is not functioning properly.  It will be removed from the selected list.");
    EXPECT_EQ(page.ListCount(102), 1);  // Cancel keeps it
  };
  backend_.PropertySheet(
      ui::SheetSpec{"Sheet", {{"SMSC", &tolva::kModemsTemplate, tolva::ConnectionsPageDlgProc()}}});
  EXPECT_EQ(LuskLog(), "ALLOCATE COM9: 60\nALLOCATE COM9: 60\nRELEASE\n");
  for (const std::string& call : manager_.calls)
    EXPECT_EQ(call.rfind("stop", 0), std::string::npos);
}

}  // namespace

// The real gateway under the supervisor, driven by tolva's switches in a
// test home: installed and started, stopped, started and restarted, with
// the supervisor's lock held, the status block there, the gateway's
// "Shutdown complete!" and a newer restart trigger; a supervisor killed
// with -9 leaves a stale pid file that nobody signals.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "config/tolva/tolva.h"
#include "config/ui/fake_ui.h"
#include "core/accounts/sms_account_record.h"
#include "core/base/status_block.h"
#include "outside/halden/halden.h"
#include "platform/process.h"
#include "platform/service_manager.h"
#include "platform/shared_memory.h"
#include "testing/peers.h"
#include "testing/smpp_peer.h"
#include "testing/test_home.h"
#include "testing/wait_for.h"

namespace {

class ServiceProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = MakeTestHome("tolva-process");
    ASSERT_FALSE(dir_.empty());
    home_ = dir_ + "/";
    std::ofstream(home_ + "TOLVA.INI") << "[TOLVA]\r\nWebPort=" << FreeLoopbackPort() << "\r\n";
    SMSIniSetFilename((home_ + "TOLVA.INI").c_str());
    setenv("QUOR_TEST_FAST", "1", 1);
    pidFile_ = home_ + "PRIVATE/RUN/quor-tolvas.pid";
    relayPidFile_ = home_ + "PRIVATE/RUN/quor-mirel.pid";
    std::ofstream(home_ + "MIREL.INI") << "[MIREL]\r\nWebPort=" << FreeLoopbackPort() << "\r\n";
    log_ = home_ + "PRIVATE/RUN/quor-tolvas.log";
  }
  void TearDown() override {
    for (const std::string& pidFile : {pidFile_, relayPidFile_}) {
      SupervisorRecord live;
      if (ReadLiveSupervisor(pidFile, live)) {
        ::kill(live.supervisorPid, SIGTERM);
        WaitFor([&] { return !ReadLiveSupervisor(pidFile, live); }, 20000);
      }
    }
    RemoveTestHome(dir_);
  }

  // tolva with these arguments; result its exit code, its output in
  // `output`.
  int Tolva(std::vector<std::string> args, std::string* output = nullptr) {
    std::string text;
    int code = -1;
    args.insert(args.begin(), std::string(QUOR_BIN_DIR) + "/tolva");
    if (!RunProcessCapture(args, "", text, 200000, &code)) return -1000;
    if (output) *output = text;
    return code;
  }
  bool RelayBlockPresent() {
    SharedBlock block;
    return OpenSharedBlock(GetStatusBlockNameFor(kRelayStatusBlockBase, home_), kStatusBlockBytes,
                           block) == 1;
  }
  bool BlockPresent() {
    SharedBlock block;
    return OpenSharedBlock(GetStatusBlockNameFor(kGatewayStatusBlockBase, home_), kStatusBlockBytes,
                           block) == 1;
  }
  int Shutdowns() {
    const std::string text = ReadTextFile(log_);
    int count = 0;
    for (size_t at = 0; (at = text.find("Shutdown complete!", at)) != std::string::npos; ++at) {
      ++count;
    }
    return count;
  }
  int Tolva(const char* sw, std::string* output = nullptr) {
    return Tolva(std::vector<std::string>{sw}, output);
  }
  std::string Trigger() {
    char value[50] = "";
    IniFileGetProfileString((home_ + "TOLVA.INI").c_str(), "TOLVA",
                            "ConfigurationUpdateTriggerRestart", "", value, sizeof value);
    return value;
  }

  std::string relayPidFile_;
  std::string dir_, home_, pidFile_, log_;
};

TEST_F(ServiceProcessTest, SwitchesRunTheGatewayUnderTheSupervisor) {
  std::string output;
  ASSERT_EQ(Tolva("-INSTALLSMSSERVICE", &output), 0) << output;
  EXPECT_NE(output.find("Service successfully installed!"), std::string::npos) << output;
  SupervisorRecord live;
  ASSERT_TRUE(ReadLiveSupervisor(pidFile_, live));
  EXPECT_GT(live.childPid, 0);
  ASSERT_TRUE(WaitFor([&] { return BlockPresent(); }, 30000)) << ReadTextFile(log_);

  // Stop waits until the gateway has gone; the lock goes with it.
  ASSERT_EQ(Tolva("-STOPSMSSERVICE", &output), 0) << output;
  EXPECT_FALSE(ReadLiveSupervisor(pidFile_, live));
  EXPECT_TRUE(WaitFor([&] { return Shutdowns() == 1; }, 5000)) << ReadTextFile(log_);

  ASSERT_EQ(Tolva("-STARTSMSSERVICE", &output), 0) << output;
  ASSERT_TRUE(ReadLiveSupervisor(pidFile_, live));
  ASSERT_TRUE(WaitFor([&] { return BlockPresent(); }, 30000));

  const std::string before = Trigger();
  ASSERT_EQ(Tolva("-RESTARTSMSSERVICE", &output), 0) << output;
  EXPECT_GT(Trigger(), before);
  EXPECT_EQ(Trigger().size(), 14u);
  ASSERT_TRUE(ReadLiveSupervisor(pidFile_, live));
  EXPECT_TRUE(WaitFor([&] { return Shutdowns() == 2; }, 5000)) << ReadTextFile(log_);
  ASSERT_TRUE(WaitFor([&] { return BlockPresent(); }, 30000));

  // A supervisor killed with -9: its gateway follows it, the pid file
  // stays, and a stop signals nobody, not even a live process whose pid
  // the stale file now names.
  const int bystander = StartProcess({"/bin/sleep", "30"}, ProcessOptions{});
  ASSERT_GT(bystander, 0);
  const int gateway = live.childPid;
  ASSERT_EQ(::kill(live.supervisorPid, SIGKILL), 0);
  ASSERT_TRUE(WaitFor([&] { return !ReadLiveSupervisor(pidFile_, live); }, 5000));
  EXPECT_TRUE(WaitFor([&] { return ::kill(gateway, 0) != 0; }, 30000));
  ASSERT_TRUE(std::filesystem::exists(pidFile_));
  std::ofstream(pidFile_, std::ios::trunc) << bystander << " " << bystander << " running\n";
  EXPECT_EQ(Tolva("-STOPSMSSERVICE", &output), 0) << output;
  int exitCode = 0;
  EXPECT_EQ(WaitProcess(bystander, 0, &exitCode), 0) << "the bystander was signalled";
  KillProcess(bystander);
  WaitProcess(bystander, 5000, &exitCode);

  ASSERT_EQ(Tolva("-REMOVESMSSERVICE", &output), 0) << output;
  EXPECT_NE(output.find("Service successfully removed!"), std::string::npos);
  EXPECT_EQ(Tolva("-STARTSMSSERVICE", &output), 1) << "not installed any more";
  // Deleting the data directory needs someone to ask: without a terminal
  // nothing goes.
  EXPECT_EQ(Tolva("/deletedatadir", &output), 1);
  EXPECT_NE(output.find("needs a terminal"), std::string::npos) << output;
  EXPECT_TRUE(std::filesystem::is_directory(home_ + "PRIVATE"));
}

// The relay's switches over Ardent's service control: the relay runs under
// its own supervisor while installed and started, and is gone after stop
// and remove.
TEST_F(ServiceProcessTest, RelaySwitchesRunTheRelayUnderTheSupervisor) {
  std::string output;
  ASSERT_EQ(Tolva({"-INSTALLMMSSERVICE", "-Q"}, &output), 0) << output;
  SupervisorRecord live;
  EXPECT_TRUE(WaitFor([&] { return RelayBlockPresent(); }, 20000));
  EXPECT_TRUE(ReadLiveSupervisor(relayPidFile_, live));
  std::map<std::string, ServiceSpec> registry;
  ReadServiceRegistry(home_ + "PRIVATE/SERVICES.INI", registry);
  ASSERT_EQ(registry.count("quor-mirel"), 1u);
  EXPECT_EQ(registry["quor-mirel"].argv[0], std::string(QUOR_BIN_DIR) + "/mirel");

  EXPECT_EQ(Tolva("-STOPMMSSERVICE", &output), 0) << output;
  EXPECT_FALSE(RelayBlockPresent());
  EXPECT_FALSE(ReadLiveSupervisor(relayPidFile_, live));
  EXPECT_EQ(Tolva("-STARTMMSSERVICE", &output), 0) << output;
  EXPECT_TRUE(RelayBlockPresent());
  EXPECT_EQ(Tolva("-RESTARTMMSSERVICE", &output), 0) << output;
  EXPECT_TRUE(RelayBlockPresent());
  EXPECT_EQ(Tolva("-REMOVEMMSSERVICE", &output), 0) << output;
  EXPECT_NE(output.find("Service successfully removed!"), std::string::npos) << output;
  EXPECT_FALSE(RelayBlockPresent());
  registry.clear();
  ReadServiceRegistry(home_ + "PRIVATE/SERVICES.INI", registry);
  EXPECT_EQ(registry.count("quor-mirel"), 0u);
  // Not installed: start asks nothing and reports the relay not running.
  EXPECT_EQ(Tolva("-STARTMMSSERVICE", &output), 1) << output;
  EXPECT_FALSE(RelayBlockPresent());
}

// Run as a script would, with no terminal and no display.
TEST_F(ServiceProcessTest, SwitchesWithoutATerminalOrADisplay) {
  unsetenv("DISPLAY");
  unsetenv("WAYLAND_DISPLAY");
  unsetenv("QT_QPA_PLATFORM");
  std::string output;
  // Removing both (nothing installed) succeeds; nobody can be asked about
  // the data directory, so it stays.
  EXPECT_EQ(Tolva("-REMOVESERVICE", &output), 0) << output;
  EXPECT_NE(output.find("Service successfully removed!"), std::string::npos) << output;
  EXPECT_NE(output.find("needs a terminal"), std::string::npos) << output;
  EXPECT_EQ(Tolva({"-Q", "/r"}, &output), 0) << output;
  EXPECT_EQ(output.find("Service successfully removed!"), std::string::npos) << output;
  EXPECT_TRUE(std::filesystem::is_directory(home_ + "PRIVATE"));

  // The relay's install comes first in the table whatever the order
  // given; its removal is quiet with -Q.
  EXPECT_EQ(Tolva({"-STOPMMSSERVICE", "-INSTALLMMSSERVICE"}, &output), 0) << output;
  EXPECT_NE(output.find("Service successfully installed!"), std::string::npos) << output;
  EXPECT_EQ(Tolva({"-REMOVEMMSSERVICE", "-Q"}, &output), 0) << output;
  EXPECT_EQ(output.find("Service successfully removed!"), std::string::npos) << output;

  // An argument that is no switch (or a switch inside a longer word)
  // opens the sheet, which cannot be shown here.
  EXPECT_EQ(Tolva("-INSTALLSMSSERVICEX", &output), 1);
  EXPECT_NE(output.find("no display"), std::string::npos) << output;
}

// What the Web page applies is what the gateway serves once restarted:
// the new web port answers, the old one is closed, and a client from a
// blocked address gets the refusal page (curl as the independent client).
TEST_F(ServiceProcessTest, TheWebPagesChangesTakeEffectAfterTheRestart) {
  auto curl = [](uint16_t port, const char* from) {
    std::vector<std::string> argv{"curl", "-s", "-i", "--max-time", "10"};
    if (from) argv.insert(argv.end(), {"--interface", from});
    argv.push_back("http://127.0.0.1:" + std::to_string(port) + "/");
    std::string text;
    int code = -1;
    RunProcessCapture(argv, "", text, 20000, &code);
    return text;
  };
  char old[16] = "";
  IniFileGetProfileString((home_ + "TOLVA.INI").c_str(), "TOLVA", "WebPort", "", old, sizeof old);
  const uint16_t oldPort = static_cast<uint16_t>(std::stoi(old));
  std::string output;
  ASSERT_EQ(Tolva("-INSTALLSMSSERVICE", &output), 0) << output;
  ASSERT_TRUE(WaitFor([&] { return curl(oldPort, nullptr).rfind("HTTP/", 0) == 0; }, 30000))
      << ReadTextFile(log_);

  const uint16_t newPort = FreeLoopbackPort();
  tolva::StartUp();
  ui::FakeBackend backend;
  ui::SetUi(&backend);
  backend.onSheet = [&](ui::FakeSheet& sheet) {
    ui::FakeDialog& page = *sheet.Active();
    page.Type(302, std::to_string(newPort));
    page.Type(323, "127.0.0.7");
    page.Click(324);
    EXPECT_TRUE(sheet.PressApply());
  };
  backend.PropertySheet(
      ui::SheetSpec{"Sheet", {{"Web", &tolva::kWebTemplate, tolva::WebPageDlgProc()}}});
  ui::SetUi(nullptr);

  ASSERT_EQ(Tolva("-RESTARTSMSSERVICE", &output), 0) << output;
  ASSERT_TRUE(WaitFor([&] { return curl(newPort, nullptr).rfind("HTTP/", 0) == 0; }, 30000))
      << ReadTextFile(log_);
  EXPECT_NE(curl(newPort, "127.0.0.7").find("Connection not allowed from 127.0.0.7"),
            std::string::npos);
  EXPECT_EQ(curl(oldPort, nullptr), "");
  ASSERT_EQ(Tolva("-REMOVESMSSERVICE", &output), 0) << output;
}

// Suspend in the bound clients' dialog ends the session of a client that
// is bound to the running gateway (npm's smpp package as the client).
TEST_F(ServiceProcessTest, SuspendEndsTheBoundClientsSession) {
  if (!SmppPeerAvailable()) SKIP_WITHOUT_PEER("node with npm's smpp package");
  const uint16_t port = FreeLoopbackPort();
  std::ofstream(home_ + "TOLVA.INI", std::ios::app)
      << "SMPPPort=" << port << "\r\nSMPPServerValidateUserInterval=1\r\n";
  SmsAccountRecord record;
  ASSERT_EQ(record.SetAccountName("app"), 1);
  ASSERT_EQ(record.SetPassword("Secret1"), 1);
  record.SetSmppLoginAllowed(1);
  ASSERT_EQ(StoreSmsAccountRecord(record), 1);
  std::string output;
  ASSERT_EQ(Tolva("-INSTALLSMSSERVICE", &output), 0) << output;
  ASSERT_TRUE(WaitFor([&] { return LoopbackPortListening(port); }, 30000)) << ReadTextFile(log_);
  SmppPeer client;
  ASSERT_TRUE(client.Start("esme", {"port=" + std::to_string(port), "bind=transceiver",
                                    "system_id=app", "password=Secret1"}));
  SmppPeerLine line;
  ASSERT_TRUE(client.NextOf("RESP", line, "bind_transceiver_resp", 20000));
  ASSERT_EQ(line.Number("command_status"), 0) << line.Get("raw");

  tolva::StartUp();
  ui::FakeBackend backend;
  ui::SetUi(&backend);
  backend.onDialog["DIALOG_SMPPCLIENTS"] = [&](ui::FakeDialog& d) {
    ASSERT_EQ(d.ListCount(102), 1);
    EXPECT_EQ(d.ListText(102, 0), "app\t1 connection");
    d.Pick(102, 0);
    EXPECT_NE(d.GetText(106).find("127.0.0.1 - 1 transceiver"), std::string::npos);
    d.Click(105);
  };
  tolva::ShowSMPPClients(nullptr);
  ui::SetUi(nullptr);
  ASSERT_EQ(backend.boxes.size(), 1u);
  EXPECT_TRUE(client.NextOf("CLOSED", line, "", 30000)) << "the session was not ended";
  SmsAccountRecord after;
  ASSERT_EQ(LoadSmsAccountRecord("app", after), 1);
  EXPECT_EQ(after.SmppLoginAllowed(), 0);
  ASSERT_EQ(Tolva("-REMOVESMSSERVICE", &output), 0) << output;
}

}  // namespace

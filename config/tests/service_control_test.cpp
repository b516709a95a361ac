// Gateway service control: the program's loops over the fake manager and a
// test-named status block, the systemctl backend's argument vectors and
// answers against a stand-in systemctl, the restart trigger across the
// autumn hour, and the unit files checked by systemd-analyze.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "config/tolva/tolva.h"
#include "config/tolva/tolva_testing.h"
#include "config/ui/fake_ui.h"
#include "core/base/status_block.h"
#include "outside/halden/halden.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "platform/service_manager.h"
#include "platform/shared_memory.h"
#include "testing/peers.h"
#include "testing/test_home.h"

namespace {

class ServiceControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = MakeTestHome("tolva-service");
    ASSERT_FALSE(home_.empty());
    tolva::StartUp();
    ui::SetUi(&backend_);
    tolva::SetServiceManagerForTests(&manager_);
    tolva::SetGatewayStatusBlockBaseForTests("QUOR_TEST_TOLVA_ShMem");
    tolva::SetSleepForTests([this](uint32_t ms) {
      sleeps_.push_back(ms);
      if (block_.IsOpen()) stopBytes_ += block_.Bytes()[kGatewayStatusStopRequest];
      if (block_.IsOpen()) block_.Bytes()[kGatewayStatusStopRequest] = 0;
    });
  }
  void TearDown() override {
    tolva::SetServiceManagerForTests(nullptr);
    tolva::SetSleepForTests(nullptr);
    tolva::SetGatewayStatusBlockBaseForTests("");
    ui::SetUi(nullptr);
    block_.Close();
    RemoveTestHome(home_);
  }
  void CreateBlock() {
    ASSERT_EQ(
        CreateSharedBlock(GetStatusBlockName("QUOR_TEST_TOLVA_ShMem"), kStatusBlockBytes, block_),
        kBlockCreated);
  }

  std::string home_;
  ui::FakeBackend backend_;
  FakeServiceManager manager_;
  SharedBlock block_;
  std::vector<uint32_t> sleeps_;
  int stopBytes_ = 0;
};

TEST_F(ServiceControlTest, StopSetsTheStopByteEachRoundUntilTheServiceEnds) {
  CreateBlock();
  manager_.status = {true, false, ServiceState::kRunning};
  manager_.queriesToStop = 5;
  tolva::StopGatewayService(1);
  EXPECT_EQ(manager_.calls[1], "stop quor-tolvas");
  // Every round of 1 s finds byte 0 set.
  EXPECT_GE(sleeps_.size(), 3u);
  EXPECT_LE(sleeps_.size(), 5u);
  EXPECT_EQ(stopBytes_, static_cast<int>(sleeps_.size()));
  for (uint32_t ms : sleeps_) EXPECT_EQ(ms, 1000u);
  EXPECT_TRUE(backend_.boxes.empty());
}

TEST_F(ServiceControlTest, WaitsEndAfter120RoundsAndFailuresShowTheirTexts) {
  // A service that never stops: 120 rounds, then the loop gives up.
  manager_.status = {true, false, ServiceState::kRunning};
  manager_.queriesToStop = -1;
  tolva::StopGatewayService(1);
  EXPECT_EQ(sleeps_.size(), 120u);
  // One that never starts: 120 rounds too.
  sleeps_.clear();
  manager_.status.state = ServiceState::kStopped;
  manager_.queriesToStart = -1;
  tolva::StartGatewayService(1);
  EXPECT_EQ(sleeps_.size(), 120u);
  // Not installed: no waiting, the rights text (no elevation on Linux).
  sleeps_.clear();
  manager_.status.installed = false;
  tolva::StartGatewayService(1);
  tolva::RestartGatewayService(1);
  EXPECT_TRUE(sleeps_.empty());
  ASSERT_EQ(backend_.boxes.size(), 2u);
  EXPECT_EQ(backend_.boxes[0].text,
            "Administrator rights are required for service installation or modification.");
  EXPECT_EQ(backend_.boxes[0].flags, ui::kMbSetForeground | ui::kMbTaskModal | ui::kMbIconError);
  EXPECT_FALSE(backend_.boxes[0].owned);
  // Removing what is not installed succeeds at once: one question, no
  // action.
  manager_.calls.clear();
  EXPECT_EQ(tolva::RemoveGatewayService(1), 1);
  EXPECT_EQ(manager_.calls, std::vector<std::string>{"query quor-tolvas"});
}

TEST_F(ServiceControlTest, RestartWritesALaterTriggerStopsWaitsAndStarts) {
  manager_.status = {true, false, ServiceState::kRunning};
  manager_.queriesToStop = 2;
  manager_.queriesToStart = 1;
  IniFileWriteProfileString(tolva::Program().gatewayIniPath.c_str(), "TOLVA",
                            "ConfigurationUpdateTriggerRestart", "20991231235959");
  tolva::RestartGatewayService(0);
  char trigger[50] = "";
  IniFileGetProfileString(tolva::Program().gatewayIniPath.c_str(), "TOLVA",
                          "ConfigurationUpdateTriggerRestart", "", trigger, sizeof trigger);
  // A stored value ahead of the clock (the autumn hour) is passed by one
  // second, and this process remembers it as its own.
  EXPECT_STREQ(trigger, "21000101000000");
  EXPECT_EQ(tolva::Program().rememberedTrigger, "21000101000000");
  std::vector<std::string> actions;
  for (const std::string& call : manager_.calls) {
    if (call.rfind("query", 0) != 0) actions.push_back(call);
  }
  EXPECT_EQ(actions, (std::vector<std::string>{"stop quor-tolvas", "start quor-tolvas"}));
  EXPECT_NE(std::find(sleeps_.begin(), sleeps_.end(), 2000u), sleeps_.end());

  const struct {
    const char* stored;
    const char* expected;  // null: the clock's own time
  } cases[] = {{"20261025025959", nullptr},
               {"30000228235959", "30000301000000"},
               {"29991231235959", "30000101000000"},
               {"garbage", nullptr},
               {"", nullptr}};
  auto clock = [] {
    const LocalTime t = GetLocalTimeNow();
    char text[32];
    std::snprintf(text, sizeof text, "%04d%02d%02d%02d%02d%02d", t.year, t.month, t.day, t.hour,
                  t.minute, t.second);
    return std::string(text);
  };
  for (const auto& c : cases) {
    const std::string before = clock();
    const std::string next = tolva::NextRestartTrigger(c.stored);
    const std::string after = clock();
    if (c.expected) {
      EXPECT_EQ(next, c.expected) << c.stored;
    } else {
      EXPECT_GE(next, before) << c.stored;
      EXPECT_LE(next, after) << c.stored;
    }
    EXPECT_EQ(next.size(), 14u);
    EXPECT_EQ(next.find_first_not_of("0123456789"), std::string::npos) << c.stored;
  }
}

// A stand-in systemctl: logs its argument vector and answers `show` from a
// state file.
class SystemctlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = MakeTestHome("tolva-systemctl");
    ASSERT_FALSE(dir_.empty());
    script_ = dir_ + "/systemctl";
    std::ofstream(script_) << "#!/bin/sh\n"
                              "printf '%s\\n' \"$*\" >> '"
                           << dir_
                           << "/argv.log'\n"
                              "case \"$*\" in *show*) cat '"
                           << dir_
                           << "/state' ;; esac\n"
                              "exit $(cat '"
                           << dir_ << "/code' 2>/dev/null || echo 0)\n";
    ::chmod(script_.c_str(), 0755);
    std::filesystem::create_directories(dir_ + "/units");
  }
  void TearDown() override { RemoveTestHome(dir_); }
  void State(const std::string& text) { std::ofstream(dir_ + "/state") << text; }
  std::string Argv() {
    std::ifstream in(dir_ + "/argv.log");
    std::stringstream all;
    all << in.rdbuf();
    std::filesystem::remove(dir_ + "/argv.log");
    return all.str();
  }
  std::string dir_;
  std::string script_;
};

TEST_F(SystemctlTest, ArgumentVectorsAndAnswers) {
  auto manager =
      MakeSystemdServiceManager(script_, dir_ + "/units", false, script_, dir_ + "/sysusers");
  const struct {
    const char* state;
    bool installed;
    ServiceState expected;
  } cases[] = {
      {"LoadState=not-found\nActiveState=inactive\nUnitFileState=\n", false,
       ServiceState::kStopped},
      {"LoadState=loaded\nActiveState=active\nUnitFileState=enabled\n", true,
       ServiceState::kRunning},
      {"LoadState=loaded\nActiveState=activating\n", true, ServiceState::kStartPending},
      {"LoadState=loaded\nActiveState=deactivating\n", true, ServiceState::kStopPending},
      {"LoadState=loaded\nActiveState=failed\n", true, ServiceState::kStopped},
  };
  for (const auto& c : cases) {
    State(c.state);
    ServiceStatus status = manager->Query("quor-tolvas");
    EXPECT_EQ(status.installed, c.installed) << c.state;
    EXPECT_EQ(status.state, c.expected) << c.state;
  }
  std::string shows;
  for (int i = 0; i < 5; ++i) {
    shows += "--no-ask-password show -p LoadState,ActiveState,UnitFileState quor-tolvas.service\n";
  }
  EXPECT_EQ(Argv(), shows);

  // Install writes the unit only when none exists, and starts without
  // waiting.
  State("LoadState=not-found\n");
  ServiceSpec spec{"quor-tolvas", "Quor Messaging Gateway", {"/opt/quor/tolvas"}, "/var/lib/quor/"};
  EXPECT_EQ(manager->Install(spec), 1);
  // The units' user is declared and made before systemd loads the unit.
  EXPECT_EQ(Argv(),
            "--no-ask-password show -p LoadState,ActiveState,UnitFileState quor-tolvas.service\n" +
                dir_ +
                "/sysusers/quor.conf\n"
                "--no-ask-password daemon-reload\n"
                "--no-ask-password enable quor-tolvas.service\n"
                "--no-ask-password start --no-block quor-tolvas.service\n");
  EXPECT_TRUE(std::filesystem::exists(dir_ + "/units/quor-tolvas.service"));
  // Remove deletes only a unit this program wrote.
  EXPECT_EQ(manager->Remove("quor-tolvas"), 1);
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/units/quor-tolvas.service"));
  std::ofstream(dir_ + "/units/quor-tolvas.service") << "[Service]\nExecStart=/bin/true\n";
  EXPECT_EQ(manager->Remove("quor-tolvas"), 1);
  EXPECT_TRUE(std::filesystem::exists(dir_ + "/units/quor-tolvas.service"));
  Argv();
  // A unit file systemd has not loaded, not written by this program, is
  // left as it is.
  State("LoadState=not-found\n");
  EXPECT_EQ(manager->Install(spec), 0);
  EXPECT_NE(manager->LastError().find("not written by this program"), std::string::npos);
  EXPECT_EQ(Argv(),
            "--no-ask-password show -p LoadState,ActiveState,UnitFileState quor-tolvas.service\n");
  std::ifstream foreign(dir_ + "/units/quor-tolvas.service");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(foreign), {}),
            "[Service]\nExecStart=/bin/true\n");
  // A refusal reaches the caller with systemctl's text.
  std::ofstream(dir_ + "/code") << "1";
  State("Access denied\n");
  EXPECT_TRUE(manager->Query("quor-tolvas").accessDenied);
  EXPECT_EQ(manager->Start("quor-tolvas"), 0);
  // Asking for a password is left to polkit when there is someone to ask.
  auto asking = MakeSystemdServiceManager(script_, dir_ + "/units", true);
  Argv();
  asking->Stop("quor-tolvas");
  EXPECT_EQ(Argv(), "stop --no-block quor-tolvas.service\n");
}

TEST_F(SystemctlTest, UnitFilesPassSystemdAnalyzeVerify) {
  if (!std::filesystem::exists("/usr/bin/systemd-analyze")) {
    SKIP_WITHOUT_PEER("systemd-analyze");
  }
  // A program path with a blank, and a home with a blank and a "%": each
  // stays one word and no specifier.
  const std::string spaced = dir_ + "/bin dir";
  std::filesystem::create_directories(spaced);
  std::filesystem::create_symlink(std::string(QUOR_BIN_DIR) + "/tolvas", spaced + "/tolvas");
  const struct {
    const char* name;
    ServiceSpec spec;
  } cases[] = {
      {"quor-tolvas", {"", "Quor", {std::string(QUOR_BIN_DIR) + "/tolvas"}, "/var/lib/quor/"}},
      {"quor-mirel", {"", "Quor", {std::string(QUOR_BIN_DIR) + "/mirel"}, "/var/lib/quor/"}},
      {"quor-spaced",
       {"", "Quor 100%", {spaced + "/tolvas", "a b", "$HOME"}, "/var/lib/quor 50%/"}},
  };
  for (const auto& [name, spec] : cases) {
    const std::string unit = dir_ + "/units/" + name + ".service";
    std::ofstream(unit) << SystemdUnitText(spec);
    std::string output;
    int code = -1;
    ASSERT_EQ(RunProcessCapture({"/bin/sh", "-c",
                                 "SYSTEMD_LOG_LEVEL=warning /usr/bin/systemd-analyze verify '" +
                                     unit + "' 2>&1 >/dev/null"},
                                "", output, 60000, &code),
              1);
    EXPECT_EQ(output, "") << name;
    EXPECT_EQ(code, 0) << name;
  }
}

TEST_F(SystemctlTest, TheServiceUserDeclarationMakesTheUnitsUser) {
  if (!std::filesystem::exists("/usr/bin/systemd-sysusers")) {
    SKIP_WITHOUT_PEER("systemd-sysusers");
  }
  // systemd-sysusers itself reads the declaration, into a root of its own
  // that has the dialout group a Debian system has.
  const std::string root = dir_ + "/root";
  std::filesystem::create_directories(root + "/etc");
  std::ofstream(root + "/etc/passwd") << "root:x:0:0:root:/root:/bin/sh\n";
  std::ofstream(root + "/etc/group") << "root:x:0:\ndialout:x:20:\n";
  std::ofstream(dir_ + "/quor.conf") << ServiceUserDeclaration();
  std::string output;
  int code = -1;
  ASSERT_EQ(RunProcessCapture({"/usr/bin/systemd-sysusers", "--root=" + root, dir_ + "/quor.conf"},
                              "", output, 60000, &code),
            1);
  EXPECT_EQ(code, 0) << output;
  std::ifstream passwd(root + "/etc/passwd"), group(root + "/etc/group");
  const std::string users(std::istreambuf_iterator<char>(passwd), {});
  const std::string groups(std::istreambuf_iterator<char>(group), {});
  EXPECT_NE(users.find("\nquor:x:"), std::string::npos) << users;
  EXPECT_NE(groups.find("dialout:x:20:quor"), std::string::npos) << groups;
  EXPECT_NE(groups.find("\nquor:x:"), std::string::npos) << groups;
}

}  // namespace

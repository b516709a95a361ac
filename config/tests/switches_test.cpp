// The command-line switches over the fake service manager and backend: the
// first switch of the table acts whatever the order of the arguments,
// quiet holds back the result boxes, removing both services succeeds
// whatever becomes of the data-directory question, and arguments that are
// no switch open the sheet.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "config/tolva/tolva.h"
#include "config/tolva/tolva_testing.h"
#include "config/ui/fake_ui.h"
#include "outside/halden/halden.h"
#include "platform/service_manager.h"
#include "testing/test_home.h"

namespace {

class SwitchesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = MakeTestHome("tolva-switches");
    ASSERT_FALSE(dir_.empty());
    tolva::StartUp();
    ui::SetUi(&backend_);
    tolva::SetServiceManagerForTests(&manager_);
    tolva::SetSleepForTests([](uint32_t) {});
    tolva::SetGatewayStatusBlockBaseForTests("QUOR_TEST_SWITCHES_ShMem");
  }
  void TearDown() override {
    tolva::SetServiceManagerForTests(nullptr);
    tolva::SetSleepForTests(nullptr);
    tolva::SetGatewayStatusBlockBaseForTests("");
    tolva::Program().quiet = false;
    ui::SetUi(nullptr);
    RemoveTestHome(dir_);
  }
  // The switches on a fresh record of boxes and service actions.
  int Run(const std::vector<std::string>& args) {
    backend_.boxes.clear();
    manager_.calls.clear();
    tolva::Program().quiet = false;
    return tolva::RunCommandLine(args);
  }
  // The manager's calls other than queries.
  std::vector<std::string> Actions() const {
    std::vector<std::string> actions;
    for (const std::string& call : manager_.calls) {
      if (call.rfind("query", 0) != 0) actions.push_back(call);
    }
    return actions;
  }
  std::vector<std::string> BoxTexts() const {
    std::vector<std::string> texts;
    for (const ui::RecordedBox& box : backend_.boxes) texts.push_back(box.text);
    return texts;
  }

  std::string dir_;
  ui::FakeBackend backend_;
  FakeServiceManager manager_;
};

using Texts = std::vector<std::string>;

TEST_F(SwitchesTest, TheFirstSwitchOfTheTableActsWhateverTheArgumentOrder) {
  const struct {
    std::vector<std::string> args;
    int code;
    Texts actions;
    Texts boxes;
  } kCases[] = {
      // Install comes before start in the table.
      {{"-STARTSMSSERVICE", "-INSTALLSMSSERVICE"},
       0,
       {"install quor-tolvas", "start quor-tolvas"},
       {"Service successfully installed!"}},
      // The gateway's remove comes before install-both (nothing to remove).
      {{"-I", "/removesmsservice"}, 0, {}, {"Service successfully removed!"}},
      // Starting the relay without its service control does nothing; the
      // data directory is not touched.
      {{"-DELETEDATADIR", "-STARTMMSSERVICE"}, 0, {}, {}},
      // Quiet anywhere holds back the result box.
      {{"-installsmsservice", "/q"}, 0, {"install quor-tolvas", "start quor-tolvas"}, {}},
      // Only whole arguments count: neither is quiet nor a switch.
      {{"-Qx", "-INSTALLSMSSERVICE"},
       0,
       {"install quor-tolvas", "start quor-tolvas"},
       {"Service successfully installed!"}},
      {{"-INSTALLSMSSERVICEX"}, -1, {}, {}},
      {{"-bogus", "file.ini"}, -1, {}, {}},
      {{}, -1, {}, {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    manager_.status = ServiceStatus{};
    EXPECT_EQ(Run(c.args), c.code);
    EXPECT_EQ(Actions(), c.actions);
    EXPECT_EQ(BoxTexts(), c.boxes);
  }
  EXPECT_TRUE(std::filesystem::is_directory(HaldenDirectory(GetPrivateDataDirectory)));
}

TEST_F(SwitchesTest, RemovingBothServicesSucceedsWhateverBecomesOfTheDataQuestion) {
  const std::string privateDir = HaldenDirectory(GetPrivateDataDirectory);
  for (const char* quiet : {"", "-Q"}) {
    SCOPED_TRACE(quiet);
    manager_.status = {true, false, ServiceState::kStopped};
    std::vector<std::string> args = {"-REMOVESERVICE"};
    if (*quiet) args.push_back(quiet);
    // Nobody answers the data question (no terminal, or No): kept.
    EXPECT_EQ(Run(args), 0);
    EXPECT_EQ(Actions(), (Texts{"stop quor-tolvas", "remove quor-tolvas"}));
    const Texts removed = {"Service successfully removed!"};
    if (*quiet) {
      EXPECT_TRUE(BoxTexts().empty() ||
                  BoxTexts() == Texts{"Delete Configuration files for Quorlink?"});
    } else {
      ASSERT_FALSE(BoxTexts().empty());
      EXPECT_EQ(BoxTexts()[0], removed[0]);
    }
    EXPECT_TRUE(std::filesystem::is_directory(privateDir));
  }
  // A removal that fails is the switch's failure.
  manager_.status = {true, false, ServiceState::kStopped};
  manager_.refuse = true;
  EXPECT_EQ(Run({"/R"}), 1);
  EXPECT_EQ(BoxTexts().back(), "Service removal failed!");
}

TEST_F(SwitchesTest, AnArgumentThatIsNoSwitchOpensTheSheet) {
  auto windows = std::make_unique<ui::FakeBackend>();
  std::vector<std::string> shown;
  windows->onSheet = [&](ui::FakeSheet& sheet) {
    shown.push_back(sheet.Active()->Template().name);
    sheet.PressCancel();
  };
  EXPECT_EQ(tolva::RunProgram({"-bogus", "/x"}, [&] { return std::move(windows); }), 0);
  EXPECT_EQ(shown, Texts{"DIALOG_STATUS"});

  // Without a display it says so and fails, rather than taking the
  // argument for a bad switch.
  EXPECT_EQ(tolva::RunProgram({"-bogus"}, [] { return std::unique_ptr<ui::Backend>(); }), 1);
}

}  // namespace

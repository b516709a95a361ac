// The libraries the program binds at start, against the stand-ins of
// core/base/tests/testlibs (each case in a forked child, as a binding is
// made once per process): Ardent, Kerrin, Emberly and Fenwick in that
// order with only the entry points this program calls, the protocol trace
// on, then Corvin; and the relay's switches through Ardent's service calls,
// or their failure without them.
#include <gtest/gtest.h>

#include "config/tolva/tolva.h"
#include "config/tolva/tolva_testing.h"
#include "config/ui/fake_ui.h"
#include "core/base/tests/library_binding_fixture.h"
#include "platform/service_manager.h"

namespace {

class StartTest : public binding_fixture::LibraryBindingTest {};
using binding_fixture::Checks;
using Texts = std::vector<std::string>;

// Start-up, with a fake manager and backend for the switches.
struct Started {
  Started() {
    tolva::StartUp();
    ui::SetUi(&backend);
    tolva::SetServiceManagerForTests(&manager);
    tolva::SetSleepForTests([](uint32_t) {});
  }
  ~Started() {
    tolva::SetServiceManagerForTests(nullptr);
    tolva::SetSleepForTests(nullptr);
    ui::SetUi(nullptr);
  }
  Texts Boxes() const {
    Texts texts;
    for (const ui::RecordedBox& box : backend.boxes) texts.push_back(box.text);
    return texts;
  }
  ui::FakeBackend backend;
  FakeServiceManager manager;
};

TEST_F(StartTest, BindsArdentKerrinEmberlyFenwickThenCorvinAndRunsTheRelaySwitches) {
  EXPECT_EQ(InChild("full",
                    [](Checks& c) {
                      Started started;
                      c.Expect(tolva::RunCommandLine({"-INSTALLMMSSERVICE"}) == 0, "install code");
                      c.Expect(started.Boxes() == Texts{"Service successfully installed!"},
                               "install box");
                      const tolva::ProgramState& program = tolva::Program();
                      c.Expect(
                          program.ardent && program.kerrin && program.emberly && program.fenwick,
                          "all bound");
                      c.Expect(program.tlsAvailable, "Corvin");
                      // The fake relay runs after a start.
                      c.Expect(tolva::RunCommandLine({"-STARTMMSSERVICE"}) == 0, "start code");
                    }),
            "");
  const Texts expected = {"SMPPSetDebugMode=1",  "UCPSetDebugMode=1",   "CIMDSetDebugMode=1",
                          "sslInitLib",          "sslServerCertExists", "InstallMirelService=1",
                          "StartMirelService=1", "IsMirelServiceActive"};
  EXPECT_EQ(Calls(), expected);
}

// The gateway refuses these Kerrin, Emberly and Fenwick for entry points
// only it calls; this program takes them.  This Ardent lacks a service
// call: absent, so the relay's switches fail or do nothing.
TEST_F(StartTest, LibrariesNeedOnlyTheEntryPointsThisProgramCalls) {
  EXPECT_EQ(InChild("required_missing",
                    [](Checks& c) {
                      Started started;
                      c.Expect(tolva::RunCommandLine({"/installmmsservice"}) == 1, "install code");
                      c.Expect(started.Boxes() == Texts{"Service installation failed!"},
                               "install box");
                      const tolva::ProgramState& program = tolva::Program();
                      c.Expect(!program.ardent, "Ardent absent");
                      c.Expect(program.kerrin && program.emberly && program.fenwick,
                               "protocol libraries bound");
                      c.Expect(tolva::RunCommandLine({"-REMOVEMMSSERVICE"}) == 1, "remove code");
                      c.Expect(tolva::RunCommandLine({"-STOPMMSSERVICE"}) == 0, "stop code");
                    }),
            "");
  const Texts expected = {"SMPPSetDebugMode=1", "UCPSetDebugMode=1", "CIMDSetDebugMode=1"};
  EXPECT_EQ(Calls(), expected);
}

}  // namespace

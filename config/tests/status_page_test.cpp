// The Status page over the fake backend and the fake service manager, on
// fixture files in a test home: link and relay connection markers, day
// counter files, the gateway's status block and the SMPP clients' flags.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "config/tolva/templates.h"
#include "config/tolva/tolva.h"
#include "config/tolva/tolva_testing.h"
#include "config/ui/fake_ui.h"
#include "core/base/day_counters.h"
#include "core/base/link_error_file.h"
#include "core/base/status_block.h"
#include "outside/halden/halden.h"
#include "platform/service_manager.h"
#include "platform/shared_memory.h"
#include "testing/fake_clock.h"
#include "testing/test_home.h"

namespace {

// Runs the Status page inside a fake property sheet and checks how its texts, colours and enabled
// buttons follow the state around it. A test sets up that state in files, shared memory blocks,
// the fake service manager and the global tolva::Program(), then passes RunPage a body that
// inspects the open page. The page is not told of later changes: the body alters the state, calls
// Tick and reads the controls again. Program() and the test hooks are shared by the whole process,
// so SetUp puts them in a known state and TearDown detaches what points into the fixture.
constexpr int kGatewayStatus = 1004;
constexpr int kRelayStatus = 1015;
constexpr int kLinkLabel = 1030;
constexpr int kLinkSummary = 1031;
constexpr int kLinkDetails = 1032;
constexpr int kQueueLabel = 1050;
constexpr int kQueueValue = 1051;
constexpr int kQueueView = 1052;
constexpr int kSmppLabel = 1053;
constexpr int kSmppValue = 1054;
constexpr int kSmppView = 1055;
constexpr int kViewLogFiles = 1060;
// Good states are checked as "not red", so the tests do not fix which other colour the page uses.
constexpr uint32_t kRed = 0xFF0000;
// Counter row r: label 1100 + 4r, then today, 7 and 30 days.
int CounterCell(int row, int column) {
  // Row 6, column 3 gives 1100 + 24 + 3 = 1127. Column 0 is the label, which is why a row takes
  // four ids.
  return 1100 + 4 * row + column;
}

// A ".CTR" file with `values` at the given slots.
void WriteCounter(const std::string& path, std::initializer_list<std::pair<int, uint32_t>> values) {
  // Slots that are not named stay 0. The slot numbers are not checked, so callers must keep them
  // below kDayCounterSlots.
  uint32_t slots[kDayCounterSlots] = {};
  for (const auto& [slot, value] : values) slots[slot] = value;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  // The slots are written as raw 32-bit values in the machine's own byte order, with no header.
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(slots), sizeof slots);
}

// The library's entries are plain function pointers that carry no object, so the state has to be
// static. It outlives a test, and one that uses it must set both flags first.
struct RelayStandIn {
  static inline bool installed = false;
  static inline bool running = false;
  static int Installed() { return installed; }
  static int Active() { return running; }
  static int Action(int) { return 1; }
};

class StatusPageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = MakeTestHome("tolva-status");
    ASSERT_FALSE(dir_.empty());
    home_ = dir_ + "/";
    // The clock is fixed before StartUp and the page run, so the day slots and the year in the
    // counter file names do not depend on the real date.
    gFakeNow = Day(2026, 6, 15);
    SetClockForTests(FakeNow);
    tolva::StartUp();
    // StartUp and earlier tests share one Program(), so pending edits or a queue size left behind
    // would bring up questions or colours that a test does not expect.
    tolva::Program().changesPending = false;
    tolva::Program().changesApplied = false;
    tolva::Program().outboundQueueSize = 0;
    ui::SetUi(&backend_);
    tolva::SetServiceManagerForTests(&manager_);
    tolva::SetSleepForTests([](uint32_t) {});
    // Gives the gateway's status block a name of its own, so the page reads the block a test
    // creates and not that of a running gateway.
    tolva::SetGatewayStatusBlockBaseForTests("QUOR_TEST_STATUS_ShMem");
    privateDir_ = HaldenDirectory(GetPrivateDataDirectory);
  }
  void TearDown() override {
    // A test may have pointed this at a library object on its own stack, which is gone by now. The
    // hooks below are cleared while backend_ and manager_ still exist.
    tolva::Program().ardent = nullptr;
    tolva::SetServiceManagerForTests(nullptr);
    tolva::SetSleepForTests(nullptr);
    tolva::SetGatewayStatusBlockBaseForTests("");
    SetClockForTests(nullptr);
    ui::SetUi(nullptr);
    RemoveTestHome(dir_);
  }
  void RunPage(const std::function<void(ui::FakeDialog&, ui::FakeSheet&)>& body) {
    // The sheet has one page, so Active() is the Status page. Capturing body by reference works
    // because the script runs inside the PropertySheet call below.
    backend_.onSheet = [&](ui::FakeSheet& sheet) { body(*sheet.Active(), sheet); };
    backend_.PropertySheet(
        ui::SheetSpec{"Sheet", {{"Service", &tolva::kStatusTemplate, tolva::StatusPageDlgProc()}}});
  }

  std::string dir_, home_, privateDir_;
  ui::FakeBackend backend_;
  FakeServiceManager manager_;
};

TEST_F(StatusPageTest, LinkAndRelayConnectionErrorsShowOnlyWhileTheGatewayRuns) {
  std::ofstream(home_ + "TOLVA.INI") << "[TOLVA]\r\nModem1=SMPP - smsc.example.net:2775\r\n"
                                        "Modem3=COM3:\r\n";
  WriteLinkErrorFile("SMPP - smsc.example.net:2775", "Connection refused");
  // COM3 gets an empty error text and must not be listed, so a marker counts as a failure only if
  // it says something.
  WriteLinkErrorFile("COM3:", "");
  // Relay connections: one failing, one well, one hidden that is passed over.
  for (const char* name : {"operator-a", "operator-b", ".old"})
    std::filesystem::create_directories(home_ + "VASPOUT/" + name);
  std::ofstream(privateDir_ + "MIRELROUTE--operator-a.ERR") << "HTTP 503";
  // This marker has an error text, but its directory name starts with a dot, so the route must
  // stay out of the details.
  std::ofstream(privateDir_ + "MIRELROUTE--.old.ERR") << "gone";

  // The first field says whether the service is installed, the last one its state. Installed but
  // stopped must read differently from not installed.
  manager_.status = {true, false, ServiceState::kStopped};
  RunPage([&](ui::FakeDialog& page, ui::FakeSheet&) {
    // Stopped: no details, even though markers exist, and red.
    EXPECT_EQ(page.GetText(kLinkSummary), "Service is NOT active");
    EXPECT_EQ(page.GetText(kLinkDetails), "");
    EXPECT_EQ(page.ItemColor(kLinkLabel), kRed);
    EXPECT_EQ(page.GetText(kGatewayStatus), "Service is NOT Active");
    EXPECT_EQ(page.ItemColor(kGatewayStatus), kRed);

    // From here the markers are the same as before and just the service state differs, so the
    // details that appear are due to the gateway running.
    manager_.status.state = ServiceState::kRunning;
    page.Tick(1);
    EXPECT_EQ(page.GetText(kLinkSummary), "ERROR");
    EXPECT_EQ(page.GetText(kLinkDetails),
              "SMPP - smsc.example.net:2775 : Connection refused\r\n"
              "MIREL Route operator-a : HTTP 503\r\n");
    EXPECT_EQ(page.ItemColor(kLinkSummary), kRed);
    EXPECT_EQ(page.ItemColor(kLinkDetails), kRed);
    EXPECT_EQ(page.GetText(kGatewayStatus), "Service is Active");
    EXPECT_NE(page.ItemColor(kGatewayStatus), kRed);

    // Mended: both go well again.
    WriteLinkErrorFile("SMPP - smsc.example.net:2775", nullptr);
    std::filesystem::remove(privateDir_ + "MIRELROUTE--operator-a.ERR");
    page.Tick(1);
    EXPECT_EQ(page.GetText(kLinkSummary), "All Connections OK");
    EXPECT_EQ(page.GetText(kLinkDetails), "");
    EXPECT_NE(page.ItemColor(kLinkLabel), kRed);
  });
}

TEST_F(StatusPageTest, ServiceTextsFollowThePortBytesOfTheStatusBlocks) {
  SharedBlock block;
  // The block must exist before the page opens and stay open while it runs. Asking for
  // kBlockCreated makes the test stop if the call reports anything else.
  ASSERT_EQ(
      CreateSharedBlock(GetStatusBlockName("QUOR_TEST_STATUS_ShMem"), kStatusBlockBytes, block),
      kBlockCreated);
  SharedBlock relayBlock;
  ASSERT_EQ(
      CreateSharedBlock(GetStatusBlockName(kRelayStatusBlockBase), kStatusBlockBytes, relayBlock),
      kBlockCreated);
  tolva::ArdentLibrary relay;
  relay.IsMirelServiceInstalled = RelayStandIn::Installed;
  relay.IsMirelServiceActive = RelayStandIn::Active;
  relay.InstallMirelService = relay.RemoveMirelService = relay.StartMirelService =
      relay.StopMirelService = relay.RestartMirelService = RelayStandIn::Action;
  // Program() now points at a local object. It stays valid for the RunPage call below, and
  // TearDown clears the pointer.
  tolva::Program().ardent = &relay;
  RelayStandIn::installed = false;
  RelayStandIn::running = false;

  manager_.status = {false, false, ServiceState::kStopped};
  RunPage([&](ui::FakeDialog& page, ui::FakeSheet&) {
    EXPECT_EQ(page.GetText(kGatewayStatus), "Service is NOT Installed");
    EXPECT_EQ(page.GetText(kRelayStatus), "Service is NOT Installed");
    // With neither service installed there is nothing to start or stop, so both buttons must be
    // off.
    EXPECT_FALSE(page.IsEnabled(tolva::kIdGatewayStart));
    EXPECT_FALSE(page.IsEnabled(tolva::kIdRelayStop));

    manager_.status = {true, false, ServiceState::kRunning};
    RelayStandIn::installed = RelayStandIn::running = true;
    struct Case {
      size_t gatewayByte, relayByte;
      const char* gatewayText;
      const char* relayText;
    };
    // Web before SMPP, HTTP before SMTP; the port bytes the services set.
    const Case cases[] = {
        {0, 0, "Service is Active", "Service is Active"},
        {kGatewayStatusSmppPortFailed, kRelayStatusSmtpPortFailed,
         "ERROR:  SMPP Server Port already in use", "ERROR:  SMTP Port already in use"},
        {kGatewayStatusWebPortFailed, kRelayStatusWebPortFailed, "ERROR:  Web Port already in use",
         "ERROR:  HTTP Port already in use"},
    };
    for (const Case& c : cases) {
      if (c.gatewayByte) block.Bytes()[c.gatewayByte] = 1;
      if (c.relayByte) relayBlock.Bytes()[c.relayByte] = 1;
      page.Tick(1);
      EXPECT_EQ(page.GetText(kGatewayStatus), c.gatewayText);
      EXPECT_EQ(page.GetText(kRelayStatus), c.relayText);
      const bool good = std::string(c.gatewayText) == "Service is Active";
      // Comparing two booleans checks both directions at once: red on an error, and not red when
      // all is well.
      EXPECT_EQ(page.ItemColor(kGatewayStatus) == kRed, !good);
      EXPECT_EQ(page.ItemColor(kRelayStatus) == kRed, !good);
      // A port error still counts as running, so Stop stays on and Start stays off in all three
      // cases.
      EXPECT_TRUE(page.IsEnabled(tolva::kIdRelayStop));
      EXPECT_FALSE(page.IsEnabled(tolva::kIdRelayStart));
    }
  });
}

TEST_F(StatusPageTest, CountersQueueAndSmppClients) {
  // Today is 15 June 2026 (slot 165); January's days come in for none of
  // the sums, and MMS from users (VASP row) adds the modems' count.
  const std::string stats = privateDir_ + "STATS/";
  // Slots count from 0 on 1 January, so 160 is 10 June, 140 is 21 May and 130 is 11 May. Seven
  // days take 10 + 5 = 15 and thirty days add 100 for 115. The 7 at slot 130 lies 35 days back and
  // must not be added.
  WriteCounter(stats + "SMSSENT-2026.CTR", {{165, 10}, {160, 5}, {140, 100}, {130, 7}});
  WriteCounter(stats + "MMSIN-VASP-2026.CTR", {{165, 2}});
  // Today's VASP row is 2 + 3 = 5. Slot 150 is 31 May, outside the 7 days but inside the 30, which
  // makes 2 + 3 + 1 = 6 there.
  WriteCounter(stats + "MMSIN-MODEM-2026.CTR", {{165, 3}, {150, 1}});
  // The threshold is compared strictly: a queue of 5 is not yet red, a queue of 6 is.
  std::ofstream(home_ + "TOLVA.INI") << "[TOLVA]\r\nAlertEMailQueueSize=5\r\n";
  SharedBlock block;
  ASSERT_EQ(
      CreateSharedBlock(GetStatusBlockName("QUOR_TEST_STATUS_ShMem"), kStatusBlockBytes, block),
      kBlockCreated);
  manager_.status = {true, false, ServiceState::kRunning};

  RunPage([&](ui::FakeDialog& page, ui::FakeSheet&) {
    // SMS Sent: today 10, 7 days 15, 30 days 115; other rows empty, no "0".
    EXPECT_EQ(page.GetText(CounterCell(1, 1)), "10");
    EXPECT_EQ(page.GetText(CounterCell(1, 2)), "15");
    EXPECT_EQ(page.GetText(CounterCell(1, 3)), "115");
    EXPECT_EQ(page.GetText(CounterCell(0, 1)), "");
    EXPECT_EQ(page.GetText(CounterCell(6, 1)), "5");
    EXPECT_EQ(page.GetText(CounterCell(6, 3)), "6");
    EXPECT_EQ(page.GetText(CounterCell(6, 0)), "MMS Processed (VASP):");

    // An empty queue is never red; above the threshold it is.
    EXPECT_EQ(page.GetText(kQueueValue), "Empty");
    EXPECT_NE(page.ItemColor(kQueueLabel), kRed);
    tolva::Program().outboundQueueSize = 5;
    page.Tick(1);
    EXPECT_EQ(page.GetText(kQueueValue), "5");
    EXPECT_NE(page.ItemColor(kQueueValue), kRed);
    tolva::Program().outboundQueueSize = 6;
    page.Tick(1);
    EXPECT_EQ(page.ItemColor(kQueueLabel), kRed);
    EXPECT_EQ(page.ItemColor(kQueueValue), kRed);

    // The SMPP server does not listen: the row is off and empty.
    EXPECT_FALSE(page.IsEnabled(kSmppLabel));
    EXPECT_FALSE(page.IsEnabled(kSmppView));
    EXPECT_EQ(page.GetText(kSmppValue), "");
    // This byte alone switches the row on; the service state was already running while the row was
    // off.
    block.Bytes()[kGatewayStatusSmppListening] = 1;
    page.Tick(1);
    EXPECT_TRUE(page.IsEnabled(kSmppValue));
    EXPECT_TRUE(page.IsEnabled(kSmppView));
    page.Click(kSmppView);
    EXPECT_EQ(backend_.dialogsOpened, std::vector<std::string>{"DIALOG_SMPPCLIENTS"});
    // The flag directory has no flags yet, and a listening server without clients shows "0" where
    // one that does not listen shows an empty text.
    EXPECT_EQ(page.GetText(kSmppValue), "0");
    const std::string flags = privateDir_ + "SMPPData/ActiveUsers/";
    // A directory with the flag extension and a file with another one must both be left out, so 2
    // is the count of the two real flags. Those streams close at once, so this count does not need
    // the flags to be held open.
    std::filesystem::create_directories(flags + "dir.FLG");
    std::ofstream(flags + "127.0.0.1-40000-T-alice.FLG");
    std::ofstream(flags + "127.0.0.1-40001-R-bob.FLG");
    std::ofstream(flags + "notes.txt");
    page.Tick(1);
    EXPECT_EQ(page.GetText(kSmppValue), "2");
  });
}

TEST_F(StatusPageTest, QueueWithoutThresholdNeverTurnsRed) {
  // There is no AlertEMailQueueSize key here, and a missing threshold must mean "no alarm", not a
  // limit of 0 that any queue would exceed.
  tolva::Program().outboundQueueSize = 100000;
  RunPage([&](ui::FakeDialog& page, ui::FakeSheet&) {
    EXPECT_EQ(page.GetText(kQueueValue), "100000");
    EXPECT_NE(page.ItemColor(kQueueValue), kRed);
  });
}

TEST_F(StatusPageTest, RemoveQuestionAndRestartQuestionAfterApply) {
  manager_.status = {true, false, ServiceState::kRunning};
  RunPage([&](ui::FakeDialog& page, ui::FakeSheet& sheet) {
    // No to "Are you sure?": installed, and the box is ticked again.
    backend_.Answer(ui::kAnswerNo);
    page.Click(tolva::kIdGatewayRunAsService);
    EXPECT_EQ(backend_.boxes.back().text, "Are you sure?");
    EXPECT_TRUE(page.IsChecked(tolva::kIdGatewayRunAsService));
    // The ticked box alone could hide a removal that was carried out, so the manager's call list
    // is searched as well.
    EXPECT_EQ(manager_.calls.end(),
              std::find(manager_.calls.begin(), manager_.calls.end(), "remove quor-tolvas"));

    // An apply with edits: the next tick asks to restart, once.
    tolva::Program().changesPending = true;
    EXPECT_TRUE(sheet.PressApply());
    EXPECT_TRUE(tolva::Program().changesApplied);
    // The count is taken after the apply, so the one extra box found later can come only from the
    // tick.
    const size_t boxes = backend_.boxes.size();
    backend_.Answer(ui::kAnswerNo);
    page.Tick(1);
    ASSERT_EQ(backend_.boxes.size(), boxes + 1);
    EXPECT_EQ(backend_.boxes.back().text.rfind("Configuration changes have been applied", 0), 0u);
    EXPECT_FALSE(tolva::Program().changesPending);
    EXPECT_TRUE(tolva::Program().changesApplied);  // the exit asks again
    // A second tick must add no box, or the user would be asked again at every refresh.
    page.Tick(1);
    EXPECT_EQ(backend_.boxes.size(), boxes + 1);
  });
  // Every question shown must have used a queued answer; one that nobody expected would be counted
  // here.
  EXPECT_EQ(backend_.unscripted, 0);
}

TEST_F(StatusPageTest, LogFilesDialogListsByKindAndShowsInTheOwnViewer) {
  const std::string logs = HaldenDirectory(GetLogDirectory);
  std::filesystem::create_directories(logs);
  for (const char* name : {"smsout20260615.log", "smsin20260615.log", "mireldebug.log"})
    std::ofstream(logs + name) << name;
  RunPage([&](ui::FakeDialog& page, ui::FakeSheet&) {
    backend_.onDialog["DIALOG_LOGFILES"] = [&](ui::FakeDialog& files) {
      EXPECT_EQ(files.ListCount(102), 3);  // "*.log"
      // Entry 1 of the kind list narrows the three files to one. The list must be filled again by
      // the pick itself, as no tick follows.
      files.Pick(101, 1);                  // "smsout*.log"
      ASSERT_EQ(files.ListCount(102), 1);
      EXPECT_EQ(files.ListText(102, 0), "smsout20260615.log");
      backend_.onDialog["DIALOG_LOGVIEW"] = [&](ui::FakeDialog& viewer) {
        EXPECT_EQ(viewer.GetText(101), "smsout20260615.log");
        viewer.Click(ui::kIdOk);
      };
      // OK opens the viewer on the one file left, though the script never picked it. The list
      // dialog stays open afterwards, so Cancel is needed to end it.
      files.Click(ui::kIdOk);
      files.Click(ui::kIdCancel);
    };
    page.Click(kViewLogFiles);
  });
  EXPECT_EQ(backend_.dialogsOpened,
            (std::vector<std::string>{"DIALOG_LOGFILES", "DIALOG_LOGVIEW"}));
}

TEST_F(StatusPageTest, TheQueueViewButtonOpensTheOutboundQueueViewer) {
  std::filesystem::create_directories(home_ + "Q");
  // The queue size in Program() is still 0 from SetUp, yet the viewer must report 1 message, so
  // its count comes from the request files. The View button has to work with that size of 0 too.
  std::ofstream(home_ + "Q/00000001.REQ") << "[SMS]\r\nPhoneNumber=+1\r\n";
  RunPage([&](ui::FakeDialog& page, ui::FakeSheet&) {
    EXPECT_TRUE(page.IsEnabled(kQueueView));
    backend_.onDialog["DIALOG_SMSQ"] = [&](ui::FakeDialog& viewer) {
      EXPECT_EQ(viewer.GetText(101), "Outbound SMS Message Queue:  1 message");
    };
    page.Click(kQueueView);
  });
  EXPECT_EQ(backend_.dialogsOpened, std::vector<std::string>{"DIALOG_SMSQ"});
}

}  // namespace

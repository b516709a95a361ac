// The connections page over the fake backend on fixture INIs: the list,
// pending edits carried in the items, Apply's keys and sections, Cancel,
// and the restart question.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "config/tolva/tolva.h"
#include "config/tolva/tolva_testing.h"
#include "config/ui/fake_ui.h"
#include "core/base/link_error_file.h"
#include "outside/halden/halden.h"
#include "platform/service_manager.h"
#include "testing/test_home.h"

namespace {

std::string ReadRaw(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

// The links 1, 2, 3 and 7 (4 empty), their sections, a link no longer
// listed, an IP modem's section and settings of other pages.
constexpr char kFixture[] =
    "; gateway settings\r\n"
    "[TOLVA]\r\n"
    "Debug=Yes\r\n"
    "Modem1=SMPP - smsc.example.net:2775\r\n"
    "Modem2=COM3:\r\n"
    "Modem3=IPModem - 10.0.0.5:23\r\n"
    "Modem4=\r\n"
    "Modem7=HTTP - web.example.net:80\r\n"
    "WebPort = 8800\r\n"
    "\r\n"
    "[SMPP - smsc.example.net:2775]\r\n"
    "SystemID=gw\r\n"
    "SystemType=VMA\r\n"
    "[Modem - COM3:]\r\n"
    "PIN=1234\r\n"
    "[IPModem - 10.0.0.5:23]\r\n"
    "Username=admin\r\n"
    "[SMPP - old.example.net:2775]\r\n"
    "SystemID=old\r\n"
    "[HTTP - web.example.net:80]\r\n"
    "URL=http://web.example.net/send\r\n"
    "[Accounts]\r\n"
    "Kept=1\r\n";

class ConnectionsPageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = MakeTestHome("tolva-links");
    ASSERT_FALSE(dir_.empty());
    ini_ = dir_ + "/TOLVA.INI";
    // The link dialogs need their libraries: the real ones of the build.
    setenv("QUOR_LIB_DIR", QUOR_BIN_DIR, 1);
    tolva::StartUp();
    tolva::Program().changesPending = false;
    tolva::Program().changesApplied = false;
    tolva::Program().statusDialogEnabled = true;
    ui::SetUi(&backend_);
    tolva::SetServiceManagerForTests(&manager_);
    tolva::SetSleepForTests([](uint32_t) {});
    tolva::SetGatewayStatusBlockBaseForTests("QUOR_TEST_LINKS_ShMem");
  }
  void TearDown() override {
    tolva::SetServiceManagerForTests(nullptr);
    tolva::SetSleepForTests(nullptr);
    tolva::SetGatewayStatusBlockBaseForTests("");
    ui::SetUi(nullptr);
    RemoveTestHome(dir_);
  }
  void Write(const std::string& text) { std::ofstream(ini_, std::ios::binary) << text; }
  void RunPage(const std::function<void(ui::FakeSheet&, ui::FakeDialog&)>& body) {
    backend_.onSheet = [&](ui::FakeSheet& sheet) { body(sheet, *sheet.Active()); };
    backend_.PropertySheet(ui::SheetSpec{
        "Sheet", {{"SMSC", &tolva::kModemsTemplate, tolva::ConnectionsPageDlgProc()}}});
  }
  // The selected link's dialog (SMPP or modem) gets `value` typed into its
  // field `id` and OK; an SMPP link is saved without its live test (the gateway runs and
  // the administrator declines to stop it).
  void EditWith(int id, const std::string& value) {
    manager_.status.installed = true;
    manager_.status.state = ServiceState::kRunning;
    backend_.onDialog.clear();
    backend_.onDialog["DIALOG_SMPP"] = [this, id, value](ui::FakeDialog& d) {
      d.Type(id, value);
      backend_.Answer(ui::kAnswerNo);
      d.Click(ui::kIdOk);
    };
    backend_.onDialog["DIALOG_ROUTING"] = [id, value](ui::FakeDialog& d) {
      d.Type(id, value);
      d.Click(ui::kIdOk);
    };
  }
  std::vector<std::string> Items(ui::FakeDialog& page) {
    std::vector<std::string> items;
    for (int i = 0; i < page.ListCount(102); ++i) items.push_back(page.ListText(102, i));
    return items;
  }

  std::string dir_, ini_;
  ui::FakeBackend backend_;
  FakeServiceManager manager_;
};

TEST_F(ConnectionsPageTest, PendingEditsStayInTheItemsUntilApplyWritesExactlyThem) {
  Write(kFixture);
  RunPage([&](ui::FakeSheet& sheet, ui::FakeDialog& page) {
    // Links 1 to 3 and 7, names only on show.
    EXPECT_EQ(Items(page), (std::vector<std::string>{"SMPP - smsc.example.net:2775",
                                                     "COM3:", "IPModem - 10.0.0.5:23",
                                                     "HTTP - web.example.net:80"}));
    EXPECT_EQ(page.ListSelection(102), 0);
    EXPECT_FALSE(page.IsShown(106));
    EXPECT_EQ(page.TimerPeriod(1), 1000u);

    // Two edits of one key and one of another: each key once, after a TAB.
    EditWith(104, "CMT");
    page.Click(107);
    EXPECT_EQ(backend_.dialogsOpened.back(), "DIALOG_SMPP");
    EditWith(104, "WAP");
    page.Click(107);
    EditWith(111, "pw=1");
    page.Click(107);
    const std::string unchanged =
        "\tSenderAddressOverride=Yes\tReceive=No\tReceiveMMS=No\tUseSSL=No";
    EXPECT_EQ(page.ListText(102, 0),
              "SMPP - smsc.example.net:2775\tSMPPVersion=v3.4"
              "\tPassword=pw=1\tSystemType=WAP" +
                  unchanged);
    EXPECT_TRUE(tolva::Program().changesPending);
    EXPECT_TRUE(sheet.Core().ApplyEnabled());
    // A value set back to the stored one leaves no edit; the pending value
    // is what the dialog shows first.
    backend_.onDialog["DIALOG_SMPP"] = [this](ui::FakeDialog& d) {
      EXPECT_EQ(d.GetText(111), "pw=1");
      EXPECT_EQ(d.GetText(104), "WAP");
      d.Type(104, "vma");
      backend_.Answer(ui::kAnswerNo);
      d.Click(ui::kIdOk);
    };
    page.Click(107);
    EXPECT_EQ(page.ListText(102, 0),
              "SMPP - smsc.example.net:2775\tSMPPVersion=v3.4\tPassword=pw=1" + unchanged);
    // The modem's PIN deleted (an empty value); the modem dialog opens for
    // every other name.
    page.ListSelect(102, 1);
    EditWith(104, "");
    page.DoubleClick(102);
    EXPECT_EQ(backend_.dialogsOpened.back(), "DIALOG_ROUTING");
    EXPECT_EQ(page.ListText(102, 1), "COM3:\tPIN=\tReceiveSMS=No\tReceiveMMS=No");

    // Remove asks with the item as the caption; No keeps it.
    page.ListSelect(102, 3);
    backend_.Answer(ui::kAnswerNo);
    page.Click(104);
    EXPECT_EQ(backend_.boxes.back().text, "Remove connection from the selected list?");
    EXPECT_EQ(backend_.boxes.back().title, "HTTP - web.example.net:80");
    EXPECT_EQ(backend_.boxes.back().flags, ui::kMbIconQuestion | ui::kMbYesNoCancel);
    EXPECT_EQ(page.ListCount(102), 4);
    // Remove the IP modem and the HTTP link: nothing written yet.
    backend_.Answer(ui::kAnswerYes);
    page.Click(104);
    page.ListSelect(102, 2);
    backend_.Answer(ui::kAnswerYes);
    page.Click(104);
    EXPECT_EQ(ReadRaw(ini_), kFixture);

    EXPECT_TRUE(sheet.PressApply());
    EXPECT_EQ(Items(page), (std::vector<std::string>{"SMPP - smsc.example.net:2775", "COM3:"}));
    EXPECT_TRUE(tolva::Program().changesApplied);
  });
  // The list renumbered, the removed numbers deleted, the edited keys
  // written, the sections of links no longer listed deleted but the IP
  // modem's kept; every other byte as it was.
  EXPECT_EQ(ReadRaw(ini_),
            "; gateway settings\r\n"
            "[TOLVA]\r\n"
            "Debug=Yes\r\n"
            "Modem1=SMPP - smsc.example.net:2775\r\n"
            "Modem2=COM3:\r\n"
            "WebPort = 8800\r\n"
            "\r\n"
            "[SMPP - smsc.example.net:2775]\r\n"
            "SystemID=gw\r\n"
            "SystemType=VMA\r\n"
            "SMPPVersion=v3.4\r\n"
            "Password=pw=1\r\n"
            "SenderAddressOverride=Yes\r\n"
            "Receive=No\r\n"
            "ReceiveMMS=No\r\n"
            "UseSSL=No\r\n"
            "[Modem - COM3:]\r\n"
            "ReceiveSMS=No\r\n"
            "ReceiveMMS=No\r\n"
            "[IPModem - 10.0.0.5:23]\r\n"
            "Username=admin\r\n"
            "[Accounts]\r\n"
            "Kept=1\r\n");
}

TEST_F(ConnectionsPageTest, CancelWritesNothingAndAnEmptyListIsAskedAbout) {
  Write(kFixture);
  RunPage([&](ui::FakeSheet& sheet, ui::FakeDialog& page) {
    EditWith(104, "CMT");
    page.Click(107);
    page.Click(104);  // unscripted: Cancel
    backend_.Answer(ui::kAnswerYes);
    EXPECT_TRUE(sheet.PressCancel());
    EXPECT_EQ(backend_.boxes.back().text, "Exit without saving configuration changes?");
  });
  EXPECT_EQ(ReadRaw(ini_), kFixture);

  Write("[TOLVA]\r\nModem1=\r\n");
  RunPage([&](ui::FakeSheet& sheet, ui::FakeDialog& page) {
    EXPECT_EQ(page.ListCount(102), 0);
    EXPECT_TRUE(page.IsShown(106));
    for (int id : {101, 102, 103, 104, 107, 108}) EXPECT_FALSE(page.IsShown(id)) << id;
    EXPECT_TRUE(page.IsShown(105));
    // Without a selection the buttons say so.
    page.Click(103);
    EXPECT_EQ(backend_.boxes.back().text, "No connection selected");
    EXPECT_EQ(backend_.boxes.back().flags, ui::kMbIconError);
    // Leaving the page asks; No keeps the sheet on it.
    backend_.Answer(ui::kAnswerNo);
    EXPECT_NE(page.Send(ui::kKillActive), 0);
    EXPECT_EQ(backend_.boxes.back().text,
              "No SMSC connections or modems are defined.  SMS Gateway will be "
              "inactive.\r\n\r\nContinue?");
    backend_.Answer(ui::kAnswerYes);
    EXPECT_EQ(page.Send(ui::kKillActive), 0);
    (void)sheet;
  });
}

TEST_F(ConnectionsPageTest, AddAsksForTheKindAndOpensItsDialog) {
  Write(kFixture);
  RunPage([&](ui::FakeSheet&, ui::FakeDialog& page) {
    const struct {
      int radio;
      const char* dialog;
    } cases[] = {{102, "DIALOG_ADDMODEM"}, {103, "DIALOG_SMPP"}, {104, "DIALOG_HTTP"}};
    for (const auto& c : cases) {
      backend_.onDialog["DIALOG_SMSCTYPE"] = [c](ui::FakeDialog& d) {
        d.Click(c.radio);
        d.Click(ui::kIdOk);
      };
      page.Click(105);
      EXPECT_EQ(backend_.dialogsOpened.back(), c.dialog);
    }
    // Cancel in the chooser opens nothing; cancelled dialogs add nothing.
    backend_.onDialog["DIALOG_SMSCTYPE"] = [](ui::FakeDialog& d) { d.Click(ui::kIdCancel); };
    page.Click(105);
    EXPECT_EQ(backend_.dialogsOpened.back(), "DIALOG_SMSCTYPE");
    EXPECT_EQ(page.ListCount(102), 4);
  });
}

TEST_F(ConnectionsPageTest, StatusLinesAndTheRestartQuestionAfterApply) {
  Write("[TOLVA]\r\nModem1=SMPP - a:2775\r\nModem2=COM3:\r\n");
  tolva::Program().outboundQueueSize = 3;
  RunPage([&](ui::FakeSheet& sheet, ui::FakeDialog& page) {
    EXPECT_TRUE(page.Tick(1));
    EXPECT_EQ(page.GetText(109), "Outbound Message Queue:  3 messages");
    EXPECT_EQ(page.GetText(110), "SMSC Status:  Service is NOT active");
    // A running gateway with a failing link: the lines in red.
    manager_.status.installed = true;
    manager_.status.state = ServiceState::kRunning;
    WriteLinkErrorFile("COM3:", "No response from modem");
    page.Send(ui::kSetActive);
    page.Tick(1);
    EXPECT_EQ(page.GetText(110), "SMSC Status:  ERROR");
    EXPECT_EQ(page.GetText(111), "COM3: : No response from modem\r\n");
    EXPECT_EQ(page.ItemColor(110), 0xCC0000u);
    WriteLinkErrorFile("COM3:", nullptr);
    page.Send(ui::kSetActive);
    page.Tick(1);
    EXPECT_EQ(page.GetText(110), "SMSC Status:  All Connections OK");
    EXPECT_EQ(page.GetText(111), "");
    EXPECT_EQ(page.ItemColor(110), 0u);

    // A removed link, applied: the next tick asks for the restart (no
    // Status page asks instead); Yes restarts the gateway.
    page.ListSelect(102, 1);
    backend_.Answer(ui::kAnswerYes);
    page.Click(104);
    EXPECT_TRUE(sheet.PressApply());
    const size_t boxes = backend_.boxes.size();
    backend_.Answer(ui::kAnswerYes);
    page.Tick(1);
    ASSERT_EQ(backend_.boxes.size(), boxes + 1);
    EXPECT_EQ(backend_.boxes.back().text,
              "Configuration changes have been applied, do you wish to restart the service for "
              "the changes to take effect?");
    EXPECT_EQ(backend_.boxes.back().flags, ui::kMbIconQuestion | ui::kMbYesNo);
    EXPECT_FALSE(tolva::Program().changesPending);
    EXPECT_FALSE(tolva::Program().changesApplied);
    bool stopped = false;
    for (const std::string& call : manager_.calls) stopped = stopped || call == "stop quor-tolvas";
    EXPECT_TRUE(stopped);
    // Asked once.
    page.Tick(1);
    EXPECT_EQ(backend_.boxes.size(), boxes + 1);
  });
  // The list as applied, and the restart's trigger.
  EXPECT_EQ(ReadRaw(ini_).rfind("[TOLVA]\r\nModem1=SMPP - a:2775\r\nConfigurationUpdateTrigger", 0),
            0u)
      << ReadRaw(ini_);
}

TEST_F(ConnectionsPageTest, GetPendingValueFindsTheFirstEntryOfAKey) {
  std::string value;
  EXPECT_EQ(tolva::GetPendingValue("PIN=1\tMMSURL=a=b\tpin=2", "MMSURL", value), 1);
  EXPECT_EQ(value, "a=b");
  EXPECT_EQ(tolva::GetPendingValue("PIN=1\tMMSURL=a=b\tpin=2", "pin", value), 1);
  EXPECT_EQ(value, "1");
  EXPECT_EQ(tolva::GetPendingValue("PINCODE=1\tPIN=", "PIN", value), 1);
  EXPECT_EQ(value, "");
  value = "x";
  EXPECT_EQ(tolva::GetPendingValue("PINCODE=1", "PIN", value), 0);
  EXPECT_EQ(value, "");
  EXPECT_EQ(tolva::GetPendingValue(nullptr, "PIN", value), 0);
}

}  // namespace

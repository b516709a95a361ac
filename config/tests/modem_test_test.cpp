// The modem test against the scripted AT modem (testing/at_modem.py): on a
// pseudo-terminal the device map names "COM7", and behind a terminal
// server over TCP with telnet negotiation and a login.  Each scenario ends
// in the box the administrator sees.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "config/tolva/tolva.h"
#include "config/tolva/tolva_testing.h"
#include "config/ui/fake_ui.h"
#include "outside/halden/halden.h"
#include "outside/halden/modem_map.h"
#include "platform/serial_device.h"
#include "platform/service_manager.h"
#include "testing/at_modem.h"
#include "testing/peers.h"
#include "testing/test_home.h"
#include "testing/wait_for.h"

namespace {

// A modem that takes no message format and does not tell its SMS service.
constexpr char kNoFormats[] =
    R"({"formats": [], "rules": [{"match": "AT\\+CSMS\\?", "reply": "\r\nERROR\r\n"}]})";

// The search resumes one character after each hit, so overlapping hits count too: "aa" is found
// twice in "aaa". Callers pass a whole log line with its newline, so a longer command that begins
// the same way is not counted.
size_t Occurrences(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

using BoxList = std::vector<std::pair<std::string, unsigned>>;

// The general box that closes an attempt in which the device could not be opened. It follows a box
// with the system's error where there is one, and stands alone otherwise.
constexpr char kAccessFailed[] =
    "Unable to access modem, ensure that it is powered on and passes diagnostic tests.";

class ModemTestTest : public ::testing::Test {
 protected:
  // The modem's link is dir_ + "/modem7", and MODEMS.INI maps COM7 to that same path. StartModem
  // must therefore keep using it, or TestModem would look for "COM7:" elsewhere.
  void SetUp() override {
    if (!AtModemAvailable()) SKIP_WITHOUT_PEER("python3-gammu (Debian python3-gammu)");
    dir_ = MakeTestHome("tolva-modem");
    ASSERT_FALSE(dir_.empty());
    tolva::StartUp();
    // Program() is shared by the whole process and the Add Modem test leaves changesPending set,
    // so each test starts by putting the flags back.
    tolva::Program().oldModemHandler = false;
    tolva::Program().changesPending = false;
    tolva::Program().changesApplied = false;
    ui::SetUi(&backend_);
    tolva::SetServiceManagerForTests(&manager_);
    // Pauses are recorded instead of waited for. The test of the refused SMS service would
    // otherwise stand still for 8 times 5000 ms, or 40 seconds.
    tolva::SetSleepForTests([this](uint32_t ms) { sleeps_.push_back(ms); });
    tolva::SetGatewayStatusBlockBaseForTests("QUOR_TEST_MODEM_ShMem");
    std::ofstream(dir_ + "/MODEMS.INI") << "[Devices]\r\nCOM7=" << dir_ << "/modem7\r\n";
  }
  // The hooks point to members of this fixture, and the sleep hook captures it, so all are
  // withdrawn before the fixture is destroyed. The modem is stopped first because its link lies in
  // the home that is removed last.
  void TearDown() override {
    modem_.Stop();
    tolva::SetServiceManagerForTests(nullptr);
    tolva::SetSleepForTests(nullptr);
    tolva::SetGatewayStatusBlockBaseForTests("");
    ui::SetUi(nullptr);
    RemoveTestHome(dir_);
  }
  void StartModem(const std::string& scenario) {
    ASSERT_TRUE(modem_.StartOnPty(dir_, scenario, dir_ + "/modem7")) << modem_.Output();
  }
  // The boxes' texts and icons after the open's "Initialised" box.
  BoxList Boxes() const {
    // The box of the speed search is left out by its prefix, since the speed follows it in the
    // text. The others keep their order, so a comparison with a whole list also proves that no
    // further box appeared.
    BoxList boxes;
    for (const ui::RecordedBox& box : backend_.boxes)
      if (box.text.rfind("Initialised modem at ", 0) != 0) boxes.emplace_back(box.text, box.flags);
    return boxes;
  }
  // Only pauses of exactly this length count, so shorter waits elsewhere in the test do not
  // disturb the number.
  size_t Sleeps(uint32_t ms) const { return std::count(sleeps_.begin(), sleeps_.end(), ms); }

  std::string dir_;
  ui::FakeBackend backend_;
  FakeServiceManager manager_;
  AtModem modem_;
  std::vector<uint32_t> sleeps_;
};

TEST_F(ModemTestTest, ScenariosEndInTheirBoxes) {
  // Each row is one modem and the outcome it must lead to. With a PIN given, a ready modem is only
  // queried and is not sent the PIN; a wrong PIN ends the test before AT+CSMS=0. For the
  // AT+CMGS=86 probe a plain OK is the failure, while a refusal with +CMS ERROR still passes.
  const struct {
    const char* what;
    const char* scenario;
    const char* pin;
    int passed;
    const char* box;
    unsigned icon;
    const char* logged;     // a line the modem must have seen
    // Null where a row has nothing to rule out.
    const char* notLogged;  // one it must not
  } cases[] = {
      {"PDU mode", R"({})", "", 1, "Modem successfully tested!", ui::kMbIconInformation,
       "CMD AT+CMGS=86\n", "CMD AT+CMGF=1\n"},
      {"text only", R"({"formats": [1]})", "", 1,
       "Modem successfully tested!\r\n\r\nModem supports text messages only.",
       ui::kMbIconInformation, "CMD AT+CMGF=1\n", "CMD AT+CMGS=86\n"},
      {"PIN ready", R"({})", "1234", 1, "Modem successfully tested!", ui::kMbIconInformation,
       "CMD AT+CPIN?\n", "CMD AT+CPIN=\"1234\"\n"},
      {"PIN sent", R"({"pin": "1234"})", "1234", 1, "Modem successfully tested!",
       ui::kMbIconInformation, "CMD AT+CPIN=\"1234\"\n", nullptr},
      {"PIN wrong", R"({"pin": "1234"})", "9999", 0, "Invalid PIN --\r\n\r\n\r\n+CME ERROR: 16\r\n",
       ui::kMbIconError, "CMD AT+CPIN=\"9999\"\n", "CMD AT+CSMS=0\n"},
      {"CMGS probe answered OK", R"({"rules": [{"match": "AT\\+CMGS=86", "reply": "\r\nOK\r\n"}]})",
       "", 0, "Modem does not properly support command for sending SMS (AT+CMGS)", ui::kMbIconError,
       "CMD AT+CMGS=86\n", nullptr},
      {"CMGS probe refused",
       R"({"rules": [{"match": "AT\\+CMGS=86", "reply": "\r\n+CMS ERROR: 302\r\n"}]})", "", 1,
       "Modem successfully tested!", ui::kMbIconInformation, "CMD AT+CMGS=86\n", nullptr},
      {"neither PDU nor text", kNoFormats, "", 0,
       "Modem does not support SMS text or PDU mode commands --\r\n\r\n\r\nERROR\r\n",
       ui::kMbIconError, "CMD AT+CMGF=1\n", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Without this the boxes of the previous row would still be in the list, and both the
    // comparison of the whole list and the look at the first box would be wrong.
    backend_.boxes.clear();
    StartModem(c.scenario);
    EXPECT_EQ(tolva::TestModem(nullptr, "COM7:", c.pin), c.passed);
    EXPECT_EQ(Boxes(), (BoxList{{c.box, c.icon}}));
    // The second row forbids the AT+CMGS=86 that the first one requires, so the log has to begin
    // anew with each started modem.
    const std::string log = modem_.Log();
    EXPECT_NE(log.find(c.logged), std::string::npos) << log;
    if (c.notLogged) {
      EXPECT_EQ(log.find(c.notLogged), std::string::npos) << log;
    }
    // The speed search's box came first, and the port is free again.
    ASSERT_FALSE(backend_.boxes.empty());
    EXPECT_EQ(backend_.boxes.front().text, "Initialised modem at 115200 bps");
    std::string error;
    // TestModem must have closed the device by now, because a device still held would be refused
    // as in use. The modem has to be running for this, hence the stop comes after it.
    EXPECT_TRUE(OpenMappedModemDevice("COM7:", error).IsOpen()) << error;
    modem_.Stop();
  }
}

TEST_F(ModemTestTest, SmsServiceRefusedIsTriedEightTimesFiveSecondsApart) {
  StartModem(R"({"csms": [], "rules": [{"match": "AT\\+CSMS\\?", "reply": "\r\nERROR\r\n"}]})");
  EXPECT_EQ(tolva::TestModem(nullptr, "COM7:", ""), 0);
  ASSERT_EQ(Boxes().size(), 1u);
  EXPECT_EQ(Boxes()[0].first, "Modem does not support SMS --\r\n\r\n\r\nERROR\r\n");
  EXPECT_EQ(Boxes()[0].second, ui::kMbIconError);
  // The eight pauses go with eight state queries but nine requests for service 128, so one of
  // those requests has no state query of its own.
  EXPECT_EQ(Sleeps(5000), 8u);
  // Each attempt asks both services and the state.
  EXPECT_EQ(Occurrences(modem_.Log(), "CMD AT+CSMS=128\n"), 9u);
  EXPECT_EQ(Occurrences(modem_.Log(), "CMD AT+CSMS?\n"), 8u);
}

// A modem the gateway holds is refused, never opened a second time.
TEST_F(ModemTestTest, ADeviceInUseIsRefusedWithoutDisturbingItsHolder) {
  StartModem(R"({})");
  std::string error;
  // The handle stays open until the end of the test, so the device is in use during the whole
  // TestModem call.
  ModemDevice held = OpenMappedModemDevice("COM7:", error);
  ASSERT_TRUE(held.IsOpen()) << error;
  EXPECT_EQ(tolva::TestModem(nullptr, "COM7:", ""), 0);
  EXPECT_EQ(Boxes(), (BoxList{{"Unable to access modem at COM7: -- Error 5 -- Access is "
                               "denied.\r\nAnother application is already using this device.",
                               ui::kMbIconError},
                              {kAccessFailed, ui::kMbIconError}}));
  // The refusal must come before any command reaches the modem. This is checked before the holder
  // writes, as its own AT would appear in the log as well.
  EXPECT_EQ(modem_.Log().find("CMD "), std::string::npos) << modem_.Log();
  // The holder still talks to its modem.
  ASSERT_TRUE(held.SetSpeed(115200));
  ASSERT_TRUE(held.WriteAll("AT\r", 2000));
  char reply[64];
  // The text is built from the returned length, so the buffer needs no terminating null.
  const long got = held.Read(reply, sizeof reply - 1, 200, 3000);
  ASSERT_GT(got, 0);
  EXPECT_NE(std::string(reply, static_cast<size_t>(got)).find("OK"), std::string::npos);
}

TEST_F(ModemTestTest, NamesTheMapDoesNotKnow) {
  // A serial port without an entry says so; a line name fails on its own.
  EXPECT_EQ(tolva::TestModem(nullptr, "COM9:", ""), 0);
  // An assertion that ends the test here, because the next line indexes the list. Only the start
  // of the first box is compared; the wording after "Error 2 -- " is left open.
  ASSERT_EQ(Boxes().size(), 2u);
  EXPECT_EQ(Boxes()[0].first.rfind("Unable to access modem at COM9: -- Error 2 -- ", 0), 0u)
      << Boxes()[0].first;
  backend_.boxes.clear();
  // Without the colon the name is taken as a line and not as a serial port, so the box with the
  // error number is missing.
  EXPECT_EQ(tolva::TestModem(nullptr, "COM9", ""), 0);
  EXPECT_EQ(Boxes(), (BoxList{{kAccessFailed, ui::kMbIconError}}));
}

TEST_F(ModemTestTest, AnIpModemIsNegotiatedLoggedInAndTested) {
  if (!SocatAvailable()) SKIP_WITHOUT_PEER("socat");
  const uint16_t port = FreeLoopbackPort();
  const std::string name = "IPModem - 127.0.0.1:" + std::to_string(port);
  std::ofstream(dir_ + "/TOLVA.INI", std::ios::binary)
      << "[TOLVA]\r\nModem1=" << name << "\r\n[" << name
      << "]\r\nUsername=alice\r\nPassword=s3cret\r\nIPModemInitWaitFor1=port>\r\n"
         "IPModemInitSend1=modem1\\r\r\n";
  // The backslash and r in IPModemInitSend1 are two characters in the INI, but the script waits
  // for a real carriage return, so the login only goes on if the program converts them.
  ASSERT_TRUE(modem_.StartOnTcp(dir_, R"({
      "telnet": [["DO", 1], ["DO", 3], ["WILL", 1], ["SB", 24, "01"]],
      "login": [{"prompt": "\r\nUsername: ", "field": "Username"},
                {"prompt": "Password: ", "field": "Password"}],
      "script": [{"prompt": "port> ", "expect": "\r"}]})",
                                port))
      << modem_.Output();
  EXPECT_EQ(tolva::TestModem(nullptr, name, ""), 1);
  EXPECT_EQ(Boxes(), (BoxList{{"Modem successfully tested!", ui::kMbIconInformation}}));
  const std::string log = modem_.Log();
  // Each line must occur somewhere in the log; their order is not checked. Of the options the
  // server asks for, 1 is refused with WONT and 3 accepted with WILL. The two CMD lines show that
  // AT commands follow the login.
  for (const char* line :
       {"TELNET DO 3\n", "TELNET WILL 3\n", "TELNET WONT 1\n", "LOGIN Username=alice\n",
        "LOGIN Password=s3cret\n", "SCRIPT \"modem1\\r\"\n", "CMD ATE1\n", "CMD AT+CMGS=86\n"})
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
}

// Add Modem offers the map's devices that open and no listed link, and adds
// the tested one with its PIN; a failed test keeps the dialog open.
TEST_F(ModemTestTest, AddModemOffersFreeDevicesAndAddsTheTestedOne) {
  StartModem(R"({"pin": "4711"})");
  // This replaces the map from SetUp. Of its four entries COM8 leads to no device and COM2 is
  // already the link Modem1, which leaves the line name and COM7, the latter offered with a colon.
  std::ofstream(dir_ + "/MODEMS.INI")
      << "[Devices]\r\nCOM7=" << dir_ << "/modem7\r\nCOM8=" << dir_ << "/absent\r\nCOM2=" << dir_
      << "/modem7\r\nGSM Line=" << dir_ << "/modem7\r\n";
  std::ofstream(dir_ + "/TOLVA.INI", std::ios::binary) << "[TOLVA]\r\nModem1=COM2:\r\n";
  backend_.onDialog["DIALOG_ADDMODEM"] = [&](ui::FakeDialog& d) {
    std::vector<std::string> offered;
    for (int i = 0; i < d.ListCount(102); ++i) offered.push_back(d.ListText(102, i));
    EXPECT_EQ(offered, (std::vector<std::string>{"GSM Line", "COM7:"}));
    d.Pick(102, 1);
    d.Type(105, "1111");
    // The button tests the picked device with the typed PIN. 1111 fails and leaves the dialog
    // open; the second click with 4711 passes, and no OK is needed to close it.
    d.Click(103);
    EXPECT_FALSE(d.Ended());
    EXPECT_EQ(Boxes().back().first.rfind("Invalid PIN --", 0), 0u);
    d.Type(105, "4711");
    d.Click(103);
  };
  // The body runs inside PropertySheet, and its click on 105 opens the dialog scripted above, so
  // both scripts must be set before the sheet is shown.
  backend_.onSheet = [&](ui::FakeSheet& sheet) {
    ui::FakeDialog& page = *sheet.Active();
    page.Click(105);
    // The new link comes after COM2: at index 1, selected, with the PIN appended behind a tab.
    EXPECT_EQ(page.ListText(102, 1), "COM7:\tPIN=4711");
    EXPECT_EQ(page.ListSelection(102), 1);
    EXPECT_TRUE(tolva::Program().changesPending);
  };
  backend_.PropertySheet(
      ui::SheetSpec{"Sheet", {{"SMSC", &tolva::kModemsTemplate, tolva::ConnectionsPageDlgProc()}}});
  EXPECT_EQ(backend_.dialogsOpened.front(), "DIALOG_ADDMODEM");
}

// The page's Test while the gateway runs and Lusk is absent: asked, the
// gateway stopped, the modem tested, the gateway started again; a failing
// modem is offered for removal.
TEST_F(ModemTestTest, TestFromThePageStopsAndStartsTheRunningGateway) {
  StartModem(kNoFormats);
  std::ofstream(dir_ + "/TOLVA.INI", std::ios::binary)
      << "[TOLVA]\r\nModem1=COM7:\r\n[Modem - COM7:]\r\nPIN=4711\r\n";
  manager_.status.installed = true;
  manager_.status.state = ServiceState::kRunning;
  backend_.onSheet = [&](ui::FakeSheet& sheet) {
    ui::FakeDialog& page = *sheet.Active();
    backend_.Answer(ui::kAnswerNo);
    page.Click(103);
    EXPECT_EQ(backend_.boxes.back().text,
              "Service must be temporarily stopped to permit the connection to be tested.\r\n\r\n"
              "Continue?");
    EXPECT_EQ(modem_.Log().find("CMD "), std::string::npos);
    backend_.Answer(ui::kAnswerYes);
    // Three boxes follow the Yes: the one of the speed search, the failed format test and the
    // offer to remove the link. OK to the last one empties the list.
    for (int box = 0; box < 3; ++box) backend_.Answer(ui::kAnswerOk);
    page.Click(103);
    EXPECT_EQ(backend_.boxes.back().text,
              "Modem is not functioning properly.  It will be removed from the selected list.");
    EXPECT_EQ(backend_.boxes.back().flags, ui::kMbIconError | ui::kMbOkCancel);
    EXPECT_EQ(page.ListCount(102), 0);
    EXPECT_FALSE(tolva::Program().changesPending);
  };
  backend_.PropertySheet(
      ui::SheetSpec{"Sheet", {{"SMSC", &tolva::kModemsTemplate, tolva::ConnectionsPageDlgProc()}}});
  std::string calls;
  // Status queries are dropped, since their number does not matter here. What remains must be one
  // stop and then one start, which also proves that the earlier No touched nothing.
  for (const std::string& call : manager_.calls)
    if (call.rfind("query", 0) != 0) calls += call + ";";
  EXPECT_EQ(calls, "stop quor-tolvas;start quor-tolvas;");
  // The PIN of the link's section was the one tried.
  EXPECT_NE(modem_.Log().find("CMD AT+CPIN?\n"), std::string::npos);
}

}  // namespace

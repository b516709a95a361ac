// The SMPP server's options dialog and its bound clients over the fake
// backend: the options' four keys, the client list from flag files held
// as the gateway holds them (a released flag goes at the next refresh),
// the detail text, and Suspend and Edit on the account file.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "config/tolva/tolva.h"
#include "config/ui/fake_ui.h"
#include "core/accounts/sms_account_record.h"
#include "outside/halden/halden.h"
#include "platform/shared_file.h"
#include "testing/test_home.h"

namespace {

// Drives the SMPP options and clients dialogs with scripts on a fake backend, while the test plays
// the gateway's part on disk. A test prepares INI, account or flag files in its own home, stores a
// script under a template name in backend_.onDialog, then calls DialogBox to run that script
// against the dialog procedure. What the screen shows is checked inside the script, and what was
// stored mostly after DialogBox returns. Open handles in held_ stand for live connections, so
// closing one is how a test ends a connection.
constexpr int kEnquireLink = 121;
constexpr int kCharset = 130;
constexpr int kUseTlv = 131;
constexpr int kMaxConnections = 134;
constexpr int kClients = 102;
constexpr int kSuspend = 105;
constexpr int kEditUser = 104;
constexpr int kDetail = 106;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class SmppServerTest : public ::testing::Test {
 protected:
  // The assertion leaves SetUp when no home could be made, so no path is built from an empty dir_.
  // The flag directory is looked up after the home exists and is created here because Bind opens
  // files in it.
  void SetUp() override {
    dir_ = MakeTestHome("tolva-smppserver");
    ASSERT_FALSE(dir_.empty());
    home_ = dir_ + "/";
    tolva::StartUp();
    ui::SetUi(&backend_);
    flags_ = HaldenDirectory(GetPrivateDataDirectory) + "SMPPData/ActiveUsers/";
    std::filesystem::create_directories(flags_);
  }
  // Handles go first so that no flag is still open when the home is deleted, and the backend is
  // detached before backend_, a member of this fixture, is destroyed.
  void TearDown() override {
    held_.clear();
    ui::SetUi(nullptr);
    RemoveTestHome(dir_);
  }
  void Ini(const std::string& text) { std::ofstream(home_ + "TOLVA.INI") << text; }
  std::string Key(const char* section, const char* key) {
    char value[256] = "";
    // The default "\x01" comes back for a missing key, which tells a removed key from one stored
    // with an empty value.
    IniFileGetProfileString((home_ + "TOLVA.INI").c_str(), section, key, "\x01", value,
                            sizeof value);
    return value;
  }
  // A flag held open as the gateway holds it for a bound connection.
  SharedFile* Bind(const std::string& name) {
    auto file = std::make_unique<SharedFile>();
    // kOpenAlways creates the flag if it is absent. The check is an EXPECT because a gtest ASSERT
    // cannot be used in a function that returns a value.
    EXPECT_EQ(OpenShared(flags_ + name, kAccessRead | kAccessWrite, kShareRead,
                         Disposition::kOpenAlways, *file),
              1);
    held_.push_back(std::move(file));
    return held_.back().get();
  }
  // Empties the slot but keeps it in the vector. Each SharedFile is its own heap object, so
  // pointers from other Bind calls stay valid.
  void Release(SharedFile* file) {
    for (auto& h : held_)
      if (h.get() == file) h.reset();
  }

  std::string dir_, home_, flags_;
  std::vector<std::unique_ptr<SharedFile>> held_;
  ui::FakeBackend backend_;
};

TEST_F(SmppServerTest, OptionsLoadAndOkWritesTheFourKeysCancelNothing) {
  // The stored limit of 0 is shown as 4, the charset name is matched to its list entry regardless
  // of case, and the enquire link key is left out so that its field shows 120.
  const std::string fixture =
      "[TOLVA]\r\nSMPPServerMaxConnectionsPerUser=0\r\n[SMPP]\r\nUseTLV=y\r\n"
      "SMSCCharset=ISO-8859-15\r\n";
  Ini(fixture);
  backend_.onDialog["DIALOG_SMPPSERVER"] = [&](ui::FakeDialog& d) {
    EXPECT_TRUE(d.IsChecked(kUseTlv));
    EXPECT_EQ(d.GetText(kCharset), "iso-8859-15 (Latin-9)");
    EXPECT_EQ(d.GetText(kEnquireLink), "120");
    EXPECT_EQ(d.GetText(kMaxConnections), "4");
    d.Click(kUseTlv);
    d.Type(kEnquireLink, "");
    d.Click(ui::kIdCancel);
  };
  EXPECT_EQ(
      backend_.DialogBox(tolva::kSmppServerTemplate, tolva::SMPPServerOptionsDlgProc(), nullptr),
      0);
  // The whole file is compared, so a Cancel that merely rewrote the same keys in another layout
  // would fail too.
  EXPECT_EQ(ReadAll(home_ + "TOLVA.INI"), fixture);

  backend_.onDialog["DIALOG_SMPPSERVER"] = [&](ui::FakeDialog& d) {
    // The file is still the fixture, so the box opens ticked and this click clears it. OK then
    // leaves no UseTLV key at all instead of storing a "no".
    d.Click(kUseTlv);
    d.Pick(kCharset, 1);
    d.Type(kEnquireLink, "");
    d.Type(kMaxConnections, "7");
    d.Click(ui::kIdOk);
  };
  EXPECT_EQ(
      backend_.DialogBox(tolva::kSmppServerTemplate, tolva::SMPPServerOptionsDlgProc(), nullptr),
      1);
  EXPECT_EQ(Key("SMPP", "UseTLV"), "\x01");
  EXPECT_EQ(Key("SMPP", "SMSCCharset"), "IA5");
  EXPECT_EQ(Key("TOLVA", "SMPPServerEnquireLink"), "\x01");
  EXPECT_EQ(Key("TOLVA", "SMPPServerMaxConnectionsPerUser"), "7");

  // "Default" removes the character set; an empty field shows 120 again.
  backend_.onDialog["DIALOG_SMPPSERVER"] = [&](ui::FakeDialog& d) {
    EXPECT_EQ(d.GetText(kEnquireLink), "120");
    EXPECT_EQ(d.GetText(kCharset), "IA5 (GSM)");
    d.Pick(kCharset, 0);
    d.Click(ui::kIdOk);
  };
  backend_.DialogBox(tolva::kSmppServerTemplate, tolva::SMPPServerOptionsDlgProc(), nullptr);
  EXPECT_EQ(Key("SMPP", "SMSCCharset"), "\x01");
}

TEST_F(SmppServerTest, BoundClientsAreCountedFromTheFlagsTheGatewayHolds) {
  Bind("10.0.0.1-4000-T-alice.FLG");
  SharedFile* second = Bind("10.0.0.1-4001-T-alice.FLG");
  Bind("10.0.0.1-4002-R-alice.FLG");
  Bind("10.0.0.2-4100-S-alice.FLG");
  Bind("10.0.0.9-5000-T-bob-smith.FLG");
  // Flags of connections that have ended, and names that are no flags.
  std::ofstream(flags_ + "10.0.0.3-1-T-carol.FLG");
  // Held like a live flag but without a port, so its shape alone must rule it out. The directory
  // below has a well-formed name and must be passed over because it is no file.
  Bind("10.0.0.4-T-bad.FLG");
  std::filesystem::create_directories(flags_ + "1-2-T-dir.FLG");

  backend_.onDialog["DIALOG_SMPPCLIENTS"] = [&](ui::FakeDialog& d) {
    ASSERT_EQ(d.ListCount(kClients), 2);
    EXPECT_EQ(d.ListText(kClients, 0), "alice\t4 connections");
    EXPECT_EQ(d.ListText(kClients, 1), "bob-smith\t1 connection");
    // Carol's flag was written and closed at once, so nobody holds it, and the dialog has deleted
    // it before the script starts.
    EXPECT_FALSE(std::filesystem::exists(flags_ + "10.0.0.3-1-T-carol.FLG"));
    EXPECT_EQ(d.GetText(kDetail), "");
    d.Pick(kClients, 0);
    EXPECT_EQ(d.GetText(kDetail),
              "0 messages sent this month\r\n\r\nConnections:\r\n"
              "10.0.0.1 - 2 transceiver, 1 receiver\r\n10.0.0.2 - 1 sender\r\n");
    // A connection ends: its entry changes in place and stays selected.
    Release(second);
    EXPECT_TRUE(d.Tick(1));
    EXPECT_EQ(d.ListText(kClients, 0), "alice\t3 connections");
    EXPECT_EQ(d.ListSelection(kClients), 0);
    EXPECT_NE(d.GetText(kDetail).find("10.0.0.1 - 1 transceiver, 1 receiver"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(flags_ + "10.0.0.1-4001-T-alice.FLG"));
    d.Click(ui::kIdOk);
  };
  backend_.DialogBox(tolva::kSmppClientsTemplate, tolva::SMPPClientsDlgProc(), nullptr);
  EXPECT_EQ(backend_.dialogsOpened.back(), "DIALOG_SMPPCLIENTS");
}

TEST_F(SmppServerTest, SuspendClearsSmppLoginAndEmptiesTheCreditFile) {
  SmsAccountRecord r;
  r.SetAccountName("alice");
  r.SetFullName("Alice");
  r.SetSmppLoginAllowed(1);
  ASSERT_EQ(StoreSmsAccountRecord(r), 1);
  const std::string credit = tolva::GetAccountDirectory("alice") + "SMS.CTR";
  // The file needs some content first, or the size of 0 checked at the end would prove nothing.
  std::ofstream(credit) << "1500000";
  // The flag is what puts alice in the list; without it there would be no row to pick.
  Bind("10.0.0.1-4000-T-alice.FLG");
  backend_.onDialog["DIALOG_SMPPCLIENTS"] = [&](ui::FakeDialog& d) {
    // Nothing selected: nothing happens.
    d.Click(kSuspend);
    EXPECT_TRUE(backend_.boxes.empty());
    d.Pick(kClients, 0);
    d.Click(kSuspend);
    ASSERT_EQ(backend_.boxes.size(), 1u);
    // With position 0, rfind can match only at the start, so this is a prefix test and the rest of
    // the message is left open. The mask 0xF0 keeps the icon bits of the flags.
    EXPECT_EQ(backend_.boxes[0].text.rfind("SMPP access disabled for account.", 0), 0u);
    EXPECT_EQ(backend_.boxes[0].flags & 0xF0, ui::kMbIconInformation);
  };
  backend_.DialogBox(tolva::kSmppClientsTemplate, tolva::SMPPClientsDlgProc(), nullptr);
  SmsAccountRecord after;
  ASSERT_EQ(LoadSmsAccountRecord("alice", after), 1);
  EXPECT_EQ(after.SmppLoginAllowed(), 0);
  // The full name must survive, which shows that suspending changes the stored record and does not
  // replace it with a blank one.
  EXPECT_EQ(after.FullName(), "Alice");
  ASSERT_TRUE(std::filesystem::exists(credit));
  EXPECT_EQ(std::filesystem::file_size(credit), 0u);
}

TEST_F(SmppServerTest, EditStoresTheRecordUnderTheSelectedName) {
  SmsAccountRecord r;
  r.SetAccountName("alice");
  r.SetFullName("Alice");
  ASSERT_EQ(StoreSmsAccountRecord(r), 1);
  Bind("10.0.0.1-4000-T-alice.FLG");
  // The editor opens from inside the clients dialog's script, so its own script must be in place
  // before the outer DialogBox call.
  backend_.onDialog["DIALOG_USERINFO"] = [&](ui::FakeDialog& editor) {
    editor.Click(ui::kIdCancel);
  };
  backend_.onDialog["DIALOG_SMPPCLIENTS"] = [&](ui::FakeDialog& d) {
    d.Pick(kClients, 0);
    d.Click(kEditUser);
  };
  backend_.DialogBox(tolva::kSmppClientsTemplate, tolva::SMPPClientsDlgProc(), nullptr);
  EXPECT_EQ(backend_.dialogsOpened,
            (std::vector<std::string>{"DIALOG_SMPPCLIENTS", "DIALOG_USERINFO"}));
  SmsAccountRecord after;
  ASSERT_EQ(LoadSmsAccountRecord("alice", after), 1);
  // The editor was cancelled, so the record must still load with the name it had.
  EXPECT_EQ(after.FullName(), "Alice");
}

}  // namespace

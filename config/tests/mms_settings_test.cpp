// The MMS receive settings of a link over the fake backend: what OK
// writes, how the stored routing is read back, the COM port warning, and
// the dial-up controls without Lusk.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "config/tolva/tolva.h"
#include "config/ui/fake_ui.h"
#include "core/accounts/sms_account_record.h"
#include "outside/halden/halden.h"
#include "testing/test_home.h"

namespace {

std::string ReadRaw(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

class MmsSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = MakeTestHome("tolva-mms");
    ASSERT_FALSE(dir_.empty());
    ini_ = dir_ + "/TOLVA.INI";
    tolva::StartUp();
    ui::SetUi(&backend_);
    // Two outbound connections of the relay, one of them MM7.
    for (const auto& [name, protocol] : {std::pair{"mm7a", "MM7"}, std::pair{"eaif1", "EAIF"}}) {
      std::filesystem::create_directories(dir_ + "/VASPOUT/" + name);
      std::ofstream(dir_ + "/VASPOUT/" + name + "/VASP.INI")
          << "[VASP]\r\nProtocol=" << protocol << "\r\n";
    }
    // Accounts: only those that may log in over SMTP are offered.
    SmsUserFile file = nullptr;
    ASSERT_TRUE(SMSOpenUserFile(&file, kHaldenReadWrite));
    for (const auto& [name, smtp] : {std::pair{"bob", 1}, std::pair{"carol", 0}}) {
      SmsAccountRecord record;
      record.SetAccountName(name);
      record.SetSmtpLoginAllowed(smtp);
      ASSERT_TRUE(SMSAddUser(file, record.bytes.data()));
    }
    SMSCloseUserFile(file);
  }
  void TearDown() override {
    ui::SetUi(nullptr);
    RemoveTestHome(dir_);
  }
  void Write(const std::string& text) { std::ofstream(ini_, std::ios::binary) << text; }
  int Show(const std::string& link, std::function<void(ui::FakeDialog&)> body) {
    backend_.onDialog["DIALOG_MMSSETTINGS"] = std::move(body);
    return tolva::ShowMMSSettings(nullptr, link);
  }

  std::string dir_, ini_;
  ui::FakeBackend backend_;
};

TEST_F(MmsSettingsTest, OkWritesTheUrlAndRoutingAndKeepsTheDialUpWithoutLusk) {
  Write(
      "[TOLVA]\r\nModem1=GSM Line\r\n[Modem - GSM Line]\r\nPIN=1\r\nUseDial=Yes\r\n"
      "APN=internet\r\nAPNPass=secret\r\n");
  EXPECT_EQ(Show("GSM Line",
                 [](ui::FakeDialog& d) {
                   // Lusk is absent: the dial-up is off and cannot be edited.
                   EXPECT_FALSE(d.IsEnabled(110));
                   for (int id : {112, 114, 116, 117, 119, 130, 131}) EXPECT_FALSE(d.IsEnabled(id));
                   EXPECT_EQ(d.GetText(114), "internet");
                   // The lists: MM7 connections, accounts with SMTP login.
                   EXPECT_EQ(d.ListCount(108), 1);
                   EXPECT_EQ(d.ListText(108, 0), "mm7a");
                   EXPECT_EQ(d.ListCount(122), 2);
                   EXPECT_EQ(d.ListText(122, 1), "bob");
                   EXPECT_EQ(d.ListText(130, 0), "(none)");
                   EXPECT_TRUE(d.IsChecked(104));
                   EXPECT_FALSE(d.IsEnabled(108));
                   d.Type(102, "HTTP://10.2.2.2/mms");
                   d.Click(105);
                   EXPECT_TRUE(d.IsEnabled(108));
                   EXPECT_FALSE(d.IsChecked(104));
                   d.Pick(108, 0);
                   d.Click(ui::kIdOk);
                 }),
            1);
  EXPECT_EQ(ReadRaw(ini_),
            "[TOLVA]\r\nModem1=GSM Line\r\n[Modem - GSM Line]\r\nPIN=1\r\nUseDial=Yes\r\n"
            "APN=internet\r\nAPNPass=secret\r\nMMSURL=10.2.2.2/mms\r\nMMSRouting=mm7a\r\n");
  // Cancel writes nothing.
  const std::string before = ReadRaw(ini_);
  EXPECT_EQ(Show("GSM Line",
                 [](ui::FakeDialog& d) {
                   d.Type(102, "other");
                   d.Click(ui::kIdCancel);
                 }),
            0);
  EXPECT_EQ(ReadRaw(ini_), before);
}

TEST_F(MmsSettingsTest, StoredRoutingSelectsItsButtonAndWrittenRoutingNeedsItsField) {
  const struct {
    const char* stored;
    int radio;
    int field;  // the control that shows it, 0 for none
    const char* shown;
  } reads[] = {
      {"", 104, 0, ""},
      {"LocalUser:bob", 121, 122, "bob"},
      {"localuser:carol", 104, 0, ""},  // not an SMTP account: not listed
      {"ops@example.net", 106, 107, "ops@example.net"},
      {"mm7a", 105, 108, "mm7a"},
      {"gone", 104, 0, ""},
  };
  for (const auto& r : reads) {
    SCOPED_TRACE(r.stored);
    Write(std::string("[Modem - L]\r\nMMSURL=x\r\nMMSRouting=") + r.stored + "\r\n");
    Show("L", [&](ui::FakeDialog& d) {
      for (int id : {104, 105, 106, 121}) EXPECT_EQ(d.IsChecked(id), id == r.radio) << id;
      if (r.field) {
        EXPECT_EQ(d.GetText(r.field), r.shown);
      }
      d.Click(ui::kIdCancel);
    });
  }
  // An address without "@" and the empty account store no routing.
  for (int radio : {106, 121}) {
    Write("[Modem - L]\r\nMMSURL=x\r\nMMSRouting=mm7a\r\n");
    Show("L", [&](ui::FakeDialog& d) {
      d.Click(radio);
      d.Type(107, "ops.example.net");
      d.Pick(122, 0);
      d.Click(ui::kIdOk);
    });
    EXPECT_EQ(ReadRaw(ini_), "[Modem - L]\r\nMMSURL=x\r\n") << radio;
  }
}

TEST_F(MmsSettingsTest, AComPortLinkWithoutSettingsIsWarnedAbout) {
  Write("[TOLVA]\r\nModem1=COM4:\r\n");
  for (int answer : {ui::kAnswerNo, ui::kAnswerCancel}) {
    backend_.Answer(answer);
    EXPECT_EQ(Show("COM4:", [](ui::FakeDialog&) { ADD_FAILURE() << "the dialog went on"; }), 0);
    EXPECT_EQ(backend_.boxes.back().text.rfind("Warning:  Receiving MMS messages will usually not "
                                               "work when connecting directly to a COM port",
                                               0),
              0u);
    EXPECT_EQ(backend_.boxes.back().flags, ui::kMbIconWarning | ui::kMbYesNoCancel);
  }
  backend_.Answer(ui::kAnswerYes);
  EXPECT_EQ(Show("COM4:", [](ui::FakeDialog& d) { d.Click(ui::kIdOk); }), 1);
  EXPECT_EQ(ReadRaw(ini_), "[TOLVA]\r\nModem1=COM4:\r\n");
  // An empty link name (a link not yet named) ends at once.
  EXPECT_EQ(Show("", [](ui::FakeDialog&) { ADD_FAILURE(); }), 0);
}

// Secrets are typed into masked fields only.
TEST(MmsSettingsTemplates, PinsAndPasswordsAreMasked) {
  for (const auto& [t, id] :
       {std::pair{&tolva::kMmsSettingsTemplate, 119}, std::pair{&tolva::kAddModemTemplate, 105}}) {
    bool found = false;
    for (const ui::ControlSpec& c : t->controls) {
      if (c.id != id) continue;
      found = true;
      EXPECT_EQ(c.kind, ui::ControlKind::kPassword) << t->name;
    }
    EXPECT_TRUE(found) << t->name;
  }
}

}  // namespace

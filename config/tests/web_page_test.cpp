// The Web page over the fake backend on a fixture "TOLVA.INI": what it
// loads, the port checks of Apply, the address lists, the administrator
// login, and that Apply writes only the page's keys and Cancel nothing.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "config/tolva/tolva.h"
#include "config/ui/fake_ui.h"
#include "core/accounts/sms_account_record.h"
#include "core/base/password_hash.h"
#include "core/base/password_scramble.h"
#include "outside/halden/halden.h"
#include "testing/test_home.h"

namespace {

// These ids repeat the ones in tolva::kWebTemplate, and the tests look controls up by them. An id
// changed in the template must change here too, or the checks address another control.
constexpr int kWebPort = 302;
constexpr int kSslRedirect = 303;
constexpr int kWebSslPort = 305;
constexpr int kAddress = 307;
constexpr int kMenu = 308;
constexpr int kAuth = 309;
constexpr int kSmppOn = 310;
constexpr int kSmppPort = 312;
constexpr int kSmppSslPort = 314;
constexpr int kSmppOptions = 315;
constexpr int kAllowedText = 318;
constexpr int kAllowedAdd = 319;
constexpr int kAllowedList = 320;
constexpr int kBlockedText = 323;
constexpr int kBlockedAdd = 324;
constexpr int kBlockedList = 325;
constexpr int kBlockedRemove = 326;
constexpr int kAdminOn = 327;
constexpr int kAdminUser = 329;
constexpr int kAdminPassword = 331;
constexpr int kAdminList = 333;

// Binary mode keeps the "\r\n" endings as stored, so a whole file can be compared byte for byte
// with its fixture.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class WebPageTest : public ::testing::Test {
 protected:
  // tolva::Program() is shared by the tests of the process, so the flags that a test may clear,
  // such as serverCertificateExists, are set again before each one. A failed assertion here keeps
  // the test body from running.
  void SetUp() override {
    dir_ = MakeTestHome("tolva-web");
    ASSERT_FALSE(dir_.empty());
    home_ = dir_ + "/";
    tolva::StartUp();
    tolva::Program().changesPending = false;
    tolva::Program().changesApplied = false;
    tolva::Program().serverCertificateExists = true;
    tolva::Program().tlsAvailable = true;
    ui::SetUi(&backend_);
  }
  // The global UI pointer refers to the member backend_, so it is cleared before the fixture is
  // destroyed.
  void TearDown() override {
    ui::SetUi(nullptr);
    RemoveTestHome(dir_);
  }
  // Replaces the whole file. The temporary stream is closed at the end of the statement, so a page
  // opened next reads the complete text.
  void Ini(const std::string& text) { std::ofstream(home_ + "TOLVA.INI") << text; }
  // The default passed to the read is the same text as kAbsent. A removed key therefore gives
  // "\x01", while a key stored as "WebPort=" gives the empty string, and the tests can tell the
  // two apart.
  std::string Key(const char* section, const std::string& key) {
    char value[1024] = "";
    IniFileGetProfileString((home_ + "TOLVA.INI").c_str(), section, key.c_str(), "\x01", value,
                            sizeof value);
    return value;
  }
  static constexpr const char* kAbsent = "\x01";
  // `body` runs from inside the PropertySheet call, while the page exists. A second RunPage loads
  // the page from the INI file again, which is how a test sees what an earlier Apply stored.
  void RunPage(const std::function<void(ui::FakeDialog&, ui::FakeSheet&)>& body) {
    backend_.onSheet = [&](ui::FakeSheet& sheet) { body(*sheet.Active(), sheet); };
    backend_.PropertySheet(
        ui::SheetSpec{"Sheet", {{"Web", &tolva::kWebTemplate, tolva::WebPageDlgProc()}}});
  }
  static std::vector<std::string> Items(ui::FakeDialog& page, int list) {
    std::vector<std::string> items;
    for (int i = 0; i < page.ListCount(list); ++i) items.push_back(page.ListText(list, i));
    return items;
  }

  std::string dir_, home_;
  ui::FakeBackend backend_;
};

// The port "08081x" loads as "8081": the leading zero and the text after the digits are dropped.
// Both "Yes" and "1" count as a ticked box.
TEST_F(WebPageTest, FixturesLoadIntoTheControls) {
  const std::string key = GetPasswordKey();
  Ini("[TOLVA]\r\nWebPort=08081x\r\nWebPortSSL=8443\r\nSSLRedirect=Yes\r\nWebMenu=No\r\n"
      "WebAuth=1\r\nSMPPPort=2775\r\nIPAddress=127.0.0.1\r\nAdminUser=admin\r\n"
      "AdminPassword=" +
      ScramblePassword(key, "s3cret") +
      "\r\nAdminIPAddressList=10.0.0.*\r\n"
      "[IPRestrictions]\r\nAllowed1=10.2.0.0\r\nAllowed3=10.1.*.*\r\nBlocked60=1.2.3.4\r\n");
  RunPage([&](ui::FakeDialog& page, ui::FakeSheet&) {
    EXPECT_EQ(page.GetText(kWebPort), "8081");
    EXPECT_EQ(page.GetText(kWebSslPort), "8443");
    EXPECT_TRUE(page.IsChecked(kSslRedirect));
    EXPECT_FALSE(page.IsChecked(kMenu));
    EXPECT_TRUE(page.IsChecked(kAuth));
    // The fixture has no key for this box: a stored SMPPPort ticks it, and without one, as in the
    // second half of the test, it is clear. AdminUser goes with the administrator box in the same
    // way.
    EXPECT_TRUE(page.IsChecked(kSmppOn));
    EXPECT_EQ(page.GetText(kSmppPort), "2775");
    EXPECT_EQ(page.GetText(kSmppSslPort), "");
    EXPECT_EQ(page.ListText(kAddress, 0), "(all available)");
    // Numbers past a gap are read; past 50 empty numbers they are not.
    EXPECT_EQ(Items(page, kAllowedList), (std::vector<std::string>{"10.1.*.*", "10.2.0.0"}));
    // Blocked60 stands behind 59 empty numbers, so the search has ended before it.
    EXPECT_EQ(page.ListCount(kBlockedList), 0);
    EXPECT_TRUE(page.IsChecked(kAdminOn));
    EXPECT_EQ(page.GetText(kAdminUser), "admin");
    EXPECT_EQ(page.GetText(kAdminPassword), "s3cret");
    EXPECT_EQ(page.GetText(kAdminList), "10.0.0.*");
    // Filling the controls while loading must not count as a change made by the user.
    EXPECT_EQ(page.ChangedCount(), 0);
  });

  // Defaults; without a certificate the web SSL controls are hidden.
  Ini("[TOLVA]\r\n");
  tolva::Program().serverCertificateExists = false;
  tolva::Program().tlsAvailable = false;
  RunPage([&](ui::FakeDialog& page, ui::FakeSheet&) {
    EXPECT_EQ(page.GetText(kWebPort), "8800");
    EXPECT_FALSE(page.IsShown(kWebSslPort));
    EXPECT_FALSE(page.IsShown(kSslRedirect));
    EXPECT_FALSE(page.IsShown(kSmppSslPort));
    EXPECT_TRUE(page.IsChecked(kMenu));
    EXPECT_FALSE(page.IsChecked(kSmppOn));
    EXPECT_FALSE(page.IsEnabled(kSmppPort));
    EXPECT_FALSE(page.IsChecked(kAdminOn));
    EXPECT_FALSE(page.IsEnabled(kAdminPassword));
    EXPECT_EQ(page.ListSelection(kAddress), 0);
  });
}

// Each case types four ports and sets two boxes, then presses Apply. When two ports clash, the
// focus goes to the later field of the pair: 8443 in both web fields leads to the SSL field.
TEST_F(WebPageTest, ApplyRefusesPortsThatClashAndWritesNothing) {
  const std::string fixture = "[TOLVA]\r\nWebPort=8800\r\nWebPortSSL=8443\r\n";
  // The first and last cases differ in the SSL port alone: an empty web port is refused by itself,
  // but accepted once 8443 is given for SSL.
  struct Case {
    const char *web, *ssl, *smpp, *smppSsl;
    bool smppOn, auth;
    const char* box;  // null: accepted
    int focus;
  } cases[] = {
      {"", "", "", "", false, false, "A port number is required to enable the web interface",
       kWebPort},
      {"8443", "8443", "", "", false, false, "Port numbers must be unique", kWebSslPort},
      // The SMPP port is checked even while the SMPP server is off.
      {"8800", "", "8800", "", false, false, "Port numbers must be unique", kSmppPort},
      {"8800", "8443", "2775", "2775", true, false, "Port numbers must be unique", kSmppSslPort},
      {"70000", "", "", "", false, false, "Port numbers must be between 1 and 65535", kWebPort},
      {"8800", "", "", "", false, true,
       "No SMS Users are defined.  To enable authentication for the web interface, please "
       "define a user account on the SMS Users dialog.",
       kAuth},
      {"", "8443", "", "", false, false, nullptr, 0},
  };
  for (const Case& c : cases) {
    // Written anew for each case, so that no case starts from what another one stored.
    Ini(fixture);
    RunPage([&](ui::FakeDialog& page, ui::FakeSheet& sheet) {
      page.Type(kWebPort, c.web);
      page.Type(kWebSslPort, c.ssl);
      page.Type(kSmppPort, c.smpp);
      page.Type(kSmppSslPort, c.smppSsl);
      // A click toggles the box, so it is sent only when the loaded state differs from the one the
      // case wants.
      if (page.IsChecked(kSmppOn) != c.smppOn) page.Click(kSmppOn);
      if (page.IsChecked(kAuth) != c.auth) page.Click(kAuth);
      // The boxes of all cases pile up in the one backend, so the check is for exactly one more
      // than before.
      const size_t boxes = backend_.boxes.size();
      const bool applied = sheet.PressApply();
      if (c.box) {
        EXPECT_FALSE(applied) << c.box;
        ASSERT_EQ(backend_.boxes.size(), boxes + 1);
        EXPECT_EQ(backend_.boxes.back().text, c.box);
        EXPECT_EQ(page.Focus(), c.focus) << c.box;
        EXPECT_EQ(ReadAll(home_ + "TOLVA.INI"), fixture) << c.box;
      } else {
        EXPECT_TRUE(applied);
      }
    });
  }
  // The accepted case: an empty web port is written empty, not removed.
  EXPECT_EQ(Key("TOLVA", "WebPort"), "");
  EXPECT_NE(ReadAll(home_ + "TOLVA.INI").find("WebPort=\r\n"), std::string::npos);
  EXPECT_EQ(Key("TOLVA", "WebPortSSL"), "8443");
}

// The stored numbers have gaps, Allowed1 and Allowed3, and Apply writes them again from 1 without
// gaps, in the order of the list.
TEST_F(WebPageTest, AddressesAreNormalisedResolvedAndRewrittenInOrder) {
  Ini("[TOLVA]\r\n[IPRestrictions]\r\nAllowed1=10.9.9.9\r\nAllowed3=10.8.8.8\r\n"
      "Blocked2=192.0.2.1\r\n");
  RunPage([&](ui::FakeDialog& page, ui::FakeSheet& sheet) {
    struct Case {
      int field, add, list;
      const char* typed;
      const char* listed;  // what the list gains; null: nothing
    } cases[] = {
        // Missing parts of a pattern match anything: "10.1" is the 10.1 network.
        {kAllowedText, kAllowedAdd, kAllowedList, " 10.1 ", "10.1.*.*"},
        {kAllowedText, kAllowedAdd, kAllowedList, "*", "*.*.*.*"},
        {kAllowedText, kAllowedAdd, kAllowedList, "10.9.9.9", nullptr},
        {kAllowedText, kAllowedAdd, kAllowedList, "010.009.9.9", nullptr},
        {kBlockedText, kBlockedAdd, kBlockedList, "localhost", "127.0.0.1"},
    };
    for (const Case& c : cases) {
      const int before = page.ListCount(c.list);
      page.Type(c.field, c.typed);
      // A host name is confirmed with a question before its address is added, so the answer must
      // be queued before the click.
      if (std::string(c.typed) == "localhost") backend_.Answer(ui::kAnswerYes);
      page.Click(c.add);
      EXPECT_EQ(page.GetText(c.field), "") << c.typed;
      if (c.listed) {
        EXPECT_EQ(page.ListCount(c.list), before + 1) << c.typed;
        const std::vector<std::string> items = Items(page, c.list);
        EXPECT_NE(std::find(items.begin(), items.end(), c.listed), items.end()) << c.typed;
      } else {
        EXPECT_EQ(page.ListCount(c.list), before) << c.typed;
      }
    }
    EXPECT_EQ(backend_.boxes.back().text,
              "Host name localhost resolves to IP address 127.0.0.1.\r\nAdd to blocked list?");
    // The top-level name "invalid" is reserved and does not resolve. The text stays in the field
    // after the failure, unlike after an accepted address.
    page.Type(kBlockedText, "no-such-host.invalid");
    page.Click(kBlockedAdd);
    EXPECT_EQ(backend_.boxes.back().text, "Host name no-such-host.invalid not resolved");
    EXPECT_EQ(page.GetText(kBlockedText), "no-such-host.invalid");
    page.ListSelect(kBlockedList, 1);
    page.Click(kBlockedRemove);
    EXPECT_EQ(Items(page, kBlockedList), std::vector<std::string>{"127.0.0.1"});
    EXPECT_TRUE(sheet.PressApply());
  });
  // The order agrees with plain text order, in which "*" comes before the digits.
  EXPECT_EQ(Key("IPRestrictions", "Allowed1"), "*.*.*.*");
  EXPECT_EQ(Key("IPRestrictions", "Allowed2"), "10.1.*.*");
  EXPECT_EQ(Key("IPRestrictions", "Allowed3"), "10.8.8.8");
  EXPECT_EQ(Key("IPRestrictions", "Allowed4"), "10.9.9.9");
  EXPECT_EQ(Key("IPRestrictions", "Allowed5"), kAbsent);
  EXPECT_EQ(Key("IPRestrictions", "Blocked1"), "127.0.0.1");
  // The fixture's Blocked2 must be gone: one address is left, and it now has number 1.
  EXPECT_EQ(Key("IPRestrictions", "Blocked2"), kAbsent);
}

TEST_F(WebPageTest, TheAdministratorLoginIsScrambledMaskedAndRemovedWhenOff) {
  Ini("; notes\r\n[TOLVA]\r\nModem1=COM3:\r\nWebPort=8800\r\n");
  // Starts with a file that others may read, so that the mode check below shows a change made by
  // Apply.
  chmod((home_ + "TOLVA.INI").c_str(), 0664);
  RunPage([&](ui::FakeDialog& page, ui::FakeSheet& sheet) {
    // The control is found by its position in the template, not by its id, so a control inserted
    // before it moves this index.
    EXPECT_EQ(page.Template().controls[30].kind, ui::ControlKind::kPassword);
    page.Click(kAdminOn);
    EXPECT_TRUE(page.IsEnabled(kAdminPassword));
    page.Type(kAdminUser, "root");
    page.Type(kAdminPassword, "pa ss");
    page.Type(kAdminList, "10.0.0.*");
    EXPECT_TRUE(sheet.PressApply());
  });
  EXPECT_EQ(Key("TOLVA", "AdminUser"), "root");
  EXPECT_EQ(UnscramblePassword(GetPasswordKey(), Key("TOLVA", "AdminPassword")), "pa ss");
  EXPECT_EQ(ReadAll(home_ + "TOLVA.INI").find("pa ss"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(stat((home_ + "TOLVA.INI").c_str(), &st), 0);
  // The mask 0007 covers the read, write and execute bits of others; owner and group bits are not
  // checked.
  EXPECT_EQ(st.st_mode & 0007, 0u);
  // The modem key and the leading comment do not belong to the page and must survive its Apply.
  EXPECT_EQ(Key("TOLVA", "Modem1"), "COM3:");
  EXPECT_EQ(ReadAll(home_ + "TOLVA.INI").rfind("; notes\r\n", 0), 0u);

  // Off: user and password go, the restrictions stay.
  RunPage([&](ui::FakeDialog& page, ui::FakeSheet& sheet) {
    EXPECT_EQ(page.GetText(kAdminPassword), "pa ss");
    page.Click(kAdminOn);
    EXPECT_TRUE(sheet.PressApply());
  });
  EXPECT_EQ(Key("TOLVA", "AdminUser"), kAbsent);
  EXPECT_EQ(Key("TOLVA", "AdminPassword"), kAbsent);
  EXPECT_EQ(Key("TOLVA", "AdminIPAddressList"), "10.0.0.*");

  // A stored hash cannot be shown: the field stays empty and the hash is
  // kept unless a new password is typed.
  const std::string hash = HashPassword("hidden");
  Ini("[TOLVA]\r\nAdminUser=root\r\nAdminPassword=" + hash + "\r\n");
  RunPage([&](ui::FakeDialog& page, ui::FakeSheet& sheet) {
    EXPECT_EQ(page.GetText(kAdminPassword), "");
    // Only the user name is edited, so Apply has to tell an untouched empty password field from a
    // password to be stored.
    page.Type(kAdminUser, "boss");
    EXPECT_TRUE(sheet.PressApply());
  });
  EXPECT_EQ(Key("TOLVA", "AdminPassword"), hash);
  EXPECT_EQ(Key("TOLVA", "AdminUser"), "boss");
}

TEST_F(WebPageTest, CancelWritesNothingAndWithoutACertificateApplyDropsTheSslKeys) {
  const std::string fixture =
      "[TOLVA]\r\nWebPort=8800\r\nWebPortSSL=8443\r\nSSLRedirect=Yes\r\nSMPPPortSSL=3550\r\n";
  Ini(fixture);
  // Queued before the sheet opens, so that a question put while cancelling is answered with Yes.
  backend_.Answer(ui::kAnswerYes);
  RunPage([&](ui::FakeDialog& page, ui::FakeSheet& sheet) {
    page.Type(kWebPort, "9000");
    page.Click(kMenu);
    EXPECT_TRUE(sheet.PressCancel());
  });
  EXPECT_EQ(ReadAll(home_ + "TOLVA.INI"), fixture);

  tolva::Program().serverCertificateExists = false;
  tolva::Program().tlsAvailable = false;
  // Nothing is edited here, yet Apply still removes the three SSL keys that the fixture holds.
  RunPage([&](ui::FakeDialog&, ui::FakeSheet& sheet) { EXPECT_TRUE(sheet.PressApply()); });
  EXPECT_EQ(Key("TOLVA", "WebPortSSL"), kAbsent);
  EXPECT_EQ(Key("TOLVA", "SSLRedirect"), kAbsent);
  EXPECT_EQ(Key("TOLVA", "SMPPPortSSL"), kAbsent);
  EXPECT_EQ(Key("TOLVA", "WebPort"), "8800");
  // The default of the menu box is written out although the fixture has no such key, while
  // IPAddress stays absent with "(all available)" selected.
  EXPECT_EQ(Key("TOLVA", "WebMenu"), "Yes");
  EXPECT_EQ(Key("TOLVA", "IPAddress"), kAbsent);
}

TEST_F(WebPageTest, WithAnAccountAuthenticationIsAcceptedAndSmppOptionsOpen) {
  SmsAccountRecord r;
  r.SetAccountName("alice");
  // The account has to be stored before Apply: with the authentication box ticked and no SMS user
  // defined, Apply is refused.
  ASSERT_EQ(StoreSmsAccountRecord(r), 1);
  Ini("[TOLVA]\r\n");
  RunPage([&](ui::FakeDialog& page, ui::FakeSheet& sheet) {
    page.Click(kAuth);
    page.Click(kSmppOn);
    EXPECT_TRUE(page.IsEnabled(kSmppPort));
    page.Type(kSmppPort, "2775");
    page.Click(kSmppOptions);
    EXPECT_TRUE(sheet.PressApply());
  });
  // Comparing the whole vector also shows that the options button opened one dialog and no other
  // dialog appeared.
  EXPECT_EQ(backend_.dialogsOpened, std::vector<std::string>{"DIALOG_SMPPSERVER"});
  EXPECT_EQ(Key("TOLVA", "WebAuth"), "Yes");
  EXPECT_EQ(Key("TOLVA", "SMPPPort"), "2775");
}

}  // namespace

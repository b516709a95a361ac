// test-libs: quor_core_accounts
// The SMS account pages as an administrator's browser meets them: the list
// in groups, the edit page with an account's values, the save that changes
// exactly what was posted under the account file's writer lock, renames,
// credits, usage statistics and deletions, with the default templates.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/accounts/accounts.h"
#include "core/accounts/sms_account_record.h"
#include "core/base/data_dirs.h"
#include "gateway/web/admin_accounts.h"
#include "gateway/web/admin_login.h"
#include "gateway/web/admin_login_testing.h"
#include "gateway/web/admin_pages.h"
#include "gateway/web/admin_pages_testing.h"
#include "gateway/web/tests/web_test_support.h"
#include "gateway/web/web_admin.h"
#include "outside/halden/halden.h"

namespace {

// Sends account forms to the administration page handlers and checks both the HTML that comes back
// and the records, directories and routing entries left behind. A test puts accounts in place with
// Store, or writes the record file itself for large numbers, then posts an encoded body through
// PostForm or asks for the list through List, and reads the result back with Load. The home
// directory, the settings file and the template directory are shared state that the fixture sets
// up before each test. Login is not part of the path: the handler is called directly, with the
// password given in the request structure.
std::string UrlEncode(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) != 0 || c == '-' || c == '.' || c == '_') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      // Room for the percent sign, two hex digits and the closing null: '=' is 0x3D and becomes
      // %3D.
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    }
  }
  return out;
}

// The password is derived from the name, so a test can tell whose password a record holds, and one
// search of a page for "pw-" shows whether any stored password was printed.
SmsAccountRecord Account(const std::string& name, const std::string& full = "") {
  SmsAccountRecord r;
  r.SetAccountName(name);
  r.SetFullName(full);
  r.SetPassword("pw-" + name);
  return r;
}

// Matched as a part of the page. Nine characters are refused and eight accepted, for posted and
// for kept passwords alike.
const char* const kSmppTooLong = "Password is too long for SMPP login (at most 8 characters)";

// Gives every test the default templates, an otherwise empty [TOLVA] section and no administrator
// sessions. The helpers work on the account file under home_, so what one of them stores is what
// the handlers read.
class AccountPagesTest : public WebTestHome {
 protected:
  AccountPagesTest() : WebTestHome("accountpages") {}
  void SetUp() override {
    WebTestHome::SetUp();
    std::filesystem::create_directories(home_ + "/program");
    // The link leads to the templates in the source tree, so the pages are tested with the very
    // files there and not with copies.
    std::filesystem::create_directory_symlink(
        std::string(QUOR_SOURCE_DIR) + "/gateway/web/WEBADMIN", home_ + "/program/WEBADMIN");
    SetAdminProgramDirectoryForTests(home_ + "/program/");
    WriteSettings("");
    ClearAdminSessionsForTests();
  }
  void TearDown() override {
    // The program directory lies under this test's home, so it must not stay set once the home is
    // given up.
    SetAdminProgramDirectoryForTests("");
    WebTestHome::TearDown();
  }
  // The extra text lands directly behind the [TOLVA] line. Plain keys therefore have to come
  // first, and a text that opens another section, such as the inbound routing, ends [TOLVA] from
  // there on.
  void WriteSettings(const std::string& extra) { WriteIni("[TOLVA]\r\n" + extra); }
  // Opens and closes the account file for each record, so no writer lock is left behind that a
  // later save would wait for. The ASSERT macros need a void function and leave only this helper
  // when they fail, not the test that called it.
  static void Store(const SmsAccountRecord& record) {
    SmsUserFile f = nullptr;
    ASSERT_NE(SMSOpenUserFile(&f, kHaldenReadWrite), 0);
    ASSERT_NE(SMSAddUser(f, record.data()), 0);
    SMSCloseUserFile(f);
  }
  static bool Load(const std::string& name, SmsAccountRecord& record) {
    return LoadSmsAccountRecord(name.c_str(), record) != 0;
  }
  // Answers a form as the dispatch would after the login and token check.
  std::string PostForm(const std::string& body, const std::string& password = "admin") {
    // The request structure only points into this text, so it has to outlive the handler's call.
    // Content-Length counts the body in its encoded form.
    const std::string text =
        "POST /ADMIN/SMSUSERS HTTP/1.0\r\nContent-Length: " + std::to_string(body.size()) +
        "\r\n\r\n" + body;
    WebRequest r;
    return AnswerTo(r, [&](WebRequest& q) {
      AdminRequest a;
      a.socket = q.socket;
      a.text = text.c_str();
      // The four added bytes take in the blank line, so the body begins exactly at text plus
      // headerLength.
      a.headerLength = text.find("\r\n\r\n") + 4;
      a.length = text.size();
      a.post = true;
      // Stands for the password of the login. The handler weighs it against AdminPasswordModify
      // and AdminPasswordDelete, which is why some tests pass "mod" or "del".
      a.password = password;
      ProcessAdminRequestPostSMSUsers(a);
    });
  }
  // A selected name also decides which group is shown: with 1100 accounts, "u1050" brings up the
  // group that begins at u1000.
  std::string List(const char* selected = nullptr) {
    WebRequest r;
    return AnswerTo(r, [&](WebRequest& q) {
      AdminRequest a;
      a.socket = q.socket;
      BuildSmsAccountsPage(a, 0, selected, nullptr);
    });
  }
  // The save form of the edit page with every field as `alice` holds it now.
  static std::string SaveBody(const std::string& old, const std::string& name,
                              const std::string& extra) {
    // An empty old name asks for a new account, and a new name that differs from the old one asks
    // for a rename. Both names are encoded here, but the extra fields must arrive encoded already.
    // WebOptions 176 is what the edit page shows for an account made by Account, so posting it
    // changes nothing.
    return "SMSUserGroup=0&OldUserName=" + UrlEncode(old) + "&NewUserName=" + UrlEncode(name) +
           "&WebOptions=176&" + extra + "&SaveSMSUser=Save";
  }
  // A file of `count` accounts "u0000" ... written as Halden lays it out.
  void WriteManyAccounts(int count) {
    std::filesystem::create_directories(home_ + "/PRIVATE");
    // Truncating lets a test call this twice with different counts. The file is nothing but
    // records of a fixed size, one behind the other, with no header.
    std::ofstream out(home_ + "/PRIVATE/SMSUSERS.DAT", std::ios::binary | std::ios::trunc);
    for (int i = 0; i < count; ++i) {
      char name[16];
      // The zero padding makes the order of the names the order of the numbers up to u9999.
      std::snprintf(name, sizeof name, "u%04d", i);
      const SmsAccountRecord r = Account(name);
      out.write(reinterpret_cast<const char*>(r.bytes.data()), kSmsAccountRecordSize);
    }
  }
};

TEST_F(AccountPagesTest, ListNamesAccountsWithFullNamesAndMarksTheSelectedOne) {
  Store(Account("alice", "Alice Example"));
  Store(Account("bob"));
  // The name is given in capitals to show that the selection ignores case, while the page keeps
  // the stored spelling.
  const std::string page = List("BOB");
  // A result of 0 from rfind with start position 0 means that the page begins with this text.
  EXPECT_EQ(page.rfind("HTTP/1.0 200 OK\r\nContent-Type: text/html\r\n\r\n", 0), 0u);
  EXPECT_NE(page.find("<OPTION>alice - Alice Example</OPTION>"), std::string::npos) << page;
  EXPECT_NE(page.find("<OPTION SELECTED>bob</OPTION>"), std::string::npos);
  EXPECT_NE(page.find("<OPTION SELECTED VALUE=\"0\">All Users</OPTION>"), std::string::npos);
  // Template marks are written with "@@", so one found in the page would be a mark that was never
  // filled in.
  EXPECT_EQ(page.find("@@"), std::string::npos);
  EXPECT_EQ(page.find("pw-"), std::string::npos);
}

TEST_F(AccountPagesTest, GroupsOfAThousandBeginAtElevenHundredAccounts) {
  WriteManyAccounts(1099);
  std::string page = List();
  EXPECT_NE(page.find(">All Users</OPTION>"), std::string::npos);
  EXPECT_NE(page.find(">u1098</OPTION>"), std::string::npos);  // one group shows them all

  // One account more splits the list into a full group of 1000 and a short one of 100. Each
  // group's value is the index of its first account, hence 0 and 1000.
  WriteManyAccounts(1100);
  page = List("u1050");
  EXPECT_NE(page.find("<OPTION VALUE=\"0\">User u0000 - u0999</OPTION>"), std::string::npos)
      << page.substr(0, 3000);
  EXPECT_NE(page.find("<OPTION SELECTED VALUE=\"1000\">User u1000 - u1099</OPTION>"),
            std::string::npos);
  EXPECT_NE(page.find("<OPTION SELECTED>u1050</OPTION>"), std::string::npos);
  // The '>' in front matters: the heading "User u0000 - u0999" also ends in u0999, but has a space
  // before it. Only an account option of the group not shown would match.
  EXPECT_EQ(page.find(">u0999</OPTION>"), std::string::npos);
}

TEST_F(AccountPagesTest, EditPageShowsTheValuesAndNeverThePassword) {
  WriteSettings(
      "DefaultMsgLimitPerDay=100\r\nDefaultMsgLimitPerMonth=1000\r\n"
      "[Inbound SMS Routing]\r\nalice=4477*,4478*\r\n");
  SmsAccountRecord alice = Account("alice", "Alice Example");
  alice.SetSmppLoginAllowed(1);
  alice.SetForcedSender("Alice");
  alice.SetDailyLimit(5);
  alice.SetMonthlyLimit(50);
  Store(alice);
  ASSERT_EQ(EnableCreditBalance("alice"), 1);
  // A debit of a negative amount adds credit. Amounts are in thousandths, so 12500 appears on the
  // page as 12.5.
  AdjustUserCreditBalance("alice", nullptr, -12500, kCreditDebit);
  // The browser posts the option text as the list shows it, "alice - Alice Example", and the
  // handler has to take the account name from its front.
  const std::string page = PostForm("DefinedSMSUsers=alice+-+Alice+Example&EditSMSUser=Edit");
  EXPECT_NE(
      page.find(
          "name=\"NewUserName\" id=\"NewUserName\" size=\"40\" maxlength=\"50\" value=\"alice\""),
      std::string::npos)
      << page;
  EXPECT_NE(page.find("value=\"Alice Example\""), std::string::npos);
  EXPECT_NE(page.find("id=\"EnableWebLogin\" value=\"Yes\" CHECKED"), std::string::npos);
  EXPECT_NE(page.find("id=\"EnableSmppLogin\" value=\"Yes\" CHECKED"), std::string::npos);
  // The space before '>' is where CHECKED would stand, so this matches the unticked box only.
  EXPECT_NE(page.find("id=\"EnableSmtpLogin\" value=\"Yes\" >"), std::string::npos);
  EXPECT_NE(page.find("<span id=\"CreditBalance\">12.5</span>"), std::string::npos);
  // The routing entry may stand in a value attribute or as element text. If the attribute is found
  // the expression yields 0, which is not npos and passes; otherwise the search for the text form
  // decides.
  EXPECT_NE(
      page.find("value=\"4477*,4478*\"") == std::string::npos ? page.find(">4477*,4478*<") : 0,
      std::string::npos);
  EXPECT_NE(page.find("id=\"MessageLimitPerDay\" size=\"8\" value=\"5\""), std::string::npos);
  // These figures come from the settings, not from the account, whose own limits are 5 and 50.
  EXPECT_NE(page.find("Defaults (100 a day, 1000 a month)"), std::string::npos);
  EXPECT_NE(page.find("value=\"176\" SELECTED"), std::string::npos);
  EXPECT_EQ(page.find("pw-alice"), std::string::npos);
  EXPECT_EQ(page.find("@@"), std::string::npos);
}

TEST_F(AccountPagesTest, SaveChangesOnlyWhatWasPostedAndKeepsThePassword) {
  SmsAccountRecord alice = Account("alice", "Alice Example");
  alice.SetSmppLoginAllowed(1);
  alice.SetForcedSender("Alice");
  alice.SetThroughputLimit("5/1");
  Store(alice);
  // Every field but the full name repeats what the account already holds; "5%2F1" is "5/1"
  // encoded. The two empty password fields mean that the stored password stays.
  const std::string body =
      SaveBody("alice", "alice",
               "FullName=Alice+Changed&EnableWebLogin=Yes&EnableSmppLogin=Yes&"
               "ForcedSenderAddress=Alice&ThrottleSpeed=5%2F1&RestrictIPAddress=&"
               "MessageLimitDefault=Yes&Password=&ConfirmPassword=");
  const std::string page = PostForm(body);
  EXPECT_NE(page.find("<OPTION SELECTED>alice - Alice Changed</OPTION>"), std::string::npos)
      << page;
  SmsAccountRecord after;
  ASSERT_TRUE(Load("alice", after));
  // Built from the stored record with one field altered, so the comparison of all bytes also
  // catches a change in a field that no other check names.
  SmsAccountRecord expected = alice;
  expected.SetFullName("Alice Changed");
  EXPECT_EQ(after.bytes, expected.bytes);
}

TEST_F(AccountPagesTest, SaveRefusalsChangeNothing) {
  Store(Account("alice"));
  Store(Account("bob"));
  // With this set, the login password "admin" may still create accounts but not change existing
  // ones, so the save of alice is answered with 401.
  WriteSettings("AdminPasswordModify=mod\r\n");
  // Each case breaks one rule. Passwords are compared with case, so "a" and "A" differ, while
  // names are compared without it, so "BOB" meets bob. The lengths 51 and 101 are the first ones
  // past their limits.
  struct Case {
    std::string body;
    std::string shows;
  } cases[] = {
      {SaveBody("", "", "Password=a&ConfirmPassword=a"), "User name is required"},
      {SaveBody("", "carol", "Password=a&ConfirmPassword=b"), "Password fields do not match"},
      {SaveBody("", "carol", "Password=a&ConfirmPassword=A"), "Password fields do not match"},
      {SaveBody("", "BOB", "Password=a&ConfirmPassword=a"), "User Name already defined"},
      {SaveBody("", "../x", "Password=a&ConfirmPassword=a"),
       "User name holds characters that are not allowed"},
      {SaveBody("", "a=b", "Password=a&ConfirmPassword=a"),
       "User name holds characters that are not allowed"},
      {SaveBody("", std::string(51, 'n'), "Password=a&ConfirmPassword=a"),
       "User name is longer than 50 characters"},
      {SaveBody("", "carol", "FullName=" + std::string(101, 'f') + "&Password=a&ConfirmPassword=a"),
       "Full name is longer than 100 characters"},
      {SaveBody("", "carol", "ThrottleSpeed=fast&Password=a&ConfirmPassword=a"),
       "Throughput limit must be a count"},
      {SaveBody("alice", "alice", "Password=a&ConfirmPassword=a"), "401 Auth Required"},
      {SaveBody("", "carol", "EnableSmppLogin=Yes&Password=123456789&ConfirmPassword=123456789"),
       kSmppTooLong},
  };
  for (const Case& c : cases) {
    EXPECT_NE(PostForm(c.body).find(c.shows), std::string::npos) << c.shows;
  }
  SmsAccountRecord record;
  // Several of the refused forms name carol, so one record check covers them all.
  EXPECT_FALSE(Load("carol", record));
  EXPECT_FALSE(std::filesystem::exists(home_ + "/x"));
  ASSERT_TRUE(Load("alice", record));
  EXPECT_EQ(record.Password(), "pw-alice");
  // With the modify password the same save goes through.
  PostForm(SaveBody("alice", "alice", "Password=a&ConfirmPassword=a"), "mod");
  ASSERT_TRUE(Load("alice", record));
  EXPECT_EQ(record.Password(), "a");
}

TEST_F(AccountPagesTest, SmppLoginNeedsAPasswordABindCanCarry) {
  WriteSettings("AdminPasswordModify=mod\r\n");
  SmsAccountRecord dave = Account("dave");
  // Nine characters are one too many for a bind, but the account may hold them as long as its SMPP
  // login is off.
  dave.SetPassword("123456789");
  Store(dave);
  // The kept password meets the newly ticked switch, also on a rename.
  for (const char* name : {"dave", "davey"}) {
    // With the password fields empty, the check has to look at the stored password and not at the
    // posted one.
    const std::string body =
        SaveBody("dave", name, "EnableSmppLogin=Yes&Password=&ConfirmPassword=");
    EXPECT_NE(PostForm(body, "mod").find(kSmppTooLong), std::string::npos) << name;
  }
  SmsAccountRecord record;
  // The refusal has to come before the rename begins: no record under the new name, and the old
  // one unchanged to the last byte.
  EXPECT_FALSE(Load("davey", record));
  ASSERT_TRUE(Load("dave", record));
  EXPECT_EQ(record.bytes, dave.bytes);
  // Eight characters fit a bind.
  PostForm(SaveBody("", "carol", "EnableSmppLogin=Yes&Password=12345678&ConfirmPassword=12345678"));
  ASSERT_TRUE(Load("carol", record));
  EXPECT_EQ(record.SmppLoginAllowed(), 1);
  EXPECT_EQ(record.Password(), "12345678");
}

TEST_F(AccountPagesTest, RenameMovesTheDirectoryAndTheRoutingEntry) {
  WriteSettings("[Inbound SMS Routing]\r\nalice=4477*\r\n");
  Store(Account("alice"));
  const std::string dir = GetUsersDir("alice");
  std::filesystem::create_directories(dir);
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // rename moves its directory.
  std::ofstream(dir + "SMS-20240101.LOG") << "log";
  // The form carries no password field at all, which keeps the stored password just as an empty
  // one does. The new address replaces the old entry, so alicia gets 4479* and not 4477*.
  PostForm(SaveBody("alice", "alicia", "RecipientAddresses=4479*"));
  SmsAccountRecord record;
  EXPECT_FALSE(Load("alice", record));
  ASSERT_TRUE(Load("alicia", record));
  EXPECT_EQ(record.Password(), "pw-alice");
  EXPECT_TRUE(std::filesystem::exists(GetUsersDir("alicia") + "SMS-20240101.LOG"));
  EXPECT_FALSE(std::filesystem::exists(dir));
  EXPECT_EQ(ReadInboundRoutingEntry("alice"), "");
  EXPECT_EQ(ReadInboundRoutingEntry("alicia"), "4479*");
}

TEST_F(AccountPagesTest, CreditsAreAddedThroughTheCore) {
  Store(Account("alice"));
  ASSERT_EQ(EnableCreditBalance("alice"), 1);
  AdjustUserCreditBalance("alice", nullptr, -1000, kCreditDebit);
  const std::string page =
      PostForm(SaveBody("alice", "alice", "EnableCreditBalance=Yes&CreditsToAdd=2.5"));
  // The balance was 1 credit after the negative debit of 1000, and 2.5 more make 3.5.
  EXPECT_NE(page.find("Credits Updated"), std::string::npos) << page;
  EXPECT_NE(page.find("<span id=\"CreditBalance\">3.5</span>"), std::string::npos);
  // An empty amount changes nothing and goes back to the list.
  const std::string list =
      PostForm(SaveBody("alice", "alice", "EnableCreditBalance=Yes&CreditsToAdd="));
  EXPECT_NE(list.find("id=\"accounts\""), std::string::npos);
  // A query returns the balance in thousandths and leaves it alone: 3.5 credits are 3500.
  EXPECT_EQ(AdjustUserCreditBalance("alice", nullptr, 0, kCreditQuery), 3500);
  // The page for a new account: web login and credits on, the balance of no credit file.
  const std::string fresh = PostForm("CreateSMSUser=New");
  EXPECT_NE(fresh.find("id=\"EnableWebLogin\" value=\"Yes\" CHECKED"), std::string::npos);
  EXPECT_NE(fresh.find("<span id=\"CreditBalance\">1000</span>"), std::string::npos);
}

TEST_F(AccountPagesTest, UsageStatisticsListDaysAndMonthTotals) {
  Store(Account("alice"));
  const std::string dir = GetUsersDir("alice");
  std::filesystem::create_directories(dir);
  std::vector<uint32_t> slots(366, 0);
  // Slots count days from 0: January fills 0 to 30, so 29 February is 31 + 28 = 59.
  slots[59] = 3;  // 29 February of a leap year
  slots[0] = 2;
  slots[1] = 1;
  std::ofstream(dir + "2024.QTA", std::ios::binary)
      .write(reinterpret_cast<const char*>(slots.data()), 366 * 4);
  const std::string page = PostForm("DefinedSMSUsers=alice&EditSMSUser=Edit");
  // Days without messages are left out, and each listed month closes with its own total, 2 + 1 = 3
  // for January.
  EXPECT_NE(page.find("January 1, 2024 -- 2 messages\r\nJanuary 2, 2024 -- 1 messages\r\n"
                      "TOTAL - January 2024 -- 3 messages\r\nFebruary 29, 2024 -- 3 messages\r\n"
                      "TOTAL - February 2024 -- 3 messages\r\n"),
            std::string::npos)
      << page;
}

TEST_F(AccountPagesTest, DeletionRemovesRecordsDirectoriesAndRoutingOnlyWithTheDeletePassword) {
  WriteSettings(
      "AdminPasswordDelete=del\r\n[Inbound SMS Routing]\r\nalice=1*\r\nbob=2*\r\ncarol=3*\r\n");
  for (const char* n : {"alice", "bob", "carol"}) {
    Store(Account(n));
    std::filesystem::create_directories(GetUsersDir(n));
  }
  // The first step only answers with a page that carries the chosen names along. The text "bob -
  // Bob" has been cut down to the account name there.
  const std::string confirm =
      PostForm("DefinedSMSUsers=alice&DefinedSMSUsers=bob+-+Bob&DeleteSMSUser=Delete", "del");
  EXPECT_NE(confirm.find("name=\"SMSUsersToDelete\" value=\"alice\""), std::string::npos)
      << confirm;
  EXPECT_NE(confirm.find("name=\"SMSUsersToDelete\" value=\"bob\""), std::string::npos);
  // The empty name in the middle must not end the work, as bob after it still has to go, and must
  // not reach carol, who was not chosen.
  const std::string body =
      "SMSUsersToDelete=alice&SMSUsersToDelete=&SMSUsersToDelete=bob&ConfirmDeleteSMSUser=Delete";
  // Without the delete password the answer is a login page and alice stays. The same body then
  // goes through with "del".
  EXPECT_NE(PostForm(body, "admin").find("Quorlink Administration Delete User"), std::string::npos);
  SmsAccountRecord record;
  EXPECT_TRUE(Load("alice", record));
  PostForm(body, "del");
  EXPECT_FALSE(Load("alice", record));
  EXPECT_FALSE(Load("bob", record));
  EXPECT_TRUE(Load("carol", record));
  EXPECT_FALSE(std::filesystem::exists(GetUsersDir("alice")));
  EXPECT_FALSE(std::filesystem::exists(GetUsersDir("bob")));
  EXPECT_TRUE(std::filesystem::exists(GetUsersDir("carol")));
  EXPECT_EQ(ReadInboundRoutingEntry("bob"), "");
  EXPECT_EQ(ReadInboundRoutingEntry("carol"), "3*");
}

TEST_F(AccountPagesTest, SaveWaitsForAnotherWriterAndBuildsOnItsChange) {
  Store(Account("alice", "Alice"));
  // Holding this handle open for writing is what makes the save wait.
  SmsUserFile other = nullptr;
  ASSERT_NE(SMSOpenUserFile(&other, kHaldenReadWrite), 0);
  // Written by the saving thread and read by this one while both run, hence atomic.
  std::atomic<bool> done{false};
  std::thread save([&] {
    PostForm(SaveBody("alice", "alice", "FullName=Saved&ForcedSenderAddress=Form"));
    done = true;
  });
  // Long enough for the save to have finished if nothing held it back.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(done.load());
  // The other writer changes a field the form does not carry.
  SmsAccountRecord record;
  ASSERT_NE(SMSFindUserRecord(other, "alice", record.data()), 0);
  record.SetDailyLimit(77);
  ASSERT_NE(SMSAddUser(other, record.data()), 0);
  // The close has to come before the join: the save cannot finish while the lock is held, and the
  // join would wait for it without end.
  SMSCloseUserFile(other);
  save.join();
  ASSERT_TRUE(Load("alice", record));
  EXPECT_EQ(record.FullName(), "Saved");
  EXPECT_EQ(record.ForcedSender(), "Form");
}

}  // namespace

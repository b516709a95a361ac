// The MMS subscriber pages on the shipped templates: the list and its
// groups, saving (new, renumbered, alias taken, the relay's fields kept),
// finding by alias, the edit page's limits and statistics, deleting, the
// modify password, and the status and log pages' figures.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/accounts/mms_subscribers.h"
#include "gateway/web/admin_login.h"
#include "gateway/web/admin_pages.h"
#include "gateway/web/admin_pages_testing.h"
#include "gateway/web/tests/web_test_support.h"
#include "gateway/web/web_admin.h"
#include "platform/clock_testing.h"
#include "testing/fake_clock.h"

namespace {

namespace fs = std::filesystem;

// Runs the subscriber page handlers directly on hand-built requests, then checks both the answered
// HTML and what the subscriber store holds afterwards. A form body goes through Post and Serve
// into an AdminRequest, the handler writes its page, and AnswerTo hands the text back. The clock
// and the template directory are process-wide settings, so SetUp installs them and TearDown must
// put them back. Within a test the steps build on each other: later checks rely on the records,
// aliases and directories that earlier ones left.
class SubscriberPagesTest : public WebTestHome {
 protected:
  SubscriberPagesTest() : WebTestHome("subscriber-pages") {}
  void SetUp() override {
    WebTestHome::SetUp();
    MirelIniSetFilename((home_ + "/MIREL.INI").c_str());
    SetAdminProgramDirectoryForTests(std::string(QUOR_SOURCE_DIR) + "/gateway/web/");
    // March 2 of a leap year: the statistics test needs February 29 to be a real day that has just
    // passed.
    gFakeNow = Day(2024, 3, 2);
    SetClockForTests(FakeNow);
  }
  void TearDown() override {
    SetClockForTests(nullptr);
    SetAdminProgramDirectoryForTests("");
    WebTestHome::TearDown();
  }

  // Runs `page` on a request with `body` as its form, as the dispatch
  // would after the login.
  template <typename Page>
  std::string Serve(const std::string& body, Page page, const std::string& password = "") {
    WebRequest r;
    // The length is computed from the body, so a changed form cannot disagree with its header.
    r.text = "POST /ADMIN/USERS HTTP/1.0\r\nContent-Length: " + std::to_string(body.size()) +
             "\r\n\r\n" + body;
    return AnswerTo(r, [&](WebRequest& q) {
      // The form begins four characters after the start of the blank line's "\r\n\r\n", and
      // everything up to the end of the text belongs to it.
      AdminRequest request = MakeAdminRequest(q.socket, nullptr, q.text.c_str(),
                                              q.text.find("\r\n\r\n") + 4, q.text.size());
      request.password = password;
      page(request);
    });
  }
  std::string Post(const std::string& body, const std::string& password = "") {
    return Serve(
        body, [](AdminRequest& r) { ProcessAdminRequestPostUsers(r); }, password);
  }

  // Returns void because ASSERT_EQ needs that. A failed assertion leaves only this helper, and the
  // calling test runs on.
  static void Add(const char* number, const char* alias, const char* fullName) {
    MmsSubscriber s;
    s.SetNumber(number);
    s.SetAlias(alias);
    s.SetFullName(fullName);
    ASSERT_EQ(MirelAddUser(s.data()), 1);
    // The alias needs a call of its own besides the record. An empty alias is not registered.
    if (*alias) {
      ASSERT_EQ(MirelAddAlias(alias, number), 1);
    }
  }
};

TEST_F(SubscriberPagesTest, ListShowsOneGroupBelowElevenThousandAndTheSelectedNumber) {
  Add("+4410", "anna", "Anna <A>");
  Add("+4420", "ben", "");
  const std::string page =
      Serve("", [](AdminRequest& r) { ProcessAdminRequestUsers(r, 0, "+4420", nullptr); });
  EXPECT_NE(page.find("<OPTION VALUE=\"0\">All Users</OPTION>"), std::string::npos) << page;
  EXPECT_NE(page.find("<OPTION>+4410 - Anna &lt;A&gt;</OPTION>"), std::string::npos) << page;
  EXPECT_NE(page.find("<OPTION SELECTED>+4420</OPTION>"), std::string::npos) << page;
  EXPECT_EQ(page.find("@@"), std::string::npos);

  // 11,000 subscribers: groups of 10,000 and 1,000, the selected one's chosen.
  std::string bytes;
  // Adding i to 100000 keeps every number at six digits after "+44", so text order and numeric
  // order agree: record 0 is +44100000 and record 10999 is +44110999.
  for (int i = 0; i < 11000; ++i) {
    MmsSubscriber s;
    s.SetNumber("+44" + std::to_string(100000 + i));
    bytes.append(reinterpret_cast<const char*>(s.data()), kMmsUserRecordSize);
  }
  WriteFile("PRIVATE/MIRELUSERS.DAT", bytes);
  // +44110500 is record 10500, so the group starting at 10000 must be chosen although the group
  // argument is 0.
  const std::string groups =
      Serve("", [](AdminRequest& r) { ProcessAdminRequestUsers(r, 0, "+44110500", nullptr); });
  EXPECT_NE(groups.find("<OPTION VALUE=\"0\">User +44100000 - +44109999</OPTION>"),
            std::string::npos);
  EXPECT_NE(groups.find("<OPTION SELECTED VALUE=\"10000\">User +44110000 - +44110999</OPTION>"),
            std::string::npos);
  EXPECT_NE(groups.find("<OPTION SELECTED>+44110500</OPTION>"), std::string::npos);
  // A number from inside the first group is used, since its edge numbers appear in the group's own
  // label.
  EXPECT_EQ(groups.find("+44100001</OPTION>"), std::string::npos);  // not in the shown group
}

TEST_F(SubscriberPagesTest, SavingChecksNumbersAliasesAndPasswordsAndKeepsTheRelaysFields) {
  Add("+4420", "ben", "Ben");
  // In these bodies %2B stands for the plus sign, because a bare plus decodes to a blank. "x"
  // against "X" shows that passwords compare by case, while BEN colliding with "ben" shows that
  // aliases do not.
  const std::pair<const char*, const char*> refused[] = {
      {"SaveUser=Save&NewPhoneNumber=%2B4410", "Phone number and alias names are required"},
      {"SaveUser=Save&NewPhoneNumber=%2B4410&Alias=a&Password=x&ConfirmPassword=X",
       "Password fields do not match"},
      {"SaveUser=Save&NewPhoneNumber=%2B4420&Alias=a", "Phone number already defined"},
      {"SaveUser=Save&NewPhoneNumber=%2B4410&Alias=BEN", "Alias BEN already in use by +4420"},
      {"SaveUser=Save&NewPhoneNumber=..%2Fx&Alias=a",
       "Phone number holds characters a number cannot have"},
  };
  for (const auto& [body, message] : refused) {
    const std::string page = Post(body);
    EXPECT_NE(page.find(std::string("<div class=\"error\" id=\"error\">") + message),
              std::string::npos)
        << body << page;
  }
  // Only +4420 from the start of the test is there: no refused save may leave a record behind.
  EXPECT_EQ(MirelGetUserCount(), 1);

  const std::string saved = Post(
      "SaveUser=Save&UserGroup=0&NewPhoneNumber=%2B4410&Alias=anna&FullName=Anna&Password=pw"
      "&ConfirmPassword=pw&MessageLimitPerDay=4&MessageLimitPerMonth=40");
  EXPECT_NE(saved.find("<OPTION SELECTED>+4410 - Anna</OPTION>"), std::string::npos) << saved;
  MmsSubscriber record;
  ASSERT_EQ(MirelFindUserRecord("+4410", record.data()), 1);
  EXPECT_EQ(record.Password(), "pw");
  EXPECT_EQ(record.DailyLimit(), 4u);

  // What the relay keeps in the record survives a save with empty passwords,
  // which keep the stored one; a new number moves the alias and drops the
  // old subscriber with its directory.
  std::memcpy(record.bytes.data() + kMmsUserImsiOffset, "26201", 6);
  // Stores the record again under its existing number, now with the IMSI text; the six copied
  // bytes include the terminating zero.
  ASSERT_EQ(MirelAddUser(record.data()), 1);
  // The directory comes from the number: its first six characters, the next three, then the whole
  // number, with X filling the gaps. +4410 has five characters and gives +4410X/XXX/+4410, while
  // 1234567890 gives 123456/789/1234567890.
  WriteFile("MIRELUSERS/+4410X/XXX/+4410/+4410-2024.QTA", "q");
  Post("SaveUser=Save&OldPhoneNumber=%2B4410&NewPhoneNumber=%2B4411&Alias=anna&FullName=Anna+B");
  EXPECT_EQ(MirelFindUserRecord("+4410", record.data()), 0);
  EXPECT_FALSE(fs::exists(home_ + "/MIRELUSERS/+4410X/XXX/+4410"));
  ASSERT_EQ(MirelFindUserRecord("+4411", record.data()), 1);
  EXPECT_EQ(record.Password(), "pw");
  EXPECT_EQ(record.FullName(), "Anna B");
  EXPECT_STREQ(reinterpret_cast<const char*>(record.bytes.data() + kMmsUserImsiOffset), "26201");
  char number[kMmsUserTextSize];
  ASSERT_EQ(MirelFindAlias("anna", number), 1);
  EXPECT_STREQ(number, "+4411");

  // An existing subscriber needs the modify password when one is set.
  WriteIni("[TOLVA]\r\nAdminPasswordModify=Mod1\r\n");
  // Old and new number are equal, so this edits in place. The name Z shows whether the save took
  // effect.
  const std::string body =
      "SaveUser=Save&OldPhoneNumber=%2B4411&NewPhoneNumber=%2B4411&Alias=anna&FullName=Z";
  // With the wrong password the answer is the modify page, and the stored name must stay as it
  // was.
  EXPECT_NE(Post(body, "other").find("Quorlink Administration Modify User"), std::string::npos);
  ASSERT_EQ(MirelFindUserRecord("+4411", record.data()), 1);
  EXPECT_EQ(record.FullName(), "Anna B");
  Post(body, "Mod1");
  ASSERT_EQ(MirelFindUserRecord("+4411", record.data()), 1);
  EXPECT_EQ(record.FullName(), "Z");
}

TEST_F(SubscriberPagesTest, FindByAliasShowsTheEditPageWithLimitsAndStatistics) {
  std::ofstream(home_ + "/MIREL.INI")
      << "[MIREL]\r\nDefaultMsgLimitPerDay=10\r\nDefaultMsgLimitPerMonth=100\r\n";
  MirelIniSetFilename((home_ + "/MIREL.INI").c_str());
  Add("1234567890", "anna", "Anna");
  // 1464 bytes are 366 four-byte counts, one for each day of a leap year.
  std::string counts(1464, '\0');
  // Days count from zero: 31 for January plus 28 gives index 59. The 3 goes into the lowest byte
  // of a little-endian count.
  counts[59 * 4] = 3;  // February 29 of a leap year
  WriteFile("MIRELUSERS/123456/789/1234567890/1234567890-2024.QTA", counts);
  // The alias was stored as "anna", so the search must ignore case.
  const std::string page = Post("FindUser=Find&FindUserText=ANNA");
  EXPECT_NE(page.find("name=\"OldPhoneNumber\" value=\"1234567890\""), std::string::npos) << page;
  EXPECT_NE(page.find("value=\"Anna\""), std::string::npos);
  // Add sets no limits on the subscriber, which is why the default box has to be checked.
  EXPECT_NE(page.find("name=\"MessageLimitDefault\" value=\"Yes\" CHECKED"), std::string::npos)
      << page;
  EXPECT_NE(page.find("February 29, 2024 -- 3 messages"), std::string::npos) << page;
  EXPECT_NE(page.find("TOTAL - February 2024 -- 3 messages"), std::string::npos);
  EXPECT_NE(page.find("type=\"password\" name=\"Password\" id=\"Password\" size=\"30\" "
                      "autocomplete=\"new-password\" value=\"\""),
            std::string::npos);
  EXPECT_EQ(page.find("@@"), std::string::npos);
  EXPECT_NE(Post("FindUser=Find&FindUserText=nobody").find("User nobody not found"),
            std::string::npos);
}

TEST_F(SubscriberPagesTest, DeletingTakesAliasRecordAndDirectory) {
  Add("+4410", "anna", "Anna");
  Add("+4420", "ben", "");
  WriteFile("MIRELUSERS/+4410X/XXX/+4410/x.txt", "x");
  // The form sends the list's option text, "+4410 - Anna", and the confirmation page must reduce
  // it to the bare number. Deleting takes two requests: this one only asks.
  const std::string confirm =
      Post("DeleteUser=Delete&DefinedUsers=%2B4410+-+Anna&DefinedUsers=%2B4420");
  EXPECT_NE(confirm.find("name=\"UsersToDelete\" value=\"+4410\""), std::string::npos) << confirm;
  EXPECT_NE(confirm.find("name=\"UsersToDelete\" value=\"+4420\""), std::string::npos);
  // The field is repeated once for each subscriber, and one request must delete them both.
  Post("ConfirmDeleteUser=Delete&UsersToDelete=%2B4410&UsersToDelete=%2B4420");
  EXPECT_EQ(MirelGetUserCount(), 0);
  char number[kMmsUserTextSize];
  EXPECT_EQ(MirelFindAlias("anna", number), 0);
  EXPECT_EQ(MirelFindAlias("ben", number), 0);
  EXPECT_FALSE(fs::exists(home_ + "/MIRELUSERS/+4410X/XXX/+4410"));
}

}  // namespace

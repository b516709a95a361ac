// The relay's administration pages and provisioning request on a running
// relay, with curl as the operator's system and headless Chromium
// (relay_admin_browser.py) as the administrator's browser.  What changed is
// read back through Ardent, the store the relay itself looks subscribers
// up in.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/base/data_dirs.h"
#include "relay/web/tests/relay_page_process.h"

namespace {

namespace fs = std::filesystem;

using RelayAdminProcessTest = RelayPageProcessTest;

TEST_F(RelayAdminProcessTest, ProvisioningAddsModifiesAndDeletesWithPlainAnswers) {
  settings_ += "AdminPasswordDelete=" + HashPassword("Remove9", 1000) + "\r\n";
  ASSERT_NO_FATAL_FAILURE(Start());
  const std::string number = "+447700900777";
  // The subscriber's directory, which a deletion removes.
  const std::string dir = GetMMSUserDirectory(number);
  ASSERT_FALSE(dir.empty());
  WriteWholeFile(dir + number + "-2025.QTA", std::string(366 * 4, '\0'));

  struct Step {
    const char* query;
    const char* login;
    int status;
    const char* body;  // the whole body, or the text the 401's realm holds
  } steps[] = {
      {"AdminAction=Add&PhoneNumber=%2B447700900777&Name=lucy&Password=pw7&FullName=Lucy+L"
       "&MaxMsgsPerDay=5",
       "Admin:Secret1", 200, "OK\r\n"},
      {"AdminAction=Add&PhoneNumber=%2B447700900777&Password=x", "Admin:Secret1", 200,
       "ERROR\r\nPhoneNumber +447700900777 already defined\r\n"},
      {"AdminAction=Add&PhoneNumber=%2B447700900778&Name=LUCY&Password=x", "Admin:Secret1", 200,
       "ERROR\r\nName LUCY already defined\r\n"},
      {"AdminAction=Add&PhoneNumber=%2B447700900779", "Admin:Secret1", 200,
       "ERROR\r\nNo Password specified\r\n"},
      {"AdminAction=Add&Password=x", "Admin:Secret1", 200, "ERROR\r\nNo PhoneNumber specified\r\n"},
      {"AdminAction=Add&PhoneNumber=%2B44..%2F..%2Fx&Password=x", "Admin:Secret1", 200,
       "ERROR\r\nInvalid PhoneNumber +44../../x (international format: + and digits)\r\n"},
      {"AdminAction=Rename&PhoneNumber=%2B447700900777", "Admin:Secret1", 200,
       "ERROR\r\nUnsupported request\r\n"},
      {"AdminAction=Add&PhoneNumber=%2B447700900780&Password=x", "Admin:wrong", 401,
       "MIREL Administration"},
      {"AdminAction=Add&PhoneNumber=%2B447700900780&Password=x", "admin:secret1", 401,
       "MIREL Administration"},
      // Modify names only the full name: number, alias, password and limits stay.
      {"AdminAction=Modify&PhoneNumber=%2B447700900777&FullName=Lucy+Renamed", "Admin:Secret1", 200,
       "OK\r\n"},
      // Deleting needs the delete password.
      {"AdminAction=delete&PhoneNumber=%2B447700900777", "Admin:Secret1", 401,
       "MIREL Administration Delete User"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.query);
    const CurlAnswer answer = Provision(step.query, step.login);
    ASSERT_EQ(answer.status, step.status) << answer.text;
    if (step.status == 200) {
      EXPECT_EQ(answer.Body(), step.body);
      EXPECT_NE(answer.Head().find("Content-Type: text/plain"), std::string::npos);
    } else {
      EXPECT_NE(answer.Head().find(std::string("realm=\"") + step.body + "\""), std::string::npos)
          << answer.text;
    }
  }
  MmsSubscriber record;
  ASSERT_TRUE(Find(number, record));
  EXPECT_EQ(record.Alias(), "lucy");
  EXPECT_EQ(record.Password(), "pw7");
  EXPECT_EQ(record.FullName(), "Lucy Renamed");
  EXPECT_EQ(record.DailyLimit(), 5u);
  EXPECT_EQ(AliasOwner("lucy"), number);
  EXPECT_FALSE(Find("+447700900778", record));

  // An empty Name takes the alias away; a Modify of an unknown number
  // creates it.
  EXPECT_EQ(Provision("AdminAction=Modify&PhoneNumber=%2B447700900777&Name=").Body(), "OK\r\n");
  EXPECT_EQ(AliasOwner("lucy"), "");
  EXPECT_EQ(
      Provision("AdminAction=Modify&PhoneNumber=%2B447700900781&Password=new&Name=ned").Body(),
      "OK\r\n");
  ASSERT_TRUE(Find("+447700900781", record));
  EXPECT_EQ(AliasOwner("ned"), "+447700900781");

  EXPECT_EQ(Provision("AdminAction=delete&PhoneNumber=%2B447700900777", "Admin:Remove9").Body(),
            "OK\r\n");
  EXPECT_FALSE(Find(number, record));
  EXPECT_FALSE(fs::exists(dir)) << dir;
  EXPECT_EQ(Provision("AdminAction=Delete&PhoneNumber=%2B447700900777", "Admin:Remove9").Body(),
            "ERROR\r\nUser +447700900777 not found\r\n");
  // Nobody reached the relay without the credentials, and none of the
  // passwords reached its log.
  EXPECT_EQ(Output().find("pw7"), std::string::npos);
  EXPECT_EQ(Output().find("Secret1"), std::string::npos);
}

TEST_F(RelayAdminProcessTest, AnAddressOutsideTheListIsRefusedAndNothingChanges) {
  settings_ += "AdminIPAddressList=10.9.9.9\r\n";
  ASSERT_NO_FATAL_FAILURE(Start());
  const CurlAnswer provision =
      Provision("AdminAction=Add&PhoneNumber=%2B447700900790&Password=x&Name=blocked");
  EXPECT_EQ(provision.status, 403) << provision.text;
  EXPECT_NE(provision.Body().find("Connection not allowed from 127.0.0.1."), std::string::npos);
  const CurlAnswer page = CurlWithHeaders({"-u", "Admin:Secret1", Url("/ADMIN")});
  EXPECT_EQ(page.status, 403) << page.text;
  MmsSubscriber record;
  EXPECT_FALSE(Find("+447700900790", record));
}

TEST_F(RelayAdminProcessTest, ChangesComeOnlyByPostFromTheRelaysOwnPages) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const std::string save =
      "UserGroup=0&OldPhoneNumber=&NewPhoneNumber=%2B447700900800&Alias=eve&Password=p1"
      "&ConfirmPassword=p1&FullName=%3Cscript%3Ealert(1)%3C%2Fscript%3E&SaveUser=Save";
  MmsSubscriber record;
  // From another site's page: refused.
  const CurlAnswer foreign = PostUsers(save, {"-H", "Origin: http://evil.example"});
  EXPECT_EQ(foreign.status, 403) << foreign.text;
  const CurlAnswer crossSite = PostUsers(save, {"-H", "Sec-Fetch-Site: cross-site"});
  EXPECT_EQ(crossSite.status, 403) << crossSite.text;
  // By GET the form's fields change nothing: the path with a query names a
  // file of the template directory.
  const CurlAnswer get =
      CurlWithHeaders({"-g", "-u", "Admin:Secret1", Url("/ADMIN/USERS?" + save)});
  EXPECT_EQ(get.status, 404) << get.text;
  EXPECT_FALSE(Find("+447700900800", record));

  // From the relay's own page it is saved, and the list shows the full
  // name escaped.
  const CurlAnswer own = PostUsers(save, {"-H", "Origin: " + Url("")});
  ASSERT_EQ(own.status, 200) << own.text;
  ASSERT_TRUE(Find("+447700900800", record));
  EXPECT_EQ(record.FullName(), "<script>alert(1)</script>");
  EXPECT_EQ(own.Body().find("<script>"), std::string::npos) << own.Body();
  EXPECT_NE(own.Body().find("+447700900800 - &lt;script&gt;alert(1)&lt;/script&gt;"),
            std::string::npos)
      << own.Body();

  // A number that could lead out of the subscriber directories is no
  // number: the form says so and nothing is stored or removed.
  const std::string outside = home_ + "keep";
  fs::create_directories(outside);
  const CurlAnswer climb = PostUsers(
      "UserGroup=0&NewPhoneNumber=%2B44..%2F..%2F..%2Fkeep&Alias=x&Password=a&ConfirmPassword=a"
      "&SaveUser=Save");
  EXPECT_NE(climb.Body().find("Invalid format for phone number"), std::string::npos)
      << climb.Body();
  const CurlAnswer remove =
      PostUsers("UserGroup=0&UsersToDelete=%2B44..%2F..%2F..%2Fkeep&ConfirmDeleteUser=Delete");
  EXPECT_EQ(remove.status, 200);
  EXPECT_TRUE(fs::exists(outside));
  // A wrong administrator password changes nothing either.
  const CurlAnswer wrong = CurlWithHeaders(
      {"-u", "Admin:Secret2", "--data-raw",
       "UsersToDelete=%2B447700900800&ConfirmDeleteUser=Delete", Url("/ADMIN/USERS")});
  EXPECT_EQ(wrong.status, 401);
  EXPECT_TRUE(Find("+447700900800", record));
}

TEST_F(RelayAdminProcessTest, ChromiumListsCreatesEditsAndDeletesSubscribers) {
  const std::string browser = FindBrowser();
  if (browser.empty()) SKIP_WITHOUT_PEER("chromium-headless-shell");
  REQUIRE_PEER("python3");
  settings_ += "DefaultMsgLimitPerDay=100\r\nDefaultMsgLimitPerMonth=1000\r\n";
  ASSERT_NO_FATAL_FAILURE(Start());
  // An existing subscriber with counts on two days of January 2024, a leap
  // year's February 29th among them.
  MmsSubscriber alice;
  alice.SetNumber("+447700900001");
  alice.SetAlias("alice");
  alice.SetPassword("alicepw");
  alice.SetFullName("Alice Example");
  ASSERT_NE(MirelAddUser(alice.data()), 0);
  ASSERT_NE(MirelAddAlias("alice", "+447700900001"), 0);
  std::vector<uint32_t> counts(366, 0);
  counts[2] = 4;   // January 3rd
  counts[59] = 2;  // February 29th
  const std::string dir = GetMMSUserDirectory("+447700900001");
  WriteWholeFile(dir + "+447700900001-2024.QTA",
                 std::string(reinterpret_cast<const char*>(counts.data()), counts.size() * 4));

  const std::string shots = std::string(QUOR_TEST_BIN_DIR) + "/relay-admin-screenshots/";
  fs::create_directories(shots);
  const std::string script =
      std::string(QUOR_SOURCE_DIR) + "/relay/web/tests/relay_admin_browser.py";
  std::string out;
  int code = -1;
  ASSERT_EQ(RunProcessCapture({"python3", script, browser, Url(""), "Admin", "Secret1", shots}, "",
                              out, 240000, &code),
            1)
      << out;
  EXPECT_EQ(code, 0) << out << Output();
  EXPECT_NE(out.find("DONE failures=0"), std::string::npos) << out;

  // What the browser did, read back from the store.
  MmsSubscriber record;
  ASSERT_TRUE(Find("+447700900002", record)) << out;
  EXPECT_EQ(record.Alias(), "bob");
  EXPECT_EQ(record.Password(), "bobpw");
  EXPECT_EQ(record.FullName(), "Bob Renamed");
  EXPECT_FALSE(Find("+447700900001", record)) << out;
  EXPECT_EQ(AliasOwner("alice"), "");
}

}  // namespace

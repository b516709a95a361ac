// The provisioning operations on parameters: SMS accounts with routing and
// credits, MMS subscribers with aliases and directories, SDK link entries,
// the refusals of bad and over-long values, the password rules, and no
// change lost beside another writer of the same files.
#include "gateway/web/provisioning.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/accounts/accounts.h"
#include "core/accounts/mms_subscribers.h"
#include "core/accounts/sms_account_record.h"
#include "core/base/data_dirs.h"
#include "core/base/settings_keys.h"
#include "gateway/web/admin_accounts.h"
#include "gateway/web/tests/web_test_support.h"

namespace {

namespace fs = std::filesystem;

// Drives the provisioning operations in process. Run wraps a form body as an HTTP request, parses
// it and runs it as caller_, and Said flattens the answer into one string that a table of cases
// can compare. The tests then read accounts, routing entries, settings and directories back
// through the core functions, so an answer of OK is checked against what was stored. caller_ lasts
// for the whole test: a change to its address, port or permissions affects each later request.
class ProvisioningTest : public WebTestHome {
 protected:
  ProvisioningTest() : WebTestHome("provision") {}
  void SetUp() override {
    WebTestHome::SetUp();
    // Points the subscriber functions at an INI path under this test's home, so it must be set
    // before a test runs its first request.
    MirelIniSetFilename((home_ + "/MIREL.INI").c_str());
    caller_.address = "192.0.2.7";
    caller_.port = 40123;
  }

  // Runs the request whose form body is `body`.
  ProvisionAnswer Run(const std::string& body) {
    // Nothing is escaped here, so a test must pass the body already form-encoded: "+" for a space,
    // %2B for a plus sign. Content-Length counts those encoded bytes.
    const std::string request =
        "POST /PROVISION HTTP/1.0\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
        body;
    ProvisionRequest r;
    std::string error;
    // A request that fails to parse never reaches RunProvisionRequest. Its error becomes the text
    // of an otherwise default answer, so Said prints refusals from either stage through the same
    // path.
    if (!ReadProvisionParameters(request.c_str(), r, error)) {
      ProvisionAnswer refused;
      refused.text = error;
      return refused;
    }
    return RunProvisionRequest(r, caller_);
  }
  // The answer as the reply's lines say it: "OK", "OK text", "ERROR text".
  std::string Said(const std::string& body) {
    const ProvisionAnswer a = Run(body);
    // A status other than 200 is printed with the realm and without the text, which is how the
    // password refusals come out as "401 Quorlink Administration Delete User".
    if (a.status != 200) return std::to_string(a.status) + " " + a.realm;
    return std::string(a.ok ? "OK" : "ERROR") + (a.text.empty() ? "" : " " + a.text);
  }

  static bool Account(const char* name, SmsAccountRecord& record) {
    // Only a result of 1 counts as found; callers must not use the record after false.
    return LoadSmsAccountRecord(name, record) == 1;
  }

  ProvisionCaller caller_;
};

// Follows one account through its whole life. The requests build on each other, so a step inserted
// or moved changes what the later ones expect.
TEST_F(ProvisioningTest, SmsAccountsAddModifyCheckAndDelete) {
  EXPECT_EQ(Said("Type=SMS&AdminAction=Add&Name=alice&Password=pw1&FullName=Alice+Example"
                 "&EnableSmppLogin=Yes&MessageLimitPerDay=5&MessageLimitPerMonth=50"
                 "&RecipientAddresses=4477009*&ThrottleSpeed=10/1&WebOptions=TextOnly"),
            "OK");
  SmsAccountRecord record;
  ASSERT_TRUE(Account("alice", record));
  EXPECT_EQ(record.FullName(), "Alice Example");
  EXPECT_EQ(record.CheckPassword("pw1", 0), 1);
  EXPECT_EQ(record.WebLoginDisabled(), 1);  // Add without EnableWebLogin
  EXPECT_EQ(record.SmppLoginAllowed(), 1);
  EXPECT_EQ(record.SmtpLoginAllowed(), 0);
  EXPECT_EQ(record.DailyLimit(), 5);
  EXPECT_EQ(record.MonthlyLimit(), 50);
  EXPECT_EQ(record.ThroughputLimit(), "10/1");
  EXPECT_EQ(record.WebOptionsType(), kWebOptionsTextOnly);
  // The routing entry is read separately from the account record, so each operation that touches
  // RecipientAddresses has to be checked here as well as in the record.
  EXPECT_EQ(ReadInboundRoutingEntry("alice"), "4477009*");
  EXPECT_EQ(IsCreditBalanceEnabled("alice"), 0);
  // UserName works as another spelling of the Name parameter, and the duplicate check ignores
  // case: ALICE collides with the stored alice. The message repeats the name as the request wrote
  // it.
  EXPECT_EQ(Said("Type=SMS&AdminAction=Add&UserName=ALICE"),
            "ERROR UserName ALICE already defined");
  EXPECT_EQ(Said("Type=SMS&AdminAction=CreditCheck&Name=alice"), "OK Credit Balance not Enabled");

  // Credits switch the balance on; a Modify answers the balance.
  EXPECT_EQ(Said("Type=SMS&AdminAction=Modify&Name=alice&CreditsToAdd=2.5&MessageLimitDefault=Yes"),
            "OK Credits=2.5");
  ASSERT_TRUE(Account("alice", record));
  EXPECT_EQ(record.FullName(), "Alice Example");  // not given: kept
  // MessageLimitDefault=Yes took the daily limit from 5 back to 0.
  EXPECT_EQ(record.DailyLimit(), 0);
  EXPECT_EQ(ReadInboundRoutingEntry("alice"), "4477009*");
  EXPECT_EQ(Said("Type=SMS&AdminAction=CreditCheck&Name=alice"), "OK Credits=2.5");
  EXPECT_EQ(
      Said("Type=SMS&AdminAction=Modify&Name=alice&RecipientAddresses=&EnableCreditBalance=No"),
      "OK");
  // A parameter that is present but empty clears the value, while one left out keeps it: the
  // earlier Modify without RecipientAddresses left "4477009*" in place.
  EXPECT_EQ(ReadInboundRoutingEntry("alice"), "");
  EXPECT_EQ(IsCreditBalanceEnabled("alice"), 0);

  // Modify of an unknown name creates it, with web login on.
  EXPECT_EQ(Said("Type=SMS&AdminAction=Modify&Name=bob&Password=b"), "OK");
  ASSERT_TRUE(Account("bob", record));
  // Add without EnableWebLogin gives the opposite result, so the default depends on the action and
  // not only on whether the account is new.
  EXPECT_EQ(record.WebLoginDisabled(), 0);

  // Delete: record, routing entry and directory.
  EXPECT_EQ(Said("Type=SMS&AdminAction=Modify&Name=alice&RecipientAddresses=12*"), "OK");
  // Puts a file in the directory, so that Delete has to remove a directory with contents and the
  // check below cannot pass merely because none existed.
  WriteFile("USERS/alice/2025.QTA", "q");
  EXPECT_EQ(Said("Type=SMS&AdminAction=Delete&Name=alice"), "OK");
  EXPECT_FALSE(Account("alice", record));
  EXPECT_EQ(ReadInboundRoutingEntry("alice"), "");
  EXPECT_FALSE(fs::exists(home_ + "/USERS/alice"));
  EXPECT_EQ(Said("Type=SMS&AdminAction=Delete&Name=alice"), "OK");  // missing: no error
}

// Whichever request makes it so, an account that may bind over SMPP never
// holds a password a bind cannot carry.
TEST_F(ProvisioningTest, AnSmppAccountKeepsAPasswordABindCarries) {
  const char* kTooLong = "ERROR Password is too long for SMPP login (at most 8 characters)";
  // The steps run in order on shared state. Carol's nine characters are fine without SMPP, but
  // then block switching it on, because the stored password is checked too. Switch and eight
  // characters together pass. After that a new nine-character password is refused although the
  // request does not mention SMPP, because the stored flag counts.
  const std::pair<const char*, const char*> steps[] = {
      {"Type=SMS&AdminAction=Add&Name=carol&Password=123456789", "OK"},  // no SMPP: any length
      {"Type=SMS&AdminAction=Modify&Name=carol&EnableSmppLogin=Yes", kTooLong},
      {"Type=SMS&AdminAction=Modify&Name=carol&EnableSmppLogin=Yes&Password=12345678", "OK"},
      {"Type=SMS&AdminAction=Modify&Name=carol&Password=abcdefghi", kTooLong},
      {"Type=SMS&AdminAction=Modify&Name=dave&Password=123456789&EnableSmppLogin=Yes", kTooLong},
  };
  for (const auto& [body, said] : steps) EXPECT_EQ(Said(body), said) << body;
  SmsAccountRecord record;
  ASSERT_TRUE(Account("carol", record));
  // The last Modify was refused, so the password from the step before it must still be the valid
  // one.
  EXPECT_EQ(record.CheckPassword("12345678", 0), 1);
  EXPECT_EQ(record.SmppLoginAllowed(), 1);
  // Modify creates unknown names, but a refused one must not leave a half-made account behind.
  EXPECT_FALSE(Account("dave", record));
}

TEST_F(ProvisioningTest, ErrorsOfEveryKindChangeNothing) {
  // Each row is meant to fail for one reason, so the other parameters are kept valid, such as
  // Name=ok in the rows about another field. Escapes are decoded before the checks: ..%2Fx is
  // tested as "../x" and x%0D%0Ay as a name with a line break.
  const std::pair<const char*, const char*> cases[] = {
      {"AdminAction=Add&Name=x", "ERROR Unsupported request (no Type parameter)"},
      {"Type=XYZ&AdminAction=Add&Name=x", "ERROR Unsupported request (no Type parameter)"},
      {"Type=SMS&AdminAction=Add", "ERROR No UserName specified"},
      {"Type=SMS&AdminAction=Rename&Name=x",
       "ERROR Unsupported request (invalid or missing AdminAction)"},
      {"Type=MMS&AdminAction=Add", "ERROR No PhoneNumber specified"},
      {"Type=MMS&AdminAction=Delete&PhoneNumber=%2B4410", "ERROR User +4410 not found"},
      {"Type=MMS&AdminAction=Nothing&PhoneNumber=1",
       "ERROR Unsupported request (invalid or missing AdminAction)"},
      {"Type=SDKLink&Action=Add&PhoneNumber=1",
       "ERROR SDKLink not enabled.  Add SDKLinkEnabled=Yes under "
       "[TOLVA] header of TOLVA.INI"},
      // Names that would leave a directory or break an INI line.
      {"Type=SMS&AdminAction=Add&Name=..%2Fx", "ERROR Invalid UserName"},
      {"Type=SMS&AdminAction=Add&Name=a%2Fb", "ERROR Invalid UserName"},
      {"Type=SMS&AdminAction=Add&Name=a%5Cb", "ERROR Invalid UserName"},
      {"Type=SMS&AdminAction=Add&Name=a%3Db", "ERROR Invalid UserName"},
      {"Type=SMS&AdminAction=Add&Name=%5Bx%5D", "ERROR Invalid UserName"},
      {"Type=SMS&AdminAction=Add&Name=x%0D%0Ay", "ERROR Invalid UserName"},
      {"Type=SMS&AdminAction=Add&Name=~SMSIN", "ERROR Invalid UserName"},
      {"Type=SMS&AdminAction=Add&Name=ok&RecipientAddresses=1%0D%0A%5Bx%5D",
       "ERROR Invalid RecipientAddresses"},
      {"Type=MMS&AdminAction=Add&PhoneNumber=..%2F..%2Fx", "ERROR Invalid PhoneNumber"},
      {"Type=MMS&AdminAction=Add&PhoneNumber=1&Name=a%0Ab", "ERROR Invalid Name"},
      // Over-long values name their field (a name of 51 characters).
      {"Type=SMS&AdminAction=Add&Name=aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
       "ERROR UserName is too long (at most 50 characters)"},
      {"Type=SMS&AdminAction=Add&Name=ok&ForcedSenderAddress=123456789012345678901",
       "ERROR ForcedSenderAddress is too long (at most 20 characters)"},
      {"Type=SMS&AdminAction=Add&Name=ok&ThrottleSpeed=1234567890",
       "ERROR ThrottleSpeed is too long (at most 9 characters)"},
      {"Type=SMS&AdminAction=Add&Name=ok&ThrottleSpeed=fast", "ERROR Invalid ThrottleSpeed"},
      // An SMPP bind carries at most 8 password characters.
      {"Type=SMS&AdminAction=Add&Name=ok&Password=123456789&EnableSmppLogin=Yes",
       "ERROR Password is too long for SMPP login (at most 8 characters)"},
      {"Type=SMS&AdminAction=Add&Name=ok&MessageLimitPerDay=ten",
       "ERROR MessageLimitPerDay is not a number"},
      {"Type=SMS&AdminAction=Add&Name=ok&CreditsToAdd=1.2345",
       "ERROR CreditsToAdd is not a credit amount"},
      {"Type=MMS&AdminAction=Add&PhoneNumber=1&FullName=" /* 101 */
       "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"
       "aaaaaaaaaa",
       "ERROR FullName is too long (at most 100 characters)"},
  };
  // EXPECT lets the remaining rows run after a failure, and the body printed with it tells which
  // row failed.
  for (const auto& [body, said] : cases) EXPECT_EQ(Said(body), said) << body;
  unsigned char handle[kArdentHandleSize];
  SmsUserFile file = nullptr;
  ASSERT_EQ(SMSOpenUserFile(&file, kHaldenRead), 1);
  EXPECT_EQ(SMSGetRecordCount(file), 0);
  SMSCloseUserFile(file);
  EXPECT_EQ(MirelGetUserCount(), 0);
  ASSERT_EQ(MirelOpenUserFile(handle, kHaldenRead), 1);
  MirelCloseUserFile(handle);
  // Account directories lie under USERS, so the name "../x" would have landed here, one level up.
  EXPECT_FALSE(fs::exists(home_ + "/x"));
  // One refused request named ok carried a RecipientAddresses value with a line break. An entry
  // found here would mean routing was written before the values were checked.
  EXPECT_EQ(ReadInboundRoutingEntry("ok"), "");
}

TEST_F(ProvisioningTest, PasswordRulesRefuseDeleteAndModifyWithTheirRealms) {
  ASSERT_EQ(Said("Type=SMS&AdminAction=Add&Name=alice"), "OK");
  ASSERT_EQ(Said("Type=MMS&AdminAction=Add&PhoneNumber=1"), "OK");
  // Both permissions are off together, so the realm in each answer shows which of the two rules
  // refused the request.
  caller_.deleteAllowed = false;
  caller_.modifyAllowed = false;
  EXPECT_EQ(Said("Type=SMS&AdminAction=Delete&Name=alice"),
            "401 Quorlink Administration Delete User");
  EXPECT_EQ(Said("Type=SMS&AdminAction=Modify&Name=alice&FullName=X"),
            "401 Quorlink Administration Modify User");
  EXPECT_EQ(Said("Type=MMS&AdminAction=Delete&PhoneNumber=1"),
            "401 Quorlink Administration Delete User");
  EXPECT_EQ(Said("Type=MMS&AdminAction=Modify&PhoneNumber=1"),
            "401 Quorlink Administration Modify User");
  EXPECT_EQ(Said("Type=SMS&AdminAction=Add&Name=carol"), "OK");  // adding needs neither
  SmsAccountRecord record;
  ASSERT_TRUE(Account("alice", record));
  EXPECT_EQ(record.FullName(), "");
  // The count still includes subscriber 1, so its refused Delete removed nothing, and the SMS
  // account added above is not counted here.
  EXPECT_EQ(MirelGetUserCount(), 1);
}

TEST_F(ProvisioningTest, SubscribersWithAliasesDirectoriesAndTheRelaysFields) {
  EXPECT_EQ(
      Said("Type=MMS&AdminAction=Add&PhoneNumber=1234567890&Name=anna&Password=p&FullName=Anna"
           "&MessageLimitPerDay=3&MessageLimitPerMonth=30"),
      "OK");
  EXPECT_EQ(Said("Type=MMS&AdminAction=Add&PhoneNumber=1234567890"),
            "ERROR PhoneNumber 1234567890 already defined");
  // Aliases are unique across numbers regardless of case, and Modify enforces this as Add does.
  EXPECT_EQ(Said("Type=MMS&AdminAction=Add&PhoneNumber=555&Name=ANNA"),
            "ERROR Name ANNA already defined");
  EXPECT_EQ(Said("Type=MMS&AdminAction=Modify&PhoneNumber=555&Name=anna"),
            "ERROR Name anna already defined");
  char number[kMmsUserTextSize];
  ASSERT_EQ(MirelFindAlias("anna", number), 1);
  EXPECT_STREQ(number, "1234567890");

  // The relay stores its own fields; a save keeps them.
  MmsSubscriber record;
  ASSERT_EQ(MirelFindUserRecord("1234567890", record.data()), 1);
  // Sixteen bytes are the fifteen digits and the terminating zero, which the string comparison
  // below needs.
  std::memcpy(record.bytes.data() + kMmsUserImsiOffset, "262019876543210", 16);
  // Storing a record whose number already exists replaces it, so find, change and store is the way
  // to edit one.
  ASSERT_EQ(MirelAddUser(record.data()), 1);
  // Only FullName is given, so the operation must start from the stored record. Building a new one
  // would lose the IMSI, the alias and the daily limit of 3.
  EXPECT_EQ(Said("Type=MMS&AdminAction=Modify&PhoneNumber=1234567890&FullName=Anna+B"), "OK");
  ASSERT_EQ(MirelFindUserRecord("1234567890", record.data()), 1);
  EXPECT_EQ(record.FullName(), "Anna B");
  EXPECT_EQ(record.Alias(), "anna");  // no Name: the alias stays
  EXPECT_EQ(record.DailyLimit(), 3u);
  EXPECT_STREQ(reinterpret_cast<const char*>(record.bytes.data() + kMmsUserImsiOffset),
               "262019876543210");
  ASSERT_EQ(MirelFindAlias("anna", number), 1);

  // A new Name replaces the alias.
  EXPECT_EQ(
      Said("Type=MMS&AdminAction=Modify&PhoneNumber=1234567890&Name=annie&MessageLimitDefault=1"),
      "OK");
  // The old alias must stop resolving, or the number would answer to two names and "anna" would
  // stay taken.
  EXPECT_EQ(MirelFindAlias("anna", number), 0);
  ASSERT_EQ(MirelFindAlias("annie", number), 1);
  ASSERT_EQ(MirelFindUserRecord("1234567890", record.data()), 1);
  EXPECT_EQ(record.DailyLimit(), 0u);

  // The directory is filled with "X" for short numbers and goes with Delete.
  EXPECT_EQ(GetMMSUserDirectory("1234567890"), GetMMSUsersDirectory() + "123456/789/1234567890/");
  EXPECT_EQ(GetMMSUserDirectory("1234"), GetMMSUsersDirectory() + "1234XX/XXX/1234/");
  // A number that would climb out of the directory yields an empty path, so a caller has to test
  // for empty before using the result.
  EXPECT_EQ(GetMMSUserDirectory("../1"), "");
  WriteFile("MIRELUSERS/123456/789/1234567890/1234567890-2025.QTA", "q");
  EXPECT_EQ(Said("Type=MMS&AdminAction=Delete&PhoneNumber=1234567890"), "OK");
  EXPECT_EQ(MirelFindUserRecord("1234567890", record.data()), 0);
  EXPECT_EQ(MirelFindAlias("annie", number), 0);
  EXPECT_FALSE(fs::exists(home_ + "/MIRELUSERS/123456/789/1234567890"));
}

TEST_F(ProvisioningTest, SdkLinkEntriesTakeTheCallersAddressWhenNoneIsGiven) {
  // Without this setting SDK link requests are refused, as the error table above shows.
  WriteIni("[TOLVA]\r\nSDKLinkEnabled=Yes\r\n");
  // Address and port go together: 111 with an address alone is refused, but with neither it takes
  // both from the caller. A port inside IPAddress wins over IPPort, so 222 is stored with 99 and
  // not 5.
  const std::pair<const char*, const char*> cases[] = {
      {"Type=SDKLink&Action=Add", "ERROR Missing PhoneNumber in request"},
      {"Type=SDKLink&Action=Add&PhoneNumber=111&IPAddress=10.0.0.1",
       "ERROR Missing IP Port number (IPPort) in request"},
      {"Type=SDKLink&Action=Ping&PhoneNumber=111",
       "ERROR Unsupported request (invalid or missing Action)"},
      {"Type=SDKLink&Action=Delete", "ERROR Missing PhoneNumber in request"},
      {"Type=SDKLink&Action=Add&PhoneNumber=1%3D2&IPPort=1", "ERROR Invalid PhoneNumber"},
      {"Type=SDKLink&Action=Add&PhoneNumber=111", "OK"},
      {"Type=SDKLink&Action=Modify&PhoneNumber=222&IPAddress=10.0.0.2:99&IPPort=5", "OK"},
      {"Type=SDKLink&Action=Add&PhoneNumber=333&IPAddress=sdk.example&IPPort=7", "OK"},
      {"Type=SDKLink&Action=Delete&PhoneNumber=333", "OK"},
  };
  for (const auto& [body, said] : cases) EXPECT_EQ(Said(body), said) << body;
  EXPECT_EQ(ReadSettingText(SettingsFile::kTolva, "SDKLink", "111", "", 64), "192.0.2.7:40123");
  EXPECT_EQ(ReadSettingText(SettingsFile::kTolva, "SDKLink", "222", "", 64), "10.0.0.2:99");
  // Getting the default back shows that Delete removed the entry added for 333.
  EXPECT_EQ(ReadSettingText(SettingsFile::kTolva, "SDKLink", "333", "gone", 64), "gone");
}

// The other writer: a process that raises a record field by one, many
// times, each time through the file's one write open.
template <typename Raise>
pid_t StartOtherWriter(int rounds, Raise raise) {
  // A separate process shares only the files with the requests, not their memory or in-process
  // locks. Callers fork before starting threads, since a child forked later could inherit a lock
  // held by a thread it does not have.
  const pid_t child = fork();
  if (child == 0) {
    for (int i = 0; i < rounds; ++i)
      if (!raise()) _exit(1);
    // _exit ends the child without running the parent's exit handlers or flushing its copied
    // output buffers, and keeps it from going on with the test. Status 1 reports a failed round.
    _exit(0);
  }
  return child;
}

TEST_F(ProvisioningTest, NoAccountChangeIsLostBesideAnotherWriter) {
  ASSERT_EQ(Said("Type=SMS&AdminAction=Add&Name=alice"), "OK");
  constexpr int kRounds = 60;
  const pid_t child = StartOtherWriter(kRounds, [] {
    // The file is opened for writing before the record is read, and the same open covers the save.
    // Reading first would let a request's change slip in between and be overwritten. The writer is
    // local, so each round opens anew.
    AccountFileWriter file;
    SmsAccountRecord r;
    if (!file.Open(true) || !SMSFindUserRecord(file.handle(), "alice", r.data())) return false;
    r.SetDailyLimit(r.DailyLimit() + 1);
    return SMSAddUser(file.handle(), r.data()) != 0;
  });
  ASSERT_GT(child, 0);
  std::vector<std::thread> requests;
  // Each thread has a field to itself, so its final value is known however the saves interleave:
  // 60 / 3 gives 20 rounds and ends at "v20".
  for (const char* field : {"FullName", "ForcedSenderAddress", "Password"}) {
    requests.emplace_back([this, field] {
      for (int i = 1; i <= kRounds / 3; ++i)
        EXPECT_EQ(Run(std::string("Type=SMS&AdminAction=Modify&Name=alice&") + field + "=v" +
                      std::to_string(i))
                      .ok,
                  true);
    });
  }
  for (std::thread& t : requests) t.join();
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // Tells a writer that failed to open, find or store apart from a lost update, which shows up in
  // the checks below.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  SmsAccountRecord record;
  ASSERT_TRUE(Account("alice", record));
  // Only the child raises the limit, from 0, so a value below 60 means a request wrote back an
  // older copy of the record.
  EXPECT_EQ(record.DailyLimit(), kRounds);
  const std::string last = "v" + std::to_string(kRounds / 3);
  EXPECT_EQ(record.FullName(), last);
  EXPECT_EQ(record.ForcedSender(), last);
  EXPECT_EQ(record.CheckPassword(last, 0), 1);
}

TEST_F(ProvisioningTest, NoSubscriberChangeIsLostBesideAnotherWriter) {
  ASSERT_EQ(Said("Type=MMS&AdminAction=Add&PhoneNumber=1&Name=anna"), "OK");
  constexpr int kRounds = 60;
  const pid_t child = StartOtherWriter(kRounds, [] {
    MirelUserWriter writer;
    MmsSubscriber r;
    // Find and Store go through one open writer, so no request can save between them.
    if (!writer.Open() || !writer.Find("1", r)) return false;
    // SetLimits takes both limits, so the monthly one is passed back unchanged.
    r.SetLimits(r.DailyLimit() + 1, r.MonthlyLimit());
    return writer.Store(r) != 0;
  });
  ASSERT_GT(child, 0);
  std::vector<std::thread> requests;
  // Each request repeats Name=anna, so the duplicate check must accept an alias that already
  // belongs to the same number. Two fields get 30 rounds each and end at "v30".
  for (const char* field : {"FullName", "Password"}) {
    requests.emplace_back([this, field] {
      for (int i = 1; i <= kRounds / 2; ++i)
        EXPECT_EQ(Run(std::string("Type=MMS&AdminAction=Modify&PhoneNumber=1&Name=anna&") + field +
                      "=v" + std::to_string(i))
                      .ok,
                  true);
    });
  }
  for (std::thread& t : requests) t.join();
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  MmsSubscriber record;
  ASSERT_EQ(MirelFindUserRecord("1", record.data()), 1);
  EXPECT_EQ(record.DailyLimit(), static_cast<uint32_t>(kRounds));
  const std::string last = "v" + std::to_string(kRounds / 2);
  EXPECT_EQ(record.FullName(), last);
  EXPECT_EQ(record.Password(), last);
  char number[kMmsUserTextSize];
  // The alias lookup must also survive, since the requests saved the same alias again 60 times
  // beside the other writer.
  ASSERT_EQ(MirelFindAlias("anna", number), 1);
}

}  // namespace

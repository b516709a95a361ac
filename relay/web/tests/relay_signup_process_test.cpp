// The sign-up, subscriber and password pages on a running relay: headless
// Chromium (relay_signup_browser.py) signs a visitor up with the code the
// relay queued for the gateway, works the subscriber pages and recovers
// the password; curl checks the limits and refusals one by one.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "relay/web/tests/relay_page_process.h"

namespace {

namespace fs = std::filesystem;

class RelaySignupProcessTest : public RelayPageProcessTest {
 protected:
  void SetUp() override {
    RelayPageProcessTest::SetUp();
    settings_ += "SystemTitle=Quor Test\r\nDomainName=mms.test\r\nCancelRedirectURL=/bye\r\n";
  }
  CurlAnswer Post(const std::string& path, const std::string& body,
                  const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {"--data-raw", body};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(Url(path));
    return CurlWithHeaders(args);
  }
  // The code of the last SMS queued to `number`, "" without one.
  std::string LastCode(const std::string& number) {
    const std::vector<std::string> texts = QueuedSmsTexts(home_, number);
    if (texts.empty()) return {};
    std::string last;
    for (const std::string& t : texts) last = t.substr(t.size() >= 4 ? t.size() - 4 : 0);
    return last;
  }
};

TEST_F(RelaySignupProcessTest, ChromiumSignsUpWorksTheUserPagesAndRecoversThePassword) {
  const std::string browser = FindBrowser();
  if (browser.empty()) SKIP_WITHOUT_PEER("chromium-headless-shell");
  REQUIRE_PEER("python3");
  ASSERT_NO_FATAL_FAILURE(Start());
  const std::string shots = std::string(QUOR_TEST_BIN_DIR) + "/relay-signup-screenshots/";
  fs::create_directories(shots);
  const std::string script =
      std::string(QUOR_SOURCE_DIR) + "/relay/web/tests/relay_signup_browser.py";
  std::string out;
  int code = -1;
  ASSERT_EQ(RunProcessCapture({"python3", script, browser, Url(""), home_, shots}, "", out, 240000,
                              &code),
            1)
      << out;
  EXPECT_EQ(code, 0) << out << Output();
  EXPECT_NE(out.find("DONE failures=0"), std::string::npos) << out;
  MmsSubscriber record;
  ASSERT_TRUE(Find("+447700900555", record)) << out;
  EXPECT_EQ(record.Alias(), "sam");
  EXPECT_EQ(record.FullName(), "Sam Changed");
  EXPECT_EQ(record.Password(), "second-pw");
  EXPECT_EQ(AliasOwner("sam"), "+447700900555");
  const std::vector<std::string> texts = QueuedSmsTexts(home_, "+447700900555");
  ASSERT_EQ(texts.size(), 2u);
  bool signup = false;
  for (const std::string& t : texts)
    signup |= t.rfind("Your authorization code for Quor Test sign-up is ", 0) == 0;
  EXPECT_TRUE(signup) << texts[0];
}

TEST_F(RelaySignupProcessTest, SignUpCodesAreFewShortLivedAndTriedAtMostFiveTimes) {
  ASSERT_NO_FATAL_FAILURE(Start());
  // Numbers that are no international numbers never get a code.
  for (const char* bad :
       {"%2B", "%2B0447700900", "%2B44+7700", "%2B44a7700", "447700900556", "%2B44..%2F..%2Fx"}) {
    SCOPED_TRACE(bad);
    const CurlAnswer answer = Post("/SIGNUP", std::string("PhoneNumber=") + bad + "&SignUpNext=1");
    EXPECT_NE(answer.Body().find("Invalid format for phone number"), std::string::npos)
        << answer.Body();
  }
  EXPECT_FALSE(fs::exists(home_ + "Q"));
  // Twice in a row: one SMS, the same code.
  const std::string number = "+447700900556";
  const std::string ask = "PhoneNumber=%2B447700900556&SignUpNext=1";
  EXPECT_NE(Post("/SIGNUP", ask).Body().find("name=\"AuthCode\""), std::string::npos);
  EXPECT_NE(Post("/SIGNUP", ask).Body().find("name=\"AuthCode\""), std::string::npos);
  ASSERT_EQ(QueuedSmsTexts(home_, number).size(), 1u);
  const std::string code = LastCode(number);
  ASSERT_EQ(code.size(), 4u);
  // After another number, the first gets a second SMS with the same code;
  // its third is the last one for a while.
  Post("/SIGNUP", "PhoneNumber=%2B447700900557&SignUpNext=1");
  Post("/SIGNUP", ask);
  Post("/SIGNUP", "PhoneNumber=%2B447700900557&SignUpNext=1");
  Post("/SIGNUP", ask);
  Post("/SIGNUP", "PhoneNumber=%2B447700900557&SignUpNext=1");
  const CurlAnswer limited = Post("/SIGNUP", ask);
  EXPECT_NE(limited.Body().find("Too many codes were asked for lately"), std::string::npos)
      << limited.Body();
  const std::vector<std::string> texts = QueuedSmsTexts(home_, number);
  EXPECT_EQ(texts.size(), 3u);
  for (const std::string& t : texts) EXPECT_EQ(t.substr(t.size() - 4), code);

  // Four wrong codes, then the right one still counts; after five wrong
  // ones the code is gone and even the right one is refused.
  const std::string wrong = code == "AAAA" ? "BBBB" : "AAAA";
  for (int i = 0; i < 4; ++i)
    EXPECT_NE(Post("/SIGNUP/AUTHCODE", "PhoneNumber=%2B447700900556&AuthCode=" + wrong)
                  .Body()
                  .find("Invalid authorisation code"),
              std::string::npos);
  EXPECT_NE(Post("/SIGNUP/AUTHCODE", "PhoneNumber=%2B447700900556&AuthCode=" + code)
                .Body()
                .find("name=\"EMailAlias\""),
            std::string::npos);
  Post("/SIGNUP/AUTHCODE", "PhoneNumber=%2B447700900556&AuthCode=" + wrong);
  EXPECT_NE(Post("/SIGNUP/AUTHCODE", "PhoneNumber=%2B447700900556&AuthCode=" + code)
                .Body()
                .find("Invalid authorisation code"),
            std::string::npos);
  MmsSubscriber record;
  EXPECT_FALSE(Find(number, record));
}

TEST_F(RelaySignupProcessTest, RedirectsAreRelativeAndCarryNoCredentials) {
  ASSERT_NO_FATAL_FAILURE(Start());
  // A cancel goes where the settings say, never where the form says.
  const CurlAnswer cancel =
      Post("/SIGNUP", "SignUpCancel=1&CancelRedirect=http%3A%2F%2Fevil.example%2F");
  EXPECT_EQ(cancel.status, 302);
  EXPECT_NE(cancel.Head().find("Location: /bye"), std::string::npos) << cancel.Head();
  EXPECT_EQ(cancel.text.find("evil.example"), std::string::npos);
  // The end of the sign-up names neither the number nor the password.
  const CurlAnswer success =
      Post("/SIGNUP/SUCCESS", "PhoneNumber=%2B447700900558&Password=secret9");
  EXPECT_EQ(success.status, 302);
  EXPECT_NE(success.Head().find("\r\nLocation: /USER"), std::string::npos) << success.Head();
  EXPECT_EQ(success.text.find("secret9"), std::string::npos);
  EXPECT_EQ(success.text.find("447700900558"), std::string::npos);
  // A form from another site changes nothing.
  const CurlAnswer foreign = Post("/SIGNUP", "PhoneNumber=%2B447700900559&SignUpNext=1",
                                  {"-H", "Origin: http://evil.example"});
  EXPECT_EQ(foreign.status, 403);
  EXPECT_TRUE(QueuedSmsTexts(home_, "+447700900559").empty());
}

TEST_F(RelaySignupProcessTest, RecoveryKeepsTheOldPasswordUntilTheCodeIsUsed) {
  ASSERT_NO_FATAL_FAILURE(Start());
  MmsSubscriber record;
  record.SetNumber("+447700900560");
  record.SetAlias("rita");
  record.SetPassword("old-pw");
  ASSERT_NE(MirelAddUser(record.data()), 0);
  ASSERT_NE(MirelAddAlias("rita", "+447700900560"), 0);
  const auto userPage = [&](const std::string& login) {
    return CurlWithHeaders({"-u", login, Url("/USER")}).status;
  };
  EXPECT_EQ(Post("/PASSWORD", "PhoneNumber=%2B447700900561&RecoverPassword=1")
                    .Body()
                    .find("Phone number not defined to system") != std::string::npos,
            true);
  const CurlAnswer asked = Post("/PASSWORD", "PhoneNumber=%2B447700900560&RecoverPassword=1");
  EXPECT_NE(asked.Body().find("name=\"RecoveryCode\""), std::string::npos) << asked.Body();
  const std::string code = LastCode("+447700900560");
  ASSERT_EQ(code.size(), 4u);
  // Asking changed nothing: the old password still logs in, by number
  // and by alias, and only in its own case.
  EXPECT_EQ(userPage("+447700900560:old-pw"), 200);
  EXPECT_EQ(userPage("rita:old-pw"), 200);
  EXPECT_EQ(userPage("+447700900560:OLD-PW"), 401);
  EXPECT_EQ(userPage("+447700900560:"), 401);
  // A wrong code sets nothing.
  const std::string wrong = code == "AAAA" ? "BBBB" : "AAAA";
  EXPECT_NE(Post("/PASSWORD", "PhoneNumber=%2B447700900560&RecoveryCode=" + wrong +
                                  "&NewPassword=new-pw&ConfirmPassword=new-pw&SetPassword=1")
                .Body()
                .find("Invalid code"),
            std::string::npos);
  EXPECT_EQ(userPage("+447700900560:old-pw"), 200);
  const CurlAnswer set = Post("/PASSWORD", "PhoneNumber=%2B447700900560&RecoveryCode=" + code +
                                               "&NewPassword=new-pw&ConfirmPassword=new-pw"
                                               "&SetPassword=1");
  EXPECT_EQ(set.status, 302) << set.text;
  EXPECT_EQ(userPage("+447700900560:old-pw"), 401);
  EXPECT_EQ(userPage("+447700900560:new-pw"), 200);
  // The code was used up.
  EXPECT_EQ(Post("/PASSWORD", "PhoneNumber=%2B447700900560&RecoveryCode=" + code +
                                  "&NewPassword=x&ConfirmPassword=x&SetPassword=1")
                .status,
            200);
  EXPECT_EQ(userPage("+447700900560:new-pw"), 200);
}

TEST_F(RelaySignupProcessTest, ANewNumberNeedsTheCodeSentToIt) {
  ASSERT_NO_FATAL_FAILURE(Start());
  MmsSubscriber record;
  record.SetNumber("+447700900570");
  record.SetAlias("nora");
  record.SetPassword("nora-pw");
  record.SetLimits(7, 70);
  ASSERT_NE(MirelAddUser(record.data()), 0);
  ASSERT_NE(MirelAddAlias("nora", "+447700900570"), 0);
  const std::vector<std::string> login = {"-u", "+447700900570:nora-pw"};
  const std::string change =
      "OldPhoneNumber=%2B447700900001&NewPhoneNumber=%2B447700900571&Alias=nora&FullName=Nora"
      "&SaveUser=1";
  const CurlAnswer first = Post("/USER/EDIT", change, login);
  EXPECT_NE(first.Body().find("A code was sent by SMS to the new number"), std::string::npos)
      << first.Body();
  EXPECT_TRUE(Find("+447700900570", record));
  EXPECT_FALSE(Find("+447700900571", record));
  const std::string code = LastCode("+447700900571");
  ASSERT_EQ(code.size(), 4u);
  const CurlAnswer done = Post("/USER/EDIT", change + "&NumberCode=" + code, login);
  EXPECT_EQ(done.status, 302) << done.text;
  EXPECT_EQ(done.text.find("nora-pw"), std::string::npos);
  EXPECT_FALSE(Find("+447700900570", record));
  ASSERT_TRUE(Find("+447700900571", record));
  // The password and the limits stayed; the alias moved along.
  EXPECT_EQ(record.Password(), "nora-pw");
  EXPECT_EQ(record.DailyLimit(), 7u);
  EXPECT_EQ(record.FullName(), "Nora");
  EXPECT_EQ(AliasOwner("nora"), "+447700900571");
}

}  // namespace

// The SDK link and the local routing link against two scripted python3
// servers standing for two applications: numbers registered in [SDKLink]
// reach their own application with its Host header, every 200 counts as
// delivered, and other numbers never go to an SDK link.
#include "gateway/links/sdk_link.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>

#include "core/gateway/gateway_settings.h"
#include "gateway/links/tests/http_link_fixture.h"

namespace {

namespace fs = std::filesystem;

TEST(SdkLinkTarget, OnlyAHostOrAddressWithAPortCounts) {
  struct Case {
    const char* value;
    const char* host;
    unsigned port;
  };
  const Case cases[] = {
      {"127.0.0.1:8080", "127.0.0.1", 8080},
      {"apps.example.net:1", "apps.example.net", 1},
      {"localhost:65535", "localhost", 65535},
      {"127.0.0.1", "", 0},
      {":8080", "", 0},
      {"127.0.0.1:0", "", 0},
      {"127.0.0.1:65536", "", 0},
      {"127.0.0.1:80x", "", 0},
      {"127.0.0.1:80 ", "", 0},
      {"999.1.1.1:80", "", 0},
      {"evil.example/path:80", "", 0},
      {"a b:80", "", 0},
      {"user@host:80", "", 0},
      {"..:80", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    const HttpServer s = ParseSdkLinkTarget(c.value);
    EXPECT_EQ(s.host, c.host);
    EXPECT_EQ(s.port, c.port);
  }
}

class SdkLinkTest : public HttpLinkFixture {
 protected:
  SdkLinkTest() : HttpLinkFixture("sdk-link") {}
  void SetUp() override {
    HttpLinkFixture::SetUp();
    saved_ = gSettings.sdkLinkEnabled;
    gSettings.sdkLinkEnabled = 1;
  }
  void TearDown() override {
    HttpLinkFixture::TearDown();
    second_.Stop();
    gSettings.sdkLinkEnabled = saved_;
  }
  // Two applications: "first" answers 200 with a body that holds a failure
  // text of the link's section, "second" a plain 200.
  void StartApplications() {
    ASSERT_NO_FATAL_FAILURE(smsc_.Start(home_, "first", R"({"default": {"body": "ERR but 200"}})"));
    ASSERT_NO_FATAL_FAILURE(second_.Start(home_, "second", "{}"));
  }
  std::string Registrations() const {
    return "[SDKLink]\r\n+447700900001=127.0.0.1:" + std::to_string(smsc_.Port()) +
           "\r\n+447700900002=localhost:" + std::to_string(second_.Port()) + "\r\n";
  }
  // Queues one message to each registered number and one to another, starts
  // link `number`; waits until both applications have theirs.
  void SendThree(uintptr_t number, const std::string& firstTarget,
                 const std::string& secondTarget) {
    const std::string a = Queue("PhoneNumber=+447700900001\r\nData=For one\r\n");
    const std::string b = Queue("PhoneNumber=+447700900002\r\nData=For two\r\n");
    const std::string other = Queue("PhoneNumber=+447700900999\r\nData=Elsewhere\r\n");
    ASSERT_NO_FATAL_FAILURE(StartLink(number));
    ASSERT_TRUE(smsc_.WaitRequests(1));
    ASSERT_TRUE(second_.WaitRequests(1));
    EXPECT_TRUE(WaitFor([&] { return !fs::exists(a) && !fs::exists(b); }, 5000));
    const LoggedRequest one = smsc_.Requests()[0];
    const LoggedRequest two = second_.Requests()[0];
    EXPECT_EQ(one.target, firstTarget);
    EXPECT_EQ(one.Header("Host"), "127.0.0.1:" + std::to_string(smsc_.Port()));
    EXPECT_EQ(two.target, secondTarget);
    EXPECT_EQ(two.Header("Host"), "localhost:" + std::to_string(second_.Port()));
    // The other number reached neither, and was never sent.
    SleepUnlessStopping(1500, gSettings.stopFlag);
    EXPECT_EQ(smsc_.Requests().size() + second_.Requests().size(), 2u);
    std::istringstream log(OutLogText());
    for (std::string line; std::getline(log, line);)
      EXPECT_FALSE(line.find("447700900999") != std::string::npos &&
                   line.find("OK -- ") != std::string::npos)
          << line;
    (void)other;
  }

  HttpSmsc second_;
  int saved_ = 0;
};

TEST_F(SdkLinkTest, TheLocalRoutingLinkDeliversEachRegisteredNumberToItsApplication) {
  ASSERT_NO_FATAL_FAILURE(StartApplications());
  WriteIni("", "ParseFailure=ERR\r\n", "SDKLinkEnabled=Yes\r\n", Registrations(),
           "SDKLINK - VirtualSMSC");
  SendThree(0, "/?PhoneNumber=%2B447700900001&Sender=&Text=For%20one",
            "/?PhoneNumber=%2B447700900002&Sender=&Text=For%20two");
  EXPECT_NE(OutLogText().find("OK -- SDKLINK - VirtualSMSC"), std::string::npos);
}

TEST_F(SdkLinkTest, AnSdkLinkReadsItsOwnSection) {
  ASSERT_NO_FATAL_FAILURE(StartApplications());
  WriteIni("SDKLink - apps",
           "TemplateText=/sms?to=@@PhoneNumber@@&text=@@Text@@\r\nRemovePlus=Yes\r\n",
           "SDKLinkEnabled=Yes\r\n", Registrations());
  SendThree(1, "/sms?to=447700900001&text=For%20one", "/sms?to=447700900002&text=For%20two");
  EXPECT_NE(OutLogText().find("OK -- SDKLink - apps"), std::string::npos);
}

}  // namespace

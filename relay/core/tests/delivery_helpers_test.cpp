// The delivery helpers: the plain SMS the relay sends to the gateway's web
// send interface, checked by a python3 HTTP server standing in for the
// gateway; the received-message hook's command line; the labels.
#include "relay/core/delivery_helpers.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "core/base/base64.h"
#include "core/base/settings_keys.h"
#include "outside/halden/halden.h"
#include "testing/peers.h"
#include "testing/scripted_http_service.h"
#include "testing/test_home.h"
#include "testing/wait_for.h"

namespace {

// Initialising this constant registers the environment before main runs the tests. GoogleTest
// takes ownership of the pointer, so nothing here may delete it.
const auto* const kHome = ::testing::AddGlobalTestEnvironment(new TestHomeEnvironment("helpers"));

std::string Home() {
  return HaldenDirectory(GetProgramDataDirectory);
}

class GatewaySend : public ::testing::Test {
 protected:
  void SetUp() override {
    // GoogleTest runs TearDown even when SetUp skips, so StopScriptedHttpService must accept a
    // gateway_ that was never started.
    if (!HavePythonHttpServer()) SKIP_WITHOUT_PEER("python3");
    NameSettingsFiles();
    ASSERT_NO_FATAL_FAILURE(StartScriptedHttpService(Home() + "gateway", "OK", gateway_));
    // Written only after the service has started, because its port is not known before. The
    // temporary stream closes at the end of the statement, so the file is complete when a test
    // reads it.
    std::ofstream(Home() + "TOLVA.INI")
        << "[TOLVA]\r\nWebPort=" << gateway_.peer.port << "\r\nIPAddress=127.0.0.1\r\n";
  }
  void TearDown() override { StopScriptedHttpService(gateway_); }
  ScriptedHttpService gateway_;
};

TEST_F(GatewaySend, TheTextGoesAsTheInternalAccountWithThePasswordOnlyInTheHeader) {
  // The colon in the password is deliberate: Basic credentials split at the first colon, so
  // "localsystem" stays the user and the rest stays whole.
  ASSERT_EQ(SMSIniWriteProfileString("TOLVA", "LocalSystemPassword", "s3cret:p@ss"), 1);
  EXPECT_EQ(SendTextSMS("Shop", "+447700900123", "Hello & bye"), 1);
  ASSERT_TRUE(WaitFor([&] { return !gateway_.Log().empty(); }, 5000));
  const std::string log = gateway_.Log();
  // A bare "+" in a query may be read as a space and a bare "&" would begin another parameter,
  // hence %2B and %26.
  EXPECT_NE(
      log.find("\"target\": \"/?PhoneNumber=%2B447700900123&Text=Hello%20%26%20bye&Sender=Shop\""),
      std::string::npos)
      << log;
  EXPECT_NE(log.find("\"Basic " + Base64Encode("localsystem:s3cret:p@ss") + "\""),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("s3cret"), std::string::npos) << log;
}

TEST_F(GatewaySend, WithoutAPasswordNothingIsSent) {
  // Both keys are blanked so that neither can supply a password.
  ASSERT_EQ(SMSIniWriteProfileString("TOLVA", "LocalSystemPassword", ""), 1);
  ASSERT_EQ(SMSIniWriteProfileString("TOLVA", "InternalAccountPassword", ""), 1);
  EXPECT_EQ(SendTextSMS("", "+447700900123", "x"), 0);
  EXPECT_EQ(gateway_.Log(), "");
}

TEST_F(GatewaySend, APasswordThatWouldBreakAUrlStillGoesInTheHeaderOnly) {
  // A "/" or a backslash would end the host part of a URL, an "@" start it anew.
  for (const char* password : {"a/b", "c\\d@e"}) {
    // Removing the log leaves each round with only its own request to match.
    std::remove(gateway_.log.c_str());
    ASSERT_EQ(SMSIniWriteProfileString("TOLVA", "LocalSystemPassword", password), 1);
    EXPECT_EQ(SendTextSMS("", "+447700900123", "x"), 1) << password;
    const std::string log = gateway_.Log();
    // The closing quote straight after "Text=x" proves that an empty sender adds no Sender
    // parameter.
    EXPECT_NE(log.find("\"target\": \"/?PhoneNumber=%2B447700900123&Text=x\""), std::string::npos)
        << log;
    EXPECT_NE(log.find("\"Basic " + Base64Encode(std::string("localsystem:") + password) + "\""),
              std::string::npos)
        << log;
  }
}

TEST(GatewaySendUrl, PortZeroOrMissingMeans8800AndTheSenderIsOptional) {
  NameSettingsFiles();
  std::ofstream(Home() + "TOLVA.INI") << "[TOLVA]\r\nWebPort=0\r\n";
  EXPECT_EQ(BuildTextSmsUrl("", "+1555", "a b"),
            "http://127.0.0.1:8800/?PhoneNumber=%2B1555&Text=a%20b");
  // Opening the file again truncates it, so WebPort is now absent rather than zero.
  std::ofstream(Home() + "TOLVA.INI") << "[TOLVA]\r\nIPAddress=10.0.0.9\r\n";
  EXPECT_EQ(BuildTextSmsUrl("Me", "1", "t"),
            "http://10.0.0.9:8800/?PhoneNumber=1&Text=t&Sender=Me");
}

TEST(ReceivedMessageHook, TheFileNameIsOneArgumentWhateverItHolds) {
  NameSettingsFiles();
  const std::string dir = Home() + "hook/";
  std::filesystem::create_directories(dir);
  // The placeholder sits inside quotes, with text before and after it. The hook must put the name
  // in without splitting it at the space or acting on ";" and "$(x)".
  std::ofstream(Home() + "TOLVA.INI")
      << "[TOLVA]\r\nReceiveMMSCallback=/usr/bin/touch \"" << dir << "@@Filename@@.ran\"\r\n";
  // A full path goes in, but only its last component replaces the placeholder, as the expected
  // file name shows.
  RunReceivedMessageHook("/somewhere/MMSIN/a;b c$(x).hdr");
  EXPECT_TRUE(std::filesystem::exists(dir + "a;b c$(x).hdr.ran"));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir),
                          std::filesystem::directory_iterator()),
            1);
}

TEST(Labels, ATranslationReplacesTheEnglishTextAndTheRestKeepIt) {
  NameSettingsFiles();
  // The key is the English text itself, which is also what a label falls back to when it has no
  // entry.
  std::ofstream(Home() + "MIREL.INI") << "[TranslateText]\r\nDownload image=Bild laden\r\n";
  EXPECT_EQ(GetTextDownloadImage(), "Bild laden");
  EXPECT_EQ(GetTextDownloadAudio(), "Download audio");
  EXPECT_EQ(GetTextMultimediaMessage(), "Multimedia Message");
}

TEST(ShortLinks, CodesAreEightDigitsOfTheLinkAlphabet) {
  const std::string code = DrawShortLinkCode();
  ASSERT_EQ(code.size(), 8u);
  EXPECT_EQ(
      code.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-."),
      std::string::npos);
  // The alphabet has 26 + 26 + 10 + 2 = 64 characters, so eight of them give 2^48 codes and two
  // even draws practically never match.
  EXPECT_NE(DrawShortLinkCode(), code);
}

}  // namespace

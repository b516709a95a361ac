// Runs of failed messages on the modem link, against the scripted modem:
// each failure is excused by a test of the modem until there are too many
// of them, or too many too long after the last success; then the modem is
// reset and opened anew.  Each failure costs the link two reads that end
// in a second of silence; these runs shorten that silence to 200 ms (the
// scripted modem answers within milliseconds), and have a test binary of
// their own.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "gateway/links/modem_device_testing.h"
#include "gateway/links/tests/modem_link_fixture.h"

namespace {

class ModemFailures : public ModemLinkFixture {
 protected:
  ModemFailures() : ModemLinkFixture("modem-failures") {}
  void SetUp() override {
    SetModemQuietWaitForTests(200);
    ModemLinkFixture::SetUp();
  }
  void TearDown() override {
    ModemLinkFixture::TearDown();
    SetModemQuietWaitForTests(0);
  }
};

TEST_F(ModemFailures, SixFailuresLongAfterTheLastSuccessResetAndReopenTheModem) {
  Settings("");
  ASSERT_NO_FATAL_FAILURE(StartModem(
      R"j({"submits": [{"match": ".*", "times": 6, "reply": "\r\n+CMS ERROR: 500\r\n"}]})j"));
  ASSERT_NO_FATAL_FAILURE(StartLink());
  ASSERT_TRUE(Opened());
  AdvanceTestClock(16 * 60);
  for (int i = 0; i < 6; ++i)
    Queue("PhoneNumber=+44770090045" + std::to_string(i) + "\r\nData=x\r\n");
  ASSERT_TRUE(modem_.Saw("RESET AT+CFUN=1,1", 60000)) << modem_.Log();
  ASSERT_TRUE(Opened(2)) << modem_.Log();
  const std::string log = modem_.Log();
  const size_t reset = log.find("RESET ");
  EXPECT_EQ(Occurrences(log.substr(0, reset), "PDU "), 6u) << log;
  // Five failures were excused by a test, the sixth was not.
  const size_t sixth = log.rfind("PDU ", reset);
  EXPECT_EQ(log.find("CMD AT+CREG?", sixth), log.find("CMD AT+CREG?", reset)) << log;
  EXPECT_EQ(CountOf(TestSleeps(), 15000), 1u) << "the pause after the reset";
}

TEST_F(ModemFailures, The51stFailureInARowResetsAndReopensTheModemEvenSoonAfterASuccess) {
  Settings("");
  ASSERT_NO_FATAL_FAILURE(StartModem(
      R"j({"submits": [{"match": ".*", "times": 51, "reply": "\r\n+CMS ERROR: 500\r\n"}]})j"));
  ASSERT_NO_FATAL_FAILURE(StartLink());
  ASSERT_TRUE(Opened());
  for (int i = 0; i < 52; ++i) {
    char number[32];
    std::snprintf(number, sizeof number, "+4477009%05d", i);
    Queue(std::string("PhoneNumber=") + number + "\r\nData=x\r\n");
  }
  // Each failure costs the link two silent reads: about 20 s in all here,
  // 100 s with the driver's own second.
  ASSERT_TRUE(modem_.Saw("RESET AT+CFUN=1,1", 300000)) << modem_.Log();
  ASSERT_TRUE(Opened(2)) << modem_.Log();
  const std::string log = modem_.Log();
  const size_t reset = log.find("RESET ");
  EXPECT_EQ(Occurrences(log.substr(0, reset), "PDU "), 51u) << log;
  // Fifty failures were excused by a test of the modem, the 51st was not.
  const size_t last = log.rfind("PDU ", reset);
  EXPECT_EQ(Occurrences(log.substr(0, last), "CMD AT+CREG?"), 51u)
      << "the opening's and fifty tests";
  EXPECT_EQ(log.find("CMD AT+CREG?", last), log.find("CMD AT+CREG?", reset)) << log;
  // After the new opening messages go out again.
  EXPECT_TRUE(WaitFor([&] { return OutLog().find("OK -- COM7:") != std::string::npos; }, 30000))
      << OutLog();
}

}  // namespace

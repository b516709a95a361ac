// The WAP request headers and the MSISDN readers, with the relay's
// settings record set per case and a "MIREL.INI" for the per-country
// local prefix.
#include "relay/web/wap_headers.h"

#include <gtest/gtest.h>

#include <string>

#include "outside/halden/halden.h"
#include "platform/shared_file.h"
#include "relay/core/relay_settings.h"
#include "testing/test_home.h"

namespace {

// Registered during static initialisation, so the environment is in place before the first test
// runs. GoogleTest takes ownership of the pointer, so nothing here may delete it.
const auto* const kHome =
    ::testing::AddGlobalTestEnvironment(new TestHomeEnvironment("relaywapheaders"));

class WapHeadersTest : public ::testing::Test {
 protected:
  // The readers take their options from the process-wide gRelaySettings, so the six fields the
  // tests change are saved here and put back in TearDown; otherwise one test's values would leak
  // into the next.
  void SetUp() override {
    // Positional initialisation: the order must match the members of Saved. Swapping two strings
    // would still compile and restore the wrong fields.
    saved_ = Saved{
        gRelaySettings.msisdnHeaderNokiaFormat,   gRelaySettings.msisdnHeaderEricssonFormat,
        gRelaySettings.msisdnHeaderPrefixConvert, gRelaySettings.msisdnHeaderDefaultCountryCode,
        gRelaySettings.msisdnHeaderLocalPrefix,   gRelaySettings.msisdnHeaderGateways};
    // Only the "44" row of the conversion test depends on this entry.
    WriteWholeFile(HaldenDirectory(GetProgramDataDirectory) + "MIREL.INI",
                   "[MIREL]\r\nMSISDNHeaderLocalPrefix44=9\r\n");
  }
  void TearDown() override {
    gRelaySettings.msisdnHeaderNokiaFormat = saved_.nokia;
    gRelaySettings.msisdnHeaderEricssonFormat = saved_.ericsson;
    gRelaySettings.msisdnHeaderPrefixConvert = saved_.convert;
    gRelaySettings.msisdnHeaderDefaultCountryCode = saved_.country;
    gRelaySettings.msisdnHeaderLocalPrefix = saved_.local;
    gRelaySettings.msisdnHeaderGateways = saved_.gateways;
  }
  struct Saved {
    int nokia;
    int ericsson;
    std::string convert, country, local;
    std::vector<std::string> gateways;
  } saved_;
};

TEST_F(WapHeadersTest, HandsetHeadersAreReadFromTheHeaderBlock) {
  // The text after the blank line is a body that imitates a header. The profile value is expected
  // back without its quotes.
  const std::string request =
      "GET / HTTP/1.1\r\nHost: mirel.example:8080\r\nx-wap-profile: \"http://p.example/u.xml\"\r\n"
      "User-Agent: Nokia6600/1.0 (4.09.1) SymbianOS/7.0s\r\n\r\nHost: body.example";
  EXPECT_EQ(ReadHostHeader(request), "mirel.example:8080");
  EXPECT_EQ(ReadProfileHeader(request), "http://p.example/u.xml");
  EXPECT_EQ(ReadUserAgentHeader(request), "Nokia6600/1.0 (4.09.1) SymbianOS/7.0s");
  // With no Host in the header block, a reader that ran past the blank line would return
  // body.example instead of nothing.
  EXPECT_EQ(ReadHostHeader("GET / HTTP/1.1\r\n\r\nHost: body.example"), "");
  EXPECT_EQ(ReadProfileHeader("GET / HTTP/1.1\r\nProfile: http://q/x\r\n\r\n"), "http://q/x");
}

TEST_F(WapHeadersTest, MsisdnHeadersAreReadInEachGatewayFormat) {
  // In the hex row, 2B 34 34 37 39 30 decodes to "+44790". In the rewrite rows the first matching
  // pair wins: 00447900 becomes +447900 through "00:+", whereas "0:+44" applied first would give
  // +440447900.
  const struct {
    const char* what;
    int nokia;
    int ericsson;
    const char* convert;
    const char* names;
    const char* headers;
    const char* number;
  } cases[] = {
      {"second name present", 0, 0, "", "X-MSISDN, X-Nokia-MSISDN", "X-Nokia-MSISDN: 4479001\r\n",
       "4479001"},
      {"line start only", 0, 0, "", "X-MSISDN", "X-Note: X-MSISDN: 111\r\nX-MSISDN: 222\r\n",
       "222"},
      {"nokia second field", 1, 0, "", "X-MSISDN", "X-MSISDN: 10.1.1.1,447900123,more\r\n",
       "447900123"},
      {"nokia no comma", 1, 0, "", "X-MSISDN", "X-MSISDN: 447900123\r\n", ""},
      {"nokia address", 1, 0, "", "X-MSISDN", "X-MSISDN: x,10.1.2.3\r\n", ""},
      {"ericsson hex", 0, 1, "", "X-MSISDN", "X-MSISDN: 10.1.2.3 2B3434373930\r\n", "+44790"},
      {"ericsson plain", 0, 1, "", "X-MSISDN", "X-MSISDN: 4479\r\n", "4479"},
      {"first rewrite only", 0, 0, "00:+, 0:+44", "X-MSISDN", "X-MSISDN: 00447900\r\n", "+447900"},
      {"second rewrite", 0, 0, "00:+, 0:+44", "X-MSISDN", "X-MSISDN: 07900\r\n", "+447900"},
      {"absent", 0, 0, "", "X-MSISDN", "X-Other: 1\r\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    gRelaySettings.msisdnHeaderNokiaFormat = c.nokia;
    gRelaySettings.msisdnHeaderEricssonFormat = c.ericsson;
    gRelaySettings.msisdnHeaderPrefixConvert = c.convert;
    // The trailing 999 lies in the body, so the "absent" row fails if the search goes beyond the
    // headers.
    const std::string request =
        std::string("GET / HTTP/1.1\r\nHost: x\r\n") + c.headers + "\r\nX-MSISDN: 999\r\n";
    // Filled beforehand to show that a lookup without a result empties the string.
    std::string number = "left over";
    const int first = ParseMsisdnHeader(request, c.names, number, 100);
    EXPECT_EQ(number, c.number);
    // The return value is the number's first character as an unsigned value, or 0 when there is no
    // number.
    EXPECT_EQ(first, number.empty() ? 0 : static_cast<unsigned char>(number[0]));
  }
}

TEST_F(WapHeadersTest, NumbersBecomeInternationalWithTheDefaultCountryCode) {
  // With country 49 and prefix 0, 01701234 loses its 0 and gains +49. A number already starting
  // with + stays as it is, and so does any number when no country is set. In the last row the
  // file's 9 overrides the general prefix 0, so 97900 becomes +447900.
  const struct {
    const char* country;
    const char* local;
    const char* in;
    const char* out;
  } cases[] = {
      {"49", "0", "01701234", "+491701234"},
      {"49", "0", "001701234", "+491701234"},
      {"49", "0", "491701234", "+491701234"},
      {"49", "0", "+331234", "+331234"},
      {"", "0", "01701234", "01701234"},
      {"44", "0", "97900", "+447900"},  // MSISDNHeaderLocalPrefix44=9 in the file
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    gRelaySettings.msisdnHeaderDefaultCountryCode = c.country;
    gRelaySettings.msisdnHeaderLocalPrefix = c.local;
    std::string number = c.in;
    // Converts in place, so the input is copied into a string first.
    ConvertMsisdnToInternational(number);
    EXPECT_EQ(number, c.out);
  }
}

TEST_F(WapHeadersTest, NoGatewayListTrustsNoClient) {
  gRelaySettings.msisdnHeaderGateways.clear();
  EXPECT_EQ(CheckMsisdnHeaderGateway("10.1.2.3"), 0);
  gRelaySettings.msisdnHeaderGateways = {"10.1.*.*"};
  EXPECT_EQ(CheckMsisdnHeaderGateway("10.1.2.3"), 1);
  EXPECT_EQ(CheckMsisdnHeaderGateway("10.2.2.3"), 0);
}

}  // namespace

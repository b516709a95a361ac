// tshark's WSP dissector reads the push header fields the gateway writes:
// those of the header encoder, and the SMS push header text, each in a push
// PDU with an SI body sent as a UDP datagram from port 9200 to 2948.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include "core/base/text_utils.h"
#include "core/wsp/bounded_output.h"
#include "core/wsp/sms_push_header.h"
#include "core/wsp/wsp_primitives.h"
#include "gateway/wap/wsp_push_headers.h"
#include "outside/halden/halden.h"
#include "platform/clock_testing.h"
#include "testing/fake_clock.h"
#include "testing/peers.h"
#include "testing/test_home.h"
#include "testing/tshark_capture.h"
#include "testing/udp_pcap.h"

namespace {

using Bytes = std::vector<unsigned char>;

// <si><indication href="http://www.ab">Hi</indication></si>
const Bytes kSiBody = {0x02, 0x05, 0x6A, 0x00, 0x45, 0xC6, 0x0D, 0x03, 0x61,
                       0x62, 0x00, 0x01, 0x03, 0x48, 0x69, 0x00, 0x01, 0x01};
// The same 18 bytes as kSiBody, as digits, because the SMS push header is built as hexadecimal
// text. Both have to change together.
constexpr const char* kSiBodyHex = "02056A0045C60D0361620001034869000101";

// A test hands a complete PDU to Dissect and checks the fields that come back. The time zone and
// the test clock are state of the whole process, so TearDown puts both back.
class PushPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!TsharkAvailable()) SKIP_WITHOUT_PEER("tshark");
    home_ = MakeTestHome("push-peer");
    ASSERT_FALSE(home_.empty());
    // The gateway runs in a zone far from UTC; tshark shows UTC.
    setenv("TZ", "EST5EDT", 1);
    // The C library is only sure to take up a changed TZ after tzset, so each change of the
    // variable is followed by it.
    tzset();
  }
  void TearDown() override {
    // Runs after a skipped SetUp too, as googletest calls TearDown either way. Without the reset,
    // later tests in this process would run on the fake time.
    SetClockForTests(nullptr);
    unsetenv("TZ");
    tzset();
    RemoveTestHome(home_);
  }
  // Writes the PDU as the only datagram of a capture and returns the fields of that one packet.
  std::vector<TsharkField> Dissect(const Bytes& pdu) {
    const std::string pcap = home_ + "/push.pcap";
    // EXPECT rather than ASSERT, since googletest's fatal assertions can only be used in functions
    // that return void.
    EXPECT_TRUE(WriteUdpPcap(pcap, {pdu}));
    std::vector<std::vector<TsharkField>> packets = TsharkPdmlFields(pcap);
    EXPECT_EQ(packets.size(), 1u);
    // No packet gives an empty field list, so the caller's checks fail one by one instead of
    // indexing an empty vector.
    return packets.empty() ? std::vector<TsharkField>{} : packets[0];
  }
  std::string home_;
};

// Drops spaces first and then takes the digits in pairs: "2A 06" gives 2A and 06. A digit left
// over at the end is ignored.
Bytes FromHex(const std::string& hex) {
  Bytes bytes;
  std::string digits;
  for (char c : hex)
    if (c != ' ') digits += c;
  for (size_t i = 0; i + 1 < digits.size(); i += 2)
    bytes.push_back(
        static_cast<unsigned char>(HexDigitValue(digits[i]) * 16 + HexDigitValue(digits[i + 1])));
  return bytes;
}

// A wrong headers length would make the dissector start the body at the wrong byte, and the public
// identifier 05 of the SI document would not be found there.
void ExpectWellFormed(const std::vector<TsharkField>& pdu) {
  EXPECT_EQ(FieldsNamed(pdu, "_ws.malformed").size(), 0u);
  EXPECT_EQ(FieldsNamed(pdu, "_ws.expert").size(), 0u);
  // The body is where the headers length says: tshark reads the SI in it.
  EXPECT_EQ(FieldShow(pdu, "wbxml.public_id.known"), "0x00000005");
}

// The encoder writes only the header fields, so the rest is put together here: transaction id 2A,
// PDU type 06, the length of the headers, the content type, the fields and the body.
TEST_F(PushPeer, TsharkDecodesEveryFieldOfTheHeaderEncoder) {
  const std::string lines =
      "X-WAP-Application-ID: x-wap-application:mms.ua\r\n"
      "X-WAP-Initiator-URI: http://push.example.com/initiator\r\n"
      "Push-Flag: 3\r\n"
      "Date: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
      "Expires: Mon, 07 Nov 1994 08:49:37 GMT\r\n"
      "Last-modified: Sat, 05 Nov 1994 08:49:37 GMT\r\n"
      "Cache-Control: max-age=3600\r\n"
      "Content-Range: bytes 200-299/1000\r\n"
      "WWW-Authenticate: Basic realm=\"Push Realm\"\r\n"
      "Proxy-Authenticate: Basic realm='Gateway'\r\n"
      "ETag: \"xyzzy\"\r\n"
      "Location: http://push.example.com/here\r\n"
      "Content-base: http://push.example.com/\r\n"
      "X-WAP-Content-URI: http://push.example.com/content\r\n"
      "Accept-ranges: bytes\r\n"
      "Pragma: no-cache\r\n"
      "X-Custom-Header: custom value\r\n";
  // A field list that outgrows the 2048 bytes is caught by the failed() check, before its bytes
  // are used.
  BoundedBuffer fields(2048);
  EncodeWspPushHeaders(lines, fields.out(), 3);
  ASSERT_FALSE(fields.out().failed());
  Bytes headers = {0xAE};  // application/vnd.wap.sic
  const Bytes encoded = fields.Take();
  headers.insert(headers.end(), encoded.begin(), encoded.end());
  // Eight bytes are enough: id, type and at most five bytes for a 32-bit number in groups of seven
  // bits.
  unsigned char start[8] = {0x2A, 0x06};
  uint32_t position = 2;
  // The length counts the content type byte as well as the fields. The texts alone exceed 127
  // bytes, so it takes two bytes here and position goes from 2 to 4.
  EncodeWspUintvar(static_cast<uint32_t>(headers.size()), start, &position);
  Bytes pdu(start, start + position);
  pdu.insert(pdu.end(), headers.begin(), headers.end());
  pdu.insert(pdu.end(), kSiBody.begin(), kSiBody.end());

  const std::vector<TsharkField> p = Dissect(pdu);
  EXPECT_EQ(FieldShow(p, "wsp.headers_length"), std::to_string(headers.size()));
  EXPECT_EQ(FieldShow(p, "wsp.header.content_type"), "application/vnd.wap.sic");
  EXPECT_EQ(FieldShow(p, "wsp.header.x_wap_application_id"), "x-wap-application:mms.ua");
  EXPECT_EQ(FieldShow(p, "wsp.header.initiator_uri"), "http://push.example.com/initiator");
  // Push-Flag 3 is the bits 1 (authenticated) and 2 (trusted); bit 4 (last) is clear.
  EXPECT_EQ(FieldShow(p, "wsp.header.push_flag.authenticated"), "1");
  EXPECT_EQ(FieldShow(p, "wsp.header.push_flag.trusted"), "1");
  EXPECT_EQ(FieldShow(p, "wsp.header.push_flag.last"), "0");
  // A conversion through the local zone would show 13:49:37, as EST is five hours behind UTC in
  // November.
  EXPECT_EQ(FieldShow(p, "wsp.header.date"), "Nov  6, 1994 08:49:37 UTC");
  EXPECT_EQ(FieldShow(p, "wsp.header.expires"), "Nov  7, 1994 08:49:37 UTC");
  EXPECT_EQ(FieldShow(p, "wsp.header.last_modified"), "Nov  5, 1994 08:49:37 UTC");
  // The directive is looked for in the field's display text, so exactly one such field must exist
  // before cache[0] is read.
  const std::vector<TsharkField> cache = FieldsNamed(p, "wsp.header.cache_control");
  ASSERT_EQ(cache.size(), 1u);
  EXPECT_NE(cache[0].showname.find("max-age=3600"), std::string::npos) << cache[0].showname;
  EXPECT_EQ(FieldShow(p, "wsp.header.content_range.first_byte_pos"), "200");
  EXPECT_EQ(FieldShow(p, "wsp.header.content_range.entity_length"), "1000");
  EXPECT_EQ(FieldShow(p, "wsp.header.www_authenticate.scheme"), "basic");
  EXPECT_EQ(FieldShow(p, "wsp.header.www_authenticate.realm"), "Push Realm");
  // The realm comes back without the single quotes of the header line, whereas the quotes of the
  // ETag below belong to its value and stay.
  EXPECT_EQ(FieldShow(p, "wsp.header.proxy_authenticate.realm"), "Gateway");
  EXPECT_EQ(FieldShow(p, "wsp.header.etag"), "\"xyzzy\"");
  EXPECT_EQ(FieldShow(p, "wsp.header.location"), "http://push.example.com/here");
  EXPECT_EQ(FieldShow(p, "wsp.header.content_base"), "http://push.example.com/");
  EXPECT_EQ(FieldShow(p, "wsp.header.content_uri"), "http://push.example.com/content");
  EXPECT_EQ(FieldShow(p, "wsp.header.accept_ranges"), "bytes");
  EXPECT_EQ(FieldShow(p, "wsp.header.pragma"), "no-cache");
  // This header goes out with its name as text, so the dissector reports name and value as generic
  // fields.
  EXPECT_EQ(FieldShow(p, "wsp.header.name_string"), "X-Custom-Header");
  EXPECT_EQ(FieldShow(p, "wsp.header_text_value"), "custom value");
  ExpectWellFormed(p);
}

TEST_F(PushPeer, TsharkDecodesTheSmsPushHeaderText) {
  // The temporary stream is closed at the end of this statement, so the settings are on disk
  // before the file is named to the reader.
  std::ofstream(home_ + "/TOLVA.INI", std::ios::binary)
      << "[TOLVA]\r\nWAPPushInitiatorURI=http://push.example.com/app\r\nWAPPushFlag=1\r\n"
         "WAPPushIncludeDate=Yes\r\n";
  SMSIniSetFilename((home_ + "/TOLVA.INI").c_str());
  // On this day EDT is four hours behind UTC, so 07:30:45 here must arrive as 11:30:45.
  gFakeNow = LocalTime{2024, 3, 0, 15, 7, 30, 45};  // local time, EDT
  SetClockForTests(FakeNow);
  std::string text = "2A06";
  // Appends length and fields to the id and type already in the text. Without URI and flag
  // arguments, both come from the settings above.
  BuildSmsPushHeader(text, "AE");
  text += kSiBodyHex;

  const std::vector<TsharkField> p = Dissect(FromHex(text));
  EXPECT_EQ(FieldShow(p, "wsp.TID"), "0x2a");
  EXPECT_EQ(FieldShow(p, "wsp.pdu_type"), "0x06");
  EXPECT_EQ(FieldShow(p, "wsp.header.content_type"), "application/vnd.wap.sic");
  EXPECT_EQ(FieldShow(p, "wsp.header.initiator_uri"), "http://push.example.com/app");
  EXPECT_EQ(FieldShow(p, "wsp.header.push_flag.authenticated"), "1");
  EXPECT_EQ(FieldShow(p, "wsp.header.date"), "Mar 15, 2024 11:30:45 UTC");
  ExpectWellFormed(p);
}

}  // namespace

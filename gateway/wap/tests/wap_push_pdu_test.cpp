// The push PDU builder: the edge-case PDUs as one table (content types with
// and without parameters, the SEC and MAC of each PIN type, the application
// id, the maximum and its refusal), the XML kinds compiled, and tshark's WSP
// dissector reading content type, SEC, MAC, application id and initiator URI
// back from a built PDU.
#include "gateway/wap/wap_push_pdu.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/wsp/bounded_output.h"
#include "gateway/wap/oma_prov_compiler.h"
#include "gateway/wap/tests/wbxml_test_support.h"
#include "gateway/wap/wbxml_compiler.h"
#include "testing/test_home.h"
#include "testing/udp_pcap.h"

namespace {

// Registered while the program's statics are initialized, before the tests run. googletest owns
// the environment and deletes it, so this pointer is only for asking the directory.
auto* const kHome = static_cast<TestHomeEnvironment*>(
    ::testing::AddGlobalTestEnvironment(new TestHomeEnvironment("push-pdu")));

// Characters that are not digits are skipped even between the two digits of a pair, because the
// first digit waits in high until the second arrives: "4 5C6" gives 45, C6 less its last digit's
// partner, so only whole pairs count and a single digit at the end is dropped.
Bytes FromHex(std::string_view hex) {
  Bytes bytes;
  int high = -1;
  for (char c : hex) {
    const int digit = c >= '0' && c <= '9'   ? c - '0'
                      : c >= 'A' && c <= 'F' ? c - 'A' + 10
                      : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                             : -1;
    if (digit < 0) continue;
    if (high < 0) {
      high = digit;
    } else {
      bytes.push_back(static_cast<unsigned char>(high << 4 | digit));
      high = -1;
    }
  }
  return bytes;
}

// What one call of the builder left behind. The pdu is filled only when result is 1; error and
// length are kept for refusals too.
struct Built {
  int result = 0;
  std::string error;
  // Goes in as the maximum and comes back as the length of the PDU, or after a too-large refusal
  // as the bytes in front of the headers.
  uint32_t length = 0;
  Bytes pdu;  // all of it, the transaction id included
};

// The arguments of one call, in the order in which the rows below fill them. A row may stop early:
// the rest keeps its defaults, with nullptr for an argument not given.
struct Request {
  const char* contentType;
  std::string content;
  int encoding = kPushContentHex;
  const char* applicationId = nullptr;
  const char* headers = nullptr;
  const char* pin = nullptr;
  const char* pinType = nullptr;
  // 0 asks for the builder's own default, kDefaultMaxPushPdu.
  uint32_t maximum = 1000;
};

// Runs the builder on a buffer 64 bytes longer than the maximum it is told, and returns everything
// the call reported.
Built Build(const Request& r) {
  Built b;
  // A guard area behind the maximum shows any write past it.
  std::vector<unsigned char> out((r.maximum == 0 ? kDefaultMaxPushPdu : r.maximum) + 64, 0xEE);
  b.length = r.maximum;
  b.result = CreateWAPPushBinary(r.contentType, r.content.c_str(), r.encoding, r.applicationId,
                                 r.headers, r.pin, r.pinType, b.error, out.data(), &b.length);
  // Checked after refusals as well, since a PDU that does not fit is the likeliest to run over the
  // end.
  for (size_t i = (r.maximum == 0 ? kDefaultMaxPushPdu : r.maximum); i < out.size(); ++i)
    EXPECT_EQ(out[i], 0xEE) << "written beyond the maximum at " << i;
  // Only the reported length is copied, so the filler bytes behind the PDU never take part in a
  // comparison.
  if (b.result == 1) b.pdu.assign(out.begin(), out.begin() + b.length);
  return b;
}

// The PDU after its transaction id.
Bytes AfterId(const Built& b) {
  // A refused request has no PDU, and stepping past its first byte would be undefined, so it gives
  // an empty result.
  return b.pdu.empty() ? Bytes{} : Bytes(b.pdu.begin() + 1, b.pdu.end());
}

constexpr const char* kBody = "030B6A004 5C6 0101";  // spaces and a split pair are skipped
const Bytes kBodyBytes = FromHex("030B6A0045C60101");

// Each row is built and compared as a whole, so an extra, missing or moved byte fails. Rows with
// the same start show one difference at a time, such as SEC 80, 81 and 82 for the three PIN forms.
TEST(WapPushPdu, TheEdgeCasePdusAsTheBuilderWritesThem) {
  struct Case {
    const char* what;
    Request request;
    std::string expected;  // hex after the transaction id, or the error text
  };
  // HMAC-SHA1 gives 20 bytes, written as 40 digits. The network key comes from the 15 IMSI digits
  // with a 9 in front, each pair swapped: 92 62 01 98 76 54 32 10 becomes 29 26 10 89 67 45 23 01.
  // A user PIN follows it as its ASCII digits, 31 to 35 for 12345.
  const std::string mac = "591D8D2A573D8E00D0F443EEC3E313A26625E9A0";  // openssl -hmac 1234
  // openssl -mac HMAC -macopt hexkey:2926108967452301 (the IMSI 262019876543210)
  const std::string imsiMac = "D17912596057D85B0298B9C38D1100C3523B1FA4";
  // ... hexkey:29261089674523013132333435 (the IMSI and the user PIN 12345)
  const std::string userNetwMac = "ABE9DF8B47778384C1A3B774B362A42B7F5D515D";
  // The MAC travels as text, so each of its digits becomes a byte of the PDU: the leading "59" is
  // sent as 35 39.
  auto ascii = [](std::string_view text) {
    std::string hex;
    for (unsigned char c : text) {
      static constexpr char kDigits[] = "0123456789ABCDEF";
      hex += kDigits[c >> 4];
      hex += kDigits[c & 15];
    }
    return hex;
  };
  // In the PIN rows the value is B6, 91 with the SEC, 92, 40 characters and a 00: 1 + 2 + 1 + 40 +
  // 1 = 45, or 2D. A length over 30 needs the 1F in front, so the headers take 47 bytes, or 2F. In
  // the size rows the first number is id, type, headers length and content type: 4 with the
  // one-byte AE, and 21 with the 17 characters and 00 of application/x-own. So 4 + 996 just fits
  // into 1000.
  const std::vector<Case> cases = {
      {"a well-known type, hexadecimal content",
       {"application/vnd.wap.sic", "02 05 6A 00 45 C6 0B 03 61 00 01 01"},
       "06 01 AE 02056A0045C60B0361000101"},
      {"no known root in an XML content",
       {"text/plain", "<doc>x</doc>", kPushContentXml},
       "XML Content Not Recognised"},
      {"USERPIN: SEC 81 and the MAC under the PIN",
       {"application/vnd.wap.connectivity-wbxml", kBody, kPushContentHex, nullptr, nullptr, "1234",
        "USERPIN"},
       "06 2F 1F 2D B6 91 81 92" + ascii(mac) + "00 030B6A0045C60101"},
      {"an unknown PIN type counts as USERPIN",
       {"application/vnd.wap.connectivity-wbxml", kBody, kPushContentHex, nullptr, nullptr, "1234",
        "whatever"},
       "06 2F 1F 2D B6 91 81 92" + ascii(mac) + "00 030B6A0045C60101"},
      {"NETWPIN: SEC 80 and the MAC under the IMSI's eight semi-octets",
       {"application/vnd.wap.connectivity-wbxml", kBody, kPushContentHex, nullptr, nullptr,
        "262019876543210", "netwpin"},
       "06 2F 1F 2D B6 91 80 92" + ascii(imsiMac) + "00 030B6A0045C60101"},
      {"a user PIN behind the IMSI: SEC 82 whatever the network type's name",
       {"application/vnd.wap.connectivity-wbxml", kBody, kPushContentHex, nullptr, nullptr,
        "262019876543210:12345", "NETWPIN"},
       "06 2F 1F 2D B6 91 82 92" + ascii(userNetwMac) + "00 030B6A0045C60101"},
      {"a charset parameter: a Value-length in front",
       {"application/vnd.wap.mms-message; charset=utf-8", ""},
       "06 04 03 BE 81 EA"},
      {"a quoted charset and a name",
       {"application/vnd.wap.mms-message; charset=\"utf-8\"; name=x", ""},
       "06 07 06 BE 81 EA 85 78 00"},
      {"an unknown charset writes no parameter and so no Value-length",
       {"application/vnd.wap.mms-message; charset=klingon", ""},
       "06 01 BE"},
      {"type, filename, start and an untyped parameter",
       {"application/vnd.wap.multipart.related; type=application/vnd.wap.wmlc; filename='a b'; "
        "start=<s>; x-y = z",
        ""},
       "06 14 13 B3 89 94 86 61 20 62 00 8A 3C 73 3E 00 78 2D 79 00 7A 00"},
      {"an unknown media type as its text",
       {"application/x-own", "41"},
       "06 12 6170706C69636174696F6E2F782D6F776E00 41"},
      {"the application id after the header lines",
       {"application/vnd.wap.sic", "01", kPushContentHex, "x-wap-application:mms.ua"},
       "06 03 AE AF 84 01"},
      {"header lines, then the application id",
       {"application/vnd.wap.sic", "01", kPushContentHex, "x-wap-application:mms.ua",
        "X-WAP-Application-ID: x-wap-application:push.sia\r\n"},
       "06 05 AE AF 81 AF 84 01"},
      {"plain text content as its bytes", {"text/plain", "Hi", kPushContentText}, "06 01 83 4869"},
      {"a body over the maximum is refused, not cut",
       {"application/vnd.wap.sic", std::string(400, 'A'), kPushContentHex, nullptr, nullptr,
        nullptr, nullptr, 100},
       "Push data is too large (4 + 0 + 200 > 100)"},
      {"a maximum of 0 means 1000: 996 body bytes fit",
       {"application/vnd.wap.sic", std::string(1992, 'B'), kPushContentHex, nullptr, nullptr,
        nullptr, nullptr, 0},
       "06 01 AE " + std::string(1992, 'B')},
      {"... and 997 do not",
       {"application/vnd.wap.sic", std::string(1994, 'B'), kPushContentHex, nullptr, nullptr,
        nullptr, nullptr, 0},
       "Push data is too large (4 + 0 + 997 > 1000)"},
      {"a maximum smaller than the content type field",
       {"application/x-own", "", kPushContentHex, nullptr, nullptr, nullptr, nullptr, 5},
       "Push data is too large (21 + 0 + 0 > 5)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Built b = Build(c.request);
    // A PDU starts with its type 06 here and no error text does, so one column can hold both
    // outcomes.
    if (c.expected.find("06") == 0) {
      ASSERT_EQ(b.result, 1) << b.error;
      // The expected text goes through bytes and back, which removes its spaces and gives both
      // sides the same form.
      EXPECT_EQ(Hex(AfterId(b)), Hex(FromHex(c.expected)));
      EXPECT_EQ(b.length, b.pdu.size());
    } else {
      EXPECT_EQ(b.result, 0);
      EXPECT_EQ(b.error, c.expected);
    }
  }
}

// The length is overwritten by the refusal: 4 is id, type, headers length and the one-byte content
// type, not the 100 that was passed in.
TEST(WapPushPdu, TheTooLargeRefusalReportsTheBytesInFrontOfTheHeaders) {
  const Built b = Build({"application/vnd.wap.sic", std::string(400, 'A'), kPushContentHex, nullptr,
                         nullptr, nullptr, nullptr, 100});
  EXPECT_EQ(b.result, 0);
  EXPECT_EQ(b.length, 4u);
}

// For XML content the builder picks the compiler by the document and replaces the kind's XML type:
// text/vnd.wap.si goes out as AE.
TEST(WapPushPdu, XmlDocumentsAreCompiledAndTheirTypeMadeBinary) {
  const std::string si =
      "<?xml version=\"1.0\"?><si><indication href=\"http://www.ab\">Hi</indication></si>";
  const Built b = Build({"text/vnd.wap.si", si, kPushContentXml});
  ASSERT_EQ(b.result, 1) << b.error;
  Bytes expected = {0x06, 0x01, 0xAE};
  // Compiled separately, so the body is held against the compiler's own output rather than a
  // second copy of the bytes.
  const Bytes document = Compile(PushSICompile, si);
  // An empty result here would lower the expectation to a PDU without a body.
  ASSERT_FALSE(document.empty());
  expected.insert(expected.end(), document.begin(), document.end());
  EXPECT_EQ(Hex(AfterId(b)), Hex(expected));

  // SL in its own binary type; a type that is not the kind's XML type stays.
  const std::string sl = "<sl href=\"http://a.b/c\" action=\"execute-high\"/>";
  // The size is checked first because the next lines take the first three bytes: PDU type, headers
  // length and content type.
  const Bytes slPdu = AfterId(Build({"text/vnd.wap.sl", sl, kPushContentXml}));
  ASSERT_GE(slPdu.size(), 3u);
  EXPECT_EQ(Hex(Bytes(slPdu.begin(), slPdu.begin() + 3)), Hex(B({0x06, 0x01, 0xB0})));
  // This type is already the binary one, so it is kept, and B0 is again the byte behind type and
  // length.
  const Bytes kept = AfterId(Build({"application/vnd.wap.slc", sl, kPushContentXml}));
  ASSERT_GE(kept.size(), 3u);
  EXPECT_EQ(kept[2], 0xB0);

  // A provisioning document: its binary type (B6), the SEC and MAC of its
  // compiled body.
  const std::string provisioning =
      "<wap-provisioningdoc><characteristic type=\"BOOTSTRAP\"><parm name=\"NAME\" "
      "value=\"Quor\"/></characteristic></wap-provisioningdoc>";
  const Bytes prov = AfterId(Build({"text/vnd.wap.connectivity-xml", provisioning, kPushContentXml,
                                    nullptr, nullptr, "1234", "USERPIN"}));
  // Type and headers length are two bytes and the headers 47, so the compiled body starts at 49.
  // Greater than 49 means that at least one byte of it is there.
  ASSERT_GT(prov.size(), 49u);
  EXPECT_EQ(Hex(Bytes(prov.begin(), prov.begin() + 7)),
            Hex(B({0x06, 0x2F, 0x1F, 0x2D, 0xB6, 0x91, 0x81})));
  const Bytes compiled = Compile(OTAOMACompile, provisioning);
  EXPECT_EQ(Hex(Bytes(prov.begin() + 49, prov.end())), Hex(compiled));

  // A document too large for the maximum is refused whole.
  std::string longSi =
      "<si><indication href=\"http://www.ab\">" + std::string(2000, 'x') + "</indication></si>";
  // Only the start of the message is compared, because the third number depends on the size of the
  // compiled document.
  const Built large = Build({"text/vnd.wap.si", longSi, kPushContentXml});
  EXPECT_EQ(large.result, 0);
  // Searching backwards from position 0 can match only at the start, so this is a prefix check.
  EXPECT_EQ(large.error.rfind("Push data is too large (4 + 0 + ", 0), 0u) << large.error;
}

// The expected bytes above could share a mistake with the builder; here an independent reader
// takes apart a PDU that carries a PIN, an application id and a header line together.
TEST(WapPushPdu, TsharkReadsTypeSecMacApplicationIdAndInitiator) {
  if (!TsharkAvailable()) SKIP_WITHOUT_PEER("tshark");
  const Built b = Build({"application/vnd.wap.connectivity-wbxml", kBody, kPushContentHex,
                         "x-wap-application:mms.ua",
                         "X-WAP-Initiator-URI: http://push.example.com/i\r\n", "1234", "USERPIN"});
  ASSERT_EQ(b.result, 1) << b.error;
  const std::string pcap = kHome->Home() + "/pdu.pcap";
  // The whole PDU is written, as the dissector expects the transaction id in front.
  ASSERT_TRUE(WriteUdpPcap(pcap, {b.pdu}));
  const auto packets = TsharkPdmlFields(pcap);
  // Must hold before packets[0] is bound below.
  ASSERT_EQ(packets.size(), 1u);
  const std::vector<TsharkField>& p = packets[0];
  EXPECT_TRUE(FieldsNamed(p, "_ws.malformed").empty());
  EXPECT_EQ(FieldShow(p, "wsp.pdu_type"), "0x06");
  EXPECT_EQ(FieldShow(p, "wsp.header.content_type"), "application/vnd.wap.connectivity-wbxml");
  // tshark shows the SEC value as its number: 1 is USERPIN.
  EXPECT_EQ(FieldShow(p, "wsp.parameter.sec"), "0x01");
  // The 40 digits as text, the same MAC as in the table, since body and PIN are the same.
  EXPECT_EQ(FieldShow(p, "wsp.parameter.mac"), "591D8D2A573D8E00D0F443EEC3E313A26625E9A0");
  EXPECT_EQ(FieldShow(p, "wsp.header.x_wap_application_id"), "x-wap-application:mms.ua");
  EXPECT_EQ(FieldShow(p, "wsp.header.initiator_uri"), "http://push.example.com/i");
}

}  // namespace

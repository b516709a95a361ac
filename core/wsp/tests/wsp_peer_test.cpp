// tshark's WSP and MMS dissectors as the independent readers of what the
// WSP writers build and of what the header scanner finds: each PDU goes into
// a pcap as a UDP datagram from port 9200 to the WAP push port 2948.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/wsp/wsp_header_scan.h"
#include "core/wsp/wsp_primitives.h"
#include "testing/peers.h"
#include "testing/test_home.h"
#include "testing/tshark_capture.h"
#include "testing/udp_pcap.h"
#include "testing/wait_for.h"

namespace {

using Bytes = std::vector<unsigned char>;

// A Service Indication, <si><indication href="http://www.ab">Hi</indication></si>.
const Bytes kSiBody = {0x02, 0x05, 0x6A, 0x00, 0x45, 0xC6, 0x0D, 0x03, 0x61,
                       0x62, 0x00, 0x01, 0x03, 0x48, 0x69, 0x00, 0x01, 0x01};
constexpr uint32_t kNov1994 = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT

class WspPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!TsharkAvailable()) SKIP_WITHOUT_PEER("tshark");
    home_ = MakeTestHome("wsp-peer");
    ASSERT_FALSE(home_.empty());
  }
  void TearDown() override { RemoveTestHome(home_); }

  // tshark's fields of each PDU, sent one datagram each.
  std::vector<std::vector<TsharkField>> Dissect(const std::vector<Bytes>& pdus) {
    const std::string pcap = home_ + "/push.pcap";
    EXPECT_TRUE(WriteUdpPcap(pcap, pdus));
    std::vector<std::vector<TsharkField>> packets = TsharkPdmlFields(pcap);
    EXPECT_EQ(packets.size(), pdus.size());
    packets.resize(pdus.size());
    return packets;
  }

  std::string home_;
};

// A push PDU: transaction id, Push, the headers length, then `headers`
// (content type first) and the body.
Bytes PushPdu(unsigned char tid, const Bytes& headers, const Bytes& body) {
  unsigned char buffer[8] = {tid, 0x06};
  uint32_t position = 2;
  EncodeWspUintvar(static_cast<uint32_t>(headers.size()), buffer, &position);
  Bytes pdu(buffer, buffer + position);
  pdu.insert(pdu.end(), headers.begin(), headers.end());
  pdu.insert(pdu.end(), body.begin(), body.end());
  return pdu;
}

void Append(Bytes& bytes, const std::string& text) {
  bytes.insert(bytes.end(), text.begin(), text.end());
  bytes.push_back(0);
}

template <typename Encode>
void AppendEncoded(Bytes& bytes, Encode encode) {
  unsigned char buffer[512];
  uint32_t position = 0;
  encode(buffer, &position);
  bytes.insert(bytes.end(), buffer, buffer + position);
}

TEST_F(WspPeer, TsharkDecodesAPushPduBuiltFromTheWriters) {
  const std::string uri = "http://push.example.com/initiator/" + std::string(100, 'u');
  Bytes headers = {0xAE};   // application/vnd.wap.sic
  headers.push_back(0xAF);  // X-Wap-Application-Id, a registered number as an Integer-value
  AppendEncoded(headers, [](unsigned char* b, uint32_t* p) { EncodeWspIntegerValue(2, b, p); });
  headers.push_back(0x92);  // Date
  AppendEncoded(headers,
                [](unsigned char* b, uint32_t* p) { EncodeWspLongInteger(kNov1994, b, p); });
  headers.push_back(0xB1);  // X-Wap-Initiator-URI
  Append(headers, uri);
  headers.push_back(0xAF);  // an application id beyond the short form
  AppendEncoded(headers,
                [](unsigned char* b, uint32_t* p) { EncodeWspIntegerValue(0x9000, b, p); });
  headers.insert(headers.end(), {0xB4, 0x81});  // Push-Flag: initiator authenticated
  ASSERT_GT(headers.size(), 127u);              // the headers length takes two bytes

  const std::vector<TsharkField> pdu = Dissect({PushPdu(0x2A, headers, kSiBody)})[0];
  EXPECT_EQ(FieldShow(pdu, "wsp.TID"), "0x2a");
  EXPECT_EQ(FieldShow(pdu, "wsp.pdu_type"), "0x06");
  EXPECT_EQ(FieldShow(pdu, "wsp.headers_length"), std::to_string(headers.size()));
  EXPECT_EQ(FieldShow(pdu, "wsp.header.content_type"), "application/vnd.wap.sic");
  const std::vector<TsharkField> ids = FieldsNamed(pdu, "wsp.header.x_wap_application_id");
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_EQ(ids[0].show, "x-wap-application:wml.ua");
  // tshark 4.0 names a Long-integer id by its length byte; its extent is
  // right, and the field behind it is read.
  EXPECT_EQ(ids[1].size, 4);
  EXPECT_EQ(FieldShow(pdu, "wsp.header.push_flag.authenticated"), "1");
  EXPECT_EQ(FieldShow(pdu, "wsp.header.date"), "Nov  6, 1994 08:49:37 UTC");
  EXPECT_EQ(FieldShow(pdu, "wsp.header.initiator_uri"), uri);
  // The body is where the headers length says: tshark reads the SI in it.
  EXPECT_EQ(FieldShow(pdu, "wbxml.public_id.known"), "0x00000005");
  EXPECT_EQ(FieldsNamed(pdu, "_ws.malformed").size(), 0u);
  EXPECT_EQ(FieldsNamed(pdu, "_ws.expert").size(), 0u);
}

TEST_F(WspPeer, TsharkReadsAnMmsNotificationWithALongUtf8Subject) {
  const std::string subject =
      "Gr\xC3\xBC\xC3\x9F"
      "e aus M\xC3\xBCnchen, mit Bildern";  // over 30 bytes
  Bytes mms = {0x8C, 0x82, 0x98};
  Append(mms, "t-77");
  mms.insert(mms.end(), {0x8D, 0x92, 0x96});
  AppendEncoded(
      mms, [&](unsigned char* b, uint32_t* p) { EncodeWspEncodedString(b, p, subject.c_str()); });
  mms.push_back(0x8E);  // X-Mms-Message-Size
  AppendEncoded(mms, [](unsigned char* b, uint32_t* p) { EncodeWspLongInteger(70000, b, p); });
  mms.push_back(0x83);
  Append(mms, "http://mmsc.example.com/m/77");
  ASSERT_EQ(mms[11], 0x1F);  // the subject's length takes the quote form

  const std::vector<TsharkField> pdu = Dissect({PushPdu(0x01, {0xBE, 0xAF, 0x84}, mms)})[0];
  EXPECT_EQ(FieldShow(pdu, "mmse.message_type"), "0x82");
  EXPECT_EQ(FieldShow(pdu, "mmse.transaction_id"), "t-77");
  // tshark shows the text of an Encoded-string-value as ASCII, each byte
  // above 0x7F as a replacement character; the charset and length forms
  // it reads.
  std::string shown;
  for (unsigned char c : subject)
    shown += c < 0x80 ? std::string(1, static_cast<char>(c)) : "\xEF\xBF\xBD";
  const std::vector<TsharkField> subjects = FieldsNamed(pdu, "mmse.subject");
  ASSERT_EQ(subjects.size(), 1u);
  EXPECT_EQ(subjects[0].show, shown);
  EXPECT_EQ(subjects[0].size, static_cast<int>(1 + 2 + 1 + subject.size() + 1));
  EXPECT_EQ(FieldShow(pdu, "mmse.message_size"), "70000");
  EXPECT_EQ(FieldShow(pdu, "mmse.content_location"), "http://mmsc.example.com/m/77");
  EXPECT_EQ(FieldsNamed(pdu, "_ws.malformed").size(), 0u);
}

// A field the scanner found, read back: its value after the code byte.
Bytes Found(const Bytes& pdu, unsigned char code) {
  unsigned char field[256];
  size_t length = 0;
  if (FindMmsHeaderField(pdu.data(), pdu.size(), code, field, &length, sizeof field) != 1)
    return {};
  return Bytes(field + 1, field + length);
}

std::string Text(const Bytes& value) {
  return value.empty() ? "(none)" : std::string(value.begin(), value.end() - 1);
}

TEST_F(WspPeer, TheScannerFindsTheFieldsTsharkReadsInAnMmsNotification) {
  const std::string data = ReadTextFile(std::string(QUOR_TEST_DATA) + "/m_notification_ind.bin");
  const Bytes mms(data.begin(), data.end());
  ASSERT_FALSE(mms.empty());
  const std::vector<TsharkField> pdu = Dissect({PushPdu(0x01, {0xBE, 0xAF, 0x84}, mms)})[0];
  ASSERT_EQ(FieldShow(pdu, "mmse.message_type"), "0x82");

  EXPECT_EQ(Found(mms, 0x8C), Bytes{0x82});
  EXPECT_EQ(Text(Found(mms, 0x98)), FieldShow(pdu, "mmse.transaction_id"));
  EXPECT_EQ(Text(Found(mms, 0x96)), FieldShow(pdu, "mmse.subject"));
  EXPECT_EQ(Text(Found(mms, 0x83)), FieldShow(pdu, "mmse.content_location"));
  const Bytes version = Found(mms, 0x8D);
  ASSERT_EQ(version.size(), 1u);
  EXPECT_EQ(std::to_string((version[0] & 0x70) >> 4) + "." + std::to_string(version[0] & 0x0F),
            FieldShow(pdu, "mmse.mms_version"));
  // From: a Value-length, the address-present token and the address.
  const Bytes from = Found(mms, 0x89);
  ASSERT_GE(from.size(), 3u);
  EXPECT_EQ(from[0], from.size() - 1);
  EXPECT_EQ(from[1], 0x80);
  EXPECT_EQ(Text(Bytes(from.begin() + 2, from.end())), FieldShow(pdu, "mmse.from"));
  // The size as a Long-integer.
  const Bytes size = Found(mms, 0x8E);
  const unsigned char* cursor = size.data();
  EXPECT_EQ(std::to_string(DecodeWspLongInteger(&cursor, size.data() + size.size())),
            FieldShow(pdu, "mmse.message_size"));
  EXPECT_EQ(cursor, size.data() + size.size());
  // The expiry: a Value-length, the relative token, then seconds.
  const Bytes expiry = Found(mms, 0x88);
  ASSERT_GE(expiry.size(), 3u);
  EXPECT_EQ(expiry[0], expiry.size() - 1);
  EXPECT_EQ(expiry[1], 0x81);
  cursor = expiry.data() + 2;
  const std::string seconds =
      std::to_string(DecodeWspLongInteger(&cursor, expiry.data() + expiry.size()));
  EXPECT_EQ(FieldShow(pdu, "mmse.expiry.rel").rfind(seconds + ".", 0), 0u)
      << FieldShow(pdu, "mmse.expiry.rel");
  // A code the notification does not hold.
  EXPECT_TRUE(Found(mms, 0x84).empty());
}

}  // namespace

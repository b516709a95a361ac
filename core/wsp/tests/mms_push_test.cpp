// The MMS push wrapper and its SMS segments: the header bytes of both
// content-type forms (read by tshark's wsp dissector), the body a push proxy
// gateway is handed (behind headers of one length octet or two, as tshark
// finds it), and the split points and user data headers of long pushes.
#include "core/wsp/mms_push.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/base/text_utils.h"
#include "core/wsp/sms_push_header.h"
#include "testing/peers.h"
#include "testing/test_home.h"
#include "testing/tshark_capture.h"
#include "testing/udp_pcap.h"

namespace {

TEST(MmsPush, WrapsThePduWithTheTextualOrWellKnownContentType) {
  const unsigned char pdu[] = {0x8C, 0x82};
  EXPECT_EQ(BuildMmsPushHex(0x2A, pdu, sizeof pdu, false), "2A0603BEAF848C82");
  const std::string textual = BuildMmsPushHex(0xFF, pdu, sizeof pdu, true);
  // "application/vnd.wap.mms-message", its NUL, then AF84: 0x22 bytes.
  EXPECT_EQ(textual.substr(0, 6), "FF0622");
  EXPECT_EQ(textual.substr(6, 10), "6170706C69");
  EXPECT_EQ(textual.substr(6 + 31 * 2, 6), "00AF84");
  EXPECT_EQ(textual.substr(textual.size() - 4), "8C82");
  EXPECT_EQ(PushHexBody(textual), "8C82");
  EXPECT_EQ(PushHexBody("2A0603BEAF848C82"), "8C82");
  EXPECT_EQ(PushHexBody("2A06"), "");
  EXPECT_EQ(PushHexBody("2A0610BEAF84"), "");  // headers longer than the text
}

TEST(MmsPush, SegmentsSplitAt266And256Or254WithTheirHeaders) {
  struct Case {
    size_t hexLength;
    bool asIs, ref16;
    std::vector<size_t> pieces;
  };
  const Case cases[] = {
      {266, false, false, {266}},         {267, false, false, {256, 11}},
      {600, false, true, {254, 254, 92}}, {600, true, false, {600}},
      {512, false, false, {256, 256}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hexLength);
    std::string push;
    for (size_t i = 0; i < c.hexLength; ++i) push += "0123456789ABCDEF"[i % 16];
    const std::vector<PushSegment> segments = SplitPushIntoSegments(push, 0x7B, c.asIs, c.ref16);
    ASSERT_EQ(segments.size(), c.pieces.size());
    std::string joined;
    for (size_t n = 0; n < segments.size(); ++n) {
      EXPECT_EQ(segments[n].data.size(), c.pieces[n]);
      joined += segments[n].data;
      char udh[40];
      if (segments.size() == 1)
        snprintf(udh, sizeof udh, "0605040B8423F0");
      else if (c.ref16)
        snprintf(udh, sizeof udh, "0C05040B8423F00804007B%02X%02X", unsigned(segments.size()),
                 unsigned(n + 1));
      else
        snprintf(udh, sizeof udh, "0B05040B8423F000037B%02X%02X", unsigned(segments.size()),
                 unsigned(n + 1));
      EXPECT_EQ(segments[n].udh, udh);
    }
    EXPECT_EQ(joined, push);
  }
}

TEST(MmsPush, SegmentHeadersOfAWriterThatMakesThemOneByOne) {
  EXPECT_EQ(PushSegmentHeader(kWapPushSinglePortHeader, 0x1A7, 2, 1, false),
            "0B05040B8423F00003"
            "A70201");
  EXPECT_EQ(PushSegmentHeader(kWapPushSinglePortHeader, 0x1A7, 3, 3, true),
            "0C05040B8423F0080401A70303");
  EXPECT_EQ(PushSegmentCount(513, false, false), 3);
  EXPECT_EQ(PushSegmentCount(509, false, true), 3);
}

TEST(MmsPush, TsharkReadsBothHeaderForms) {
  // A notification of type, transaction id and version alone.
  const std::string pdu("\x8C\x82\x98T7\x00\x8D\x90", 8);
  const std::string textual =
      BuildMmsPushHex(0x2A, reinterpret_cast<const unsigned char*>(pdu.data()), pdu.size(), true);
  const std::string compact =
      BuildMmsPushHex(0x2A, reinterpret_cast<const unsigned char*>(pdu.data()), pdu.size(), false);
  EXPECT_EQ(compact, "2A0603BEAF84" + HexOctetsText(pdu));
  EXPECT_EQ(textual.substr(0, 6), "2A0622");
  if (!TsharkAvailable()) SKIP_WITHOUT_PEER("tshark");
  const std::string home = MakeTestHome("mmspush");
  std::vector<std::vector<unsigned char>> payloads;
  for (const std::string& text : {textual, compact}) {
    std::vector<uint8_t> bytes;
    DecodeHexOctets(text, bytes);
    payloads.emplace_back(bytes.begin(), bytes.end());
  }
  ASSERT_TRUE(WriteUdpPcap(home + "/push.pcap", payloads));
  const auto packets = TsharkPdmlFields(home + "/push.pcap");
  RemoveTestHome(home);
  ASSERT_EQ(packets.size(), 2u);
  for (const auto& packet : packets) {
    EXPECT_EQ(FieldShow(packet, "wsp.header.content_type"), "application/vnd.wap.mms-message");
    EXPECT_EQ(FieldShow(packet, "wsp.header.x_wap_application_id"), "x-wap-application:mms.ua");
    EXPECT_EQ(FieldShow(packet, "mmse.message_type"), "0x82");
    EXPECT_EQ(FieldShow(packet, "mmse.transaction_id"), "T7");
    EXPECT_EQ(FieldShow(packet, "mmse.mms_version"), "1.0");
  }
}

TEST(MmsPush, TheBodyFollowsHeadersOfEveryLengthWhereTsharkFindsIt) {
  // A Service Indication behind the headers of the shared builder: with an
  // initiator URI of 124 characters and more the headers length takes two
  // octets, and the body a push proxy gateway is handed must still start
  // where the handset's WSP reader starts it.
  const std::string si = "02056A0045C60C03" + HexOctetsText("example.com/x") + "000103" +
                         HexOctetsText("Hi") + "000101";
  const size_t lengths[] = {1, 123, 124, 125, 200, 250};
  std::vector<std::vector<unsigned char>> payloads;
  std::vector<std::string> uris;
  for (size_t length : lengths) {
    SCOPED_TRACE(length);
    std::string uri = "http://push.example/";
    uri.resize(length, 'u');
    std::string push = "2A06";
    BuildSmsPushHeader(push, "AE", uri, "1");
    push += si;
    EXPECT_EQ(PushHexBody(push), si);
    std::vector<uint8_t> bytes;
    DecodeHexOctets(push, bytes);
    payloads.emplace_back(bytes.begin(), bytes.end());
    uris.push_back(uri);
  }
  EXPECT_EQ(PushHexBody("2A0681"), "");      // a headers length cut short
  EXPECT_EQ(PushHexBody("2A068101AE"), "");  // 129 octets of headers announced, one there
  if (!TsharkAvailable()) SKIP_WITHOUT_PEER("tshark");
  const std::string home = MakeTestHome("mmspushsi");
  ASSERT_TRUE(WriteUdpPcap(home + "/si.pcap", payloads));
  const auto packets = TsharkPdmlFields(home + "/si.pcap");
  RemoveTestHome(home);
  ASSERT_EQ(packets.size(), payloads.size());
  for (size_t n = 0; n < packets.size(); ++n) {
    SCOPED_TRACE(lengths[n]);
    EXPECT_EQ(FieldShow(packets[n], "wsp.headers_length"), std::to_string(lengths[n] + 5));
    EXPECT_EQ(FieldShow(packets[n], "wsp.header.initiator_uri"), uris[n]);
    EXPECT_EQ(FieldShow(packets[n], "wbxml.version"), "0x02");
    EXPECT_EQ(FieldShow(packets[n], "wbxml.str_i"), "example.com/x");
    EXPECT_TRUE(FieldsNamed(packets[n], "_ws.malformed").empty());
  }
}

}  // namespace

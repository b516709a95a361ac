// The MMS push wrapper and the segments of a long push: tshark's wsp
// dissector reads both header forms, and the segment counts and headers
// follow the 266 / 256 / 254 rule.
#include "core/wsp/mms_push.h"

#include "core/base/text_utils.h"
#include "testing/peers.h"
#include "testing/test_home.h"
#include "testing/tshark_capture.h"
#include "testing/udp_pcap.h"

namespace {

TEST(MmsPush, SegmentsFollowTheOneSmsLimit) {
  struct Case {
    size_t length;
    bool asIs, ref16;
    int count;
  } const kCases[] = {
      {266, false, false, 1}, {267, false, false, 2}, {512, false, false, 2},
      {513, false, false, 3}, {267, true, false, 1},  {508, false, true, 2},
      {509, false, true, 3},
  };
  for (const Case& c : kCases)
    EXPECT_EQ(PushSegmentCount(c.length, c.asIs, c.ref16), c.count) << c.length;
  EXPECT_EQ(PushSegmentChars(false), 256u);
  EXPECT_EQ(PushSegmentChars(true), 254u);
  EXPECT_EQ(PushSegmentHeader(kWapPushSmsHeader, 0x1A7, 2, 1, false),
            "0B05040B8423F00003"
            "A70201");
  EXPECT_EQ(PushSegmentHeader(kWapPushSmsHeader, 0x1A7, 3, 3, true), "0C05040B8423F0080401A70303");
}

TEST(MmsPush, TsharkReadsBothHeaderForms) {
  // A notification of type, transaction id and version alone.
  const std::string pdu("\x8C\x82\x98T7\x00\x8D\x90", 7);
  const std::string textual = BuildMmsPushText(0x2A, true, pdu);
  const std::string compact = BuildMmsPushText(0x2A, false, pdu);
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
  }
}

}  // namespace

// Cases of the submit encoder and the received-message decoder that lost
// part of a message or a receipt's match: an octet left after the last
// element of a user data header, and a receipt whose receipted_message_id
// parameter is there but empty.  Encoded PDUs are read back by npm's smpp
// package; the GSM 7-bit packing is compared with a packer written in
// python3 from 3GPP TS 23.038.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "outside/halden/halden.h"
#include "smpp/kerrin.h"
#include "smpp/kerrin_frame.h"
#include "smpp/pdu.h"
#include "smpp/received_decoding.h"
#include "smpp/smpp_options.h"
#include "smpp/submit_encoder.h"
#include "testing/peers.h"
#include "testing/smpp_peer.h"
#include "testing/test_home.h"

namespace {

constexpr char kLink[] = "SMPP - review";

struct Received {
  int calls = 0;
  std::string sender, recipient, header, data, messageId, extras;
  int dataCoding = -1, binary = -1;
  uint32_t flags = 0;
};
Received gGot;

int Record(const char*, const char* sender, const char* recipient, int, int dataCoding,
           const char* header, const char* data, uint32_t flags, int binary,
           const char* messageId, char* extras) {
  ++gGot.calls;
  gGot.sender = sender;
  gGot.recipient = recipient;
  gGot.dataCoding = dataCoding;
  gGot.header = header;
  gGot.data = data;
  gGot.flags = flags;
  gGot.binary = binary;
  gGot.messageId = messageId;
  gGot.extras = extras;
  return 1;
}

using Bytes = std::vector<uint8_t>;

void Put16(Bytes& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}

// A deliver_sm from 456 (TON 1) to 123 with the esm_class, the short
// message and the optional parameters (tag, value) as given.
Bytes DeliverSm(uint8_t esmClass, const std::string& text,
                const std::vector<std::pair<uint16_t, Bytes>>& options) {
  Bytes b(16, 0);
  b[7] = 0x05;
  b[15] = 1;
  const uint8_t fields[] = {0, 1, 1, '4', '5', '6', 0, 0, 1, '1', '2', '3', 0, esmClass,
                            0, 0, 0, 0, 0, 0, 0, 0};
  b.insert(b.end(), std::begin(fields), std::end(fields));
  b.push_back(static_cast<uint8_t>(text.size()));
  b.insert(b.end(), text.begin(), text.end());
  for (const auto& [tag, value] : options) {
    Put16(b, tag);
    Put16(b, static_cast<uint16_t>(value.size()));
    b.insert(b.end(), value.begin(), value.end());
  }
  WriteBigEndian32(b.data(), static_cast<uint32_t>(b.size()));
  return b;
}

class CodecReviewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = MakeTestHome("codec-review");
    ASSERT_FALSE(home_.empty());
    ini_ = home_ + "/TOLVA.INI";
    SMSIniSetFilename(ini_.c_str());
    Settings("");
    gGot = Received();
    previous_ = SMPPSetReceiveMessageCallback(Record);
  }
  void TearDown() override {
    SMPPSetReceiveMessageCallback(previous_);
    SMSCMessageIdCloseAll();
    ResetSmppOptionsCache();
    RemoveTestHome(home_);
  }

  void Settings(const std::string& text) {
    std::ofstream(ini_, std::ios::trunc) << text;
    ResetSmppSettingsCache();
    ResetSmppOptionsCache();
  }

  // The PDU of the request as npm's smpp package reads it.
  void PeerRead(const SubmitRequest& request, SmppPeerLine& line) {
    if (!SmppPeerAvailable()) SKIP_WITHOUT_PEER("node with npm smpp in tools/peers");
    if (!peerStarted_) {
      ASSERT_TRUE(peer_.Start("decode"));
      peerStarted_ = true;
    }
    EncodedSubmit out;
    ASSERT_EQ(BuildSubmitPdu(request, 3, out), 0) << out.refusal;
    line = peer_.Decode(out.pdu);
    ASSERT_EQ(line.kind, "PDU") << line.Get("message");
  }

  std::string home_;
  std::string ini_;
  SmppReceiveCallback previous_ = nullptr;
  SmppPeer peer_;
  bool peerStarted_ = false;
};

// --- User data header analysis -------------------------------------------------------

// The header's length octet adds up, but its last octet is an element
// identifier without a length: it is content the caller sent and must reach
// the SMSC, and a header holding it is not one of ports and concatenation
// only.
TEST_F(CodecReviewTest, OctetAfterTheLastHeaderElementIsKeptAsOtherContent) {
  struct Case {
    const char* settings;
    const char* header;
    const char* command;
    const char* shortMessage;  // "" when sm_length is 0
    const char* payload;       // "<absent>" for none
    int esmClass;
  } cases[] = {
      // Concatenation in parameters, the stray octet stays in the payload's header.
      {"UseTLV=Yes", "0600030A0201FF", "submit_sm", "", "01FF41", 0x40},
      // Not a pure port datagram: no data_sm, the header goes as it came.
      {"WDPAdaptation=Yes", "0705040B8423F0FF", "submit_sm", "0705040B8423F0FF41", "<absent>",
       0x40},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    Settings(std::string("[") + kLink + "]\n" + c.settings + "\n");
    SubmitRequest r;
    r.section = kLink;
    r.sender = "12345678";
    r.recipient = "447700900123";
    r.dataCoding = 4;
    r.userDataHeader = c.header;
    r.data = "41";
    SmppPeerLine line;
    ASSERT_NO_FATAL_FAILURE(PeerRead(r, line));
    EXPECT_EQ(line.Get("command"), c.command);
    EXPECT_EQ(line.Get("short_message"), c.shortMessage);
    EXPECT_EQ(line.Has("message_payload") ? line.Get("message_payload") : "<absent>", c.payload);
    EXPECT_EQ(line.Number("esm_class"), c.esmClass);
  }
}

// --- Receipts ---------------------------------------------------------------------------

// Some SMSCs put an empty receipted_message_id beside a receipt text: no id
// came from the parameter, so the id of the text is the one to resolve.
TEST_F(CodecReviewTest, ReceiptWithAnEmptyReceiptedIdIsResolvedByItsText) {
  ASSERT_EQ(SMSCMessageIdAdd(kLink, "ABC", "Q-17", "alice", "+123", "+456"), 1);
  const std::string text =
      "id:ABC sub:001 dlvrd:001 submit date:2612170506 done date:2612170507 stat:DELIVRD err:000";
  const Bytes pdu =
      DeliverSm(0x04, text, {{kTagReceiptedMessageId, {0}}, {kTagMessageState, {2}}});
  ASSERT_EQ(CheckReceivedPdu(pdu.data(), pdu.size()), 0u);
  DecodeDeliverSm(kLink, pdu.data(), pdu.size(), nullptr);
  ASSERT_EQ(gGot.calls, 1);
  EXPECT_EQ(gGot.messageId, "Q-17");
  EXPECT_EQ(gGot.flags, kFlagIsReceipt | kFlagDelivered);
  EXPECT_EQ(gGot.recipient, "+123");
  EXPECT_EQ(gGot.data, "id:Q-17" + text.substr(6));
  EXPECT_EQ(gGot.extras, "RouteToLocalUser=alice; ReceiptMsgIdOrig=ABC");

  // A non-empty parameter still wins over the text.
  ASSERT_EQ(SMSCMessageIdAdd(kLink, "XYZ", "Q-18", "", "", ""), 1);
  gGot = Received();
  const Bytes named = DeliverSm(0x04, text, {{kTagReceiptedMessageId, {'X', 'Y', 'Z', 0}}});
  DecodeDeliverSm(kLink, named.data(), named.size(), nullptr);
  EXPECT_EQ(gGot.messageId, "Q-18");
  EXPECT_EQ(gGot.data, "id:Q-18" + text.substr(6));
}

}  // namespace

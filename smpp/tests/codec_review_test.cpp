// Cases of the submit encoder and the received-message decoder that lost
// part of a message or a receipt's match: an octet left after the last
// element of a user data header, and a receipt whose receipted_message_id
// parameter is there but empty.  Encoded PDUs are read back by npm's smpp
// package; the GSM 7-bit packing is compared with a packer written in
// python3 from 3GPP TS 23.038.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "core/base/sms_charsets.h"
#include "outside/halden/halden.h"
#include "smpp/kerrin.h"
#include "smpp/kerrin_frame.h"
#include "smpp/kerrin_frame_testing.h"
#include "smpp/pdu.h"
#include "smpp/received_decoding.h"
#include "smpp/smpp_options.h"
#include "smpp/smpp_options_testing.h"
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
           const char* header, const char* data, uint32_t flags, int binary, const char* messageId,
           char* extras) {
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
  const uint8_t fields[] = {0,   1, 1,        '4', '5', '6', 0, 0, 1, '1', '2',
                            '3', 0, esmClass, 0,   0,   0,   0, 0, 0, 0,   0};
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
    if (IsSkipped()) return;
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
  const Bytes pdu = DeliverSm(0x04, text, {{kTagReceiptedMessageId, {0}}, {kTagMessageState, {2}}});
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

// --- Extras from the wire ----------------------------------------------------------------

int gServerCalls = 0;
std::string gServerExtras;
int RecordServer(const char*, const char*, const char*, const char*, int, int, const char*,
                 const char*, uint32_t, int, const char*, char* messageId, const char* extras) {
  ++gServerCalls;
  gServerExtras = extras;
  messageId[0] = '\0';
  return 0;
}

// Readers of the extras take the first occurrence of a name followed by
// "=" anywhere in the text (inbound routing reads "RouteToLocalUser=" and
// "ServiceType=", the submit encoder "LocalUser=" and "SMPPOption_" of a
// client's submission queued for a link).  A value from the wire must not
// hold such a name of its own, whatever separates it.
TEST_F(CodecReviewTest, WireValuesCannotPlantItemsThatReadersFindAnywhere) {
  Settings("[SMPPOptions]\nnote=1401,String,99\n");
  const std::string forged = "x RouteToLocalUser=mallory ServiceType=evil";
  Bytes value(forged.begin(), forged.end());
  value.push_back(0);
  const Bytes pdu = DeliverSm(0, "hello", {{0x1401, value}});
  DecodeDeliverSm(kLink, pdu.data(), pdu.size(), nullptr);
  ASSERT_EQ(gGot.calls, 1);
  EXPECT_EQ(FindNoCase(gGot.extras.c_str(), "RouteToLocalUser="), -1) << gGot.extras;
  EXPECT_EQ(FindNoCase(gGot.extras.c_str(), "ServiceType="), -1) << gGot.extras;
  EXPECT_NE(gGot.extras.find("SMPPOption_note=x RouteToLocalUser"), std::string::npos);

  // A bound client's service_type and options reach the queued submit.
  const SmppServerReceiveCallback previous = SMPPServerSetReceiveMessageCallback(RecordServer);
  Bytes submit = DeliverSm(0, "hello", {{0x1401, value}});
  submit[7] = 0x04;  // submit_sm
  const std::string serviceType = "LocalUser=bob";
  submit.insert(submit.begin() + 16, serviceType.begin(), serviceType.end());
  WriteBigEndian32(submit.data(), static_cast<uint32_t>(submit.size()));
  char id[152] = "";
  DecodeSubmitSm(submit.data(), submit.size(), "10.0.0.1", "acme", id);
  SMPPServerSetReceiveMessageCallback(previous);
  ASSERT_EQ(gServerCalls, 1);
  EXPECT_EQ(FindNoCase(gServerExtras.c_str(), "LocalUser="), -1) << gServerExtras;
  EXPECT_EQ(FindNoCase(gServerExtras.c_str(), "ServiceType="),
            static_cast<long>(gServerExtras.rfind("ServiceType=")))
      << gServerExtras;
}

// --- GSM 7-bit packing against python3 ---------------------------------------------------

// python3 packing each "header octets:text" case after the header's fill
// bits, with the space septet in seven spare bits, and unpacking that again
// as a receiver does: every septet the octets hold, less a last septet 0
// that may be padding.  Letters, digits, blanks and "@" (septet 0) only, so
// that the script needs no character table.  One line "packed unpacked" a
// case.
std::vector<std::string> PythonPack(const std::vector<std::string>& cases) {
  std::string all;
  for (const std::string& c : cases) all += c + "|";
  setenv("QUOR_PACK_CASES", all.c_str(), 1);
  FILE* pipe = popen(
      "python3 -c '\n"
      "import os\n"
      "for case in os.environ[\"QUOR_PACK_CASES\"].split(\"|\")[:-1]:\n"
      "  udh, text = case.split(\":\", 1)\n"
      "  fill = (7 - int(udh) % 7) % 7\n"
      "  bits = fill + 7 * len(text)\n"
      "  value = sum((0 if c == \"@\" else ord(c)) << (fill + 7 * i) for i, c in enumerate(text))\n"
      "  octets = list(value.to_bytes((bits + 7) // 8, \"little\")) if text else []\n"
      "  if octets and bits % 8 == 1: octets[-1] |= 0x40\n"
      "  n = len(octets)\n"
      "  whole = int.from_bytes(bytes(octets), \"little\")\n"
      "  slots = [(whole >> (fill + 7 * i)) & 0x7F for i in range((8 * n - fill) // 7)]\n"
      "  if slots and slots[-1] == 0 and (fill + 7 * (len(slots) - 1) + 7) // 8 == n: slots.pop()\n"
      "  print(bytes(octets).hex().upper(), bytes(slots).hex().upper())\n"
      "'",
      "r");
  std::vector<std::string> lines;
  if (pipe == nullptr) return lines;
  char line[1024];
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
    std::string text = line;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    lines.push_back(text);
  }
  if (pclose(pipe) != 0) lines.clear();
  return lines;
}

// The three places where septets meet packing: GSMPack text, a LongSMSAlt
// segment unpacked after its header's fill bits, and a received 7-bit
// segment put back into packed form after its header.
TEST_F(CodecReviewTest, PackingAfterEveryHeaderLengthAgreesWithPython) {
  REQUIRE_PEER("python3");
  const std::vector<std::string> headers = {"", "027000", "0500030A0201", "06080412340201",
                                            "0B0504158A00000003AA0201"};
  const std::vector<std::string> texts = {"ABCDEFG", "Hello world 2026", "abcdefgh@",
                                          std::string(153, 'x') + "@"};
  std::vector<std::string> cases;
  for (const std::string& h : headers)
    for (const std::string& t : texts) cases.push_back(std::to_string(h.size() / 2) + ":" + t);
  const std::vector<std::string> packed = PythonPack(cases);
  ASSERT_EQ(packed.size(), cases.size());

  Settings(std::string("[") + kLink + "]\nGSMPack=Yes\n[SMPP - alt]\nLongSMSAlt=Yes\n");
  size_t n = 0;
  for (const std::string& header : headers) {
    for (const std::string& text : texts) {
      SCOPED_TRACE(header + " " + text);
      const std::string& python = packed[n++];
      const std::string reference = python.substr(0, python.find(' '));
      const std::string unpacked = python.substr(python.find(' ') + 1);
      if (header.empty()) {
        SubmitRequest r;
        r.section = kLink;
        r.data = text.c_str();
        SmppPeerLine line;
        ASSERT_NO_FATAL_FAILURE(PeerRead(r, line));
        if (IsSkipped()) return;
        EXPECT_EQ(line.Get("short_message") + line.Get("message_payload"), reference);
        continue;
      }
      SubmitRequest r;
      r.section = "SMPP - alt";
      r.userDataHeader = header.c_str();
      r.data = reference.c_str();
      SmppPeerLine line;
      ASSERT_NO_FATAL_FAILURE(PeerRead(r, line));
      if (IsSkipped()) return;
      EXPECT_EQ(line.Get("short_message") + line.Get("message_payload"), header + unpacked);

      gGot = Received();
      std::string septets = text;
      for (char& c : septets)
        if (c == '@') c = 0;
      const Bytes pdu = DeliverSm(0x40, "", {});
      Bytes withMessage(pdu.begin(), pdu.end() - 1);  // drop the empty sm_length
      const Bytes headerOctets = [&header] {
        Bytes b;
        for (size_t i = 0; i + 1 < header.size(); i += 2)
          b.push_back(static_cast<uint8_t>(std::stoi(header.substr(i, 2), nullptr, 16)));
        return b;
      }();
      withMessage.push_back(static_cast<uint8_t>(headerOctets.size() + septets.size()));
      withMessage.insert(withMessage.end(), headerOctets.begin(), headerOctets.end());
      withMessage.insert(withMessage.end(), septets.begin(), septets.end());
      WriteBigEndian32(withMessage.data(), static_cast<uint32_t>(withMessage.size()));
      DecodeDeliverSm(kLink, withMessage.data(), withMessage.size(), nullptr);
      EXPECT_EQ(gGot.header, header);
      EXPECT_EQ(gGot.data, reference);
      EXPECT_EQ(gGot.binary, 1);
    }
  }
}

}  // namespace

namespace {

// On a link whose 7-bit text arrives packed, a message with a header
// carries packed septets after it: they reach the gateway as the same
// septets, packed after the header it gets, not read as one character an
// octet and packed a second time.
TEST_F(CodecReviewTest, PackedTextBehindAHeaderStaysTheSameSeptets) {
  Settings(std::string("[") + kLink + "]\nGSMPackReceive=Yes\n");
  const char hello[] = {'h', 'e', 'l', 'l', 'o'};
  auto octets = [](const std::string& hex) {
    std::string bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
      bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return bytes;
  };
  // Its own header of six octets: one fill bit before the septets.
  const std::string afterHeader = PackGsm7BitHex(hello, 5, 6);
  Bytes pdu = DeliverSm(0x40, octets("050003010201" + afterHeader), {});
  DecodeDeliverSm(kLink, pdu.data(), pdu.size(), nullptr);
  EXPECT_EQ(gGot.header, "050003010201");
  EXPECT_EQ(gGot.data, afterHeader);
  EXPECT_EQ(gGot.binary, 1);
  // Segment values in optional parameters: the septets came packed from
  // the first bit and go packed after the header built for them.
  gGot = Received();
  pdu = DeliverSm(
      0, octets(PackGsm7BitHex(hello, 5, 0)),
      {{kTagSarMsgRefNum, {0x12}}, {kTagSarTotalSegments, {2}}, {kTagSarSegmentSeqnum, {1}}});
  DecodeDeliverSm(kLink, pdu.data(), pdu.size(), nullptr);
  EXPECT_EQ(gGot.header, "050003120201");
  EXPECT_EQ(gGot.data, afterHeader);
  EXPECT_EQ(gGot.binary, 1);
}

}  // namespace

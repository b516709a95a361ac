// The submit encoder on bytes: every PDU it builds is read back by npm's
// `smpp` package (tools/peers/smpp_peer.js decode), an implementation that
// shares nothing with ours, and the fields it sees are compared with what
// the settings and the message ask for.  The export is driven over a
// loopback connection whose far end answers by hand.
#include "smpp/submit_encoder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "outside/halden/halden.h"
#include "platform/sockets.h"
#include "smpp/kerrin.h"
#include "smpp/kerrin_frame.h"
#include "smpp/kerrin_frame_testing.h"
#include "smpp/pdu.h"
#include "smpp/received_decoding.h"
#include "smpp/smpp_options.h"
#include "smpp/smpp_options_testing.h"
#include "testing/peers.h"
#include "testing/smpp_peer.h"
#include "testing/test_home.h"

namespace {

std::string Hex(const std::vector<uint8_t>& bytes) {
  return HexOctets(bytes.data(), bytes.size());
}
std::vector<uint8_t> Bytes(const std::string& text) {
  return {text.begin(), text.end()};
}

// One PDU as the peer read it: its fields by name (strings decoded,
// numbers in decimal, octets in upper-case hex; an optional parameter the
// package does not know under its tag in decimal).
struct Decoded {
  std::map<std::string, std::string> fields;
  bool Has(const std::string& key) const { return fields.count(key) != 0; }
  // A missing field gives a text that no expected value equals, so the comparison fails readably
  // instead of throwing.
  std::string operator[](const std::string& key) const {
    auto it = fields.find(key);
    return it == fields.end() ? "<absent>" : it->second;
  }
  // -1 stands for an absent field, and the acknowledgement cases use it as an expected value.
  // Meant for fields the peer prints in decimal: std::stoi throws on other text.
  int Number(const std::string& key) const { return Has(key) ? std::stoi(fields.at(key)) : -1; }
  // The package reads sm_length as the length of short_message.
  int SmLength() const {
    // Two hex digits make an octet. An empty short_message gives 0, the sign that the text is in
    // message_payload; a PDU without the field, such as data_sm, gives -1.
    return Has("short_message") ? static_cast<int>(fields.at("short_message").size() / 2) : -1;
  }
};

// Settings writes the configuration, Request gives a message that would be accepted, and Build
// encodes it and has the peer read the PDU back. Tests change one or two fields between those
// steps.
class SubmitEncoderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = MakeTestHome("encoder");
    ASSERT_FALSE(home_.empty());
    ini_ = home_ + "/TOLVA.INI";
    SMSIniSetFilename(ini_.c_str());
    Settings("");
    // Settings forgets the values read from the file but not this second cache, which is emptied
    // once for a test. A test that writes [SMPPOptions] does so before its first Build.
    ResetSmppOptionsCache();
    if (NeedsPeer()) {
      if (!SmppPeerAvailable()) SKIP_WITHOUT_PEER("node with npm smpp in tools/peers");
      ASSERT_TRUE(peer_.Start("decode"));
    }
  }
  // The export tests, which look at the bytes themselves, turn this off and so run without node.
  virtual bool NeedsPeer() const { return true; }
  void TearDown() override {
    // Closes the library's message-id records before the directory under them is removed.
    SMSCMessageIdCloseAll();
    RemoveTestHome(home_);
  }

  // The library keeps the values it read for a second: each case forgets them.
  void Settings(const std::string& text) {
    // The whole file is replaced, so nothing of an earlier case stays behind. The temporary stream
    // is closed at the end of this statement, which puts the text on disk before the cache is
    // dropped.
    std::ofstream(ini_, std::ios::trunc) << text;
    ResetSmppSettingsCache();
  }

  // The request holds pointers, not copies. Strings that a test puts in must live until the PDU is
  // built, which is why the tests keep them in named variables or in their case tables.
  static SubmitRequest Request(const char* section = "SMPP - test") {
    SubmitRequest r;
    r.section = section;
    r.sender = "+441234567890";
    r.recipient = "447700900123";
    r.data = "Hello";
    return r;
  }

  // Builds the request and has the peer read it; a refusal fails the test.
  void Build(const SubmitRequest& request, Decoded& decoded, EncodedSubmit* encoded = nullptr) {
    // Returns nothing because the ASSERT macros need a void function. Callers wrap it in
    // ASSERT_NO_FATAL_FAILURE, or they would go on with an empty result.
    EncodedSubmit local;
    EncodedSubmit& out = encoded != nullptr ? *encoded : local;
    ASSERT_EQ(BuildSubmitPdu(request, 7, out), 0) << out.refusal;
    // The first four octets of a PDU give its whole length, these four included.
    ASSERT_EQ(ReadBigEndian32(out.pdu.data()), out.pdu.size());
    ASSERT_NO_FATAL_FAILURE(PeerDecode(out.pdu, decoded));
  }

  void PeerDecode(const std::vector<uint8_t>& pdu, Decoded& decoded) {
    const SmppPeerLine line = peer_.Decode(pdu);
    // The peer's own message is shown when it could not parse the PDU.
    ASSERT_EQ(line.kind, "PDU") << line.Get("message");
    decoded.fields = line.fields;
  }

  SmppPeer peer_;
  std::string home_;
  std::string ini_;
};

// --- Addresses -----------------------------------------------------------------

TEST_F(SubmitEncoderTest, AddressTypesFollowTheNumberTheShortCodeLengthAndTheSettings) {
  // Settings, the two addresses, then the type, plan and digits expected for sender and recipient.
  struct Case {
    const char* settings;
    const char* sender;
    const char* recipient;
    int sourceTon, sourceNpi;
    const char* sourceAddr;
    int destTon, destNpi;
    const char* destAddr;
  };
  // A + gives 1/1 and is dropped, even when nothing follows it. Up to five digits make a short
  // code, 3/0, but only for a sender: the recipient "12" stays 0/1. MaxSMPPShortCodeLen=6 takes in
  // "123456" as well. Letters give 5/0. An empty sender gets plan 0, an empty recipient plan 1. In
  // the last row SourceTON=2 replaces the 5 that "Quor" would get, and the link's DestNPI=4 wins
  // over the 9 in [SMPP].
  const Case cases[] = {
      {"", "+441234567890", "44123456789", 1, 1, "441234567890", 0, 1, "44123456789"},
      {"", "12345", "+44123", 3, 0, "12345", 1, 1, "44123"},
      {"", "123456", "abc", 0, 1, "123456", 5, 0, "abc"},
      {"", "Quor", "", 5, 0, "Quor", 0, 1, ""},
      {"", "", "1", 0, 0, "", 0, 1, "1"},
      {"", "+", "12", 1, 1, "", 0, 1, "12"},
      {"[TOLVA]\nMaxSMPPShortCodeLen=6\n", "123456", "1", 3, 0, "123456", 0, 1, "1"},
      // [SMPP] serves a link without its own value; the link's own wins.
      {"[SMPP]\nSourceTON=2\nDestNPI=9\n[SMPP - test]\nDestNPI=4\n", "Quor", "+12", 2, 0, "Quor", 1,
       4, "12"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.settings) + " " + c.sender + " -> " + c.recipient);
    Settings(c.settings);
    SubmitRequest r = Request();
    r.sender = c.sender;
    r.recipient = c.recipient;
    Decoded d;
    ASSERT_NO_FATAL_FAILURE(Build(r, d));
    EXPECT_EQ(d.Number("source_addr_ton"), c.sourceTon);
    EXPECT_EQ(d.Number("source_addr_npi"), c.sourceNpi);
    EXPECT_EQ(d["source_addr"], c.sourceAddr);
    EXPECT_EQ(d.Number("dest_addr_ton"), c.destTon);
    EXPECT_EQ(d.Number("dest_addr_npi"), c.destNpi);
    EXPECT_EQ(d["destination_addr"], c.destAddr);
  }
}

// --- Plain form user data -------------------------------------------------------

TEST_F(SubmitEncoderTest, PlainUserDataIsConvertedPackedAndPlacedByItsSize) {
  const std::string a160(160, 'a');
  const std::string a161(161, 'a');
  const std::string hex160 = [] {
    std::string h;
    for (int i = 0; i < 160; ++i) h += "61";
    return h;
  }();
  // An smLength of 0 doubles as the mark that the text is expected in message_payload.
  struct Case {
    const char* name;
    std::string settings;  // of the link [SMPP - test]
    std::string text;
    int dataCoding;
    int expectedCoding;
    int smLength;
    std::string shortMessage;  // hex, or the payload's when smLength is 0
  };
  // "abcdefg" packs into 49 bits, leaving seven spare in the last octet that would read as an
  // eighth character, "@"; a space there makes 01 into 41. The euro sign is the septet pair 1B 65,
  // so "ab" and euro are four septets, and a cut at three would leave the 1B alone: two remain.
  // Data coding 0x11 is rewritten as 0xF1 unless RemapMessageClassDCS=No, and 0x19 becomes 8.
  const Case cases[] = {
      {"160 characters fit", "", a160, 0, 0, 160, hex160},
      {"161 go to message_payload", "", a161, 0, 0, 0, hex160 + "61"},
      {"seven septets packed carry a space in the spare bits", "GSMPack=Yes\n", "abcdefg", 0, 0, 7,
       "61F1985C369F41"},
      {"truncated", "TruncateText=5\n", "Hello world", 0, 0, 5, "48656C6C6F"},
      {"escape pair never cut in half", "TruncateText=3\n", "ab\xE2\x82\xAC", 0, 0, 2, "6162"},
      {"null septets remapped", "NullRemap=20\n", "@a", 0, 0, 2, "2061"},
      {"NullRemap other than two digits is none", "NullRemap=2\n", "@a", 0, 0, 2, "0061"},
      {"iso-8859-15 euro", "SMSCCharset=iso-8859-15\n",
       "\xE2\x82\xAC"
       "5",
       0, 0, 2, "A435"},
      {"iso-8859-1 data coding 3", "SMSCCharset=ISO-8859-1\n", "\xC3\xA9", 0, 3, 1, "E9"},
      {"iso-8859-1 kept at 0 by SMSCCharsetDefault",
       "SMSCCharset=iso-8859-1\nSMSCCharsetDefault=Yes\n", "\xC3\xA9", 0, 0, 1, "E9"},
      {"IA5 data coding 1", "SMSCCharset=IA5\n", "Hi", 0, 1, 2, "4869"},
      {"message class remapped", "", "Hi", 0x11, 0xF1, 2, "4869"},
      {"message class kept", "RemapMessageClassDCS=No\n", "Hi", 0x11, 0x11, 2, "4869"},
      {"class 0x18 to UCS-2 coding", "", "Hi", 0x19, 0x08, 2, "4869"},
      {"TextDCS replaces", "TextDCS=F0\n", "Hi", 0, 0xF0, 2, "4869"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Settings("[SMPP - test]\n" + c.settings);
    SubmitRequest r = Request();
    r.data = c.text.c_str();
    r.dataCoding = c.dataCoding;
    Decoded d;
    ASSERT_NO_FATAL_FAILURE(Build(r, d));
    EXPECT_EQ(d.Number("data_coding"), c.expectedCoding);
    EXPECT_EQ(d.SmLength(), c.smLength);
    EXPECT_EQ(d.Number("esm_class"), 0);
    if (c.smLength != 0) {
      EXPECT_EQ(d["short_message"], c.shortMessage);
      EXPECT_FALSE(d.Has("message_payload"));
    } else {
      EXPECT_EQ(d["message_payload"], c.shortMessage);
    }
  }
}

TEST_F(SubmitEncoderTest, GsmPackedTextOf160SeptetsStaysInShortMessage) {
  Settings("[SMPP - test]\nGSMPack=Yes\n");
  const std::string text(160, 'a');
  SubmitRequest r = Request();
  r.data = text.c_str();
  Decoded d;
  ASSERT_NO_FATAL_FAILURE(Build(r, d));
  // 160 septets are 1120 bits, exactly 140 octets, so the packed size decides and not the number
  // of characters.
  EXPECT_EQ(d.SmLength(), 140);
  // Eight septets fill seven octets, so the pattern of a row of "a" starts again with E1 in the
  // eighth octet.
  EXPECT_EQ(d["short_message"].substr(0, 16), "E170381C0E87C3E1");
  // 161 septets need 141 octets: message_payload.
  const std::string longer(161, 'a');
  r.data = longer.c_str();
  Decoded d2;
  ASSERT_NO_FATAL_FAILURE(Build(r, d2));
  EXPECT_EQ(d2.SmLength(), 0);
  // 161 septets are 1127 bits, which take 141 octets, or 282 hex digits.
  EXPECT_EQ(d2["message_payload"].size(), 2u * 141);
}

TEST_F(SubmitEncoderTest, BinaryUserDataWithHeaderAndTheLongSmsAltUnpacking) {
  struct Case {
    const char* name;
    const char* settings;
    int dataCoding;
    const char* udh;
    std::string data;
    int smLength;
    std::string userData;  // short_message, or message_payload when smLength is 0
  };
  // 282 digits are 141 octets, one more than short_message takes for 8-bit data.
  const std::string octets141(282, 'A');
  // The header of six octets fills 48 bits, so one fill bit brings the text to the septet boundary
  // at 49. After that bit D0 69 holds the septets 68 69, "hi". LongSMSAlt sends them as whole
  // octets, but leaves data coding 0xF1 packed when the second setting is on. 9B 32 has no header
  // and no fill bit: it holds 1B 65, the euro sign, A4 in iso-8859-15.
  const Case cases[] = {
      {"8-bit with header", "", 4, "050003AA0201", "0102", 8, "050003AA02010102"},
      {"8-bit over 140 octets", "", 4, "", octets141, 0, octets141},
      {"packed 7-bit sent as given", "", 0, "050003AA0201", "D069", 8, "050003AA0201D069"},
      {"LongSMSAlt unpacks after the fill bit", "LongSMSAlt=Yes\n", 0, "050003AA0201", "D069", 8,
       "050003AA02016869"},
      {"LongSMSAlt keeps a message class packed with GSMPackLongSMSWithMessageClass",
       "LongSMSAlt=Yes\nGSMPackLongSMSWithMessageClass=Yes\n", 0xF1, "050003AA0201", "D069", 8,
       "050003AA0201D069"},
      {"LongSMSAlt to iso-8859-15", "LongSMSAlt=Yes\nSMSCCharset=iso-8859-15\n", 0, "", "9B32", 1,
       "A4"},  // the septets 1B 65: the euro sign
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Settings(std::string("[SMPP - test]\n") + c.settings);
    SubmitRequest r = Request();
    r.dataCoding = c.dataCoding;
    r.userDataHeader = c.udh;
    r.data = c.data.c_str();
    r.binary = 1;
    Decoded d;
    ASSERT_NO_FATAL_FAILURE(Build(r, d));
    // The header indicator 0x40 depends on whether there is a header, not on the data coding.
    EXPECT_EQ(d.Number("esm_class"), c.udh[0] != '\0' ? 0x40 : 0);
    EXPECT_EQ(d.SmLength(), c.smLength);
    EXPECT_EQ(d[c.smLength != 0 ? "short_message" : "message_payload"], c.userData);
  }
}

TEST_F(SubmitEncoderTest, AmbiguousPackedLengthGetsASpaceOnACopyOfTheData) {
  // Seven octets of "hello w": the spare bits of the last would read as "@".
  for (const char* data : {"E8329BFD06DD01", "E8329BFD06DD00"}) {
    SCOPED_TRACE(data);
    // A writable buffer of the caller's, to show that the padding is done on the library's own
    // copy.
    char caller[16];
    std::strcpy(caller, data);
    SubmitRequest r = Request();
    r.binary = 1;
    r.data = caller;
    Decoded d;
    ASSERT_NO_FATAL_FAILURE(Build(r, d));
    // Seven octets hold seven septets and seven spare bits. The lowest bit of the last octet
    // belongs to the seventh character and must stay; a space, 0x20 moved up by one, fills the
    // rest. So 01 becomes 41 and 00 becomes 40. data[13] is the last of the 14 digits.
    EXPECT_EQ(d["short_message"], std::string("E8329BFD06DD") + (data[13] == '1' ? "41" : "40"));
    EXPECT_STREQ(caller, data);
  }
  // Six octets are no multiple of seven: left alone.
  SubmitRequest r = Request();
  r.binary = 1;
  // 48 bits are six septets with six bits over, too few to be read as another character.
  r.data = "E8329BFD0601";
  Decoded d;
  ASSERT_NO_FATAL_FAILURE(Build(r, d));
  EXPECT_EQ(d["short_message"], "E8329BFD0601");
}

TEST_F(SubmitEncoderTest, TelstraAndRoman8MapsApplyToDataCodingZeroOnly) {
  struct Case {
    const char* charset;
    const char* mapped;  // GSM 00 01 61 ("@", pound sign, "a") in the SMSC's set
  };
  const Case cases[] = {{"Telstra", "409C61"}, {"Roman8", "40BB61"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.charset);
    Settings(std::string("[SMPP - test]\nSMSCCharset=") + c.charset + "\n");
    SubmitRequest r = Request();
    // The literal is split because "\xA3a" would be read as one escape: the letter a is a hex
    // digit too.
    r.data =
        "@\xC2\xA3"
        "a";
    Decoded d;
    ASSERT_NO_FATAL_FAILURE(Build(r, d));
    EXPECT_EQ(d["short_message"], c.mapped);
    // The same text with a data coding other than 0 goes out in GSM codes: 00, 01, 61.
    r.dataCoding = 0xF0;
    Decoded d2;
    ASSERT_NO_FATAL_FAILURE(Build(r, d2));
    EXPECT_EQ(d2["short_message"], "000161");
  }
}

// --- The TLV and data_sm forms -------------------------------------------------

TEST_F(SubmitEncoderTest, UseTlvMovesConcatenationIntoOptionalParameters) {
  Settings("[SMPP - test]\nUseTLV=Yes\n");
  SubmitRequest r = Request();
  // One concatenation element: reference 0A, two segments, the first of them.
  r.userDataHeader = "0500030A0201";
  r.data = "D069";  // "hi" after one fill bit
  r.binary = 1;
  Decoded d;
  ASSERT_NO_FATAL_FAILURE(Build(r, d));
  EXPECT_EQ(d["command"], "submit_sm");
  EXPECT_EQ(d.Number("sar_msg_ref_num"), 10);
  EXPECT_EQ(d.Number("sar_total_segments"), 2);
  EXPECT_EQ(d.Number("sar_segment_seqnum"), 1);
  EXPECT_EQ(d.Number("esm_class"), 0);
  EXPECT_EQ(d.SmLength(), 0);
  // The fill bit had a meaning only behind the header. With the header gone the text is sent
  // unpacked, a septet to an octet.
  EXPECT_EQ(d["message_payload"], "6869");

  // Other elements stay a header in front of the payload, with UDHI and the
  // EMS service type.
  Settings("[SMPP - test]\nUseTLV=Yes\nEMSServiceType=EMS\n");
  // Eleven octets: element 0A with the three octets 00 05 01, then element 08, concatenation with
  // the 16-bit reference 1234, two segments, number 1. The second is moved out and the first
  // stays.
  r.userDataHeader = "0B0A03000501080412340201";
  r.data = "D069";
  Decoded e;
  ASSERT_NO_FATAL_FAILURE(Build(r, e));
  EXPECT_EQ(e.Number("sar_msg_ref_num"), 0x1234);
  EXPECT_EQ(e.Number("esm_class"), 0x40);
  EXPECT_EQ(e["service_type"], "EMS");
  // The remaining header has its length octet corrected from 0B to 05. Twelve digits cover exactly
  // this header; what follows is the text.
  EXPECT_EQ(e["message_payload"].substr(0, 12), "050A03000501");
}

TEST_F(SubmitEncoderTest, WdpAdaptationSendsPortAddressedDatagramsAsDataSm) {
  Settings("[SMPP - test]\nWDPAdaptation=Yes\n");
  SubmitRequest r = Request();
  // Element 05 with destination port 0B84 and source port 23F0. It is the sole element here, which
  // the data_sm form depends on.
  r.userDataHeader = "0605040B8423F0";
  // The request does not set binary, yet with this header and data coding the digits go out as the
  // octets 01 02.
  r.data = "0102";
  r.dataCoding = 0xF5;
  r.flags = kFlagReplyPath | kFlagReceiptRequested;
  Decoded d;
  ASSERT_NO_FATAL_FAILURE(Build(r, d));
  EXPECT_EQ(d["command"], "data_sm");
  EXPECT_EQ(d["service_type"], "WAP");
  EXPECT_EQ(d.Number("dest_port"), 0x0B84);  // the package's name of destination_port
  EXPECT_EQ(d.Number("source_port"), 0x23F0);
  // The reply-path flag set above leaves no mark in esm_class, and neither does the header, which
  // is gone.
  EXPECT_EQ(d.Number("esm_class"), 0);
  EXPECT_EQ(d.Number("data_coding"), 4);
  EXPECT_EQ(d.Number("registered_delivery"), 1);
  EXPECT_EQ(d["message_payload"], "0102");

  // The extras' service type does the same without the setting; other
  // header elements keep the plain form.
  Settings("");
  // Lower case serves as well: "wap" selects the data_sm form with WDPAdaptation no longer set.
  r.extras = "ServiceType=wap";
  const std::string sender(64, '1');
  r.sender = sender.c_str();  // data_sm allows 64 characters
  Decoded e;
  ASSERT_NO_FATAL_FAILURE(Build(r, e));
  EXPECT_EQ(e["command"], "data_sm");
  EXPECT_EQ(e["source_addr"], sender);
  // Needed for the next request, which falls back to submit_sm, where a sender of 64 characters
  // would be refused.
  r.sender = "1";
  // Ten octets: the ports, followed by an element 0A. The second element keeps the message in
  // submit_sm with its header whole, while the service type is still the one from the extras.
  r.userDataHeader = "0A05040B8423F00A020001";
  Decoded f;
  ASSERT_NO_FATAL_FAILURE(Build(r, f));
  EXPECT_EQ(f["command"], "submit_sm");
  EXPECT_EQ(f["service_type"], "wap");
  EXPECT_EQ(f["short_message"], "0A05040B8423F00A0200010102");
}

// --- Receipts, acknowledgements, validity -------------------------------------

TEST_F(SubmitEncoderTest, RegisteredDeliveryFollowsFlagsAndSettings) {
  struct Case {
    const char* settings;
    uint32_t flags;
    int expected;
  };
  // DeliveryReceiptFlag is the value to send: 1 replaces the 2 that the flags ask for, and 256 has
  // a low byte of 0. IntermediateNotification adds 0x10 to a receipt that is wanted anyway, 2
  // giving 0x12, and does nothing by itself. DisableDeliveryReceipt wins over the message's flag.
  const Case cases[] = {
      {"", 0, 0},
      {"", kFlagReceiptRequested, 1},
      {"", kFlagFailureReceiptRequested, 2},
      {"[SMPP]\nDeliveryReceiptFlag=256\n", 0, 0},  // the low byte counts
      {"[SMPP]\nDeliveryReceiptFlag=1\n", kFlagFailureReceiptRequested, 1},
      {"[SMPP - test]\nDefaultDelReceipt=Yes\n", 0, 1},
      {"[SMPP - test]\nDefaultNonDelReceipt=Yes\n", 0, 2},
      {"[SMPP - test]\nDefaultNonDelReceipt=Yes\nIntermediateNotification=Yes\n", 0, 0x12},
      {"[SMPP - test]\nIntermediateNotification=Yes\n", 0, 0},
      {"[SMPP]\nDisableDeliveryReceipt=Yes\n", kFlagReceiptRequested, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.settings) + " flags " + std::to_string(c.flags));
    Settings(c.settings);
    SubmitRequest r = Request();
    r.flags = c.flags;
    Decoded d;
    EncodedSubmit out;
    ASSERT_NO_FATAL_FAILURE(Build(r, d, &out));
    EXPECT_EQ(d.Number("registered_delivery"), c.expected);
    // The encoder also reports the value it chose beside the PDU, and the two must agree.
    EXPECT_EQ(out.registeredDelivery, c.expected);
  }
}

TEST_F(SubmitEncoderTest, AcknowledgementsCarryTheirStateAndTheReceiptedId) {
  struct Case {
    const char* settings;
    uint32_t flags;
    int state;  // -1: no message_state
    bool id;
  };
  // A failure is state 5, a message still on its way 1, and an acknowledgement with neither flag
  // 2, delivered. IgnoreReceiptTLV leaves out state and id, IgnoreReceiptedMessageID the id alone.
  const Case cases[] = {
      {"", kFlagIsReceipt | kFlagFailed, 5, true},
      {"", kFlagIsReceipt | kFlagEnRoute, 1, true},
      {"", kFlagIsReceipt, 2, true},
      {"[SMPP - test]\nIgnoreReceiptTLV=Yes\n", kFlagIsReceipt, -1, false},
      {"[TOLVA]\nIgnoreReceiptedMessageID=Yes\n", kFlagIsReceipt, 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.settings) + " flags " + std::to_string(c.flags));
    Settings(c.settings);
    SubmitRequest r = Request();
    r.flags = c.flags;
    r.receiptedMessageId = "ABC";
    Decoded d;
    EncodedSubmit out;
    ASSERT_NO_FATAL_FAILURE(Build(r, d, &out));
    // The acknowledgement type stays in esm_class even when the settings drop the optional
    // parameters.
    EXPECT_EQ(d.Number("esm_class"), 0x08);
    EXPECT_EQ(d.Number("message_state"), c.state);
    EXPECT_EQ(d.Has("receipted_message_id"), c.id);
    // The id goes with its NUL: length 4.
    EXPECT_EQ(Hex(out.pdu).find("001E000441424300") != std::string::npos, c.id);
  }
}

TEST_F(SubmitEncoderTest, ValidityComesFromTheExtrasElseTheSettings) {
  Settings("[SMPP]\nValidityPeriod=000001000000000R\n");
  SubmitRequest r = Request();
  // Items are separated by semicolons, and the spaces around a name or before a value do not
  // count.
  r.extras = "LocalUser=anna; Validity= 2D; ServiceType=ABC";
  // The package turns a relative time into a date: the text is looked for
  // in the bytes it framed, between schedule_delivery_time's NUL and
  // registered_delivery.
  Decoded d;
  EncodedSubmit out;
  ASSERT_NO_FATAL_FAILURE(Build(r, d, &out));
  // The first 00 ends the empty schedule_delivery_time. Of the last two, one ends the validity
  // text and the other is registered_delivery, 0 here as no receipt was asked for.
  EXPECT_NE(d["raw"].find("00" + Hex(Bytes("000002000000000R")) + "0000"), std::string::npos);
  EXPECT_EQ(d["service_type"], "ABC");
  EXPECT_EQ(out.localUser, "anna");
  // 90 has no unit, so it is no period, and the one day configured in [SMPP] applies instead.
  r.extras = "Validity=90";
  Decoded e;
  ASSERT_NO_FATAL_FAILURE(Build(r, e));
  EXPECT_NE(e["raw"].find("00" + Hex(Bytes("000001000000000R")) + "0000"), std::string::npos);
}

// A thread keeps the settings it worked out for one section: requests of
// other sections, and a server delivery (whose link-only keys come from
// [SMPP]), on the same thread each get their own.
TEST_F(SubmitEncoderTest, EachRequestGetsTheSettingsOfItsOwnSectionAndKind) {
  Settings("[SMPP]\nDefaultPID=3\n[SMPP - a]\nDefaultPID=1\n[SMPP - b]\nDefaultPID=2\n");
  // The order is the point: the first section is asked for twice, then left for another section
  // and for a delivery, and asked for again, so settings kept from the request before would show
  // as a wrong number. The delivery takes 3 from [SMPP], while a submit without a section gets 0.
  const struct {
    const char* section;
    bool deliver;
    int pid;
  } cases[] = {
      {"SMPP - a", false, 1}, {"SMPP - a", false, 1}, {"SMPP - b", false, 2},
      {"SMPP - a", true, 3},  {"SMPP - a", false, 1}, {"", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.section) + (c.deliver ? " deliver" : " submit"));
    SubmitRequest r = Request(c.section);
    r.deliver = c.deliver;
    Decoded d;
    ASSERT_NO_FATAL_FAILURE(Build(r, d));
    EXPECT_EQ(d.Number("protocol_id"), c.pid);
  }
}

TEST(SmppValidityPeriod, RelativeTimesAreSixteenCharactersOrNone) {
  // The text is two digits each for years, months, days, hours, minutes and seconds, three zeros
  // and R. Larger amounts carry over: 120H is five days, 90M is 1 hour 30. What does not fit two
  // digits of days is held at 99 days 23:59, even a number too large for 32 bits. Units may be in
  // lower case; a zero amount, a missing unit or a missing number gives an empty string.
  const std::pair<const char*, const char*> cases[] = {
      {"2D", "000002000000000R"},
      {"5h", "000000050000000R"},
      {"30M", "000000003000000R"},
      {"  7d", "000007000000000R"},
      {"120H", "000005000000000R"},
      {"90M", "000000013000000R"},
      {"100D", "000099235900000R"},
      {"99999999999D", "000099235900000R"},
      {"90", ""},
      {"0D", ""},
      {"D", ""},
      {"", ""},
      {"x5D", ""},
  };
  for (const auto& [text, expected] : cases)
    EXPECT_EQ(FormatSmppValidityPeriod(text), expected) << text;
  EXPECT_EQ(FormatSmppValidityPeriod(nullptr), "");
}

// --- Optional parameters the link or the message asks for ----------------------

TEST_F(SubmitEncoderTest, ConfiguredOptionsAreEncodedByTheirType) {
  // A line gives a tag in hex, a type and, for some, a size. ussd_service_op has no line here and
  // is still found by name. "unknown" has none either, and the PDU is built without it.
  Settings(
      "[SMPPOptions]\n"
      "fixed_text=1400, String, 5\n"
      "free_text=1401,String\n"
      "short_int=1402,Integer,2\n"
      "long_int=1403,Integer,4\n"
      "hex=1404,HexString,4\n"
      "nul_text=1405,Text\n"
      "odd_int=1406,Integer,3\n"
      "small_int=1407,Integer,1\n"
      "[SMPP - test]\n"
      "DefaultSMPPOptions=short_int=300; "
      "ussd_service_op=9;hex=0A0B;odd_int=1;small_int=300;unknown=1\n");
  SubmitRequest r = Request();
  r.extras =
      "SMPPOption_fixed_text=ab; SMPPOption_free_text=  xyz; SMPPOption_ussd_service_op=3;"
      "SMPPOption_long_int=70000; SMPPOption_nul_text=q";
  Decoded d;
  ASSERT_NO_FATAL_FAILURE(Build(r, d));
  // The peer does not know these tags and names them in decimal: 0x1400 is 5120. "ab" is filled
  // with zeros to its five octets.
  EXPECT_EQ(d["5120"], "6162000000");
  EXPECT_EQ(d["5121"], "78797A");
  EXPECT_EQ(d.Number("ussd_service_op"), 3);  // the extras' value, the default left out
  // 70000 is 0x11170, written in four octets with the highest first; 300 below is 01 2C.
  EXPECT_EQ(d["5123"], "00011170");
  // Text carries a closing NUL, which String without a size does not, as 5121 above shows.
  EXPECT_EQ(d["5125"], "7100");
  EXPECT_EQ(d["5122"], "012C");
  // A HexString shorter than its size is filled with zeros at the end.
  EXPECT_EQ(d["5124"], "0A0B0000");
  // An Integer of 3 octets and 300 in one octet cannot be written as
  // configured: left out.
  EXPECT_FALSE(d.Has("5126"));
  EXPECT_FALSE(d.Has("5127"));
}

TEST_F(SubmitEncoderTest, UserMessageReferenceCountsPerLinkAndSecondInstancesShare) {
  Settings(
      "[SMPP - a#2:2775]\nGenerateUserMessageReference=Yes\n"
      "[SMPP - a:2775]\nGenerateUserMessageReference=Yes\n"
      "[SMPP - b]\nGenerateUserMessageReference=Yes\nInsertSenderAsCallbackNum=Yes\n");
  // "a" and "a#2" draw from one counter and get 0 and 1. "b" has a counter of its own and starts
  // at 0 again.
  const char* sections[] = {"SMPP - a:2775", "SMPP - a#2:2775", "SMPP - b"};
  const int expected[] = {0, 1, 0};
  for (int i = 0; i < 3; ++i) {
    SubmitRequest r = Request(sections[i]);
    Decoded d;
    ASSERT_NO_FATAL_FAILURE(Build(r, d));
    EXPECT_EQ(d.Number("user_message_reference"), expected[i]) << sections[i];
  }
  // The directory is named after the link without its #2 and with the colon replaced by an
  // underscore, which is how both instances come to the same file.
  std::ifstream counter(home_ + "/PRIVATE/SMPPData/SMPP - a_2775/UMSGREF.DAT", std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(counter)), std::istreambuf_iterator<char>());
  // Two octets, the lower first, holding the last number given out. The length is passed because a
  // NUL would end the literal early.
  EXPECT_EQ(bytes, std::string("\x01\x00", 2));

  // callback_num: digit mode 1, the sender's type and plan, its digits.
  SubmitRequest r = Request("SMPP - b");
  EncodedSubmit out;
  ASSERT_EQ(BuildSubmitPdu(r, 1, out), 0);
  // Tag 0381, length 000F = 15: three octets of mode, type and plan, then the twelve digits of the
  // sender without its +.
  EXPECT_NE(Hex(out.pdu).find("0381000F010101343431323334353637383930"), std::string::npos);
}

// --- Refusals: nothing over a protocol bound leaves the library -------------------

TEST_F(SubmitEncoderTest, FieldsOverTheirProtocolBoundsAreRefusedWithTheSmscStatus) {
  const std::string long21(21, '1');
  const std::string long65(65, '1');
  const std::string id65(65, 'x');
  // Two digits to an octet: 70000 octets are more than the 16-bit length of an optional parameter
  // can tell. The 8180 below fit such a length, but with the 16 octets of the PDU header they
  // already make 8196, over 8192.
  const std::string octets70000(140000, 'A');
  const std::string octets8180(16360, 'B');
  struct Case {
    const char* name;
    const char* settings;
    // Changes one thing in a request that would otherwise be accepted. The captured strings are
    // declared outside the table and outlive the pointers put into the request.
    std::function<void(SubmitRequest&)> change;
    uint32_t status;
  };
  const Case cases[] = {
      {"source 21", "", [&](SubmitRequest& r) { r.sender = long21.c_str(); },
       kStatusInvalidSourceAddress},
      {"destination 21", "", [&](SubmitRequest& r) { r.recipient = long21.c_str(); },
       kStatusInvalidDestAddress},
      {"data_sm source 65", "[SMPP - test]\nWDPAdaptation=Yes\n",
       [&](SubmitRequest& r) {
         r.sender = long65.c_str();
         r.userDataHeader = "0605040B8423F0";
         // Valid hex, so that the length of the sender is the one thing left to refuse.
         r.data = "00";
       },
       kStatusInvalidSourceAddress},
      {"service type 6", "", [](SubmitRequest& r) { r.extras = "ServiceType=ABCDEF"; },
       kStatusInvalidServiceType},
      {"configured service type 6", "[SMPP - test]\nServiceType=ABCDEF\n", [](SubmitRequest&) {},
       kStatusInvalidServiceType},
      {"validity 17", "[SMPP]\nValidityPeriod=0000010000000000R\n", [](SubmitRequest&) {},
       kStatusInvalidExpiry},
      {"receipted id 65", "",
       [&](SubmitRequest& r) {
         // The id enters the PDU as receipted_message_id of an acknowledgement, so the flag is
         // needed for its length to matter.
         r.flags = kFlagIsReceipt;
         r.receiptedMessageId = id65.c_str();
       },
       kStatusInvalidParameterLength},
      {"payload over 65535", "",
       [&](SubmitRequest& r) {
         r.binary = 1;
         r.dataCoding = 4;
         r.data = octets70000.c_str();
       },
       kStatusInvalidParameterLength},
      {"PDU over 8192", "",
       [&](SubmitRequest& r) {
         r.binary = 1;
         r.dataCoding = 4;
         r.data = octets8180.c_str();
       },
       kStatusInvalidMessageLength},
      {"odd header", "", [](SubmitRequest& r) { r.userDataHeader = "05000"; }, kStatusSubmitFailed},
      {"header not hex", "", [](SubmitRequest& r) { r.userDataHeader = "0G"; },
       kStatusSubmitFailed},
      {"data not hex", "",
       [](SubmitRequest& r) {
         r.binary = 1;
         r.data = "ZZ";
       },
       kStatusSubmitFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Settings(c.settings);
    SubmitRequest r = Request();
    c.change(r);
    EncodedSubmit out;
    EXPECT_EQ(BuildSubmitPdu(r, 1, out), static_cast<int>(c.status));
    // A refusal leaves no partly built PDU that a caller could send, and gives a reason in words.
    EXPECT_TRUE(out.pdu.empty());
    EXPECT_FALSE(out.refusal.empty());
  }
  // At the bounds themselves the PDU is built.
  const std::string long20(20, '1');
  // Twenty digits and a service type of five characters, one less than the lengths refused above.
  SubmitRequest r = Request();
  r.sender = long20.c_str();
  r.recipient = long20.c_str();
  r.extras = "ServiceType=ABCDE";
  EncodedSubmit out;
  EXPECT_EQ(BuildSubmitPdu(r, 1, out), 0) << out.refusal;
}

TEST_F(SubmitEncoderTest, HeadersThatDoNotAddUpAreSentUnchangedInThePlainForm) {
  Settings("[SMPP - test]\nUseTLV=Yes\n");
  // The first header announces 255 octets and has five. The second has an element of 16 octets
  // with three left. The third announces five octets and has one.
  for (const char* udh : {"FF0003AA0201", "050010AA0201", "0500"}) {
    SCOPED_TRACE(udh);
    SubmitRequest r = Request();
    r.userDataHeader = udh;
    r.data = "01";
    r.dataCoding = 4;
    Decoded d;
    ASSERT_NO_FATAL_FAILURE(Build(r, d));
    EXPECT_EQ(d.Number("esm_class"), 0x40);
    // UseTLV is on, but a header that cannot be taken apart is sent octet for octet in front of
    // the data.
    EXPECT_EQ(d["short_message"], std::string(udh) + "01");
    EXPECT_FALSE(d.Has("sar_msg_ref_num"));
  }
}

// --- The export over a connection ----------------------------------------------------

// The far end of a loopback connection: reads one PDU and answers it with a
// submit_sm_resp of the given status and message id.
class SubmitExportTest : public SubmitEncoderTest {
 protected:
  bool NeedsPeer() const override { return false; }
  void SetUp() override {
    SubmitEncoderTest::SetUp();
    int stage = 0, error = 0;
    // Port 0 lets the system choose a free one, which the connect below asks for.
    listener_ = TcpListen("127.0.0.1", 0, 1, &stage, &error);
    ASSERT_NE(listener_, kInvalidSocket);
    client_ = CreateTcpSocket();
    // Succeeds before the accept, because the listening socket's queue completes the connection.
    ASSERT_EQ(ConnectSocketIPv4(client_, "127.0.0.1", SocketLocalPort(listener_), 2000), 1);
    server_ = AcceptConnection(listener_);
    ASSERT_NE(server_, kInvalidSocket);
  }
  void TearDown() override {
    // The thread uses server_, so it has to end before the sockets are closed. Destroying a thread
    // that is still joinable would also end the whole program.
    if (smsc_.joinable()) smsc_.join();
    // Done before the close: a later socket may get the same number and must not find this one's
    // state.
    DropConnectionState(client_);
    CloseSocket(client_);
    CloseSocket(server_);
    CloseSocket(listener_);
    SubmitEncoderTest::TearDown();
  }

  // Called before the submit, which blocks until it is answered. received_ is written by this
  // thread, so a test joins before reading it. The id is captured by value, as the thread may
  // outlive the argument.
  void Answer(uint32_t status, std::string id) {
    smsc_ = std::thread([this, status, id] {
      uint8_t header[16];
      if (!ReadAll(header, 16)) return;
      // The length in the header counts the header's own 16 octets.
      std::vector<uint8_t> body(ReadBigEndian32(header) - 16);
      if (!ReadAll(body.data(), body.size())) return;
      received_.assign(header, header + 16);
      received_.insert(received_.end(), body.begin(), body.end());
      // Built by hand: the library's own writer would refuse an id this long.
      std::vector<uint8_t> resp(16);
      WriteBigEndian32(resp.data() + 4, kSubmitSm | kResponseBit);
      WriteBigEndian32(resp.data() + 8, status);
      // The response repeats the request's sequence number, by which the library knows it for the
      // answer.
      WriteBigEndian32(resp.data() + 12, ReadBigEndian32(header + 12));
      resp.insert(resp.end(), id.begin(), id.end());
      resp.push_back(0);
      // Filled in last, when the id and its NUL have given the PDU its final size.
      WriteBigEndian32(resp.data(), static_cast<uint32_t>(resp.size()));
      SendBytes(server_, resp.data(), resp.size());
    });
  }
  // A read may return part of what was sent, so it goes on until count octets are there. A wait of
  // five seconds without data, an error or a close by the other side gives false, which ends the
  // thread and keeps the join from hanging.
  bool ReadAll(uint8_t* buffer, size_t count) {
    for (size_t got = 0; got < count;) {
      if (WaitReadable(server_, 5000) <= 0) return false;
      const long n = RecvBytes(server_, buffer + got, count - got);
      if (n <= 0) return false;
      got += static_cast<size_t>(n);
    }
    return true;
  }

  Socket listener_ = kInvalidSocket, client_ = kInvalidSocket, server_ = kInvalidSocket;
  std::thread smsc_;
  std::vector<uint8_t> received_;
};

TEST_F(SubmitExportTest, AcceptedSubmitReturnsTheIdCutTo149AndRecordsIt) {
  Settings("[SMPP - test]\nCommandTimeout=5\n");
  // Longer than the 150 octets of the caller's buffer, of which one is needed for the NUL.
  const std::string id(200, 'K');
  Answer(0, id);
  char messageId[150];
  std::memset(messageId, 'Q', sizeof messageId);  // not terminated: only 150 bytes may be read
  const char* data = "Hello";
  EXPECT_EQ(
      SMPPSubmitMessage(client_, nullptr, "SMPP - test", 0, "+4412345", "447700", 0, 0, "", data,
                        kFlagReceiptRequested, 0, messageId, "LOCAL-1", "LocalUser=anna"),
      0);
  // Makes the thread's writes to received_ visible here. TearDown then finds nothing left to join.
  smsc_.join();
  EXPECT_EQ(std::string(messageId), id.substr(0, 149));
  ASSERT_FALSE(received_.empty());
  EXPECT_EQ(ReadBigEndian32(received_.data() + 4), kSubmitSm);

  char local[256] = "", account[256] = "", sender[256] = "", recipient[256] = "";
  // The record is kept under the id as it was cut, the same text the caller was given. It exists
  // because the submit asked for a receipt and carried a local id.
  ASSERT_NE(SMSCMessageIdGet2("SMPP - test", id.substr(0, 149).c_str(), local, account, sender,
                              recipient, nullptr),
            0);
  EXPECT_STREQ(local, "LOCAL-1");
  // The account is the LocalUser of the extras.
  EXPECT_STREQ(account, "anna");
  EXPECT_STREQ(sender, "+4412345");
  EXPECT_STREQ(recipient, "447700");
}

TEST_F(SubmitExportTest, ErrorStatusClearsTheIdAndRecordsNothing) {
  Settings("[SMPP - test]\nCommandTimeout=5\n");
  // An error response that carries an id all the same: neither the caller nor the records may take
  // it over.
  Answer(0x58, "IGNORED");
  char messageId[150] = "previous";
  // Header and extras are null pointers here, which the export accepts as none.
  EXPECT_EQ(SMPPSubmitMessage(client_, nullptr, "SMPP - test", 0, "1", "2", 0, 0, nullptr, "x",
                              kFlagReceiptRequested, 0, messageId, "LOCAL-2", nullptr),
            0x58);
  EXPECT_STREQ(messageId, "");
  char local[256] = "", account[256] = "", sender[256] = "", recipient[256] = "";
  EXPECT_EQ(SMSCMessageIdGet2("SMPP - test", "IGNORED", local, account, sender, recipient, nullptr),
            0);
}

TEST_F(SubmitExportTest, RefusedSubmitSendsNothingAndLeavesTheIdAlone) {
  // 21 characters, one over the bound of submit_sm, so the encoder refuses before anything is
  // written. No answering thread is started.
  const std::string sender(21, '9');
  char messageId[150] = "previous";
  EXPECT_EQ(SMPPSubmitMessage(client_, nullptr, "SMPP - test", 0, sender.c_str(), "2", 0, 0, "",
                              "x", 0, 0, messageId, "LOCAL-3", nullptr),
            static_cast<int>(kStatusInvalidSourceAddress));
  // Unlike after an error status from the SMSC, the buffer is not cleared, because no submit took
  // place.
  EXPECT_STREQ(messageId, "previous");
  // 0 is a wait that ran out: 200 milliseconds without an octet arriving at the far end.
  EXPECT_EQ(WaitReadable(server_, 200), 0);
}

TEST_F(SubmitExportTest, ClosedConnectionIsRefusedBeforeAnything) {
  CloseSocket(server_);
  // Keeps TearDown from closing the number a second time, when it may already belong to something
  // else.
  server_ = kInvalidSocket;
  // -2 reports the closed connection, a different result from the -3 of a response that does not
  // come. The id pointers may be null.
  EXPECT_EQ(SMPPSubmitMessage(client_, nullptr, "SMPP - test", 0, "1", "2", 0, 0, "", "x", 0, 0,
                              nullptr, nullptr, nullptr),
            -2);
}

}  // namespace

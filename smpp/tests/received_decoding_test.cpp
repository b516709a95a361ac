// Received-message decoding: deliver_sm, data_sm and submit_sm bytes in,
// the receive callbacks' arguments out.  The PDUs are written byte by byte
// here (and, where the peer is installed, by npm's smpp encoder), the
// settings go into a private TOLVA.INI, and receipts are resolved against
// entries added to Halden's message-id store.
#include "smpp/received_decoding.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "outside/halden/halden.h"
#include "platform/clock.h"
#include "platform/clock_testing.h"
#include "smpp/kerrin.h"
#include "smpp/kerrin_frame.h"
#include "smpp/kerrin_frame_testing.h"
#include "smpp/pdu.h"
#include "smpp/smpp_options.h"
#include "smpp/smpp_options_testing.h"
#include "smpp/tests/kerrin_fixture.h"
#include "testing/fake_clock.h"
#include "testing/peers.h"
#include "testing/smpp_peer.h"
#include "testing/test_home.h"

namespace {

// --- PDUs written by hand -----------------------------------------------------------

using Bytes = std::vector<uint8_t>;

Bytes FromText(std::string_view text) {
  return Bytes(text.begin(), text.end());
}

// Reads two digits per octet. The bound is written i + 1 < size so that an empty string doesn't
// wrap around and an odd digit at the end is left out. Spaces between pairs are not skipped, so
// long values are joined from adjacent literals instead.
Bytes FromHex(std::string_view hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

// One optional parameter as it goes on the wire: a 16-bit tag, a 16-bit length and the value.
// Setting announced lets a test claim a length the value doesn't have, for example 40 for the four
// octets of "ABC" and its NUL.
struct Option {
  uint16_t tag;
  Bytes value;
  int announced = -1;  // the length word, when not the value's size
};

Option Octet(uint16_t tag, uint8_t value) {
  return {tag, {value}};
}
// Big-endian, as SMPP sends integers: 0x1234 becomes 12 34.
Option Word(uint16_t tag, uint16_t value) {
  return {tag, {static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)}};
}
// The closing NUL is part of the value and is counted in its length, so "ABC" goes out with length
// 4. A parameter that carries no terminator, such as message_payload, needs the NUL popped off
// afterwards.
Option Text(uint16_t tag, std::string_view text) {
  Bytes value = FromText(text);
  value.push_back(0);
  return {tag, value};
}

// The fields of a deliver_sm, submit_sm or data_sm.
struct Message {
  // The defaults make a valid deliver_sm, so a test sets just what it is about. With TON 1 the
  // source arrives as "+456"; the destination has TON 0 and arrives as "123" without a plus.
  uint32_t command = kDeliverSm;
  std::string serviceType;
  uint8_t sourceTon = 1;
  std::string source = "456";
  uint8_t destTon = 0;
  std::string dest = "123";
  uint8_t esmClass = 0;
  uint8_t protocolId = 0;
  std::string schedule;
  std::string validity;
  uint8_t registeredDelivery = 0;
  uint8_t dataCoding = 0;
  Bytes shortMessage;
  // Build writes this value instead of the real size when it is 0 or more. The octets that follow
  // stay the same, which is how a message can claim 200 octets and hold three.
  int smLength = -1;  // the sm_length octet, when not the message's size
  // Puts one zero octet between the short message and the optional parameters, where the first tag
  // would otherwise start.
  bool strayNul = false;
  std::vector<Option> options;
};

void Put16(Bytes& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}
void Put32(Bytes& b, uint32_t v) {
  Put16(b, static_cast<uint16_t>(v >> 16));
  Put16(b, static_cast<uint16_t>(v));
}
void PutText(Bytes& b, const std::string& text) {
  b.insert(b.end(), text.begin(), text.end());
  b.push_back(0);
}

// Writes the header and then the mandatory fields in PDU order. data_sm has no protocol_id,
// priority, schedule, validity, replace flag, default message id, sm_length or short_message, so
// those steps are skipped for it and shortMessage is ignored; its text has to go into a
// message_payload option.
Bytes Build(const Message& m) {
  Bytes b;
  // A placeholder for command_length, which is known once the options have been appended. It is
  // filled in at the end.
  Put32(b, 0);
  Put32(b, m.command);
  Put32(b, 0);
  // The sequence number is 7 for each PDU built here. The test over the real link looks for the
  // same 7 in the response to a raw PDU.
  Put32(b, 7);
  PutText(b, m.serviceType);
  b.push_back(m.sourceTon);
  b.push_back(1);
  PutText(b, m.source);
  b.push_back(m.destTon);
  b.push_back(1);
  PutText(b, m.dest);
  b.push_back(m.esmClass);
  if (m.command != kDataSm) {
    b.push_back(m.protocolId);
    b.push_back(0);
    PutText(b, m.schedule);
    PutText(b, m.validity);
  }
  b.push_back(m.registeredDelivery);
  if (m.command != kDataSm) b.push_back(0);
  b.push_back(m.dataCoding);
  if (m.command != kDataSm) {
    b.push_back(0);
    // sm_length is a single octet, so a message of more than 255 octets would announce its size
    // modulo 256. Longer bodies belong in message_payload.
    b.push_back(static_cast<uint8_t>(m.smLength >= 0 ? m.smLength : m.shortMessage.size()));
    b.insert(b.end(), m.shortMessage.begin(), m.shortMessage.end());
  }
  if (m.strayNul) b.push_back(0);
  for (const Option& o : m.options) {
    Put16(b, o.tag);
    Put16(b, static_cast<uint16_t>(o.announced >= 0 ? o.announced : o.value.size()));
    b.insert(b.end(), o.value.begin(), o.value.end());
  }
  // The length covers the whole PDU including these four octets, so it can be taken only now. It
  // goes in big-endian: i = 0 shifts by 24 and i = 3 by 0.
  const uint32_t length = static_cast<uint32_t>(b.size());
  for (int i = 0; i < 4; ++i) b[i] = static_cast<uint8_t>(length >> (24 - 8 * i));
  return b;
}

// --- What the callbacks received -----------------------------------------------------

struct Received {
  // Counts calls since the last reset. Deliver expects exactly 1, so a test that decodes twice has
  // to assign a fresh Received in between.
  int calls = 0;
  std::string clientAddress, account;  // server side only
  std::string connection, sender, recipient;
  // The numbers start at -1 because 0 is a real result. A test expecting 0 then fails if the
  // callback was not called.
  int protocolId = -1, dataCoding = -1;
  std::string header, data;
  uint32_t flags = 0;
  int binary = -1;
  std::string messageId, extras;
  // What the callback does.
  int result = 1;
  std::string writeExtras;  // copied over the extras when not empty
  std::string writeMessageId;
};
// The callbacks are plain function pointers with no context argument, so what they receive and
// what they should answer pass through this global.
Received gGot;

int RecordClient(const char* connection, const char* sender, const char* recipient, int protocolId,
                 int dataCoding, const char* header, const char* data, uint32_t flags, int binary,
                 const char* messageId, char* extras) {
  ++gGot.calls;
  gGot.connection = connection;
  gGot.sender = sender;
  gGot.recipient = recipient;
  gGot.protocolId = protocolId;
  gGot.dataCoding = dataCoding;
  gGot.header = header;
  gGot.data = data;
  gGot.flags = flags;
  gGot.binary = binary;
  gGot.messageId = messageId;
  gGot.extras = extras;
  // Written after the incoming extras have been saved, so gGot.extras holds what the decoder
  // passed in and not the answer. The limit of 250 leaves 249 characters and the NUL, the same
  // room the extras test checks.
  if (!gGot.writeExtras.empty()) std::snprintf(extras, 250, "%s", gGot.writeExtras.c_str());
  return gGot.result;
}

// Records through RecordClient to share the count and the common fields. The server side has no
// connection name, so an empty one is passed, and the id from a receipt takes the place of the
// message id.
int RecordServer(const char* clientAddress, const char* account, const char* sender,
                 const char* recipient, int protocolId, int dataCoding, const char* header,
                 const char* data, uint32_t flags, int binary, const char* receiptedId,
                 char* messageId, const char* extras) {
  gGot.clientAddress = clientAddress;
  gGot.account = account;
  RecordClient("", sender, recipient, protocolId, dataCoding, header, data, flags, binary,
               receiptedId, const_cast<char*>(""));
  // Has to follow the RecordClient call, which has just stored its own empty extras argument here.
  gGot.extras = extras;
  // The size matches the 152-octet buffer that Submit hands to the decoder. An empty
  // writeMessageId clears the buffer.
  std::snprintf(messageId, 152, "%s", gGot.writeMessageId.c_str());
  return gGot.result;
}

// Both the connection name the callback sees and the INI section of the link, so the tests that
// write "[SMPP - Test]" depend on this exact spelling.
constexpr char kLink[] = "SMPP - Test";

// Gives each test its own INI file, recording callbacks and a stopped clock, and puts the previous
// callbacks back afterwards. Settings are cached between decodes, so they have to be changed
// through WriteIni.
class DecoderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = MakeTestHome("decoder");
    // Stops before anything is written if no directory could be made; otherwise the INI path below
    // would become "/TOLVA.INI".
    ASSERT_FALSE(home_.empty());
    SMSIniSetFilename((home_ + "/TOLVA.INI").c_str());
    WriteIni("");
    gGot = Received();
    previous_ = SMPPSetReceiveMessageCallback(RecordClient);
    previousServer_ = SMPPServerSetReceiveMessageCallback(RecordServer);
    // The clock stands at 2026-12-17 05:06, which is where the expected "done date:2612170506" in
    // the receipts comes from.
    gFakeNow = Day(2026, 12, 17);
    gFakeNow.hour = 5;
    gFakeNow.minute = 6;
    SetClockForTests(FakeNow);
  }
  void TearDown() override {
    SetClockForTests(nullptr);
    SMPPSetReceiveMessageCallback(previous_);
    SMPPServerSetReceiveMessageCallback(previousServer_);
    // The store is closed and the cached options are dropped before the directory goes away.
    SMSCMessageIdCloseAll();
    ResetSmppOptionsCache();
    RemoveTestHome(home_);
  }

  // Replaces the whole file, so settings from an earlier call in the same test are gone. The
  // stream is a temporary that closes at the end of its statement; the new text is therefore on
  // disk before the caches are emptied and the next decode reads it.
  void WriteIni(const std::string& text) {
    std::ofstream(home_ + "/TOLVA.INI") << text;
    ResetSmppOptionsCache();
    ResetSmppSettingsCache();
  }

  // Decodes on the link and returns the id for a data_sm_resp.
  std::string Deliver(const Message& m, const char* section = kLink) {
    const Bytes pdu = Build(m);
    EXPECT_EQ(CheckReceivedPdu(pdu.data(), pdu.size()), 0u);
    // Room for 100 characters and the NUL. It starts as "x" so that an expected empty id proves
    // the decoder cleared the buffer and didn't just leave it alone.
    char id[101] = "x";
    DecodeDeliverSm(section, pdu.data(), pdu.size(), id);
    EXPECT_EQ(gGot.calls, 1);
    return id;
  }

  // Takes the message by value because a default deliver_sm is turned into a submit_sm here; a
  // data_sm keeps its command. The number of callback calls is not checked, since some submissions
  // are meant to be refused before the callback. Returns the status for the client.
  int Submit(Message m, const char* account = "acme", std::string* id = nullptr) {
    if (m.command == kDeliverSm) m.command = kSubmitSm;
    const Bytes pdu = Build(m);
    EXPECT_EQ(CheckReceivedPdu(pdu.data(), pdu.size()), 0u);
    char buffer[152] = "x";
    const int status = DecodeSubmitSm(pdu.data(), pdu.size(), "10.1.2.3", account, buffer);
    if (id != nullptr) *id = buffer;
    return status;
  }

  std::string home_;
  SmppReceiveCallback previous_ = nullptr;
  SmppServerReceiveCallback previousServer_ = nullptr;
};

// A receipt the way an SMSC sends it: esm_class 0x04, the state and the
// SMSC's id in optional parameters, from the handset to the gateway's
// sender.
Message ParameterReceipt(uint8_t state, const char* smscId = "ABC") {
  Message m;
  m.esmClass = 0x04;
  // Receipts sometimes carry a receipt request of their own. On a link the decoder must drop this
  // bit, while for a submitting client it stays in the flags.
  m.registeredDelivery = 1;
  m.options = {Octet(kTagMessageState, state), Text(kTagReceiptedMessageId, smscId)};
  return m;
}

// "yymmddhhmm" of the store's 14-digit time.
std::string StoreDate(const char* smscId) {
  char localId[256], account[256], sender[256], recipient[256], added[256] = "";
  EXPECT_NE(SMSCMessageIdGet2(kLink, smscId, localId, account, sender, recipient, added), 0);
  return std::string(added).substr(2, 10);
}

// --- Receipts ----------------------------------------------------------------------------

TEST_F(DecoderTest, ParameterReceiptResolvesTheGatewaysIdAndBecomesTheStandardText) {
  // The entry's sender is "+123" and its recipient "+456"; the receipt travels the other way. Its
  // destination arrives as "123" with TON 0, so a "+123" in the callback can only have come from
  // the store.
  ASSERT_EQ(SMSCMessageIdAdd(kLink, "ABC", "Q-17", "alice", "+123", "+456"), 1);
  const std::string submitted = StoreDate("ABC");
  // The bit 0x04 is common to all four rows and marks a receipt. The second bit gives the outcome:
  // 0x08 for states 2 and 6, 0x10 for state 1 and 0x20 for state 8. State 6, accepted, is reported
  // as delivered in both the flags and the text.
  struct Case {
    uint8_t state;
    uint32_t flags;
    const char* tail;
  } cases[] = {
      {2, 0x0C, "dlvrd:001 submit date:%s done date:2612170506 stat:DELIVRD err:000"},
      {6, 0x0C, "dlvrd:001 submit date:%s done date:2612170506 stat:DELIVRD err:000"},
      {1, 0x14, "dlvrd:000 submit date:%s done date:2612170506 stat:ENROUTE err:000"},
      {8, 0x24, "dlvrd:000 submit date:%s done date:2612170506 stat:REJECTD err:3E7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.state));
    gGot = Received();
    Message m = ParameterReceipt(c.state);
    m.dataCoding = 4;  // the fix-up text is text whatever came
    Deliver(m);
    char tail[160];
    // The tail is itself the format; its one %s takes the submit date read back from the store.
    std::snprintf(tail, sizeof tail, c.tail, submitted.c_str());
    EXPECT_EQ(gGot.flags, c.flags);  // the receipt request bit is gone
    EXPECT_EQ(gGot.messageId, "Q-17");
    EXPECT_EQ(gGot.recipient, "+123");
    EXPECT_EQ(gGot.sender, "+456");
    EXPECT_EQ(gGot.data, std::string("id:Q-17 sub:001 ") + tail);
    EXPECT_EQ(gGot.dataCoding, 0);
    EXPECT_EQ(gGot.binary, 0);
    EXPECT_EQ(gGot.extras, "RouteToLocalUser=alice; ReceiptMsgIdOrig=ABC");
    EXPECT_EQ(gGot.connection, kLink);
  }
}

TEST_F(DecoderTest, ReceiptTheStoreDoesNotKnowKeepsTheSmscIdAndAsksForResolution) {
  Message m = ParameterReceipt(2);
  m.serviceType = "CMT";
  Deliver(m);
  EXPECT_EQ(gGot.messageId, "ABC");
  EXPECT_EQ(gGot.recipient, "123");
  EXPECT_EQ(gGot.extras, "ServiceType=CMT; ResolveReceiptID=Yes");
  // Compares the beginning alone, as rfind from position 0 can match nowhere else. Without a store
  // entry there is no submission time, so the submit date is ten zeros.
  EXPECT_EQ(gGot.data.rfind("id:ABC sub:001 dlvrd:001 submit date:0000000000 done date:", 0), 0u)
      << gGot.data;
}

TEST_F(DecoderTest, ReceiptsWrittenAsTextAreFoundInEveryForm) {
  // The account is empty, so unlike the parameter receipts the extras must not contain a
  // RouteToLocalUser item.
  ASSERT_EQ(SMSCMessageIdAdd(kLink, "ABC", "Q-17", "", "+123", ""), 1);
  const std::string text = "id:ABC sub:001 dlvrd:001 submit date:2612170400 stat:DELIVRD err:000";
  struct Case {
    const char* name;
    uint8_t esmClass;
    uint8_t dataCoding;
  } cases[] = {
      {"8-bit text without the receipt bit", 0x00, 0x04},
      {"7-bit text without the receipt bit", 0x00, 0x00},
      {"7-bit text with the receipt bit", 0x04, 0x00},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    gGot = Received();
    Message m;
    m.esmClass = c.esmClass;
    m.dataCoding = c.dataCoding;
    m.shortMessage = FromText(text);
    Deliver(m);
    // Just the receipt bit, although the text says stat:DELIVRD. The outcome bits follow the
    // message_state parameter, which these messages don't have.
    EXPECT_EQ(gGot.flags, kFlagIsReceipt);
    EXPECT_EQ(gGot.dataCoding, 0);
    EXPECT_EQ(gGot.binary, 0);
    EXPECT_EQ(gGot.messageId, "Q-17");
    // The SMSC's id inside the text gives way to the gateway's.
    EXPECT_EQ(gGot.data, "id:Q-17" + text.substr(6));
    EXPECT_EQ(gGot.extras, "ReceiptMsgIdOrig=ABC");
    EXPECT_EQ(gGot.recipient, "+123");
  }
}

TEST_F(DecoderTest, ReceiptSettingsSwitchTheStoreAndTheFixUpOff) {
  ASSERT_EQ(SMSCMessageIdAdd(kLink, "ABC", "Q-17", "", "", ""), 1);
  // With the rewriting off the id is still looked up, but the message text is left as the SMSC
  // sent it.
  WriteIni("[TOLVA]\nFixSMPPReceipts=No\n");
  Message m = ParameterReceipt(2);
  m.shortMessage = FromText("hello");
  Deliver(m);
  EXPECT_EQ(gGot.messageId, "Q-17");
  EXPECT_EQ(gGot.data, "hello");

  // This file no longer contains FixSMPPReceipts, so that setting is back at its default, and
  // "hello" staying as it is comes from tracking being off.
  WriteIni("[TOLVA]\nTrackSMPPReceipts=No\n");
  gGot = Received();
  Deliver(m);
  EXPECT_EQ(gGot.messageId, "ABC");  // not asked
  EXPECT_EQ(gGot.data, "hello");     // no fix-up without tracking
  EXPECT_EQ(gGot.extras, "");
  // An "id:" text is no receipt without tracking.
  gGot = Received();
  Message text;
  text.shortMessage = FromText("id:ABC sub:001 dlvrd:001");
  Deliver(text);
  EXPECT_EQ(gGot.flags, 0u);
  EXPECT_EQ(gGot.messageId, "");
}

TEST_F(DecoderTest, StrayNulBeforeTheOptionalParametersIsPassedOver) {
  Message m = ParameterReceipt(2);
  m.shortMessage = FromText("x");
  // If the zero were taken as the start of a tag, message_state (tag 0427, length 1) would be read
  // as tag 0004 with length 2700 hex, and both parameters of the receipt would be lost.
  m.strayNul = true;
  WriteIni("[TOLVA]\nFixSMPPReceipts=No\n");
  Deliver(m);
  EXPECT_EQ(gGot.flags, kFlagIsReceipt | kFlagDelivered);
  EXPECT_EQ(gGot.messageId, "ABC");
  EXPECT_EQ(gGot.data, "x");
}

TEST_F(DecoderTest, ReceiptRequestBitsStayOnAnOrdinaryMessage) {
  Message m;
  m.shortMessage = FromText("hi");
  // The value 2 asks for a receipt on failure only, which has a flag of its own. Such request bits
  // are dropped from receipts on a link, but an ordinary message keeps them.
  m.registeredDelivery = 2;
  m.options = {Text(kTagReceiptedMessageId, "ABC")};  // ignored: not a receipt
  Deliver(m);
  EXPECT_EQ(gGot.flags, kFlagFailureReceiptRequested);
  EXPECT_EQ(gGot.messageId, "");
  EXPECT_EQ(gGot.sender, "+456");
  EXPECT_EQ(gGot.recipient, "123");
}

TEST_F(DecoderTest, InternationalAddressesGainOnePlus) {
  struct Case {
    bool server;
    uint8_t ton;
    const char* address;
    const char* want;
  } cases[] = {
      {false, 1, "4478", "+4478"}, {false, 1, "+4478", "+4478"}, {false, 0, "4478", "4478"},
      {false, 1, "", ""},          {false, 1, "0478", "+0478"},  {true, 1, "0478", "0478"},
      {true, 1, "4478", "+4478"},  {true, 1, "+4478", "+4478"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.server ? "server " : "client ") + c.address);
    gGot = Received();
    Message m;
    m.sourceTon = c.ton;
    m.source = c.address;
    m.shortMessage = FromText("hi");
    if (c.server) {
      Submit(m);
    } else {
      Deliver(m);
    }
    EXPECT_EQ(gGot.sender, c.want);
  }
}

// --- Character sets ----------------------------------------------------------------------

TEST_F(DecoderTest, DataCodingFollowsTheLinksCharacterSet) {
  // Text comes out as UTF-8 with coding 0 and binary 0, unless a message class keeps its coding.
  // Data that isn't text comes out as hex digits with binary 1, and coding 2 is reported as 4. The
  // set's name is matched whatever its case.
  struct Case {
    const char* settings;
    uint8_t dataCoding;
    const char* octets;  // hex
    int wantCoding;
    int wantBinary;
    const char* wantData;
  } cases[] = {
      {"", 0, "48656C6C6F40", 0, 0, "Hello\xC2\xA1"},              // GSM "@" is 0x00; 0x40 is "¡"
      {"SMSCCharset=iso-8859-1", 0, "E9", 0, 0, "\xC3\xA9"},       // Latin-1
      {"SMSCCharset=iso-8859-1", 1, "00", 0, 0, "@"},              // 1 is GSM, not Latin
      {"SMSCCharset=ISO-8859-15", 0, "A4", 0, 0, "\xE2\x82\xAC"},  // euro
      {"SMSCCharset=iso-8859-15", 3, "A4", 0, 0, "\xE2\x82\xAC"},
      {"", 3, "A4", 0, 0, "\xC2\xA4"},                    // no euro fix
      {"SMSCCharset=Roman8", 0, "BB", 0, 0, "\xC2\xA3"},  // pound
      {"SMSCCharset=Telstra", 0, "9C", 0, 0, "\xC2\xA3"},
      {"", 0xF1, "41", 0xF1, 0, "A"},  // class kept
      {"SMSCCharsetReceiveTextOverride=Yes\nSMSCCharset=iso-8859-1", 0xF1, "E9", 0, 0, "\xC3\xA9"},
      {"", 2, "41FF", 4, 1, "41FF"},
      {"", 8, "00410042", 8, 1, "00410042"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.settings) + " / " + c.octets);
    // A row's settings may hold two lines joined by a newline; both fall under this one section
    // heading.
    WriteIni(std::string("[SMPP - Test]\n") + c.settings + "\n");
    gGot = Received();
    Message m;
    m.dataCoding = c.dataCoding;
    m.shortMessage = FromHex(c.octets);
    Deliver(m);
    EXPECT_EQ(gGot.dataCoding, c.wantCoding);
    EXPECT_EQ(gGot.binary, c.wantBinary);
    EXPECT_EQ(gGot.data, c.wantData);
  }
}

TEST_F(DecoderTest, CharacterSetIsReadOnlyFromANamedLink) {
  // The general section is no fallback for a link: neither the named link nor an empty section
  // name picks up its SMSCCharset, and 0xE9 is dropped as GSM text. Submissions from clients do
  // take the character set from [SMPP].
  WriteIni("[SMPP]\nSMSCCharset=iso-8859-1\n");
  Message m;
  m.shortMessage = FromHex("E9");
  Deliver(m, kLink);  // the link's own section has none
  EXPECT_EQ(gGot.dataCoding, 0);
  EXPECT_EQ(gGot.data, "");  // 0xE9 is no GSM septet
  gGot = Received();
  Deliver(m, "");
  EXPECT_EQ(gGot.data, "");
}

TEST_F(DecoderTest, AClientsGsmTextWithOctetsThatAreNoSeptetsIsRefusedNotCut) {
  const struct {
    const char* settings;
    const char* octets;
    // Compared for refused rows alone. An accepted submission returns the callback's result, which
    // is 1 here, so the 0 in those rows is not looked at.
    int status;
    const char* data;  // what the callback got; null: refused without calling it
  } cases[] = {
      {"", "636166E9206F6B", 0x104, nullptr},  // "caf\xE9 ok"
      {"", "636166206F6B", 0, "caf ok"},
      {"[SMPP]\nSMSCCharset=iso-8859-1\n", "636166E9206F6B", 0, "caf\xC3\xA9 ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.octets);
    WriteIni(c.settings);
    gGot = Received();
    Message m;
    m.shortMessage = FromHex(c.octets);
    // Taken: the answer is the callback's.
    EXPECT_EQ(Submit(m), c.data != nullptr ? gGot.result : c.status);
    EXPECT_EQ(gGot.calls, c.data != nullptr ? 1 : 0);
    if (c.data != nullptr) {
      EXPECT_EQ(gGot.data, c.data);
    }
  }
}

TEST_F(DecoderTest, PackedSevenBitTextIsUnpackedWhenTheLinkSaysSo) {
  Message m;
  // Five septets make 35 bits and fill five octets. The first is 0x68 for "h" with the lowest bit
  // of "e" (0x65) in bit 7, which gives E8.
  m.shortMessage = FromHex("E8329BFD06");  // "hello" packed
  WriteIni("[SMPP - Test]\nGSMPackReceive=Yes\n");
  Deliver(m);
  EXPECT_EQ(gGot.data, "hello");
  EXPECT_EQ(gGot.binary, 0);

  // GSMPack: packed only when an octet has bit 7 set.
  WriteIni("[SMPP - Test]\nGSMPack=Yes\n");
  gGot = Received();
  m.shortMessage = FromHex("C8F71D14969741F977FD07");  // "How are you?" packed
  Deliver(m);
  EXPECT_EQ(gGot.data, "How are you?");
  gGot = Received();
  // No octet here has bit 7 set, so GSMPack leaves the text alone. The packed text before it
  // begins with C8, which does have the bit.
  m.shortMessage = FromText("plain");
  Deliver(m);
  EXPECT_EQ(gGot.data, "plain");
}

TEST_F(DecoderTest, NullRemapTurnsTheNamedOctetBackIntoAt) {
  WriteIni("[SMPP - Test]\nNullRemap=7F\n");
  Message m;
  m.shortMessage = FromHex("417F42");
  Deliver(m);
  EXPECT_EQ(gGot.data, "A@B");
  WriteIni("[SMPP - Test]\nNullRemap=7FX\n");  // not two digits: none
  gGot = Received();
  Deliver(m);
  // The literal is split because "B" is a hex digit and would otherwise be read as part of the
  // \xA0 escape.
  EXPECT_EQ(gGot.data,
            "A\xC3\xA0"
            "B");  // 0x7F is GSM "à"
}

// --- Headers, ports and segments ---------------------------------------------------------

TEST_F(DecoderTest, PortsAndSegmentParametersBecomeAUserDataHeader) {
  // Segment headers use element 08 for a 16-bit reference and 00 for an 8-bit one; a reference
  // that fits one octet takes the short form even if it came as a word. Ports use element 05,
  // destination first. In 060804123402 01 the octets are length 6, element 08 with 4 octets,
  // reference 1234, total 2 and part 1. With both kinds, ports come first and the length is 6 + 5
  // = 0B.
  struct Case {
    const char* name;
    std::vector<Option> options;
    uint8_t dataCoding;
    const char* wantHeader;
    const char* wantData;
  } cases[] = {
      {"16-bit reference",
       {Word(kTagSarMsgRefNum, 0x1234), Octet(kTagSarTotalSegments, 2),
        Octet(kTagSarSegmentSeqnum, 1)},
       0,
       "060804123402"
       "01",
       "E8329BFD06"},
      {"8-bit reference",
       {Octet(kTagSarMsgRefNum, 0x12), Octet(kTagSarTotalSegments, 2),
        Octet(kTagSarSegmentSeqnum, 1)},
       0,
       "0500031202"
       "01",
       "D06536FB0D"},
      {"16-bit reference of a small value",
       {Word(kTagSarMsgRefNum, 0x0012), Octet(kTagSarTotalSegments, 2),
        Octet(kTagSarSegmentSeqnum, 1)},
       0,
       "0500031202"
       "01",
       "D06536FB0D"},
      {"ports, binary",
       {Word(kTagDestinationPort, 0x0B84), Word(kTagSourcePort, 0x23F0)},
       4,
       "0605040B8423F0",
       "68656C6C6F"},
      {"ports and segments",
       {Word(kTagDestinationPort, 0x0B84), Word(kTagSourcePort, 0x23F0), Octet(kTagSarMsgRefNum, 9),
        Octet(kTagSarTotalSegments, 3), Octet(kTagSarSegmentSeqnum, 2)},
       4,
       "0B05040B8423F0000309"
       "0302",
       "68656C6C6F"},
      {"segment values of the wrong size are ignored",
       {Word(kTagSarTotalSegments, 2), Octet(kTagSarSegmentSeqnum, 1), Octet(kTagSourcePort, 5)},
       0,
       "",
       "hello"},
  };
  // GSM text behind a header is packed again, starting on a septet boundary. A header of 7 octets
  // is 56 bits, exactly 8 septets, so "hello" packs to E8329BFD06. A header of 6 octets is 48 bits
  // and needs one fill bit to reach 49; the same bits shifted up by one give D06536FB0D.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    gGot = Received();
    Message m;
    m.dataCoding = c.dataCoding;
    m.shortMessage = FromText("hello");
    m.options = c.options;
    Deliver(m);
    EXPECT_EQ(gGot.header, c.wantHeader);
    EXPECT_EQ(gGot.data, c.wantData);
    // Any header makes the message binary, even with coding 0, because its text is then given as
    // packed octets in hex.
    EXPECT_EQ(gGot.binary, c.wantHeader[0] != '\0' || c.dataCoding != 0 ? 1 : 0);
  }
}

TEST_F(DecoderTest, UserDataHeaderInTheMessageIsSplitOff) {
  // The first octet counts the header octets after it, so 05 splits off six. GSM text is then
  // packed with one fill bit, as 48 header bits are not a multiple of 7. An octet such as E9 can't
  // be a septet, so that body is passed on as plain hex, as UCS-2 and 8-bit bodies are.
  struct Case {
    const char* name;
    uint8_t dataCoding;
    const char* octets;
    const char* wantHeader;
    const char* wantData;
  } cases[] = {
      // Text after a 6-octet header goes back into septets packed after it.
      {"7-bit", 0,
       "050003AB0201"
       "68656C6C6F",
       "050003AB0201", "D06536FB0D"},
      {"7-bit with bit 7 is binary", 0,
       "050003AB0201"
       "68E9",
       "050003AB0201", "68E9"},
      {"UCS-2", 8,
       "050003AB0201"
       "00480069",
       "050003AB0201", "00480069"},
      {"8-bit", 4,
       "0504158A0000"
       "FF",
       "0504158A0000", "FF"},
      {"header only", 0, "050003AB0201", "050003AB0201", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    gGot = Received();
    Message m;
    m.esmClass = 0x40;
    m.dataCoding = c.dataCoding;
    m.shortMessage = FromHex(c.octets);
    Deliver(m);
    EXPECT_EQ(gGot.header, c.wantHeader);
    EXPECT_EQ(gGot.data, c.wantData);
    EXPECT_EQ(gGot.binary, 1);
  }
}

TEST_F(DecoderTest, HeaderThatClaimsMoreThanTheMessageIsRefusedAndNeverOverrun) {
  Message m;
  m.esmClass = 0x40;
  m.shortMessage = FromHex("0B0003AB02");  // claims 12 octets, holds 5
  // Built and checked by hand because Deliver expects the check to pass. The id buffer may be null
  // for callers that send no id back.
  const Bytes pdu = Build(m);
  EXPECT_EQ(CheckReceivedPdu(pdu.data(), pdu.size()), kStatusInvalidMessageLength);
  // Decoded anyway (a caller that did not ask), it stays within the message.
  DecodeDeliverSm(kLink, pdu.data(), pdu.size(), nullptr);
  EXPECT_EQ(gGot.header, "0B0003AB02");
  EXPECT_EQ(gGot.data, "");
}

// --- Optional parameters in the extras -----------------------------------------------------

TEST_F(DecoderTest, TableOptionsAreWrittenByTheirType) {
  // Each entry is name=tag,type,length with the tag in hex. Spaces around the equals sign and
  // after the commas are mixed in on purpose, since both forms have to be read.
  WriteIni(
      "[SMPPOptions]\n"
      "name_text = 1401, String, 10\n"
      "name_int=1402,Integer,1\n"
      "name_word=1403,Integer,2\n"
      "name_long=1404,Integer,4\n"
      "name_hex=1405,HexString,3\n"
      "name_other=1406,Cstring,0\n"
      "name_empty=1407,String,0\n");
  Message m;
  m.serviceType = "WAP";
  m.shortMessage = FromText("hi");
  // The empty 1407 needs another parameter behind it: four octets at the very end of a PDU are not
  // taken as an entry. Tag 1999 has no line in the table and leaves nothing in the extras.
  m.options = {Octet(0x0501, 2),  // built-in ussd_service_op
               Text(0x1401, "abc"),
               Octet(0x1402, 7),
               Word(0x1403, 0x1234),
               {0x1404, {0, 0, 1, 0}},
               {0x1405, {0xDE, 0xAD, 0x01}},
               Text(0x1406, "free"),
               {0x1407, {}},
               Text(0x1999, "unknown")};
  Deliver(m);
  // 0x1234 is written in decimal, 4660. The four-octet integer keeps its name but gets no value,
  // and the service type follows the options.
  EXPECT_EQ(gGot.extras,
            "SMPPOption_ussd_service_op=2; SMPPOption_name_text=abc; SMPPOption_name_int=7; "
            "SMPPOption_name_word=4660; SMPPOption_name_long=; SMPPOption_name_hex=DEAD01; "
            "SMPPOption_name_other=free; SMPPOption_name_empty=; ServiceType=WAP");
}

TEST_F(DecoderTest, ExtrasStayWithinTheirRoomAndCannotBeForgedFromTheWire) {
  WriteIni("[SMPPOptions]\nnote=1401,String,99\n");
  Message m = ParameterReceipt(2);
  // Extras are items of the form name=value separated by semicolons, so both characters in a value
  // from the wire must be replaced. Otherwise this text would add a RouteToLocalUser item of the
  // sender's choosing.
  m.options.push_back(Text(0x1401, "a; RouteToLocalUser=mallory"));
  // More than fits. The first note takes 45 characters with its separator and each of these 78, so
  // two of them reach 201. A third would need 277 of the 249 available and is left out whole,
  // while the closing 20 characters still fit and end at 221.
  for (int i = 0; i < 4; ++i) m.options.push_back(Text(0x1401, std::string(60, 'n')));
  Deliver(m);
  EXPECT_LE(gGot.extras.size(), 249u);
  EXPECT_EQ(gGot.extras.find("RouteToLocalUser="), std::string::npos);
  EXPECT_EQ(gGot.extras.find("; RouteToLocalUser"), std::string::npos);
  EXPECT_NE(gGot.extras.find("SMPPOption_note=a_ RouteToLocalUser_mallory"), std::string::npos);
  // Cut between items, never inside one; the short item at the end still fits.
  ASSERT_GE(gGot.extras.size(), 20u);
  EXPECT_EQ(gGot.extras.substr(gGot.extras.size() - 20), "ResolveReceiptID=Yes");
  // The "=n" in the search skips the first note, whose value starts with "a". Each note that is
  // present must have all 60 letters and a semicolon after them.
  for (size_t at = 0; (at = gGot.extras.find("SMPPOption_note=n", at)) != std::string::npos; ++at)
    EXPECT_EQ(gGot.extras.substr(at + 16, 61), std::string(60, 'n') + ";");
}

// --- Bodies in optional parameters, and the id handed back ----------------------------------

TEST_F(DecoderTest, DataSmCarriesItsMessageInThePayloadAndGetsTheCallbacksId) {
  Message m;
  m.command = kDataSm;
  m.dataCoding = 0;
  m.options = {Octet(kTagSourcePort, 1), Text(kTagMessagePayload, "payload text")};
  m.options[1].value.pop_back();  // no NUL inside the payload
  // The id is picked from among other items and the spaces around it are removed. Further down the
  // name is written in lower case and is still found.
  gGot.writeExtras = "X=1; SMSCMsgId= GW-42 ;Y=2";
  EXPECT_EQ(Deliver(m), "GW-42");
  EXPECT_EQ(gGot.data, "payload text");
  // data_sm has no protocol_id field, so the decoder passes 0.
  EXPECT_EQ(gGot.protocolId, 0);

  // A refusing callback hands no id back; an id is cut to 100 characters.
  gGot = Received();
  gGot.result = 0;
  EXPECT_EQ(Deliver(m), "");
  gGot = Received();
  // 210 characters in all, well within the extras' room, so the cut to 100 comes from the id's own
  // limit.
  gGot.writeExtras = "smscmsgid=" + std::string(200, '7');
  EXPECT_EQ(Deliver(m), std::string(100, '7'));
}

TEST_F(DecoderTest, DeliverSmWithEmptyShortMessageReadsThePayload) {
  Message m;
  m.dataCoding = 8;
  // sm_length is 0 here, and the message is taken from message_payload instead. The payload is
  // treated like a short message: coding 8 gives hex and binary 1.
  m.options = {{kTagMessagePayload, FromHex("004100420043")}};
  Deliver(m);
  EXPECT_EQ(gGot.data, "004100420043");
  EXPECT_EQ(gGot.binary, 1);
}

// --- The server side -----------------------------------------------------------------------

TEST_F(DecoderTest, SubmissionsOfBoundClientsReachTheServerCallback) {
  // SMSCRouteTLV names a tag in hex, and that parameter's text is handed on as SMSCRouteInfo. The
  // character set comes from the section named after the account, and DefaultDelReceipt accounts
  // for the receipt flag below, as the message itself asks for none.
  WriteIni(
      "[SMPP]\nSMSCRouteTLV=1500\nDefaultDelReceipt=Yes\n"
      "[SMPP - acme]\nSMSCCharset=iso-8859-1\n");
  Message m;
  m.command = kSubmitSm;
  m.serviceType = "CMT";
  m.source = "0123";  // no "+" before a national number
  m.destTon = 1;
  m.dest = "4478";
  // Relative time, marked by the R: twelve hours, handed on as "Validity=12H".
  m.validity = "000000120000000R";
  m.shortMessage = FromHex("E9");
  m.options = {Text(0x1500, "route-7"), Octet(0x0501, 1)};
  gGot.result = 0;
  gGot.writeMessageId = "MSG-1";
  std::string id;
  EXPECT_EQ(Submit(m, "acme", &id), 0);
  EXPECT_EQ(id, "MSG-1");
  EXPECT_EQ(gGot.clientAddress, "10.1.2.3");
  EXPECT_EQ(gGot.account, "acme");
  EXPECT_EQ(gGot.sender, "0123");
  EXPECT_EQ(gGot.recipient, "+4478");
  EXPECT_EQ(gGot.data, "\xC3\xA9");
  EXPECT_EQ(gGot.dataCoding, 0);
  EXPECT_EQ(gGot.flags, kFlagReceiptRequested);
  EXPECT_EQ(gGot.extras,
            "Validity=12H; SMSCRouteInfo=route-7; SMPPOption_ussd_service_op=1; ServiceType=CMT");

  // The callback's refusal is the status; a receipt keeps its text and its
  // request bits, and nothing asks the message-id store.
  gGot = Received();
  gGot.result = 0x45;
  Message receipt = ParameterReceipt(2, "R-9");
  receipt.shortMessage = FromText("id:R-9 sub:001 dlvrd:001");
  EXPECT_EQ(Submit(receipt, ""), 0x45);
  EXPECT_EQ(gGot.account, "");
  EXPECT_EQ(gGot.messageId, "R-9");
  EXPECT_EQ(gGot.flags, kFlagIsReceipt | kFlagDelivered | kFlagReceiptRequested);
  EXPECT_EQ(gGot.data, "id:R-9 sub:001 dlvrd:001");
}

TEST_F(DecoderTest, ServerSideTestsBitSevenAfterAHeaderAndReadsPackingFromSmpp) {
  WriteIni("[SMPP]\nGSMPackReceive=Yes\n");
  Message m;
  m.shortMessage = FromHex("E8329BFD06");
  Submit(m);
  EXPECT_EQ(gGot.data, "hello");
  gGot = Received();
  // Packing is switched on for this submission too, but after a header an octet with bit 7 set
  // makes the body binary. E8 is therefore passed on as hex and not unpacked.
  m.esmClass = 0x40;
  m.shortMessage = FromHex(
      "050003AB0201"
      "E8");
  Submit(m);
  EXPECT_EQ(gGot.binary, 1);
  EXPECT_EQ(gGot.data, "E8");
}

// --- Malformed PDUs ------------------------------------------------------------------------

TEST_F(DecoderTest, MalformedPdusAreRefusedWithTheirStatus) {
  auto check = [](const Bytes& pdu) { return CheckReceivedPdu(pdu.data(), pdu.size()); };
  Message plain;
  plain.shortMessage = FromText("hi");
  const Bytes good = Build(plain);
  EXPECT_EQ(check(good), 0u);

  // Every cut inside the mandatory fields.
  const size_t smStart = good.size() - 2;
  for (size_t cut = kPduHeaderLength; cut < smStart; ++cut) {
    Bytes pdu(good.begin(), good.begin() + static_cast<long>(cut));
    // The shortened PDU gets a matching command_length. Without this each cut would be refused for
    // the mismatch and the missing fields would go untested.
    for (int i = 0; i < 4; ++i) pdu[i] = static_cast<uint8_t>(cut >> (24 - 8 * i));
    EXPECT_EQ(check(pdu), kStatusInvalidCommandLength) << "cut at " << cut;
  }
  Bytes shortHeader(good.begin(), good.begin() + 10);
  EXPECT_EQ(check(shortHeader), kStatusInvalidCommandLength);
  Bytes wrongLength = good;
  // Flips the lowest bit of command_length, so it is off by one against the octets given.
  wrongLength[3] ^= 1;
  EXPECT_EQ(check(wrongLength), kStatusInvalidCommandLength);

  Message longSource = plain;
  // One more than the longest address accepted; the destination is tried with 150 as well, which
  // passes.
  longSource.source = std::string(151, '1');
  EXPECT_EQ(check(Build(longSource)), kStatusInvalidSourceAddress);
  Message longDest = plain;
  longDest.dest = std::string(151, '2');
  EXPECT_EQ(check(Build(longDest)), kStatusInvalidDestAddress);
  longDest.dest = std::string(150, '2');
  EXPECT_EQ(check(Build(longDest)), 0u);

  Message overlong = plain;
  overlong.options = {Text(kTagReceiptedMessageId, "ABC")};
  overlong.options[0].announced = 40;
  EXPECT_EQ(check(Build(overlong)), kStatusInvalidOptionalStream);

  Message bigHeader = plain;
  bigHeader.esmClass = 0x40;
  // F9 claims 249 octets after itself, 250 in all. The payload of 300 could hold that, so the
  // refusal is about the size of the header and not about running past the message.
  bigHeader.options = {{kTagMessagePayload, Bytes(300, 0xF9)}};
  bigHeader.shortMessage.clear();
  EXPECT_EQ(check(Build(bigHeader)), kStatusInvalidMessageLength);

  // Lenient forms stay accepted.
  Message strayNul = plain;
  strayNul.strayNul = true;
  strayNul.options = {Octet(kTagMessageState, 2)};
  EXPECT_EQ(check(Build(strayNul)), 0u);
  Message cutMessage = plain;
  cutMessage.smLength = 200;
  EXPECT_EQ(check(Build(cutMessage)), 0u);
  Message trailing = plain;
  trailing.options = {{0x1401, {}}};
  Bytes trailingBytes = Build(trailing);  // a 4-octet header at the end is no entry
  EXPECT_EQ(check(trailingBytes), 0u);
  Message other = plain;
  // The body is still that of a deliver_sm; the command alone causes the refusal.
  other.command = kEnquireLink;
  EXPECT_EQ(check(Build(other)), kStatusInvalidCommandId);
}

// Two checks are compared on the same bytes. CheckClientSubmission is strict about what a bound
// client sends, while CheckReceivedPdu asks only whether the PDU can be decoded and accepts each
// row, both as a submit_sm and as a deliver_sm.
TEST_F(DecoderTest, AClientsSubmissionIsHeldToSmppsRules) {
  auto check = [](const Bytes& pdu) { return CheckReceivedPdu(pdu.data(), pdu.size()); };
  // Starts from a valid submit_sm and applies one change, so a row's status can be put down to
  // that change.
  auto submit = [](auto change) {
    Message m;
    m.command = kSubmitSm;
    m.shortMessage = FromText("hi");
    change(m);
    return m;
  };
  const struct {
    const char* what;
    Message m;
    uint32_t submitStatus;
  } cases[] = {
      {"a plain text", submit([](Message&) {}), 0u},
      {"an absolute schedule", submit([](Message& m) { m.schedule = "261231235959000+"; }), 0u},
      {"a relative schedule", submit([](Message& m) { m.schedule = "000001000000000R"; }), 0u},
      {"a sound concatenation header", submit([](Message& m) {
         m.esmClass = 0x40;
         m.shortMessage = FromHex(
             "050003AB0201"
             "E8");
       }),
       0u},
      {"even UCS-2 after a header", submit([](Message& m) {
         m.esmClass = 0x40;
         m.dataCoding = 8;
         m.shortMessage = FromHex(
             "050003AB0201"
             "00680069");
       }),
       0u},
      {"sm_length beyond the PDU", submit([](Message& m) { m.smLength = 200; }),
       kStatusInvalidMessageLength},
      {"an empty destination", submit([](Message& m) { m.dest = ""; }), kStatusInvalidDestAddress},
      {"a destination with CR LF", submit([](Message& m) { m.dest = "4477\r\n00"; }),
       kStatusInvalidDestAddress},
      {"a garbage schedule", submit([](Message& m) { m.schedule = "tomorrow"; }),
       kStatusInvalidScheduleTime},
      {"a schedule of 16 letters", submit([](Message& m) { m.schedule = "abcdefghijklmnoR"; }),
       kStatusInvalidScheduleTime},
      {"a concatenation total of 0", submit([](Message& m) {
         // In 050003AB0001 the last two octets are the total and the part number. A sound header
         // such as 050003AB0201 says part 1 of 2; here the total is 0, and in the next row part 3
         // of 2 is claimed.
         m.esmClass = 0x40;
         m.shortMessage = FromHex(
             "050003AB0001"
             "E8");
       }),
       kStatusInvalidEsmClass},
      {"a part beyond the total", submit([](Message& m) {
         m.esmClass = 0x40;
         m.shortMessage = FromHex(
             "050003AB0203"
             "E8");
       }),
       kStatusInvalidEsmClass},
      {"an element longer than the header", submit([](Message& m) {
         m.esmClass = 0x40;
         // The header has 4 octets after its length, but the element inside claims 9. The message
         // is long enough to hold those 9, so comparing with the message alone would miss the
         // error.
         m.shortMessage = FromHex(
             "04000901"
             "E8E8E8E8E8E8E8E8E8E8");
       }),
       kStatusInvalidEsmClass},
      {"odd UCS-2", submit([](Message& m) {
         m.dataCoding = 8;
         // Three octets cannot be whole 16-bit characters.
         m.shortMessage = FromHex("006800");
       }),
       kStatusInvalidMessageLength},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes pdu = Build(c.m);
    EXPECT_EQ(CheckClientSubmission(pdu.data(), pdu.size()), c.submitStatus);
    EXPECT_EQ(check(pdu), 0u);  // it can be decoded all the same
    // An SMSC's delivery of the same is taken as it can be decoded.
    Message delivery = c.m;
    delivery.command = kDeliverSm;
    EXPECT_EQ(check(Build(delivery)), 0u);
  }
}

TEST_F(DecoderTest, ShortMessageCutByTheEndOfThePduIsWhatThePduHolds) {
  Message m;
  m.shortMessage = FromText("abc");
  m.smLength = 200;
  Deliver(m);
  EXPECT_EQ(gGot.data, "abc");
}

TEST_F(DecoderTest, TruncatedPduStillReachesTheCallbackWithDefaults) {
  Message m;
  m.serviceType = "CMT";
  const Bytes full = Build(m);
  // 16 octets of header, 4 for "CMT" and its NUL, and the source's TON and NPI make 22, so no
  // digit of the address is left.
  Bytes pdu(full.begin(), full.begin() + 22);  // up to the middle of source_addr
  for (int i = 0; i < 4; ++i) pdu[i] = static_cast<uint8_t>(pdu.size() >> (24 - 8 * i));
  // Decoded without the check, which would refuse this PDU. The service type was read before the
  // end and is still reported; the fields after the cut are passed as empty strings.
  DecodeDeliverSm(kLink, pdu.data(), pdu.size(), nullptr);
  EXPECT_EQ(gGot.calls, 1);
  EXPECT_EQ(gGot.recipient, "");
  EXPECT_EQ(gGot.data, "");
  EXPECT_EQ(gGot.extras, "ServiceType=CMT");
}

// --- PDUs written by npm's smpp encoder ------------------------------------------------------

std::string HexOf(std::string_view text) {
  return HexOctets(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

// Runs the decoder on PDUs from an independent encoder, so a misreading of the format shared by
// Build and the decoder would show up here.
class PeerEncodedTest : public DecoderTest {
 protected:
  void SetUp() override {
    DecoderTest::SetUp();
    // The peer is started only if it is available. The base SetUp has run by then, so TearDown
    // finds its fixture ready even when the test is skipped.
    if (!SmppPeerAvailable() || !peer_.Start("encode"))
      SKIP_WITHOUT_PEER("node with npm's smpp package");
  }
  // Decodes what the peer encoded from the JSON; the id for a data_sm_resp.
  std::string DeliverEncoded(const std::string& command, const std::string& fields) {
    const Bytes pdu = peer_.Encode("{\"command\":\"" + command + "\",\"fields\":" + fields + "}");
    EXPECT_GT(pdu.size(), kPduHeaderLength) << fields;
    EXPECT_EQ(CheckReceivedPdu(pdu.data(), pdu.size()), 0u);
    char id[101] = "";
    DecodeDeliverSm(kLink, pdu.data(), pdu.size(), id);
    EXPECT_EQ(gGot.calls, 1);
    return id;
  }
  SmppPeer peer_;
};

TEST_F(PeerEncodedTest, ReceiptWithParametersAndTextIsResolved) {
  ASSERT_EQ(SMSCMessageIdAdd(kLink, "ABC", "Q-17", "alice", "+123", "+456"), 1);
  DeliverEncoded(
      "deliver_sm",
      R"({"source_addr_ton":1,"source_addr":"456","destination_addr":"123","esm_class":4,)"
      R"("registered_delivery":1,"short_message":{"hex":")" +
          HexOf("id:ABC sub:001 dlvrd:001 stat:DELIVRD") +
          R"("},"receipted_message_id":"ABC","message_state":2})");
  EXPECT_EQ(gGot.flags, kFlagIsReceipt | kFlagDelivered);
  EXPECT_EQ(gGot.messageId, "Q-17");
  // The text already has the form of a receipt, so just the id in it is exchanged and no dates are
  // added.
  EXPECT_EQ(gGot.data, "id:Q-17 sub:001 dlvrd:001 stat:DELIVRD");
  EXPECT_EQ(gGot.sender, "+456");
  EXPECT_EQ(gGot.recipient, "+123");
  EXPECT_EQ(gGot.extras, "RouteToLocalUser=alice; ReceiptMsgIdOrig=ABC");
}

TEST_F(PeerEncodedTest, Ucs2MessageArrivesAsItsOctets) {
  // "Grüße" in UCS-2, with a message class of the UCS-2 group.
  const std::string ucs2 = "004700720075006C00DF0065";
  // 24 is 0x18: bits 3 and 2 name UCS-2 as 8 does, and bit 4 says that a message class is given.
  // The coding reaches the callback unchanged.
  for (const char* dcs : {"8", "24"}) {
    SCOPED_TRACE(dcs);
    gGot = Received();
    DeliverEncoded("deliver_sm",
                   std::string(R"({"source_addr":"456","destination_addr":"123","data_coding":)") +
                       dcs + R"(,"short_message":{"hex":")" + ucs2 + R"("}})");
    EXPECT_EQ(gGot.data, ucs2);
    EXPECT_EQ(gGot.binary, 1);
    EXPECT_EQ(gGot.dataCoding, std::atoi(dcs));
    EXPECT_EQ(gGot.header, "");
  }
}

TEST_F(PeerEncodedTest, DataSmPayloadWithSegmentsAndAnOption) {
  gGot.writeExtras = "SMSCMsgId=GW-9";
  const std::string id = DeliverEncoded(
      "data_sm",
      R"({"source_addr":"456","destination_addr":"123","data_coding":0,"service_type":"USSD",)"
      R"("sar_msg_ref_num":4660,"sar_total_segments":2,"sar_segment_seqnum":1,)"
      R"("ussd_service_op":2,"message_payload":{"hex":"68656C6C6F"}})");
  EXPECT_EQ(id, "GW-9");
  // 4660 is 0x1234 and needs the 16-bit element. That header has 7 octets, so the payload "hello"
  // packs without a fill bit.
  EXPECT_EQ(gGot.header, "06080412340201");
  EXPECT_EQ(gGot.data, "E8329BFD06");
  EXPECT_EQ(gGot.binary, 1);
  EXPECT_EQ(gGot.protocolId, 0);
  EXPECT_EQ(gGot.extras, "SMPPOption_ussd_service_op=2; ServiceType=USSD");
}

// --- Through libkerrin.so, from npm's SMSC -----------------------------------------------------

using LinkReceiveTest = KerrinPeerTest;

TEST_F(LinkReceiveTest, DeliveriesAreDecodedAndAnsweredOnTheLink) {
  WriteSettings("[SMPP]\r\nCommandTimeout=3\r\n[SMPP - Test]\r\nSMSCCharset=iso-8859-1\r\n");
  ASSERT_NO_FATAL_FAILURE(Connect());
  ASSERT_NO_FATAL_FAILURE(Bind(kLink));
  // This fixture is not DecoderTest and doesn't reset the recorder, so it is done here, before
  // writeExtras is set and the callback is registered.
  gGot = Received();
  gGot.writeExtras = "SMSCMsgId=GW-1";
  kerrin_->SMPPSetReceiveMessageCallback(RecordClient);

  peer_.Send(R"({"send": "data_sm", "fields": {"source_addr_ton": 1, "source_addr": "4477",)"
             R"( "destination_addr": "123", "message_payload": {"hex": "E96C6C65"}}})");
  int error = 0;
  // The delivery is read, decoded and answered inside this call, so the response can be awaited
  // right after it.
  kerrin_->SMPPYield(socket_, nullptr, kLink, 0, 2, &error);
  SmppPeerLine line;
  ASSERT_TRUE(peer_.NextOf("RESP", line, "data_sm_resp"));
  EXPECT_EQ(line.Number("command_status"), 0);
  EXPECT_EQ(line.Get("message_id"), "GW-1");
  EXPECT_EQ(gGot.calls, 1);
  EXPECT_EQ(gGot.connection, kLink);
  EXPECT_EQ(gGot.sender, "+4477");
  EXPECT_EQ(gGot.data, "\xC3\xA9lle");  // Latin-1 on this link

  // An optional parameter that runs past the end is refused, and the
  // callback never sees it.
  Message bad;
  bad.shortMessage = FromText("hi");
  bad.options = {Text(kTagReceiptedMessageId, "ABC")};
  // The value has four octets, "ABC" and its NUL, so a length of 90 points far beyond the end of
  // the PDU.
  bad.options[0].announced = 90;
  const Bytes badPdu = Build(bad);
  // Sent raw, as Build made it, so that the wrong length reaches the link unaltered.
  peer_.Send(R"({"raw": ")" + HexOctets(badPdu.data(), badPdu.size()) + R"("})");
  kerrin_->SMPPYield(socket_, nullptr, kLink, 0, 2, &error);
  ASSERT_TRUE(peer_.NextOf("RESP", line, "deliver_sm_resp"));
  EXPECT_EQ(line.Number("command_status"), 0xC0);
  EXPECT_EQ(line.Number("sequence_number"), 7);
  // Still the one call from the data_sm. The refusal is answered to the sender with a status, and
  // the yield reports no error for it.
  EXPECT_EQ(gGot.calls, 1);
  EXPECT_EQ(error, 0);
}

// --- Helpers of both sides -------------------------------------------------------------------

TEST(ValidityPeriodTest, RelativeTimesBecomeOneUnit) {
  // The form is YYMMDDhhmmss, three more digits and R. One unit is kept: a day and twelve hours
  // give "1D" and the hours are dropped. A month counts as 30 days and a year as 365. Seconds
  // alone, an absolute time ending in "+", a wrong length or a character that is no digit give an
  // empty string, while leading spaces are passed over.
  struct Case {
    const char* time;
    const char* want;
  } cases[] = {
      {"000001000000000R", "1D"},  {"000000120000000R", "12H"},   {"000000003000000R", "30M"},
      {"000001120000000R", "1D"},  {"  000000120000000R", "12H"}, {"000000000030000R", ""},
      {"261217120000000+", ""},    {"000000120000000", ""},       {"", ""},
      {"000100000000000R", "30D"}, {"010000000000000R", "365D"},  {"0001020000000000R", ""},
      {"00000x120000000R", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseSmppValidityPeriod(c.time), c.want) << c.time;
}

TEST(CharacterMapTest, MapsFollowTheirTables) {
  // Spot values of each table, including the rows of substitutes.
  struct Case {
    // The maps change the octets in place, one for one, so the length stays the same.
    void (*map)(uint8_t*, size_t);
    uint8_t in, out;
  } cases[] = {
      {GsmToRoman8, 0x01, 0xBB},  {GsmToRoman8, 0x7F, 0xC8},  {GsmToRoman8, 0x80, 0xA8},
      {Roman8ToGsm, 0xBB, 0x01},  {Roman8ToGsm, 0x90, 0x3F},  {Roman8ToGsm, 0xDF, 0x4F},
      {GsmToTelstra, 0x01, 0x9C}, {GsmToTelstra, 0x7F, 0x85}, {GsmToTelstra, 0xFF, 0xA8},
      {TelstraToGsm, 0x9C, 0x01}, {TelstraToGsm, 0xFF, 0x00}, {TelstraToGsm, 0x00, 0x20},
  };
  for (const Case& c : cases) {
    uint8_t octet = c.in;
    c.map(&octet, 1);
    // The cast makes the octet print as a number; a uint8_t would be streamed as a character.
    EXPECT_EQ(octet, c.out) << std::hex << int(c.in);
  }
  // Letters and digits survive both ways.
  std::string text = "Quor 2026 az";
  std::vector<uint8_t> octets(text.begin(), text.end());
  // Each pair goes out of GSM and back, so the second pair starts from the same octets as the
  // first.
  GsmToTelstra(octets.data(), octets.size());
  TelstraToGsm(octets.data(), octets.size());
  GsmToRoman8(octets.data(), octets.size());
  Roman8ToGsm(octets.data(), octets.size());
  EXPECT_EQ(std::string(octets.begin(), octets.end()), text);
}

TEST(SeptetTest, TrailingZeroSeptetsAreTrimmed) {
  // Septet 0 is "@" in the GSM alphabet, so the one between the letters has to stay. The two at
  // the end are trimmed, which takes the count from 5 to 3; the array itself is const and isn't
  // touched.
  const char septets[] = {0x41, 0x00, 0x42, 0x00, 0x00};
  int count = 5;
  TrimTrailingZeroSeptets(septets, &count);
  EXPECT_EQ(count, 3);
  // With a count of 0 there is no last septet to look at, and the count must not go below zero.
  count = 0;
  TrimTrailingZeroSeptets(septets, &count);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(IsNotGsmAlphabetDcs(0), 0);
  EXPECT_EQ(IsNotGsmAlphabetDcs(4), 1);
}

}  // namespace

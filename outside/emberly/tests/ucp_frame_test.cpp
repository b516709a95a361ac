// The frame codec, the frame cutter and the field meanings against frames
// computed by hand (LEN and checksum worked out from the protocol's rules).
#include "outside/emberly/ucp_frame.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "outside/emberly/ucp_messages.h"
#include "outside/emberly/ucp_reader.h"
#include "outside/emberly/ucp_session.h"
#include "outside/halden/halden.h"
#include "testing/test_home.h"

namespace {

// Puts a body between STX and ETX the way EncodeUcpFrame does. DecodeUcpFrame takes the bare body,
// so the tests keep bodies unwrapped and add the envelope just where a whole frame is needed.
std::string Wire(const std::string& body) {
  return std::string(1, kUcpStx) + body + kUcpEtx;
}

// Nothing is checked here, so a test can also build a frame the encoder has to refuse, such as one
// with TRN 100.
UcpFrame Make(int trn, char type, int ot, std::vector<std::string> fields) {
  UcpFrame frame;
  frame.trn = trn;
  frame.type = type;
  frame.ot = ot;
  frame.fields = std::move(fields);
  return frame;
}

// 33 empty fields, the count UcpOperationFieldCount demands for submissions, deliveries and
// notifications. Tests fill them by zero-based position: 0 is the AdC, 1 the originator, 20 the
// message.
std::vector<std::string> Fields51() {
  return std::vector<std::string>(33);
}

TEST(UcpFrameTest, EncodesFramesAsComputedByHand) {
  std::vector<std::string> submit = Fields51();
  submit[0] = "0612345678";
  submit[1] = "1234";
  submit[3] = "1";
  submit[5] = "3";
  submit[18] = "3";
  submit[20] = "48656C6C6F";
  // LEN of the alert: 14 header characters, 16 of data ("0123456789/0539/") and 2 checksum digits
  // give 32. Its characters add up to 1536, which is 6 * 256, hence checksum 00. The submission
  // has 33 slashes and 27 characters of values, so 14 + 60 + 2 = 76.
  const struct {
    UcpFrame frame;
    const char* body;
  } cases[] = {
      // The checksum of this one happens to be 00.
      {Make(0, 'O', 31, {"0123456789", "0539"}), "00/00032/O/31/0123456789/0539/00"},
      {Make(0, 'O', 60, {"quor", "6", "5", "1", "736563726574", "", "0100", "", "", "", "", ""}),
       "00/00051/O/60/quor/6/5/1/736563726574//0100//////9C"},
      {Make(1, 'O', 51, submit),
       "01/00076/O/51/0612345678/1234//1//3/////////////3//48656C6C6F/////////////8E"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EncodeUcpFrame(c.frame), Wire(c.body)) << c.body;
    UcpFrame back;
    // Both output pointers may be null when the caller wants just the frame and the code.
    EXPECT_EQ(DecodeUcpFrame(c.body, back, nullptr, nullptr), 0) << c.body;
    EXPECT_EQ(back.fields, c.frame.fields) << c.body;
    EXPECT_EQ(back.trn, c.frame.trn);
    EXPECT_EQ(back.ot, c.frame.ot);
  }
}

// An empty string is the encoder's refusal. In turn: a "/" would split the field in two, a control
// character could be taken for framing, TRN 100 does not fit two digits, and the last field is one
// character over the limit.
TEST(UcpFrameTest, RefusesFieldsThatWouldBreakTheFrame) {
  EXPECT_EQ(EncodeUcpFrame(Make(0, 'O', 31, {"01/23", "0539"})), "");
  EXPECT_EQ(EncodeUcpFrame(Make(0, 'O', 31, {std::string("01\x03", 3), "0539"})), "");
  EXPECT_EQ(EncodeUcpFrame(Make(100, 'O', 31, {"0123", "0539"})), "");
  EXPECT_EQ(EncodeUcpFrame(Make(0, 'O', 31, {std::string(kMaxUcpFieldLength + 1, 'A'), ""})), "");
}

TEST(UcpFrameTest, DecodeAnswersEachFaultWithTheProtocolsErrorCode) {
  // The decoder stops at the first fault, so each faulty body is right in whatever is checked
  // before its own fault. Operation 99, for example, carries the matching checksum 0E: its digits
  // add 14 more than those of 31, whose sum ends in 00. The header column tells whether TRN and
  // operation could be read, which holds for faults found after the header.
  const struct {
    const char* body;
    int code;
    bool header;
  } cases[] = {
      {"00/00032/O/31/0123456789/0539/00", 0, true},
      {"00/00032/O/31/0123456789/0539/01", kUcpChecksumError, true},
      {"00/00033/O/31/0123456789/0539/00", kUcpSyntaxError, true},   // LEN
      {"00/00032/O/31/0123456789/0539/0G", kUcpSyntaxError, true},   // checksum digits
      {"0A/00032/O/31/0123456789/0539/00", kUcpSyntaxError, false},  // TRN
      {"00/00032/X/31/0123456789/0539/00", kUcpSyntaxError, false},  // O|R
      {"00/00027/O/31/0123456789/04", kUcpSyntaxError, true},        // one field short
      {"00/00032/O/99/0123456789/0539/0E", kUcpOperationNotSupported, true},
      {"00/00019/R/31/X//82", kUcpSyntaxError, true},  // neither A nor N
      {"00/00019/R/31/N//78", kUcpSyntaxError, true},  // NACK without code
      {"00/00022/R/31/N/02//03", 0, true},
      {"00/0", kUcpSyntaxError, false},
  };
  for (const auto& c : cases) {
    UcpFrame frame;
    bool header = false;
    std::string why;
    EXPECT_EQ(DecodeUcpFrame(c.body, frame, &header, &why), c.code) << c.body << ": " << why;
    EXPECT_EQ(header, c.header) << c.body;
    // The reason is checked for faults alone, because a successful decode does not write to it.
    if (c.code != 0) {
      EXPECT_FALSE(why.empty()) << c.body;
    }
  }
}

TEST(UcpFrameTest, CutterDropsGarbageAndResumesAtTheNextStx) {
  const std::string good = Wire("00/00032/O/31/0123456789/0539/00");
  // Five characters of noise, a whole frame, a frame that breaks off without ETX, and another
  // whole frame.
  std::string stream = "noise" + good + std::string(1, kUcpStx) + "01/00032/O/3" + good;
  std::vector<UcpCut> cuts;
  // CutUcpFrame takes what it reports off the front of the stream, so repeated calls walk through
  // it. The loop ends because an emptied buffer yields kNeedMore.
  for (UcpCut cut = CutUcpFrame(stream); cut.kind != UcpCutKind::kNeedMore;
       cut = CutUcpFrame(stream))
    cuts.push_back(cut);
  ASSERT_EQ(cuts.size(), 4u);
  EXPECT_EQ(cuts[0].kind, UcpCutKind::kDropped);
  EXPECT_EQ(cuts[0].dropped, 5u);
  EXPECT_EQ(cuts[1].kind, UcpCutKind::kFrame);
  EXPECT_EQ(cuts[2].kind, UcpCutKind::kDropped);  // cut short by the next STX
  EXPECT_EQ(cuts[2].body, "01/00032/O/3");
  EXPECT_EQ(cuts[3].kind, UcpCutKind::kFrame);
  EXPECT_TRUE(stream.empty());

  // A frame that never ends is dropped once it passes the longest a frame
  // may be; the buffer never holds more.
  std::string endless = std::string(1, kUcpStx) + std::string(kMaxUcpFrameLength + 10, '1');
  // The buffer holds STX and kMaxUcpFrameLength + 10 digits. The first cut drops the maximum plus
  // 2 characters; the 9 digits left over have no STX before them, so the second cut drops them as
  // garbage.
  UcpCut cut = CutUcpFrame(endless);
  EXPECT_EQ(cut.kind, UcpCutKind::kDropped);
  EXPECT_EQ(cut.dropped, kMaxUcpFrameLength + 2);
  cut = CutUcpFrame(endless);
  EXPECT_EQ(cut.kind, UcpCutKind::kDropped);
  EXPECT_TRUE(endless.empty());

  // An unfinished frame stays in the buffer untouched, so that the next bytes from the link can be
  // appended to it.
  std::string partial = good.substr(0, 10);
  EXPECT_EQ(CutUcpFrame(partial).kind, UcpCutKind::kNeedMore);
  EXPECT_EQ(partial.size(), 10u);
}

TEST(UcpFrameTest, AlphanumericOriginatorIsPackedSeptetsAfterTheSemiOctetCount) {
  // Packed by hand: "Quor" = 51 75 6F 72 as septets -> D1 FA 5B 0E, 28 bits = 7 semi-octets.
  EXPECT_EQ(EncodeAlphanumericAddress("Quor"), "07D1FA5B0E");
  // Six septets are 42 bits, or 10.5 semi-octets, rounded up to 11: hence the leading 0B before
  // six packed octets.
  EXPECT_EQ(EncodeAlphanumericAddress("Tolvas"), "0BD437DB1E9E03");
  std::string text;
  ASSERT_TRUE(DecodeAlphanumericAddress("0BD437DB1E9E03", text));
  EXPECT_EQ(text, "Tolvas");
  // 0B announces 11 semi-octets, but the single octet D4 holds 2. The next input is not
  // hexadecimal at all.
  EXPECT_FALSE(DecodeAlphanumericAddress("0BD4", text));
  EXPECT_FALSE(DecodeAlphanumericAddress("ZZ", text));
}

TEST(UcpFrameTest, LoginFrameInTheTraceHidesThePassword) {
  // Both the password and the new password are filled, since a login can carry either and both
  // have to be hidden.
  const std::string login = "00/00051/O/60/quor/6/5/1/736563726574/6E6577//0100//////9C";
  const std::string masked = MaskUcpPasswords(login);
  EXPECT_EQ(masked.find("736563726574"), std::string::npos);
  EXPECT_EQ(masked.find("6E6577"), std::string::npos);
  // One asterisk stands for each hidden character, 12 and 6 here, and the fields around them stay
  // readable in the trace.
  EXPECT_NE(masked.find("/quor/6/5/1/************/******//0100/"), std::string::npos) << masked;
  const std::string alert = "00/00032/O/31/0123456789/0539/00";
  EXPECT_EQ(MaskUcpPasswords(alert), alert);
}

// One submission and the fields it must produce. The test starts from 33 empty fields and sets the
// listed ones, so a value in an unlisted position fails the case.
struct SubmitCase {
  const char* name;
  SubmitArguments submit;
  // Fields by position that must have these values (others empty unless listed).
  std::vector<std::pair<size_t, std::string>> expected;
};

TEST(UcpFrameTest, SubmitFieldsFollowTheMessage) {
  // The arguments are sender, recipient, protocol id, data coding, user data header, data, receipt
  // flags and the binary flag. Protocol id 0x41 is written in decimal as "0065", and field 19
  // counts bits, 16 for the two octets AABB. Field 30 is a row of type, length and value: 01 07
  // 0605040B8423F0 is a seven-octet header and 02 01 F5 the data coding.
  const SubmitCase cases[] = {
      {"text with receipt",
       {"1234", "+447700900123", 0, 0, "", "Hi @", 0x02, false},
       {{0, "00447700900123"}, {1, "1234"}, {3, "1"}, {5, "3"}, {18, "3"}, {20, "48692000"}}},
      {"failure receipt only",
       {"1234", "0612345678", 0, 0, "", "x", 0x40, false},
       {{0, "0612345678"}, {1, "1234"}, {3, "1"}, {5, "2"}, {18, "3"}, {20, "78"}}},
      {"alphanumeric sender",
       {"Quor", "0612345678", 0, 0, "", "A", 0, false},
       {{0, "0612345678"}, {1, "07D1FA5B0E"}, {18, "3"}, {20, "41"}, {28, "5039"}}},
      {"binary with header and pid",
       {"1234", "0612345678", 0x41, 0xF5, "0605040B8423F0", "AABB", 0, true},
       {{0, "0612345678"},
        {1, "1234"},
        {13, "0065"},
        {18, "4"},
        {19, "16"},
        {20, "AABB"},
        {30, "01070605040B8423F00201F5"}}},
      {"UCS-2 as octets",
       {"1234", "0612345678", 0, 8, "", "00E9", 0, true},
       {{0, "0612345678"}, {1, "1234"}, {18, "4"}, {19, "16"}, {20, "00E9"}, {30, "020108"}}},
      {"UCS-2 from text",
       {"1234", "0612345678", 0, 8, "", "\xC3\xA9", 0, false},
       {{0, "0612345678"}, {1, "1234"}, {18, "4"}, {19, "16"}, {20, "00E9"}, {30, "020108"}}},
      // "hi" packed after a 6-octet header (1 fill bit): D0 69.
      {"packed septets behind a header",
       {"1234", "0612345678", 0, 0, "050003120201", "D069", 0, true},
       {{0, "0612345678"}, {1, "1234"}, {18, "3"}, {20, "6869"}, {30, "0106050003120201"}}},
  };
  for (const SubmitCase& c : cases) {
    std::vector<std::string> fields;
    std::string why;
    ASSERT_TRUE(BuildSubmitFields(c.submit, fields, why)) << c.name << ": " << why;
    ASSERT_EQ(fields.size(), 33u);
    std::vector<std::string> expected(33);
    for (const auto& [index, value] : c.expected) expected[index] = value;
    EXPECT_EQ(fields, expected) << c.name;
  }
}

TEST(UcpFrameTest, SubmitArgumentsThatCannotBeSentAreRefused) {
  // In turn: a hyphen in the number, 17 digits, data that is not hexadecimal, a header whose first
  // octet announces 5 octets where 1 follows, 141 octets of data (282 digits), and 71 UCS-2 units,
  // which take 142 octets. A short message holds 140.
  const SubmitArguments cases[] = {
      {"1234", "06-1234", 0, 0, "", "x", 0, false},
      {"1234", "12345678901234567", 0, 0, "", "x", 0, false},
      {"1234", "0612345678", 0, 4, "", "ZZ", 0, true},
      {"1234", "0612345678", 0, 4, "0500", "AA", 0, true},  // header length octet wrong
      {"1234", "0612345678", 0, 4, "", std::string(282, 'A'), 0, true},
      {"1234", "0612345678", 0, 8, "", std::string(71, 'a'), 0, false},  // 71 UCS-2 units
  };
  for (const SubmitArguments& c : cases) {
    std::vector<std::string> fields;
    std::string why;
    EXPECT_FALSE(BuildSubmitFields(c, fields, why)) << c.recipient << " " << c.data;
    EXPECT_FALSE(why.empty());
  }
}

// Builds an operation of the 5x series from position and value pairs. Positions must stay below
// 33, as they index the vector without a check.
UcpFrame Operation5x(int ot, std::vector<std::pair<size_t, std::string>> values) {
  UcpFrame frame = Make(3, 'O', ot, Fields51());
  for (auto& [index, value] : values) frame.fields[index] = value;
  return frame;
}

TEST(UcpFrameTest, DeliveriesBecomeTheCallbacksArguments) {
  ReceivedMessage m;
  std::string why;
  // In a delivery field 0 is the service's own number and becomes the recipient, while field 1 is
  // the subscriber who sent the message.
  ASSERT_TRUE(DecodeDelivery(
      Operation5x(52, {{0, "1234"}, {1, "0612345678"}, {18, "3"}, {20, "48690021"}}), m, why));
  EXPECT_EQ(m.sender, "0612345678");
  EXPECT_EQ(m.recipient, "1234");
  EXPECT_EQ(m.data, "Hi@!");  // GSM 0x00 is "@"
  EXPECT_FALSE(m.binary);

  // Type 5039 in field 28 marks the originator as alphanumeric, so field 1 is unpacked instead of
  // being read as digits.
  ASSERT_TRUE(DecodeDelivery(
      Operation5x(52, {{0, "1234"}, {1, "0BD437DB1E9E03"}, {28, "5039"}, {18, "3"}, {20, "41"}}), m,
      why));
  EXPECT_EQ(m.sender, "Tolvas");

  ASSERT_TRUE(DecodeDelivery(Operation5x(52, {{0, "1234"},
                                              {1, "0612345678"},
                                              {13, "0065"},
                                              {18, "4"},
                                              {19, "16"},
                                              {20, "00E9"},
                                              {30, "0106050003120201020108"}}),
                             m, why));
  // Message type 4 is handed on as hexadecimal octets. Field 30 holds two elements here, 01 06
  // with the header and 02 01 with data coding 08, and both have to be found.
  EXPECT_TRUE(m.binary);
  EXPECT_EQ(m.data, "00E9");
  EXPECT_EQ(m.userDataHeader, "050003120201");
  EXPECT_EQ(m.dataCoding, 8);
  EXPECT_EQ(m.protocolId, 65);

  // Text behind a header arrives packed after it, as from every link.
  ASSERT_TRUE(DecodeDelivery(
      Operation5x(52, {{0, "1234"}, {1, "1"}, {18, "3"}, {20, "6869"}, {30, "0106050003120201"}}),
      m, why));
  EXPECT_TRUE(m.binary);
  // The six header octets take 48 bits, so one fill bit brings the text to the septet boundary at
  // 49. "hi" (68 69) packed from there is D0 69.
  EXPECT_EQ(m.data, "D069");

  // "4G" is not hexadecimal, message type 9 is not one the decoder takes, and 0105AA announces
  // five octets but brings one.
  EXPECT_FALSE(DecodeDelivery(Operation5x(52, {{18, "3"}, {20, "4G"}}), m, why));
  EXPECT_FALSE(DecodeDelivery(Operation5x(52, {{18, "9"}}), m, why));
  EXPECT_FALSE(DecodeDelivery(Operation5x(52, {{18, "4"}, {20, "00"}, {30, "0105AA"}}), m, why));
}

// Gives each test its own home directory and INI file, because DecodeNotification looks ids up in
// the message id store. A submission recorded by one test thus cannot resolve a receipt in
// another.
class UcpNotificationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = MakeTestHome("emberly-codec");
    ASSERT_FALSE(home_.empty());
    const std::string ini = home_ + "/TOLVA.INI";
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // its name is set.
    std::ofstream(ini) << "[TOLVA]\r\n";
    SMSIniSetFilename(ini.c_str());
  }
  void TearDown() override {
    // The stores are closed before the directory they belong to is removed.
    SMSCMessageIdCloseAll();
    RemoveTestHome(home_);
  }
  std::string home_;
};

TEST_F(UcpNotificationTest, StatesMapToReceiptFlagsAndUnknownIdsAskToBeResolved) {
  // The flag values share bit 0x04 and differ in one state bit: 0x08 delivered, 0x20 rejected,
  // 0x10 still en route. The reason code 108 is decimal in the frame and hexadecimal in the text,
  // 06C, and shows up just for the rejected message.
  const struct {
    const char* dst;
    uint32_t flags;
    const char* stat;
  } cases[] = {{"0", 0x0C, "stat:DELIVRD err:000"},
               {"2", 0x24, "stat:REJECTD err:06C"},
               {"1", 0x14, "stat:ENROUTE err:000"}};
  for (const auto& c : cases) {
    ReceivedMessage m;
    std::string why;
    ASSERT_TRUE(DecodeNotification("UCP - smsc:1",
                                   Operation5x(53, {{0, "0612345678"},
                                                    {1, "1234"},
                                                    {14, "171226114500"},
                                                    {15, c.dst},
                                                    {16, "108"},
                                                    {17, "171226114600"}}),
                                   m, why));
    EXPECT_EQ(m.flags, c.flags) << c.dst;
    // With no stored submission the id is made of field 0 and the submission time from field 14,
    // and the extras ask for it to be resolved later.
    EXPECT_EQ(m.messageId, "0612345678:171226114500");
    EXPECT_EQ(m.extras, "ResolveReceiptID=Yes");
    // The roles are the reverse of a delivery: field 0, the subscriber the message went to,
    // becomes the sender of the receipt.
    EXPECT_EQ(m.sender, "0612345678");
    EXPECT_EQ(m.recipient, "1234");
    EXPECT_EQ(m.data.rfind("id:0612345678:171226114500 sub:001 dlvrd:", 0), 0u) << m.data;
    // The frame's times run day, month, year, while the receipt text starts with the year and
    // drops the seconds: 171226114500 becomes 2612171145.
    EXPECT_NE(m.data.find("submit date:2612171145 done date:2612171146 " + std::string(c.stat)),
              std::string::npos)
        << m.data;
  }
}

TEST_F(UcpNotificationTest, KnownSubmissionResolvesToTheLocalIdAndAccount) {
  // The stored key must have the same form DecodeNotification builds, field 0, a colon and field
  // 14, or the lookup misses.
  ASSERT_EQ(SMSCMessageIdAdd("UCP - smsc:1", "0612345678:171226114500", "Q-17", "alice", "1234",
                             "0612345678"),
            1);
  ReceivedMessage m;
  std::string why;
  ASSERT_TRUE(DecodeNotification(
      "UCP - smsc:1",
      Operation5x(53, {{0, "0612345678"}, {1, "1234"}, {14, "171226114500"}, {15, "0"}}), m, why));
  EXPECT_EQ(m.messageId, "Q-17");
  EXPECT_EQ(m.flags, 0x0Cu);
  // The local id replaces the network's in messageId and in the text, so the original one is kept
  // in the extras beside the account that gets the receipt.
  EXPECT_EQ(m.extras, "RouteToLocalUser=alice; ReceiptMsgIdOrig=0612345678:171226114500");
  EXPECT_EQ(m.data.rfind("id:Q-17 sub:001 dlvrd:001", 0), 0u) << m.data;
  // Another link's store does not know it.
  ASSERT_TRUE(DecodeNotification(
      "UCP - other:1",
      Operation5x(53, {{0, "0612345678"}, {1, "1234"}, {14, "171226114500"}, {15, "0"}}), m, why));
  EXPECT_EQ(m.messageId, "0612345678:171226114500");
}

TEST(UcpFrameTest, OptionsAreFoundByName) {
  const std::string options = "BillingInfo=b1; LocalUser=alice; OurMsgId=Q-17";
  EXPECT_EQ(OptionValue(options, "OurMsgId"), "Q-17");
  EXPECT_EQ(OptionValue(options, "LocalUser"), "alice");
  // A name has to match as a whole: "User" must not find the end of "LocalUser".
  EXPECT_EQ(OptionValue(options, "User"), "");
  EXPECT_EQ(OptionValue("", "OurMsgId"), "");
}

}  // namespace

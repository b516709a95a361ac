// SMS-SUBMIT PDUs read back by python3-gammu, and received PDUs made by
// python3-gammu (and by hand for status reports) decoded field by field.

#include "gateway/links/modem_pdu.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/base/day_counters.h"
#include "core/queue/queue_dirs.h"
#include "core/queue/queue_dirs_testing.h"
#include "gateway/inbound/inbound_events.h"
#include "gateway/inbound/inbound_routing.h"
#include "gateway/inbound/inbound_routing_testing.h"
#include "outside/halden/halden.h"
#include "testing/gsm7_peer.h"
#include "testing/pdu_peers.h"
#include "testing/peers.h"
#include "testing/test_home.h"

namespace {

// Returns the PDU as hexadecimal text and, on request, its length in octets as AT+CMGS announces
// it. A refused message fails the test here but still returns, so the caller's own checks show
// what came out.
std::string Build(const char* recipient, const char* smsc, int pid, int dcs, const char* data,
                  int udh, int flags, int isText, const char* validity, int exclude,
                  int* tpdu = nullptr) {
  char pdu[kSubmitPduSize];
  int length = 0;
  EXPECT_EQ(1, BuildSubmitPDU(pdu, sizeof pdu, &length, recipient, smsc, pid, dcs, data, udh, flags,
                              isText, validity, exclude));
  if (tpdu != nullptr) *tpdu = length;
  return pdu;
}

// The message reference sits after the SMSC field and the first octet; the
// tests blank it out to compare whole PDUs.
std::string WithoutReference(std::string pdu, size_t smscChars) {
  // smscChars is the width of the service-centre field in digits: 2 for the empty "00", 0 when the
  // field is left out. Two more digits skip the first octet, so "0001" is followed by the
  // reference at position 4. It differs from one PDU to the next and can't be compared.
  return pdu.replace(smscChars + 2, 2, "MR");
}

}  // namespace

TEST(ModemPdu, PartsOfTheSubmitPdu) {
  char field[64];
  // The length counts digits, not octets: twelve digits give 0C. 91 marks an international number,
  // and the digits follow swapped in pairs, so 90 01 23 becomes 09 10 32.
  ASSERT_EQ(1, EncodeSemiOctetAddress("+447700900123", field, sizeof field));
  EXPECT_STREQ("0C91447700091032", field);
  // Without a plus the type is 81. The odd fifth digit is paired with a filler F, which the swap
  // puts in front: F5.
  ASSERT_EQ(1, EncodeSemiOctetAddress("12345", field, sizeof field));
  EXPECT_STREQ("05812143F5", field);
  // An empty address is the single octet 00, with no type after it.
  ASSERT_EQ(1, EncodeSemiOctetAddress("", field, sizeof field));
  EXPECT_STREQ("00", field);
  // Twenty-one digits are one more than an address may have.
  EXPECT_EQ(0, EncodeSemiOctetAddress("+123456789012345678901", field, sizeof field));

  int tpdu = 0;
  // Empty SMSC: "00" first; left out: the TPDU is the whole text.
  EXPECT_EQ("0001MR0C914477000910320000054190D76B04",
            WithoutReference(Build("+447700900123", "", 0, 0, "AB", 0, 0, 1, "", 0, &tpdu), 2)
                    .substr(0, 26) +
                "054190D76B04");
  // Octet by octet: 31 is a submit (01) with a validity (10) and a status-report request (20, from
  // flags 2). After the reference and the address come protocol 00, coding 00, A7 or 167 for one
  // day, and 05 for the five septets of "Hello", packed into the last five octets.
  const std::string hello = Build("12345", "", 0, 0, "Hello", 0, 2, 1, "1d", 1, &tpdu);
  EXPECT_EQ("31MR05812143F50000A705C8329BFD06", WithoutReference(hello, 0));
  // The length counts octets without the service-centre field. It is left out here, so the whole
  // text counts at two digits an octet.
  EXPECT_EQ(static_cast<int>(hello.size() / 2), tpdu);

  // Below twelve hours the octet is the minutes divided by five: 90m gives 18 and 11h gives 132.
  // Days give 166 plus their number: 1d is 167, 2D and 48h are 168, and 40d stops at 196, which
  // stands for thirty days. Blanks in front and capital letters are accepted. A missing unit, a
  // missing number or a zero leaves the validity out.
  struct {
    const char* validity;
    int octet;  // -1: left out
  } validities[] = {{"1d", 167},  {"24h", 167},  {"12h", 143}, {"11h", 132}, {"90m", 18},
                    {"40d", 196}, {" 2D", 168},  {"7", -1},    {"0d", -1},   {"d", -1},
                    {"48h", 168}, {"800m", 147}, {"5m", 1}};
  for (const auto& v : validities) {
    const std::string pdu = Build("1", "", 0, 0, "", 0, 0, 1, v.validity, 1);
    const int first = std::stoi(pdu.substr(0, 2), nullptr, 16);
    SCOPED_TRACE(v.validity);
    // Bit 0x10 of the first octet announces a relative validity. It has to agree with whether the
    // octet is there, or a reader would take the next field for it.
    EXPECT_EQ(v.octet >= 0, (first & 0x10) != 0);
    if (v.octet >= 0) {
      // With the recipient "1" the fields before it are fixed: first octet, reference, three
      // octets of address, protocol and coding make seven octets, so the validity starts at digit
      // 14.
      EXPECT_EQ(v.octet, std::stoi(pdu.substr(14, 2), nullptr, 16));
    }
  }

  // Hex septets of seven octets: a last octet 00/01 is fill only.
  EXPECT_EQ("07", Build("1", "", 0, 0, "C8329BFD065D01", 0, 0, 0, "", 1).substr(14, 2));
  // No validity is set, so digit 14 now holds the length in septets. Seven octets have 56 bits,
  // room for eight septets, and the eighth is the upper seven bits of the last octet. For 01 it is
  // zero and not counted, giving 7; for 02 it is 1 and counts, giving 8.
  EXPECT_EQ("08", Build("1", "", 0, 0, "C8329BFD065D02", 0, 0, 0, "", 1).substr(14, 2));
}

TEST(ModemPdu, RefusesWhatOneMessageCannotCarry) {
  char pdu[kSubmitPduSize];
  // Starts at a value that is not zero, so that the checks below can see the length being cleared.
  int tpdu = 7;
  // Each is one past the limit: a message carries 140 octets, which is 160 septets, and 282
  // hexadecimal digits are 141 octets. Dropping one letter, or one pair of digits, gives the
  // longest that is accepted.
  const std::string septets(161, 'a'), octets(141, 'a'), hex(282, 'A');
  EXPECT_EQ(1, BuildSubmitPDU(pdu, sizeof pdu, &tpdu, "1", "", 0, 0, septets.substr(1).c_str(), 0,
                              0, 1, "", 0));
  EXPECT_EQ(0,
            BuildSubmitPDU(pdu, sizeof pdu, &tpdu, "1", "", 0, 0, septets.c_str(), 0, 0, 1, "", 0));
  // The buffer still held the PDU of the accepted call before, so an empty string shows that a
  // refusal clears it and no caller can send an older message by mistake.
  EXPECT_STREQ("", pdu);
  EXPECT_EQ(0, tpdu);
  EXPECT_EQ(0,
            BuildSubmitPDU(pdu, sizeof pdu, &tpdu, "1", "", 0, 4, octets.c_str(), 0, 0, 1, "", 0));
  EXPECT_EQ(0, BuildSubmitPDU(pdu, sizeof pdu, &tpdu, "1", "", 0, 4, hex.c_str(), 0, 0, 0, "", 0));
  // Data that is not marked as text has to be hexadecimal; the G is refused rather than skipped.
  EXPECT_EQ(0, BuildSubmitPDU(pdu, sizeof pdu, &tpdu, "1", "", 0, 4, "0G", 0, 0, 0, "", 0));
  // The limit of twenty digits holds for the recipient and, in the next call, for the service
  // centre as well.
  EXPECT_EQ(0, BuildSubmitPDU(pdu, sizeof pdu, &tpdu, "123456789012345678901", "", 0, 0, "a", 0, 0,
                              1, "", 0));
  EXPECT_EQ(0, BuildSubmitPDU(pdu, sizeof pdu, &tpdu, "1", "+123456789012345678901", 0, 0, "a", 0,
                              0, 1, "", 0));
  // The longest message fits the link's buffer.
  EXPECT_EQ(
      1, BuildSubmitPDU(pdu, sizeof pdu, &tpdu, "+12345678901234567890", "+12345678901234567890", 0,
                        4, hex.substr(2).c_str(), 0, 3, 0, "30d", 0));
}

TEST(ModemPdu, MessageReferenceRunsOneTo255AcrossThreads) {
  std::vector<std::thread> threads;
  // One list for each thread, all created beforehand: no thread shares a list with another, and
  // the references to them stay valid because the outer vector doesn't grow.
  std::vector<std::vector<int>> taken(4);
  for (auto& list : taken)
    threads.emplace_back([&list] {
      for (int i = 0; i < 255 * 4; ++i) list.push_back(NextModemMessageReference());
    });
  // The lists are read without a lock, which is sound only after every thread has ended.
  for (auto& t : threads) t.join();
  std::map<int, int> counts;
  for (const auto& list : taken)
    for (int r : list) ++counts[r];
  EXPECT_EQ(0, counts.count(0));
  ASSERT_EQ(255u, counts.size());
  // Four threads take 1020 references each, 4080 in all, which is 16 rounds of 255. Wherever the
  // counter stood before, each value must come up exactly 16 times; a number handed out twice or
  // lost in a race would upset the counts.
  for (const auto& [value, count] : counts) EXPECT_EQ(16, count) << value;
}

TEST(ModemPdu, GammuReadsEverySubmitPdu) {
  if (!GammuAvailable()) SKIP_WITHOUT_PEER("python3-gammu");
  struct Case {
    const char* name;
    const char* recipient;
    const char* smsc;
    int dcs;
    const char* data;
    // udh is 1 when the data begins with its user data header. flags adds 1 for a reply path and 2
    // for a status report. isText is 0 when the data is given in hexadecimal.
    int udh, flags, isText;
    const char* validity;
    int exclude;
    std::map<std::string, std::string> expect;
  } cases[] = {
      {"7-bit text",
       "+46708251358",
       "+46700000000",
       0,
       "hellohello",
       0,
       0,
       1,
       "4d",
       0,
       {{"Number", "+46708251358"},
        {"SMSC", "+46700000000"},
        {"Text", "hellohello"},
        {"Coding", "Default_No_Compression"},
        {"Validity", "4D"}}},
      {"extension table",
       "12345",
       "",
       0,
       "{a}[€]",
       0,
       1,
       1,
       "12h",
       0,
       {{"Number", "12345"}, {"Text", "{a}[€]"}, {"Validity", "720M"}}},
      {"UCS-2 hex",
       "+447700900123",
       "",
       8,
       "00480069002020AC",
       0,
       2,
       0,
       "30m",
       0,
       {{"Number", "+447700900123"},
        {"Text", "Hi €"},
        {"Coding", "Unicode_No_Compression"},
        {"Validity", "35M"}}},
      {"8-bit with UDH",
       "+447700900123",
       "+4412",
       4,
       "050003AA02010102FF",
       1,
       0,
       0,
       "",
       0,
       {{"UDH", "050003AA0201"}, {"Text", "0102FF"}, {"Coding", "8bit"}, {"SMSC", "+4412"}}},
      {"8-bit text", "5551", "", 4, "abc", 0, 0, 1, "", 0, {{"Text", "616263"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string pdu = Build(c.recipient, c.smsc, 0, c.dcs, c.data, c.udh, c.flags, c.isText,
                            c.validity, c.exclude);
    const auto fields = GammuDecode(pdu);
    // Looks the key up before using at(), which would throw and end the test without showing the
    // PDU.
    EXPECT_EQ("Submit", fields.count("Type") ? fields.at("Type") : "");
    // Just the fields a row names are compared. For the 30m row the validity octet is 30 / 5 = 6,
    // which stands for (6 + 1) * 5 minutes, so gammu reports 35M.
    for (const auto& [key, value] : c.expect) {
      // gammu's text may run on past a NUL it writes after the septets.
      std::string got = fields.count(key) ? fields.at(key) : "<none>";
      if (key == "Text") got = got.substr(0, got.find('\0'));
      EXPECT_EQ(value, got) << key << " in " << pdu;
    }
  }
  // Without the SMSC field gammu reads it after an empty one.
  const std::string bare = Build("+46708251358", "", 0, 0, "hi", 0, 0, 1, "", 1);
  EXPECT_EQ("hi", GammuDecode("00" + bare)["Text"]);
}

TEST(ModemPdu, DecodesDeliversGammuMade) {
  if (!GammuAvailable()) SKIP_WITHOUT_PEER("python3-gammu");
  struct Case {
    const char* name;
    const char* json;
    const char* smsc;
    const char* sender;
    // True when the data is handed on as hexadecimal: for UCS-2, for 8-bit data, and for any
    // message with a header, even a 7-bit one.
    bool binary;
    const char* header;
    const char* data;
  } cases[] = {
      {"international 7-bit",
       R"({"Number":"+46708251358","SMSC":"+46700000000","Text":"hello world!"})", "+46700000000",
       "+46708251358", false, "", "hello world!"},
      {"alphanumeric UCS-2",
       R"({"Number":"Quor Shop","SMSC":"+4670000","Text":"Hi €","Coding":"Unicode_No_Compression"})",
       "+4670000", "Quor Shop", true, "", "00480069002020AC"},
      {"8-bit with UDH",
       R"({"Number":"12345","Text":"0102ff","Coding":"8bit","UDH":"050003AA0201"})", "", "12345",
       true, "050003AA0201", "0102FF"},
      {"7-bit with UDH stays packed", R"({"Number":"12345","Text":"hello","UDH":"050003AA0201"})",
       "", "12345", true, "050003AA0201", nullptr},
      {"extension table", R"({"Number":"555","Text":"[€]{x}"})", "", "555", false, "", "[€]{x}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // gammu plays the network here: the PDU is built by a foreign encoder, so an error shared by
    // our own encoder and decoder can't hide.
    const std::string hex = GammuEncode("Deliver", c.json);
    // The second argument turns on the correction for modems that miscount alphanumeric senders.
    // It is off here, so the sender's length is taken as the standard has it.
    const DecodedModemPdu d = DecodeModemPduFields(hex.c_str(), false, true);
    ASSERT_EQ(ModemPduKind::kDeliver, d.kind) << hex;
    EXPECT_EQ(c.smsc, d.smsc);
    EXPECT_EQ(c.sender, d.address);
    EXPECT_EQ(c.binary, d.binary);
    EXPECT_EQ(c.header, d.header);
    // Null for the packed 7-bit message with a header, whose data is not compared.
    if (c.data != nullptr) {
      EXPECT_EQ(c.data, d.data);
    }
  }
}

TEST(ModemPdu, DecodesStatusReportsAndEdgeCases) {
  // SMSC +46700000000, reference 7, recipient +46708251358, submitted
  // 1999-12-31 23:59:58 +01:00, reported 2007-01-02 03:04:05 -02:00.
  const std::string head = "07916407000000F006070B916407281553F8";
  // Each octet holds two digits in swapped order, so 21 is month 12 and 13 is day 31. The last
  // octet is the zone in quarters of an hour: 40 is read as 04, one hour ahead. In 88 the low half
  // holds the sign and a zero, leaving minus 8, two hours behind.
  const std::string report = head + "99211332958540" + "70102030405088";
  struct {
    const char* status;
    // 1 is delivered, 0 failed for good and 2 a temporary state that may still change. The receipt
    // text doesn't show the difference between the last two: both say REJECTD, and err repeats the
    // status octet.
    int outcome;
    const char* tail;
  } statuses[] = {{"00", 1, "stat:DELIVRD err:000"},
                  {"46", 0, "stat:REJECTD err:046"},
                  {"21", 2, "stat:REJECTD err:021"},
                  {"7F", 0, "stat:REJECTD err:07F"}};
  for (const auto& s : statuses) {
    const DecodedModemPdu d = DecodeModemPduFields((report + s.status).c_str(), false, true);
    ASSERT_EQ(ModemPduKind::kStatusReport, d.kind);
    EXPECT_EQ(7, d.reference);
    EXPECT_EQ("+46708251358", d.address);
    EXPECT_EQ(1999, d.submitted.year);
    EXPECT_EQ(2007, d.reported.year);
    EXPECT_EQ(4, d.submitted.zoneQuarters);
    EXPECT_EQ(-8, d.reported.zoneQuarters);
    // Starts outside the three outcomes, so a status that left it unset would be noticed.
    int outcome = -1;
    ModemStatusText(d.status, &outcome);
    EXPECT_EQ(s.outcome, outcome);
    // With an empty id the receipt says "id:unknown". Its dates stop at the minutes, so 23:59:58
    // appears as 2359.
    const std::string text = ModemReceiptText(d, "", false);
    EXPECT_EQ("id:unknown sub:001 dlvrd:00" + std::string(s.outcome == 1 ? "1" : "0") +
                  " submit date:9912312359 done date:0701020304 " + s.tail,
              text);
  }
  const DecodedModemPdu d = DecodeModemPduFields((report + "46").c_str(), false, true);
  EXPECT_EQ(
      "Report: +46708251358 SMSC: +46700000000 Submitted: 1999-12-31 23:59:58 +0100 "
      "Reported: 2007-01-02 03:04:05 -0200 Status: 46 (Error: Message Expired)",
      ModemReceiptText(d, "", true));
  // The submit time as one octet for each part, in hexadecimal: 99 is 63, 12 is 0C, 31 is 1F, 23
  // is 17, 59 is 3B, 58 is 3A, and the zone is 04.
  EXPECT_EQ("630C1F173B3A04", d.submitted.key);

  // Cut short at every length, and an unknown type.
  const std::string deliver =
      GammuAvailable()
          ? GammuEncode("Deliver", R"({"Number":"+46708251358","SMSC":"+4670","Text":"hello"})")
          : "0491640700040B916407281553F80000000000000000000568656C6C6F";
  // Cuts after whole octets. The last ten digits are the five octets of text, and the loop ends
  // ahead of them and of the length octet, so each piece breaks off within the fields that every
  // deliver must have.
  for (size_t n = 0; n + 2 < deliver.size() - 10; n += 2)
    EXPECT_EQ(ModemPduKind::kCutShort,
              DecodeModemPduFields(deliver.substr(0, n).c_str(), false, true).kind)
        << n;
  // Even the full `report` lacks the status octet, so there is no cut in this loop that leaves a
  // complete report.
  for (size_t n = 0; n < report.size(); n += 2)
    EXPECT_EQ(ModemPduKind::kCutShort,
              DecodeModemPduFields(report.substr(0, n).c_str(), false, true).kind)
        << n;
  // An empty service centre, then a first octet whose two lowest bits are both set: neither a
  // deliver (0) nor a status report (2).
  EXPECT_EQ(ModemPduKind::kUnknownType, DecodeModemPduFields("0003", false, true).kind);

  // "Quor Shop" as an alphanumeric sender: 16 semi-octets as the standard
  // counts them; a modem with the length bug gives 14, read as 26.
  const std::string tail = "0000" + std::string("00000000000000") + "00";
  // Nine letters of seven bits are 63 bits and fill eight octets, hence the length 10, sixteen
  // semi-octets.
  const std::string alpha = "000410D0D1FA5B0E9AA2DF70" + tail;
  EXPECT_EQ("Quor Shop", DecodeModemPduFields(alpha.c_str(), false, true).address);
  // The 26 semi-octets are 13 octets, so the eight octets of the name are followed by five zero
  // ones before the tail begins.
  const std::string buggy = "00040ED0D1FA5B0E9AA2DF700000000000" + tail;
  const DecodedModemPdu fixed = DecodeModemPduFields(buggy.c_str(), true, true);
  ASSERT_EQ(ModemPduKind::kDeliver, fixed.kind);
  // The zero octets decode to further characters after the name, so the first nine are compared.
  EXPECT_EQ("Quor Shop", fixed.address.substr(0, 9));
  // A length of 0 shows that the decoder found the end of the address: one octet off, it would
  // have read another field here.
  EXPECT_EQ(0, fixed.userDataLength);
  // Without the five padding octets the corrected length reaches into the tail, and the PDU ends
  // before its last fields.
  EXPECT_EQ(ModemPduKind::kCutShort,
            DecodeModemPduFields(("00040ED0D1FA5B0E9AA2DF70" + tail).c_str(), true, true).kind);

  // A number is digits with an optional plus in front, and at least one digit is needed.
  EXPECT_EQ(1, IsNumericAddress("+123"));
  EXPECT_EQ(1, IsNumericAddress("0"));
  EXPECT_EQ(0, IsNumericAddress("+"));
  EXPECT_EQ(0, IsNumericAddress("12a"));
}

TEST(ModemPdu, NodePduReadsSubmitPdus) {
  if (!NodePduAvailable()) SKIP_WITHOUT_PEER("node-pdu");
  struct Case {
    const char* name;
    const char* recipient;
    int dcs;
    const char* data;
    int udh, flags, isText;
    std::map<std::string, std::string> expect;
  } cases[] = {
      {"reply path",
       "12345",
       0,
       "{a}[€]",
       0,
       1,
       1,
       {{"Number", "12345"}, {"Text", "{a}[€]"}, {"ReplyPath", "1"}, {"StatusReport", "0"}}},
      {"status report",
       "+447700900123",
       0,
       "Hello there",
       0,
       2,
       1,
       {{"Number", "+447700900123"},
        {"Text", "Hello there"},
        {"ReplyPath", "0"},
        {"StatusReport", "1"}}},
      {"UCS-2", "+447700900123", 8, "00480069002020AC", 0, 0, 0, {{"Text", "Hi €"}, {"DCS", "8"}}},
      {"UDH binary",
       "5551",
       4,
       "050003AA02010102FF",
       1,
       0,
       0,
       {{"UDHI", "1"}, {"UDH", "050003AA0201"}, {"DCS", "4"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string pdu =
        Build(c.recipient, "", 0, c.dcs, c.data, c.udh, c.flags, c.isText, "", 0);
    const auto fields = PeerFields(NodePdu("decode " + pdu));
    EXPECT_EQ("Submit", fields.count("Type") ? fields.at("Type") : "");
    // Digits 4 and 5 are the reference, after the empty service centre and the first octet.
    // node-pdu prints it in decimal, so the hexadecimal pair is converted first.
    EXPECT_EQ(std::to_string(std::stoi(pdu.substr(4, 2), nullptr, 16)), fields.at("Reference"));
    for (const auto& [key, value] : c.expect)
      EXPECT_EQ(value, fields.count(key) ? fields.at(key) : "<none>") << key << " in " << pdu;
  }
}

TEST(ModemPdu, DecodesDeliversNodePduMade) {
  if (!NodePduAvailable()) SKIP_WITHOUT_PEER("node-pdu");
  // 170 letters are more than the 160 septets of one message, so node-pdu has to split the text
  // and put a header on each part.
  const std::string longText(170, 'x');
  struct Case {
    const char* name;
    std::string args;
    const char* sender;
    bool binary;
    const char* data;  // nullptr: only checked for not empty
  } cases[] = {
      {"numeric 7-bit", "deliver +46708251358 'hello world!'", "+46708251358", false,
       "hello world!"},
      {"alphanumeric UCS-2", "deliver 'Quor Shop' 'Hi €'", "Quor Shop", true, "00480069002020AC"},
      {"UCS-2", "deliver 12345 'Grüße' ucs2", "12345", true, "0047007200FC00DF0065"},
      {"7-bit with UDH", "deliver 12345 " + longText, "12345", true, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::istringstream lines(NodePdu(c.args));
    std::string hex;
    // The first line is the first PDU; for the long text the later parts are not read.
    std::getline(lines, hex);
    const DecodedModemPdu d = DecodeModemPduFields(hex.c_str(), false, true);
    ASSERT_EQ(ModemPduKind::kDeliver, d.kind) << hex;
    EXPECT_EQ(c.sender, d.address);
    EXPECT_EQ(c.binary, d.binary);
    if (c.data != nullptr) {
      EXPECT_EQ(c.data, d.data);
    } else {
      // The reference in this header is not known beforehand, so its four digits are overwritten
      // with 6F70 before comparing. What remains fixed is the kind of header and, at its end, 02
      // and 01: the first of two parts.
      EXPECT_EQ("0608046F700201",
                d.header.substr(0, 6) + d.header.substr(6, 8).replace(0, 4, "6F70"));
      EXPECT_TRUE(d.hasHeader);
    }
  }
}

namespace {

// Runs DecodeModemPDU against a private home without a modem or a link thread, so a file found in
// the inbound queue can only come from the test's own calls.
class DecodeModemPDUTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = MakeTestHome("modem-pdu");
    ASSERT_FALSE(home_.empty());
    std::ofstream(home_ + "/TOLVA.INI", std::ios::binary)
        << "[TOLVA]\r\nEnableBulkSmsIn=No\r\nAccountingExtended=No\r\n";
    // Comes before the resets and the counters, so that these work with the new home's settings
    // and not with those of an earlier test.
    SMSIniSetFilename((home_ + "/TOLVA.INI").c_str());
    ResetQueueDirKeys();
    ResetInboundRoutingCache();
    CreateInboundEvents();
    InitCounters();
  }
  void TearDown() override {
    CloseInboundEvents();
    ResetInboundRoutingCache();
    RemoveTestHome(home_);
  }
  // Every file of the inbound queue, read whole.
  std::vector<std::string> Inbound() {
    // Each file is removed once read, so every call returns just what arrived since the call
    // before. The test below relies on this when it counts one file after each step.
    std::vector<std::string> texts;
    std::error_code ignored;
    for (auto it = std::filesystem::recursive_directory_iterator(GetSmsInQueueDir(), ignored);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
      if (!it->is_regular_file()) continue;
      std::ifstream in(it->path(), std::ios::binary);
      std::stringstream text;
      text << in.rdbuf();
      texts.push_back(text.str());
      std::filesystem::remove(it->path(), ignored);
    }
    return texts;
  }
  std::string home_;
};

// Matches a whole line, at the start of the text or after a line end: "Data=hello" is not found in
// "Data=hello world!". The last line needs its own line end to be seen.
bool Has(const std::string& text, const std::string& line) {
  return text.find("\r\n" + line + "\r\n") != std::string::npos ||
         text.rfind(line + "\r\n", 0) == 0;
}

}  // namespace

TEST_F(DecodeModemPDUTest, MessagesAndReceiptsReachTheInboundQueue) {
  // Starts at zero, so that a value afterwards shows that the received message set it. The reports
  // further down pass null instead.
  time_t last = 0;
  // A text deliver from an international sender through an international SMSC.
  EXPECT_EQ(1, DecodeModemPDU(nullptr, "GSM1", "+4412345",
                              "07916407000000F0000B916407281553F8000000000000000000"
                              "0CE8329BFD06DDDF72363904",
                              &last));
  EXPECT_NE(0, last);
  std::vector<std::string> files = Inbound();
  ASSERT_EQ(1u, files.size());
  EXPECT_TRUE(Has(files[0], "Data=hello world!")) << files[0];
  EXPECT_TRUE(Has(files[0], "ReceivedSMSC=+46700000000")) << files[0];
  EXPECT_NE(std::string::npos, files[0].find("+46708251358")) << files[0];

  // A report of a message whose +CMGS reference was recorded.
  ASSERT_NE(0, ModemMessageRefAdd("GSM1", "\r\n+cmgs: 7\r\n\r\nOK\r\n", "20261217-42.req", "",
                                  "+4412345", "+46708251358"));
  // A reference is one octet and 0 is not recorded, so 1 to 255 are accepted; 0 and 256 are the
  // nearest values outside.
  EXPECT_EQ(0, ModemMessageRefAdd("GSM1", "+CMGS: 0", "x.req", "", "1", "2"));
  EXPECT_EQ(0, ModemMessageRefAdd("GSM1", "+CMGS: 256", "x.req", "", "1", "2"));
  const std::string report =
      "07916407000000F006070B916407281553F8"
      "9921133295854070102030405088";
  // Returns 0 although a receipt is handed on: 1 stands for a received message, so the result
  // alone doesn't tell a report from a refused PDU. The file in the queue does.
  EXPECT_EQ(0, DecodeModemPDU(nullptr, "GSM1", "+4412345", (report + "00").c_str(), nullptr));
  files = Inbound();
  ASSERT_EQ(1u, files.size());
  EXPECT_NE(std::string::npos,
            files[0].find("id:20261217-42 sub:001 dlvrd:001 submit date:9912312359 done "
                          "date:0701020304 stat:DELIVRD err:000"))
      << files[0];
  // The id is the name of the queued file without its ".req". It is found through the link, the
  // reference 7 and the recipient recorded above.
  EXPECT_TRUE(Has(files[0], "ReceiptMessageId=20261217-42")) << files[0];

  // A temporary status is suppressed; a cut-short PDU and an unknown type
  // hand nothing on.
  EXPECT_EQ(0, DecodeModemPDU(nullptr, "GSM1", "+4412345", (report + "21").c_str(), nullptr));
  EXPECT_EQ(0, DecodeModemPDU(nullptr, "GSM1", "+4412345", report.c_str(), nullptr));
  EXPECT_EQ(0, DecodeModemPDU(nullptr, "GSM1", "+4412345", "0003", nullptr));
  // One check for all three calls, which works because Inbound had emptied the queue before them.
  EXPECT_TRUE(Inbound().empty());

  // An unknown reference still gives a failed receipt.
  EXPECT_EQ(0, DecodeModemPDU(nullptr, "GSM1", "+4412345",
                              "0006090B916407281553F899211332958540701020304050884600", nullptr));
  // Reference 9 was never recorded, so no message can be named, but the failure is still reported.
  // The extra 00 after the status does not disturb the decoder.
  files = Inbound();
  ASSERT_EQ(1u, files.size());
  EXPECT_NE(std::string::npos, files[0].find("id:unknown")) << files[0];
  EXPECT_NE(std::string::npos, files[0].find("stat:REJECTD err:046")) << files[0];
}

// The "+CDS:" reports the scripted modem of testing/at_modem.py pushes (and
// stores) are what python3-gammu reads as status reports, and our decoder
// reads them the same: reference, recipient, status and the announced
// length.  gammu's EncodePDU cannot build status reports, so the modem
// lays them out itself; a slip there would pass every link test unseen.
TEST(ModemPdu, ScriptedModemReportsAreWhatGammuReads) {
  if (!GammuAvailable()) SKIP_WITHOUT_PEER("python3-gammu");
  struct {
    // Both are given to Python in decimal, and gammu answers in decimal: status 0x46 is compared
    // as "70".
    int reference, status;
    const char* recipient;
  } const cases[] = {{1, 0x00, "+447700900456"}, {201, 0x46, "+447700900457"}, {255, 0x21, "5551"}};
  for (const auto& c : cases) {
    bool ok = false;
    // Imports the very module that the scripted modem runs, so what is checked here are the
    // reports the link tests receive. It prints the PDU and its announced length, separated by a
    // blank.
    const std::string out = RunCommand(
        "/usr/bin/python3 -c \"import sys; sys.path.insert(0, '" + std::string(QUOR_SOURCE_DIR) +
            "/testing'); import at_modem; h = at_modem.report_hex({'SMSC': '+447785016005', "
            "'Reference': " +
            std::to_string(c.reference) + ", 'Recipient': '" + c.recipient +
            "', 'Status': " + std::to_string(c.status) + "}); print(h, at_modem.tpdu_length(h))\"",
        &ok);
    ASSERT_TRUE(ok) << out;
    std::istringstream words(out);
    std::string hex;
    size_t length = 0;
    words >> hex >> length;
    const auto g = GammuDecode(hex);
    EXPECT_EQ(g.at("Type"), "Status_Report") << hex;
    EXPECT_EQ(g.at("MessageReference"), std::to_string(c.reference)) << hex;
    EXPECT_EQ(g.at("Number"), c.recipient) << hex;
    EXPECT_EQ(g.at("SMSC"), "+447785016005") << hex;
    EXPECT_EQ(g.at("DeliveryStatus"), std::to_string(c.status)) << hex;
    // The "+CDS:" length counts the octets after the service-centre field.
    EXPECT_EQ(length, hex.size() / 2 - 8) << hex;
    // The same text now goes through our decoder. Agreement with gammu on every field means that
    // the link tests don't rest on an error made alike in the script and in the decoder.
    const DecodedModemPdu d = DecodeModemPduFields(hex.c_str(), false, true);
    EXPECT_EQ(ModemPduKind::kStatusReport, d.kind) << hex;
    EXPECT_EQ(c.reference, d.reference) << hex;
    EXPECT_EQ(c.recipient, d.address) << hex;
    EXPECT_EQ(c.status, d.status) << hex;
  }
}

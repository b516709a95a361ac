// The compiler over the header files the services write: the gateway's web
// form, the mail worker's form and the gateway's notification list, each
// compiled and read back by tshark's MMS dissector field by field; the
// version "Auto" chooses, the fields' value forms, and the inputs refused.
#include "core/mms/mms_compile.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/wsp/wsp_header_scan.h"
#include "core/wsp/wsp_primitives.h"
#include "testing/peers.h"
#include "testing/test_home.h"
#include "testing/tshark_capture.h"
#include "testing/udp_pcap.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<unsigned char>;

// Each test gets a home directory of its own. CompileFixture takes the route through files on
// disk, while Build parses a text and builds the PDU in memory. Both hand back the PDU's bytes,
// which a test compares directly, searches with FieldOf or passes to Dissect.
class MmsCompile : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = MakeTestHome("mms-compile");
    // A fatal failure in SetUp makes gtest skip the test body, so no path is built on an empty
    // home_, where "/web" would lie at the root of the file system.
    ASSERT_FALSE(home_.empty());
  }
  void TearDown() override { RemoveTestHome(home_); }

  // Copies a fixture folder of tests/data into the home and compiles the
  // header file `name` in it; result the PDU written.
  Bytes CompileFixture(const std::string& folder, const std::string& name) {
    // The output lands beside the header file, so compiling a copy leaves the source tree
    // unchanged, and copying the whole folder brings along the files that lie beside the header.
    fs::copy(std::string(QUOR_TEST_DATA) + "/" + folder, home_ + "/" + folder,
             fs::copy_options::recursive);
    std::string error;
    const std::string header = home_ + "/" + folder + "/" + name;
    // ASSERT macros need a function that returns void, so a refusal is only recorded here and the
    // function goes on; a missing output then reads as empty bytes.
    EXPECT_EQ(CompileMmsHeaderFile(header, {}, error), 1) << error;
    return ReadBytes(GetMmsOutputPath(header));
  }

  // The PDU of a header text, its parts in the home.
  Bytes Build(const std::string& text, std::string* error = nullptr) {
    // The result of BuildMmsPdu is not looked at: a refusal shows as an empty PDU and a reason in
    // `error`. Each call overwrites that string, so one string can serve several calls.
    MmsHeaderFile file;
    ParseMmsHeaderText(text, file);
    Bytes pdu;
    std::string why;
    BuildMmsPdu(file, home_, {}, pdu, why);
    if (error != nullptr) *error = why;
    return pdu;
  }

  static Bytes ReadBytes(const std::string& path) {
    // The stream buffer iterators copy raw octets, whitespace included, and binary mode leaves CR
    // and LF as they are. A file that cannot be opened gives an empty vector.
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

  // tshark's fields of the PDU, pushed as an MMS message in one datagram.
  std::vector<TsharkField> Dissect(const Bytes& mms) {
    std::vector<TsharkField> fields =
        TsharkMmsPdu(home_ + "/mms.pcap",
                     std::string_view(reinterpret_cast<const char*>(mms.data()), mms.size()));
    EXPECT_FALSE(fields.empty());
    return fields;
  }

  std::string home_;
};

// The shown value of every field `name` in order.
std::vector<std::string> Shown(const std::vector<TsharkField>& packet, const std::string& name) {
  std::vector<std::string> shown;
  // FieldShow gives a single value; a field that repeats, such as the Content-Location of several
  // parts, needs this list.
  for (const TsharkField& f : FieldsNamed(packet, name)) shown.push_back(f.show);
  return shown;
}

using Strings = std::vector<std::string>;

TEST_F(MmsCompile, TsharkReadsTheGatewaysWebFormFieldByField) {
  if (!TsharkAvailable()) SKIP_WITHOUT_PEER("tshark");
  const std::vector<TsharkField> pdu = Dissect(CompileFixture("web", "WEB0002A.hdr"));
  EXPECT_TRUE(FieldsNamed(pdu, "_ws.malformed").empty());
  // Enumerated MMS values are shown as their raw octet. 0x80 is m-send-req for the message type,
  // and 0x80 and 0x81 are yes and no for the reports, so this message asks for a delivery report
  // but no read report.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"mmse.message_type", "0x80"},
      {"mmse.transaction_id", "0000002A"},
      {"mmse.mms_version", "1.0"},
      {"mmse.to", "+447700900001/TYPE=PLMN"},
      {"mmse.bcc", "+447700900002/TYPE=WAPP:Promo"},
      {"mmse.from", "+447700900009"},
      {"mmse.delivery_report", "0x80"},
      {"mmse.read_report", "0x81"},
      {"mmse.priority", "0x81"},
      {"mmse.message_class.id", "0x80"},
      {"mmse.ffheader", "X-Campaign"},
      {"wsp.parameter.upart.type", "application/smil"},
      {"wsp.parameter.start", "<WEB0002A.smil>"},
  };
  // A lookup by name says nothing about position, so the order is checked on its own below.
  for (const auto& [name, show] : expected) EXPECT_EQ(FieldShow(pdu, name), show) << name;
  // The fields in the order of the encapsulation: type, id, version first.
  Strings order;
  // The prefix test keeps the message's own fields and drops those of the push around it and of
  // the parts, which tshark names "wsp.".
  for (const TsharkField& f : pdu)
    if (f.name.rfind("mmse.", 0) == 0) order.push_back(f.name);
  // Without three entries, begin() + 3 would run past the end, so this check has to be fatal.
  ASSERT_GE(order.size(), 3u);
  EXPECT_EQ(Strings(order.begin(), order.begin() + 3),
            (Strings{"mmse.message_type", "mmse.transaction_id", "mmse.mms_version"}));
  // The subject's encoded word became its UTF-8 bytes under charset 106.
  const std::vector<TsharkField> subject = FieldsNamed(pdu, "mmse.subject");
  ASSERT_EQ(subject.size(), 1u);
  // Read octet by octet: 96 is the Subject code, 09 the value length, EA the charset (106 with the
  // high bit set), then seven octets of UTF-8 and the closing NUL. The length counts 1 + 7 + 1 =
  // 9.
  EXPECT_EQ(subject[0].value, "9609ea4772c3bcc39f6500");
  // The SMIL part comes last in the body; the start parameter checked above is what marks it as
  // the root.
  EXPECT_EQ(Shown(pdu, "wsp.header.content_location"),
            (Strings{"WEB0002A.txt", "photo.gif", "WEB0002A.smil"}));
  // The push's type, the message's, then the parts' (the line without a
  // type took the type of its extension).
  EXPECT_EQ(Shown(pdu, "wsp.header.content_type"),
            (Strings{"application/vnd.wap.mms-message", "application/vnd.wap.multipart.related",
                     "text/plain", "image/gif", "application/smil"}));
  EXPECT_EQ(Shown(pdu, "wsp.parameter.charset"), (Strings{"UTF-8", "UTF-8"}));
}

TEST_F(MmsCompile, TsharkReadsTheMailFormAndCopiedMailLinesStayOut) {
  if (!TsharkAvailable()) SKIP_WITHOUT_PEER("tshark");
  const std::vector<TsharkField> pdu = Dissect(CompileFixture("mail", "MAIL0001.HDR"));
  EXPECT_TRUE(FieldsNamed(pdu, "_ws.malformed").empty());
  // 0x84 is m-retrieve-conf, the message a phone gets when it fetches, unlike the web form's
  // m-send-req.
  EXPECT_EQ(FieldShow(pdu, "mmse.message_type"), "0x84");
  // "Auto" with a reply application id is 1.3.
  EXPECT_EQ(FieldShow(pdu, "mmse.mms_version"), "1.3");
  EXPECT_EQ(FieldShow(pdu, "mmse.message_id"), "20261218/02/1A2B3C4D");
  EXPECT_EQ(FieldShow(pdu, "mmse.from"), "Anna Sender <anna@example.com>");
  EXPECT_EQ(FieldShow(pdu, "mmse.date"), "Dec 18, 2026 02:46:58.000000000 UTC");
  EXPECT_EQ(FieldShow(pdu, "mmse.subject"), "Photos from the weekend");
  // Of the mail's own lines only the "X-" one travels; "Status: RO" and
  // Outlook's "Content-Class" share names with MMS fields but hold no
  // value of theirs.
  EXPECT_EQ(Shown(pdu, "mmse.ffheader"), (Strings{"X-Mailer"}));
  // "(none)" is what FieldShow gives for a field the packet does not have.
  EXPECT_EQ(FieldShow(pdu, "mmse.status"), "(none)");
  EXPECT_EQ(FieldShow(pdu, "mmse.content_class"), "(none)");
  EXPECT_EQ(Shown(pdu, "wsp.header.content_location"),
            (Strings{"body.txt", "beach.jpg", "Quorlink.smil"}));
  // There are three parts but two Content-IDs, so the lists do not pair up by index. The quotes
  // belong to the shown value, as the ID is sent as a WSP quoted string.
  EXPECT_EQ(Shown(pdu, "wsp.header.content_id"),
            (Strings{"\"<beach01@example.com>\"", "\"<Quorlink.smil>\""}));
  EXPECT_EQ(FieldShow(pdu, "wsp.header.name_string"), "X-Camera");
  EXPECT_EQ(FieldShow(pdu, "wsp.parameter.start"), "<Quorlink.smil>");
}

TEST_F(MmsCompile, TheNotificationListCompilesToTheNotificationsOwnBytes) {
  const Bytes pdu = CompileFixture("notification", "NOTE0001.hdr");
  // No parts and no Content-Type; the expiry in the very bytes the gateway
  // builds by hand for a week.
  Bytes expected = {0x8C, 0x82, 0x98};
  for (char c : std::string("0000BEEF")) expected.push_back(static_cast<unsigned char>(c));
  // The first 00 ends the transaction id, and 8D 90 is version 1.0. From has length 0F: the
  // address-present token 80, thirteen characters and a NUL make 15 octets.
  expected.insert(expected.end(), {0x00, 0x8D, 0x90, 0x89, 0x0F, 0x80});
  for (char c : std::string("+447700900009")) expected.push_back(static_cast<unsigned char>(c));
  // The plain ASCII subject goes out as a bare text, with neither a value length nor a charset.
  expected.insert(expected.end(), {0x00, 0x96});
  for (char c : std::string("(no subject)")) expected.push_back(static_cast<unsigned char>(c));
  // 75 30 is 30000. The expiry's length 05 covers the relative token 81, the integer's own length
  // 03 and its three octets 09 3A 80, which are 604800 seconds, or 7 * 86400.
  expected.insert(expected.end(), {0x00, 0x8A, 0x80, 0x8E, 0x02, 0x75, 0x30, 0x88, 0x05, 0x81, 0x03,
                                   0x09, 0x3A, 0x80, 0x83});
  for (char c : std::string("http://mms.example.com/m/0000BEEF"))
    expected.push_back(static_cast<unsigned char>(c));
  expected.push_back(0x00);
  EXPECT_EQ(pdu, expected);
  ASSERT_LE(pdu.size(), 2048u);
  // The skip stands after the byte comparison, so the exact encoding is tested on machines without
  // tshark too.
  if (!TsharkAvailable()) SKIP_WITHOUT_PEER("tshark");
  const std::vector<TsharkField> fields = Dissect(pdu);
  EXPECT_TRUE(FieldsNamed(fields, "_ws.malformed").empty());
  EXPECT_EQ(FieldShow(fields, "mmse.message_size"), "30000");
  EXPECT_EQ(FieldShow(fields, "mmse.expiry.rel"), "604800.000000000");
  EXPECT_EQ(FieldShow(fields, "mmse.content_location"), "http://mms.example.com/m/0000BEEF");
}

// The field `code` of a PDU, code byte included; empty when absent.
Bytes FieldOf(const Bytes& pdu, unsigned char code) {
  const unsigned char* cursor = pdu.data();
  const unsigned char* end = pdu.data() + pdu.size();
  // 0x84 is Content-Type, the last header field; what follows belongs to the body and cannot be
  // stepped over as fields. A search for 0x84 itself therefore gives an empty result.
  while (cursor < end && *cursor != 0x84) {
    const unsigned char* next = SkipWspField(cursor, end);
    // Only the first occurrence is returned, so a field that may repeat, such as To, has to be
    // checked on the whole PDU.
    if (*cursor == code) return Bytes(cursor, next);
    cursor = next;
  }
  return {};
}

// A field whose value is a text: code, characters, NUL. An application header's name has the same
// shape when its first letter is passed as the code.
Bytes TextBytes(unsigned char code, const std::string& text) {
  Bytes out = {code};
  out.insert(out.end(), text.begin(), text.end());
  out.push_back(0);
  return out;
}

TEST_F(MmsCompile, EachLineTakesItsFieldsValueForm) {
  struct Case {
    std::string line;
    unsigned char code;
    Bytes field;  // empty: no field written
  };
  // Dates are seconds since 1970: 2E BC 98 A1 is 784111777. Small integers take one octet with the
  // high bit set, so 100 becomes E4 and the length is 2, while 300 needs a length and two octets,
  // 02 01 2C. A text that starts at or above 0x80 gets a leading 7F, since its first octet would
  // otherwise read as a coded value. A retrieval mode that is no known word moves from field B4 to
  // the text field B5.
  const std::vector<Case> cases = {
      {"Expiry: 86400", 0x88, {0x88, 0x05, 0x81, 0x03, 0x01, 0x51, 0x80}},
      {"X-Mms-Expiry: Sun, 06 Nov 1994 08:49:37 GMT",
       0x88,
       {0x88, 0x06, 0x80, 0x04, 0x2E, 0xBC, 0x98, 0xA1}},
      {"Date: Sun, 06 Nov 1994 08:49:37 GMT", 0x85, {0x85, 0x04, 0x2E, 0xBC, 0x98, 0xA1}},
      // A copied mail date keeps its zone: 09:49:37 +0100 is 08:49:37 GMT.
      {"Date: Sun, 6 Nov 1994 09:49:37 +0100", 0x85, {0x85, 0x04, 0x2E, 0xBC, 0x98, 0xA1}},
      {"Date: Sun, 6 Nov 1994 03:49:37 -0500", 0x85, {0x85, 0x04, 0x2E, 0xBC, 0x98, 0xA1}},
      {"Delivery-time: 100", 0x87, {0x87, 0x02, 0x81, 0xE4}},
      {"From: Insert-address-token", 0x89, {0x89, 0x01, 0x81}},
      {"Message-size: 30000", 0x8E, {0x8E, 0x02, 0x75, 0x30}},
      {"X-Mms-Message-Count: 5", 0xAD, {0xAD, 0x85}},
      {"Status: Retrieved", 0x95, {0x95, 0x81}},
      {"Status: 200", 0x95, {0x95, 0xC8}},
      {"Response-status: Error-unspecified", 0x92, {0x92, 0x81}},
      {"X-MMS-Read-Reply: yes", 0x90, {0x90, 0x80}},
      {"X-Mms-Previously-Sent-By: 2,+4470",
       0xA0,
       {0xA0, 0x07, 0x82, '+', '4', '4', '7', '0', 0x00}},
      {"X-Mms-Previously-Sent-Date: 1,Sun, 06 Nov 1994 08:49:37 GMT",
       0xA1,
       {0xA1, 0x06, 0x81, 0x04, 0x2E, 0xBC, 0x98, 0xA1}},
      {"X-Mms-MM-Flags: Add-token,seen", 0xA4, {0xA4, 0x06, 0x80, 's', 'e', 'e', 'n', 0x00}},
      {"X-Mms-Mbox-Totals: Size-total-token,300", 0xAA, {0xAA, 0x04, 0x81, 0x02, 0x01, 0x2C}},
      {"X-Mms-Recommended-Retrieval-Mode: Manual", 0xB4, {0xB4, 0x80}},
      {"X-Mms-Recommended-Retrieval-Mode: later", 0xB5, TextBytes(0xB5, "later")},
      {"Message-id: \xC3\xA9t\xC3\xA9", 0x8B, {0x8B, 0x7F, 0xC3, 0xA9, 't', 0xC3, 0xA9, 0x00}},
      // Values the field cannot hold give no field.
      {"Priority: urgent", 0x8F, {}},
      {"Status: RO", 0x95, {}},
      {"Date: never", 0x85, {}},
      {"X-Mms-Limit: -1", 0xB3, {}},
      {"X-Mms-MM-Flags: Odd-token,seen", 0xA4, {}},
      {"Message-size: 99999999999", 0x8E, {}},
  };
  for (const Case& c : cases) {
    // The message type comes first because a header without a known one is refused, which would
    // make each case that expects no field pass for the wrong reason.
    const Bytes pdu = Build("Message-type: m-delivery-ind\r\n" + c.line + "\r\n");
    EXPECT_EQ(FieldOf(pdu, c.code), c.field) << c.line;
  }
}

TEST_F(MmsCompile, AutoIsTheLowestVersionThatDefinesEveryField) {
  struct Case {
    std::string lines;
    unsigned char version;
  };
  // The octet is 0x80 with the major number in bits 4 to 6 and the minor in the low four, so 1.2
  // is 92. Minor 15 stands for no minor, which makes "1" 9F. The version 9.9 is not taken over:
  // the choice falls back to Auto's, and the store field raises that to 1.2 even with the value
  // No.
  const std::vector<Case> cases = {
      {"Message-type: m-send-req\r\nX-MMS-MMS-Version: Auto\r\n", 0x90},
      {"Message-type: m-send-req\r\n", 0x90},  // no version line: as Auto
      {"Message-type: m-send-req\r\nX-Mms-Reply-Charging: Requested\r\n", 0x91},
      {"Message-type: m-read-rec-ind\r\nMMS-version: Auto\r\n", 0x91},
      {"Message-type: m-send-req\r\nX-Mms-Store: Yes\r\nX-Mms-MMS-Version: auto\r\n", 0x92},
      {"Message-type: m-send-req\r\nX-Mms-Applic-ID: app\r\n", 0x93},
      {"Message-type: m-send-req\r\nMMS-version: 1.2\r\n", 0x92},
      {"Message-type: m-send-req\r\nMMS-version: 1\r\n", 0x9F},
      {"Message-type: m-send-req\r\nMMS-version: 9.9\r\nX-Mms-Store: No\r\n", 0x92},
  };
  for (const Case& c : cases) {
    const Bytes pdu = Build(c.lines);
    EXPECT_EQ(FieldOf(pdu, 0x8D), (Bytes{0x8D, c.version})) << c.lines;
  }
}

TEST_F(MmsCompile, OnlyMmsNamesAndApplicationHeadersTravel) {
  // Lines of three kinds are mixed here: names that are dropped, including the text's own
  // Content-Type, repeats, and malformed or empty "X-" lines. A second Subject is dropped, while a
  // second To is a second recipient.
  const Bytes pdu = Build(
      "Received: from somewhere\r\nX-MMS-Message-type: m-retrieve-conf\r\n"
      "X-Quormedia-Received-From-VASP: shop\r\nD-TO: +4471\r\nX-Note: kept\r\n"
      "Content-Type: text/plain\r\nSubject: first\r\nSubject: second\r\nTo: +4472\r\nTo: +4473\r\n"
      "X Bad: name\r\nX-: empty\r\nX-Empty:\r\n");
  Bytes expected = {0x8C, 0x84, 0x8D, 0x90};
  // TextBytes('X', "-Note") spells the whole name "X-Note", and its value follows as a second
  // text. The header stands before Subject although its line comes first of the two anyway.
  for (const Bytes& piece :
       {TextBytes('X', "-Note"), Bytes{'k', 'e', 'p', 't', 0}, TextBytes(0x96, "first"),
        TextBytes(0x97, "+4472"), TextBytes(0x97, "+4473")})
    expected.insert(expected.end(), piece.begin(), piece.end());
  // An m-retrieve-conf without parts still carries its Content-Type.
  expected.insert(expected.end(), {0x84, 0xA3, 0x00});
  // The tail 84 A3 00 is Content-Type multipart/mixed followed by an entry count of zero.
  EXPECT_EQ(pdu, expected);
}

TEST_F(MmsCompile, AHeaderFileWithoutAKnownMessageTypeIsRefused) {
  std::string error;
  // A refusal leaves the PDU empty, so a caller has no half-built message in hand.
  EXPECT_TRUE(Build("Subject: hi\r\n", &error).empty());
  EXPECT_EQ(error, "the header file names no message type");
  EXPECT_TRUE(Build("Message-type: m-everything\r\n", &error).empty());
  EXPECT_EQ(error, "unknown message type \"m-everything\"");
}

TEST_F(MmsCompile, TheOutputIsTheHeaderNameWithAnUpperCaseMms) {
  // An extension is replaced whatever its case. A dot in a folder name or at the start of the file
  // name begins no extension, so ".MMS" is appended there.
  EXPECT_EQ(GetMmsOutputPath("/d/0001ABCD.hdr"), "/d/0001ABCD.MMS");
  EXPECT_EQ(GetMmsOutputPath("/d/x.y/name"), "/d/x.y/name.MMS");
  EXPECT_EQ(GetMmsOutputPath("/d/.hidden"), "/d/.hidden.MMS");
  EXPECT_EQ(GetMmsOutputPath("rel.HDR"), "rel.MMS");
  // The output would be loop.MMS, which differs from the input only in case; the refusal shows
  // that such names count as the same file.
  std::ofstream(home_ + "/loop.mms") << "Message-type: m-send-req\r\n";
  std::string error;
  EXPECT_EQ(CompileMmsHeaderFile(home_ + "/loop.mms", {}, error), 0);
  EXPECT_NE(error.find("its own output"), std::string::npos);
}

TEST_F(MmsCompile, ALongerHeaderFileIsRefusedNotCut) {
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before the compiler opens it.
  std::ofstream(home_ + "/big.hdr")
      << "Message-type: m-send-req\r\nSubject: " << std::string(200, 's') << "\r\n";
  MmsCompileOptions options;
  // The file holds 26 + 211 = 237 octets. Its first 100 would still hold a valid message type and
  // part of the subject, so cutting would send a plausible but shortened message.
  options.maxHeaderFileBytes = 100;
  std::string error;
  EXPECT_EQ(CompileMmsHeaderFile(home_ + "/big.hdr", options, error), 0);
  EXPECT_FALSE(fs::exists(home_ + "/big.MMS"));
  options.maxHeaderFileBytes = 1000;
  EXPECT_EQ(CompileMmsHeaderFile(home_ + "/big.hdr", options, error), 1) << error;
}

}  // namespace

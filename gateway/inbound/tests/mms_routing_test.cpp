// What the routing of received MMS reads out of the PDUs: the VASP queue
// record of reports and messages (recipients, senders in charsets, ids,
// values with line breaks), the mail post's header block, and the "(FM:"
// sender of the subject, which stays off unless its setting is on.
#include "gateway/inbound/mms_routing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "outside/halden/halden.h"
#include "testing/test_home.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Builds one text field as octets: the header code, the characters as they are, then a closing
// zero. Text(0x98, "t9") gives 98 't' '9' 00. No length or charset is put in front, so a field
// that needs them, such as the From values below, is spelled out octet by octet.
Bytes Text(unsigned char code, const std::string& text) {
  Bytes field = {code};
  field.insert(field.end(), text.begin(), text.end());
  field.push_back(0);
  return field;
}

// Joins the fields in the order given and adds nothing between them. The content type has to come
// last, because the body starts right behind it.
Bytes Pdu(std::initializer_list<Bytes> fields) {
  Bytes pdu;
  for (const Bytes& f : fields) pdu.insert(pdu.end(), f.begin(), f.end());
  return pdu;
}

// 0x8C is the code of the message type field. The octet after it tells the kinds apart: 0x84 for a
// retrieved message, 0x86 for a delivery report.
const Bytes kRetrieveConf = {0x8C, 0x84};
const Bytes kDeliveryInd = {0x8C, 0x86};
const Bytes kVersion = {0x8D, 0x92};
// multipart.mixed with no parts: the body starts right after.
const Bytes kContentType = {0x84, 0xA3};

TEST(MmsRoutingTest, TheQueueRecordComesFromTheRightFields) {
  struct Case {
    const char* name;
    Bytes message;
    std::string recipient;
    // Filled in the order recipient, sender address, message id.
    VaspQueueRecord expected;
  };
  // A report's To field (0x97) turns into the record's sender: a bare number gains "/TYPE=PLMN", a
  // mail address stays bare. In the From values 0x07 counts the seven octets that follow, and 0x05
  // counts the charset, three letters and the zero. Charset 0x84 (Latin-1) puts "?iso-8859-1?"
  // before the name, while 0xEA (UTF-8) leaves the name alone. The cut-short From announces 0x1E,
  // or 30 octets, with two present, and has to give an empty sender without reading past the
  // buffer.
  const std::vector<Case> cases = {
      {"delivery report",
       Pdu({kDeliveryInd, kVersion, Text(0x8B, "mid-1"), Text(0x97, "+447700900555")}),
       "+4412345/TYPE=PLMN",
       {"+4412345/TYPE=VASP:shop", "+447700900555/TYPE=PLMN", "mid-1"}},
      {"report to a mail address",
       Pdu({kDeliveryInd, Text(0x97, "ann@example.test")}),
       "+4412345",
       {"+4412345/TYPE=VASP:shop", "ann@example.test", ""}},
      {"message, recipient from its To, sender in Latin-1",
       Pdu({kRetrieveConf,
            kVersion,
            Text(0x8B, "id-7"),
            {0x89, 0x07, 0x80, 0x05, 0x84, 'Z', 'o', 'e', 0x00},
            Text(0x97, "+4499/TYPE=PLMN"),
            kContentType}),
       "",
       {"+4499/TYPE=VASP:shop", "?iso-8859-1?Zoe", "id-7"}},
      {"message, sender in UTF-8",
       Pdu({kRetrieveConf, {0x89, 0x07, 0x80, 0x05, 0xEA, 'Z', 'o', 'e', 0x00}, kContentType}),
       "+4411/TYPE=PLMN",
       {"+4411/TYPE=VASP:shop", "Zoe", ""}},
      {"message, insert-address token",
       Pdu({kRetrieveConf, {0x89, 0x01, 0x81}, kContentType}),
       "+4411",
       {"+4411/TYPE=VASP:shop", "", ""}},
      {"line breaks never reach the record",
       Pdu({kRetrieveConf, Text(0x8B, "a\r\nRecip2=x"), kContentType}),
       "+44\r\n11",
       {"+4411/TYPE=VASP:shop", "", "aRecip2=x"}},
      {"From cut short",
       Pdu({kRetrieveConf, {0x89, 0x1E, 0x80, 0x05}}),
       "+4411",
       {"+4411/TYPE=VASP:shop", "", ""}},
  };
  for (const Case& c : cases) {
    VaspQueueRecord r =
        MakeVaspQueueRecord("shop", c.recipient, nullptr, 0, c.message.data(), c.message.size());
    EXPECT_EQ(r.recipient, c.expected.recipient) << c.name;
    EXPECT_EQ(r.senderAddress, c.expected.senderAddress) << c.name;
    EXPECT_EQ(r.messageId, c.expected.messageId) << c.name;
  }
}

TEST(MmsRoutingTest, TheMailPostIsASendRequestToTheAddress) {
  // The message has its own To and content type, so the result shows which source and which
  // address win.
  const Bytes message = Pdu({kRetrieveConf, Text(0x98, "t9"), kVersion, Text(0x97, "+4411"),
                             Text(0x96, "hello"), kContentType});
  const Bytes notification = Pdu({{0x8C, 0x82}, {0x84, 0xB3}});
  const Bytes headers = BuildMailPostHeaders("bob@example.test", notification.data(),
                                             notification.size(), message.data(), message.size());
  // Type 0x80 replaces both 0x82 and 0x84, and the given address replaces "+4411". The content
  // type is the notification's 0xB3 and not the message's 0xA3, while the transaction id, version
  // and subject come from the message.
  const Bytes expected = Pdu({{0x8C, 0x80},
                              Text(0x98, "t9"),
                              kVersion,
                              Text(0x97, "bob@example.test"),
                              Text(0x96, "hello"),
                              {0x84, 0xB3}});
  EXPECT_EQ(headers, expected);
}

TEST(MmsRoutingTest, TheSubjectNamesASenderOnlyWhenSwitchedOn) {
  struct Case {
    const char* subject;
    const char* domain;
    const char* address;
  };
  const std::vector<Case> cases = {
      {"Hi (fm: bob)", "d.test", "bob@d.test"},
      {"(FM:alice@x.test) news", "d.test", "alice@x.test"},
      {"(Fm: carol)", "", "carol"},
      {"no marker here", "d.test", ""},
      {"(FM: )", "d.test", ""},
  };
  for (const Case& c : cases) {
    const Bytes message = Pdu({kRetrieveConf, Text(0x96, c.subject), kContentType});
    EXPECT_EQ(FindEmbeddedSenderAddress(message.data(), message.size(), c.domain), c.address)
        << c.subject;
  }

  const std::string home = MakeTestHome("mmsroute");
  ASSERT_FALSE(home.empty());
  MirelIniSetFilename((home + "/MIREL.INI").c_str());
  const Bytes message = Pdu({kRetrieveConf, Text(0x96, "x (FM: bob)"), kContentType});
  // The route is passed in and overwritten on success, so "shop" surviving the first call shows
  // that the switch was off.
  std::string route = "shop";
  CheckEmbedSenderAddress(message.data(), 0, message.size(), route);
  EXPECT_EQ(route, "shop");  // off by default
  MirelIniWriteProfileString("MIREL", "EmbedSenderAddressEnabled", "Yes");
  MirelIniWriteProfileString("MIREL", "DomainName", "relay.test");
  // The call is the same as before with nothing reset in between, so the new settings have to
  // count at once.
  CheckEmbedSenderAddress(message.data(), 0, message.size(), route);
  EXPECT_EQ(route, "bob@relay.test");
  RemoveTestHome(home);
}

TEST(MmsRoutingTest, OnlyARetrieveConfGoesByMail) {
  const Bytes report = Pdu({kDeliveryInd, Text(0x97, "+4411")});
  EXPECT_EQ(
      RouteInboundMMSToEMail("bob@example.test", "", nullptr, 0, report.data(), 0, report.size()),
      0);
}

}  // namespace

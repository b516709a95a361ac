// The four MM7 dialects' posts as independent readers take them: python3's
// email package splits each body into its parts, xmllint reads the SOAP
// and PAP documents with the elements each dialect names; peer-chosen
// texts stay text (escaped in XML, one line in headers and form fields);
// and the readers of the answers settle the batch as each dialect says.
#include "relay/connections/mm7_dialects.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "testing/pdu_layout.h"
#include "testing/peers.h"
#include "testing/run_command.h"
#include "testing/test_home.h"

namespace {

namespace fs = std::filesystem;

// gtest takes ownership of the environment and hands the same pointer back as its base type, hence
// the cast. It is registered during static initialization, before the tests run. Home() is called
// only from within test bodies, by which time gtest has run the environment's SetUp.
auto* const kHome = static_cast<TestHomeEnvironment*>(
    ::testing::AddGlobalTestEnvironment(new TestHomeEnvironment("dialects")));

// SplitPost puts this path between single quotes in a shell command, so the source directory must
// not contain an apostrophe.
const std::string kSplit =
    std::string(QUOR_SOURCE_DIR) + "/relay/connections/tests/data/split_post.py";

// A queued message of a text part and an image part.
const std::vector<unsigned char> kQueued = PduLayoutOctets(
    "8C80 98'Q1'00 8D90 89 01 81 97'+447700900001/TYPE=PLMN'00 82'b@example.org'00"
    "84A3 02 01 06 83 'Hello!' 01 04 9D 'GIF8'");

// The common starting point of the dialect tests, each of which changes its own copy before
// building a post. Several values are hostile on purpose. The subject holds XML markup, quotes and
// a line break followed by what looks like a header, and the VASP id holds angle brackets. A
// builder that forgets to escape or flatten a value then fails an exact comparison.
DialectRequest Request(VaspClientKind kind) {
  DialectRequest r;
  r.kind = kind;
  r.transactionId = "20261219120000-0000BEEF@relay.example";
  r.partTransactionId = "20261219120000-0000CAFE@relay.example";
  r.boundary = "---mime-boundary-00000001.00000002";
  r.sender = "+447700900009/TYPE=PLMN";
  // The number has no /TYPE=PLMN here while the sender has one, so the tests can see which dialect
  // adds the suffix and which takes it off.
  r.recipients = {"+447700900001", "b@example.org"};
  r.messageList = {"TO:+447700900001", "CC:b@example.org"};
  r.subject = "Fish & <chips> \"now\"\r\nX-Evil: 1";
  r.messageId = "20261219/12/0000BEEF@relay.example";
  r.contentType = "application/vnd.wap.multipart.mixed";
  r.createdUtc = "2026-12-19T12:00:00Z";
  r.messageClass = "Advertisement";
  r.priority = "High";
  r.deliveryReport = 1;
  r.readReport = 1;
  r.vaspId = "vasp<1>";
  r.vasId = "vas";
  return r;
}

// What the Python script reported about one post, plus the directory holding the decoded parts as
// files named part0, part1 and so on.
struct Split {
  // Stays -1 when the script prints no DEFECTS line, so a script that failed to run cannot pass
  // for a post with zero defects.
  int defects = -1;
  std::vector<std::string> parts;  // "i|type|name|cid|headers"
  std::string dir;
  // Reads in binary so that the octets compare exactly. A file that does not exist gives an empty
  // string, which then fails the comparison in the test.
  std::string Payload(size_t i) const {
    std::ifstream in(dir + "/part" + std::to_string(i), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
};

// Writes the post's body to a file, has the script take it apart, and turns the printed lines into
// a Split. The tag names the directory, so each post needs its own tag or it would overwrite the
// files of an earlier one.
Split SplitPost(const DialectPost& post, const std::string& tag) {
  Split split;
  split.dir = kHome->Home() + "/" + tag;
  fs::create_directories(split.dir);
  // The stream is a temporary that closes at the end of this statement, so the whole body is on
  // disk before the command below reads it.
  std::ofstream(split.dir + "/body", std::ios::binary) << post.body;
  // The content type carries double quotes around its parameters. Single quotes bring those
  // through the shell unchanged, but an apostrophe in the value would end the argument.
  std::istringstream out(RunCommand("python3 '" + kSplit + "' '" + post.contentType + "' '" +
                                    split.dir + "/body' '" + split.dir + "'"));
  for (std::string line; std::getline(out, line);) {
    // The offsets are the lengths of the prefixes: "DEFECTS=0" gives 0, and "PART
    // 0|text/xml||<mm7_msg>|" gives "0|text/xml||<mm7_msg>|".
    if (line.rfind("DEFECTS=", 0) == 0) split.defects = std::stoi(line.substr(8));
    if (line.rfind("PART ", 0) == 0) split.parts.push_back(line.substr(5));
  }
  return split;
}

// xmllint's reading of a document: well-formed, and the XPath values asked.
std::string Xpath(const std::string& file, const std::string& expression) {
  return XmllintXpath(file, expression);
}

bool WellFormed(const std::string& file) {
  // Starts as false, so a document counts as well-formed only when RunCommand reports success.
  bool ok = false;
  RunCommand("xmllint --noout --nonet '" + file + "' 2>/dev/null", &ok);
  return ok;
}

// Renders the one queued message for whichever dialect the request names. The check is an EXPECT
// because gtest's ASSERT macros need a function returning void; after a failure the test goes on
// with whatever was rendered.
MimeEntity Render(const DialectRequest& r) {
  MimeEntity mime;
  const QueuedPduFields queued = IndexQueuedPdu(kQueued.data(), kQueued.size());
  EXPECT_EQ(RenderDialectMessage(queued, r, MimeSettings{}, mime), kMimeConverted);
  return mime;
}

bool Peers() {
  return PeerInstalled("xmllint") && PythonModuleInstalled("email");
}

TEST(MM7Dialects, EricssonSubmitAndDeliverCarryTheirElementsEscaped) {
  if (!Peers()) SKIP_WITHOUT_PEER("xmllint and python3's email");
  // Both directions run through the same expectations, and the conditional ones show where they
  // differ: a submit leaves out the linked id, the date and the content type that a deliver
  // carries.
  for (const bool deliver : {false, true}) {
    DialectRequest r = Request(VaspClientKind::kEricssonMM7);
    r.deliver = deliver;
    r.reverseCharging = true;
    DialectPost post;
    ASSERT_EQ(BuildDialectPost(r, Render(r), post), 1);
    EXPECT_EQ(post.soapAction, deliver ? "\"MultiMediaDeliver\"" : "\"MultiMediaSubmit\"");
    // A tag for each direction, so that the second pass does not read the first one's files.
    const Split split = SplitPost(post, deliver ? "ericsson-d" : "ericsson-s");
    EXPECT_EQ(split.defects, 0);
    ASSERT_EQ(split.parts.size(), 3u) << post.body;
    // The fields are index, type, name, content id and headers; the name and the headers are empty
    // here.
    EXPECT_EQ(split.parts[0], "0|text/xml||<mm7_msg>|");
    // Thirteen characters reach just past the type, so the part's name and content id are left
    // open.
    EXPECT_EQ(split.parts[1].substr(0, 13), "1|text/plain|");
    EXPECT_EQ(split.Payload(1), "Hello!");
    EXPECT_EQ(split.Payload(2), "GIF8");
    const std::string xml = split.dir + "/part0";
    ASSERT_TRUE(WellFormed(xml)) << split.Payload(0);
    const std::string element = deliver ? "MultiMediaDeliver" : "MultiMediaSubmit";
    // An open XPath that every check below completes with an element name and the closing bracket.
    // Matching on local-name() keeps the checks independent of the namespace prefixes the builder
    // chose.
    const std::string at =
        "/*[local-name()=\"Envelope\"]/*[local-name()=\"Body\"]/*[local-name()=\"" + element +
        "\"]/*[local-name()=\"";
    // Text in XML: the line break is a character of the subject (read back
    // as XML has it, CR LF as LF), never markup.
    EXPECT_EQ(Xpath(xml, "string(" + at + "Subject\"])"), "Fish & <chips> \"now\"\nX-Evil: 1");
    EXPECT_EQ(Xpath(xml, "string(" + at + "VASP-ID\"])"), "vasp<1>");
    EXPECT_EQ(Xpath(xml, "count(" + at + "Recipient\"])"), "2");
    // The address forms swap with the direction. A submit adds /TYPE=PLMN to the recipient and
    // strips it from the sender, while a deliver passes both as the request holds them.
    EXPECT_EQ(Xpath(xml, "string(" + at + "Recipient\"][1])"),
              deliver ? "+447700900001" : "+447700900001/TYPE=PLMN");
    EXPECT_EQ(Xpath(xml, "string(" + at + "From\"])"),
              deliver ? "+447700900009/TYPE=PLMN" : "+447700900009");
    EXPECT_EQ(Xpath(xml, "string(" + at + "Message-Class\"])"), "Advertisement");
    EXPECT_EQ(Xpath(xml, "string(" + at + "Delivery-Report\"])"), "True");
    // XPath's string() of no node is the empty string, so for a submit this accepts an element
    // that is absent as well as one that is empty.
    EXPECT_EQ(Xpath(xml, "string(" + at + "Linked-ID\"])"), deliver ? r.messageId : "");
    EXPECT_EQ(Xpath(xml, "string(" + at + "Date\"])"), deliver ? r.createdUtc : "");
    EXPECT_EQ(Xpath(xml, "string(" + at + "Content-Type\"])"), deliver ? r.contentType : "");
  }
}

TEST(MM7Dialects, AnnyWaySubmitRequestHasOneRecipientGroupAndBothClasses) {
  if (!Peers()) SKIP_WITHOUT_PEER("xmllint and python3's email");
  DialectRequest r = Request(VaspClientKind::kMM7AnnyWay);
  r.messageClassSetting = "Informational";
  r.sender = "a&b@example.org";
  // A third kind of address beside the number and the mailbox; the checks below expect it as a
  // ShortCode element.
  r.recipients.push_back("12345");
  r.singleLevelMultipart = true;
  DialectPost post;
  ASSERT_EQ(BuildDialectPost(r, Render(r), post), 1);
  // The header value is a pair of quotes, not an empty string; the LogicaCMG post below is the one
  // that expects no action at all.
  EXPECT_EQ(post.soapAction, "\"\"");
  const Split split = SplitPost(post, "annyway");
  EXPECT_EQ(split.defects, 0);
  // One level: the message's parts stand beside the SOAP part.
  ASSERT_EQ(split.parts.size(), 3u) << post.body;
  EXPECT_EQ(split.Payload(1), "Hello!");
  const std::string xml = split.dir + "/part0";
  ASSERT_TRUE(WellFormed(xml)) << split.Payload(0);
  const std::string at =
      "/*[local-name()=\"Envelope\"]/*[local-name()=\"Body\"]/"
      "*[local-name()=\"submitRequest\"]/*[local-name()=\"";
  EXPECT_EQ(Xpath(xml, "string(" + at + "MM7-Version\"])"), "5.3.0");
  // Recipients has a single child, To, and all three addresses sit inside it. A second group would
  // raise this count, and a lost address would lower the next one.
  EXPECT_EQ(Xpath(xml, "count(" + at + "Recipients\"]/*)"), "1");
  EXPECT_EQ(Xpath(xml, "count(" + at + "Recipients\"]/*[local-name()=\"To\"]/*)"), "3");
  EXPECT_EQ(Xpath(xml, "string(" + at + "Recipients\"]/*/*[local-name()=\"ShortCode\"])"), "12345");
  EXPECT_EQ(
      Xpath(xml, "string(" + at + "SenderIdentification\"]/*[local-name()=\"SenderAddress\"])"),
      "a&b@example.org");
  // The order matters: the class set for the connection comes first and the message's own class
  // second.
  EXPECT_EQ(Xpath(xml, "string(" + at + "MessageClass\"][1])"), "Informational");
  EXPECT_EQ(Xpath(xml, "string(" + at + "MessageClass\"][2])"), "Advertisement");
  EXPECT_EQ(Xpath(xml, "string(" + at + "DeliveryReport\"])"), "true");
  EXPECT_EQ(Xpath(xml, "string(" + at + "Subject\"])"), "Fish & <chips> \"now\"\nX-Evil: 1");
  EXPECT_EQ(Xpath(xml,
                  "string(/*[local-name()=\"Envelope\"]/*[local-name()=\"Header\"]/"
                  "*[local-name()=\"Transaction-ID\"])"),
            "\n" + r.transactionId);  // xmllint's last line break dropped
}

TEST(MM7Dialects, LogicaCMGPushesAPapDocumentAndAnMSendReqPart) {
  if (!Peers()) SKIP_WITHOUT_PEER("xmllint and python3's email");
  for (const bool supportCC : {true, false}) {
    DialectRequest r = Request(VaspClientKind::kMM7LogicaCMG);
    r.supportCC = supportCC;
    r.singleLevelMultipart = true;  // no effect: the message part stays nested
    // This address tries to close the attribute it is written into and open a second address
    // element. Properly escaped, it leaves one address whose value reads back character for
    // character.
    r.recipients = {"+447700900001\"/><address address-value=\"x"};
    DialectPost post;
    ASSERT_EQ(BuildDialectPost(r, Render(r), post), 1);
    EXPECT_EQ(post.soapAction, "");
    EXPECT_NE(post.contentType.find("type=\"application/xml\""), std::string::npos);
    const Split split = SplitPost(post, supportCC ? "logica-cc" : "logica");
    EXPECT_EQ(split.defects, 0);
    // The nested message part is not counted itself. The split lists what lies inside it, so the
    // three are the PAP document, the text and the image.
    ASSERT_EQ(split.parts.size(), 3u) << post.body;
    EXPECT_EQ(split.parts[0], "0|application/xml||<mm7_msg>|");
    const std::string xml = split.dir + "/part0";
    ASSERT_TRUE(WellFormed(xml)) << split.Payload(0);
    EXPECT_EQ(Xpath(xml, "string(/pap/push-message/@push-id)"), r.transactionId);
    EXPECT_EQ(Xpath(xml, "count(/pap/push-message/address)"), "1");
    EXPECT_EQ(Xpath(xml, "string(/pap/push-message/address/@address-value)"), r.recipients[0]);
    EXPECT_EQ(split.Payload(1), "Hello!");
    // The m-send-req part's headers, as the email package reads them.
    const size_t at = post.body.find("X-Mms-Message-Type: m-send-req");
    ASSERT_NE(at, std::string::npos);
    // Runs from the start of the body to the blank line that ends the m-send-req headers, so the
    // XML part is included and the search for a stray X-Evil line covers both.
    const std::string head = post.body.substr(0, post.body.find("\r\n\r\n", at));
    // CR and LF each become a space, which is why two spaces stand before X-Evil.
    EXPECT_NE(head.find("Subject: Fish & <chips> \"now\"  X-Evil: 1\r\n"), std::string::npos);
    EXPECT_EQ(head.find("\r\nX-Evil"), std::string::npos);
    EXPECT_NE(head.find("X-Mms-Delivery-Report: yes"), std::string::npos);
    EXPECT_NE(head.find("X-Mms-transaction-ID: " + r.partTransactionId), std::string::npos);
    // With supportCC the To and Cc headers come from messageList, whose entries carry TO: and CC:
    // marks. Without it To is filled from recipients, recognizable by the quote that follows the
    // number, and no Cc for the second address appears.
    EXPECT_EQ(head.find("Cc: b@example.org\r\n") != std::string::npos, supportCC);
    EXPECT_NE(head.find(supportCC ? "To: +447700900001\r\n" : "To: +447700900001\""),
              std::string::npos);
  }
}

TEST(MM7Dialects, PHPMultipartPostIsAFormUploadWithItsFields) {
  if (!Peers()) SKIP_WITHOUT_PEER("python3's email");
  DialectRequest r = Request(VaspClientKind::kMM7PHPMultipartPost);
  DialectPost post;
  ASSERT_EQ(BuildDialectPost(r, Render(r), post), 1);
  EXPECT_EQ(post.contentType, "multipart/form-data; boundary=\"" + r.boundary + "\"");
  const Split split = SplitPost(post, "php");
  EXPECT_EQ(split.defects, 0);
  // Three form fields, for sender, recipients and subject, followed by one upload for each part of
  // the message.
  ASSERT_EQ(split.parts.size(), 5u) << post.body;
  EXPECT_EQ(split.parts[0].substr(0, 22), "0|text/plain|MMSFrom||");
  EXPECT_EQ(split.Payload(0), "+447700900009");
  // All recipients share one field, joined by commas.
  EXPECT_EQ(split.Payload(1), "+447700900001,b@example.org");
  EXPECT_EQ(split.Payload(2), "Fish & <chips> \"now\"  X-Evil: 1");
  EXPECT_EQ(split.parts[3].substr(0, 22), "3|text/plain|MMSFile[]");
  EXPECT_EQ(split.Payload(3), "Hello!");
  EXPECT_EQ(split.Payload(4), "GIF8");
}

TEST(MM7Dialects, AnswersSettleTheBatchAsEachDialectReadsThem) {
  using O = DialectReplyOutcome;
  const std::string ok = "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\n\r\n";
  // Each row pairs a raw HTTP reply with the reading it must give. The rows cover ids with
  // surrounding blanks, with a prefix and in both spellings, and a reply without id or status,
  // which settles an Ericsson deliver but rejects an AnnyWay one. They also cover the form post,
  // which goes by the HTTP status alone.
  const struct {
    VaspClientKind kind;
    bool deliver;
    std::string reply;
    O outcome;
    const char* remoteId;
    const char* statusText;
  } cases[] = {
      {VaspClientKind::kEricssonMM7, false, ok + "<x><Message-ID> m1 </Message-ID></x>", O::kSent,
       "m1", ""},
      {VaspClientKind::kEricssonMM7, false, ok + "<x><ns:MessageID>m2</ns:MessageID></x>", O::kSent,
       "m2", ""},
      {VaspClientKind::kEricssonMM7, true, ok + "<x/>", O::kSent, "", ""},
      {VaspClientKind::kMM7AnnyWay, true, ok + "<x/>", O::kRejected, "", ""},
      {VaspClientKind::kEricssonMM7, false, ok + "<Request-Status>2001</Request-Status>",
       O::kConnectionFailure, "", ""},
      {VaspClientKind::kMM7AnnyWay, false, ok + "<StatusCode>2001</StatusCode>", O::kMessageFailure,
       "", ""},
      {VaspClientKind::kMM7AnnyWay, false, ok + "<StatusCode>3003</StatusCode>",
       O::kOneRecipientOnly, "", ""},
      {VaspClientKind::kEricssonMM7, false, ok + "<StatusCode>1000</StatusCode>", O::kSent, "", ""},
      {VaspClientKind::kEricssonMM7, false, ok + "<StatusCode>1100</StatusCode>", O::kSent, "", ""},
      {VaspClientKind::kEricssonMM7, false,
       ok + "<StatusCode>4004</StatusCode><StatusText>No such user</StatusText>", O::kRejected, "",
       "No such user"},
      {VaspClientKind::kMM7AnnyWay, false,
       ok + "<StatusCode>4004</StatusCode><Status-Text>Gone</Status-Text>", O::kRejected, "",
       "Gone"},
      {VaspClientKind::kEricssonMM7, false, "HTTP/1.1 401 Unauthorized\r\n\r\n", O::kMessageFailure,
       "", ""},
      {VaspClientKind::kMM7LogicaCMG, false,
       ok + "<pap><push-response><response-result code=\"1000\" message-id=\"L-9\"/>"
            "</push-response></pap>",
       O::kSent, "L-9", ""},
      {VaspClientKind::kMM7LogicaCMG, false, ok + "<pap><response-result code=\"2000\"/></pap>",
       O::kRejected, "", "Failed"},
      {VaspClientKind::kMM7LogicaCMG, false, "HTTP/1.1 500 Oops\r\n\r\n", O::kMessageFailure, "",
       ""},
      {VaspClientKind::kMM7PHPMultipartPost, false, "HTTP/1.0 200 OK\r\n\r\nwhatever", O::kSent, "",
       ""},
      {VaspClientKind::kMM7PHPMultipartPost, false, "HTTP/1.0 403 No\r\n\r\n", O::kMessageFailure,
       "", ""},
  };
  for (const auto& c : cases) {
    DialectRequest r;
    r.kind = c.kind;
    r.deliver = c.deliver;
    // The first list names further codes that mean success, the second those worth a retry. So
    // 1100 reads as sent and 4004, in neither list, as rejected. 2001 becomes a connection failure
    // for Ericsson but a message failure for AnnyWay.
    const DialectReplyReading reading = ReadDialectReply(r, c.reply, "1100", "2001,4000");
    EXPECT_EQ(reading.outcome, c.outcome) << c.reply;
    EXPECT_EQ(reading.remoteId, c.remoteId) << c.reply;
    EXPECT_EQ(reading.statusText, c.statusText) << c.reply;
  }
  DialectRequest php;
  php.kind = VaspClientKind::kMM7PHPMultipartPost;
  // Both code lists are empty here, as this dialect looks at the status line and repeats it in the
  // error text.
  EXPECT_EQ(ReadDialectReply(php, "HTTP/1.1 404 Not Found\r\n\r\n", "", "").errorText,
            "MM7 - PHP Post - got unknown response - HTTP Status: 404 Not Found");
  DialectRequest ericsson;
  // A retry keeps the server's own words in the error text: code, status text and details, joined
  // by semicolons with the texts in quotes.
  EXPECT_EQ(ReadDialectReply(ericsson,
                             ok + "<StatusCode>2001</StatusCode><StatusText>busy</StatusText>"
                                  "<Details>later</Details>",
                             "", "2001")
                .errorText,
            "MM7 Retry Pending - MM7 returned StatusCode=2001;StatusText=\"busy\";"
            "Details=\"later\"");
}

}  // namespace

// The MM7 client's requests as independent readers take them: python3's
// email package splits the multipart/related body, xml.etree reads the SOAP
// part under the configured namespaces, tshark's mmse reads the message the
// attachment was made from.  Hostile values (quotes, angle brackets,
// ampersands in ids, addresses and subjects) stay text.
#include "relay/connections/mm7_client.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/base/socket_utils.h"
#include "outside/halden/halden.h"
#include "relay/connections/vasp_policy.h"
#include "relay/core/relay_files.h"
#include "testing/peers.h"
#include "testing/python_peer.h"
#include "testing/test_files.h"
#include "testing/test_home.h"
#include "testing/udp_pcap.h"
#include "testing/wait_for.h"

namespace {

// Cast back to its own type because the tests call Home() on it. Googletest owns the object, so
// nothing here deletes it.
const auto* const kHome = static_cast<TestHomeEnvironment*>(
    ::testing::AddGlobalTestEnvironment(new TestHomeEnvironment("mm7cli")));
const std::string kSplit = std::string(QUOR_TEST_DATA) + "/mm7_split.py";

// Puts the [VASP] header first, so a text begins with keys of that section and may open further
// sections after them. Each call replaces the whole file.
void WriteVaspIni(const std::string& name, const std::string& text) {
  const std::string path = GetVaspOutIniPath(name);
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << "[VASP]\r\n" << text;
}

// Appends a real zero byte, the end mark of a text value in the binary message.
std::string Text(std::string_view s) {
  return std::string(s) + '\0';
}

// A binary MMS: `type`, From, To and Cc, a subject, optional fields, and a
// multipart/related body of a UTF-8 text part and a GIF part.
std::string MakePdu(unsigned char type, const std::string& subject, const std::string& extra = {},
                    bool withContent = true) {
  // The type is the second byte of the message, and Build reads it back from there.
  std::string pdu = {'\x8C', static_cast<char>(type), '\x8D', '\x92'};
  const std::string from = "+447700900001/TYPE=PLMN";
  pdu += '\x89';
  // The length covers the 0x80 byte and the closing zero besides the address: 23 characters give
  // 25.
  pdu += static_cast<char>(from.size() + 2);
  pdu += '\x80';
  pdu += Text(from);
  pdu += '\x97' + Text("+447700900002/TYPE=PLMN");
  pdu += '\x97' + Text("+447700900003/TYPE=PLMN");
  pdu += '\x82' + Text("c&c@example.com");
  // An empty subject leaves the field out altogether, which lets a caller supply a differently
  // encoded one through `extra` without having two.
  if (!subject.empty()) pdu += '\x96' + Text(subject);
  pdu += extra;
  // A message without content ends before the content type, as the reports and the invalid format
  // case need it.
  if (!withContent) return pdu;
  pdu += "\x84\xB3";  // application/vnd.wap.multipart.related
  // 14 bytes although it shows 13 characters, as the accented letter takes two in UTF-8. Ampersand
  // and angle brackets check that part content is not escaped like XML.
  const std::string text = "h\xC3\xA9llo & <bye>";
  const std::string textType = "\x03\x83\x81\xEA";  // text/plain; charset=utf-8
  const std::string location = std::string("\x8E") + Text("hello.txt");
  // The length is given because the data holds zero bytes, at the first of which a plain string
  // literal would end.
  const std::string gif("GIF89a\x01\x00\x01\x00\x00\x00\x00;", 14);
  const std::string gifType = "\x9D";  // image/gif
  // The number of parts. Each part then gives its header length, its data length, the headers and
  // the data.
  pdu += '\x02';
  // Counts the content type and the location together, 4 and 11 bytes. This length and the next
  // are written as one byte each, so both must stay below 128.
  pdu += static_cast<char>(textType.size() + location.size());
  pdu += static_cast<char>(text.size());
  pdu += textType + location + text;
  pdu += '\x01';
  pdu += static_cast<char>(gif.size());
  pdu += gifType + gif;
  return pdu;
}

// For tests that only build requests, so no server has to listen at this address. The name must be
// the one given to WriteVaspIni for that file's keys to apply.
VaspOutSettings Connection(const std::string& name) {
  VaspOutSettings settings;
  settings.name = name;
  settings.kind = VaspClientKind::kMM7;
  settings.server = "127.0.0.1:1/mm7";
  return settings;
}

// What mm7_split.py reads of `request`.
std::string Split(const Mm7Request& request, const Mm7Keys& keys) {
  const std::string file = kHome->Home() + "/request.body";
  // A report has no body, only an envelope, and is read as plain XML. Otherwise the body goes to
  // the reader with a content type composed here from the request's boundary, whose start
  // parameter names the SOAP part.
  const bool report = request.body.empty();
  std::ofstream(file, std::ios::binary) << (report ? request.envelope : request.body);
  const std::string type = report ? "text/xml"
                                  : "multipart/related; boundary=\"" + request.boundary +
                                        "\"; type=\"text/xml\"; start=\"<mm7_msg>\"";
  return PythonOutput(kSplit, {file, type, keys.schema, kSoap11Envelope});
}

// What one build gives. `read` stays empty unless the result is kMm7Built, so a test checks the
// result first.
struct Built {
  int result = -1;
  Mm7Request request;
  Mm7Keys keys;
  std::string read;  // the independent reading
};

Built Build(const VaspOutSettings& settings, const std::string& pdu,
            const std::vector<std::string>& recipients, const std::vector<std::string>& listed,
            const std::string& sender = "+447700900001/TYPE=PLMN",
            const std::string& messageId = "id\"<&>'1") {
  // The batch holds pointers to the caller's lists. That works with temporaries in the call, since
  // they live until it ends and Built keeps neither list.
  Built built;
  built.keys = ReadMm7Keys(settings);
  Mm7Batch batch;
  batch.pdu = pdu;
  batch.messageType = static_cast<unsigned char>(pdu[1]);
  batch.messageId = messageId;
  batch.sender = sender;
  batch.recipients = &recipients;
  batch.first = 0;
  // The range is half open, from 0 up to but not including the size, so here the batch takes in
  // the whole list.
  batch.end = recipients.size();
  batch.messageRecipients = &listed;
  batch.subject = ReadMm7Subject(pdu);
  built.result = BuildMm7Request(settings, built.keys, batch, built.request);
  if (built.result == kMm7Built) built.read = Split(built.request, built.keys);
  return built;
}

// The line break pins the end of the line, so a value that goes on longer than expected does not
// match. The beginning is not pinned.
bool Has(const std::string& text, const std::string& line) {
  return text.find(line + "\n") != std::string::npos;
}

// The To and Cc of MakePdu in the same order, each with the prefix that tells the two apart. Both
// have to change together.
const std::vector<std::string> kListed = {"TO:+447700900002", "TO:+447700900003",
                                          "CC:c&c@example.com"};

TEST(Mm7Client, ContentRequestsReadBackUnderTheConfiguredNamespaces) {
  REQUIRE_PEER("python3");
  const std::string schema6 = std::string(kMm7SchemaPrefix) + "REL-6-MM7-1-4";
  // The second case also has a key that cannot be an element name and a line without an equals
  // sign; the envelope must still parse with them present. A key with an empty value becomes an
  // element without text, read as None.
  struct Case {
    const char* label;
    std::string ini;
    bool supportCC;
    bool forceBCC;
    std::vector<std::string> expect;
  } cases[] = {
      {"a retrieve-conf is a DeliverReq; the message's own To/Cc decide, displayOnly where the "
       "batch lacks the address",
       "NSSoapEnvelope=soapenv\r\n",
       true,
       false,
       {"root={" + std::string(kSoap11Envelope) + "}Envelope",
        "request={" + std::string(kMm7DefaultSchema) + "}DeliverReq", "Sender=Number:+447700900001",
        "Recipients=To(Number:+447700900002:displayOnly=true)|To(Number:+447700900003)|"
        "Cc(RFC2822Address:c&c@example.com:displayOnly=true)|Bcc(Number:+447700900009)",
        "Subject=A & <B> \"C\" 'D'", "Content=cid:mms_cid", "MM7Version=5.5.0"}},
      {"mm7SubmitReq turns it into a SubmitReq; ForceBCC puts the batch in one Bcc",
       "mm7SubmitReq=Yes\r\nVASPID=v<1>\r\nServiceCode=s\"c\r\nMM7Schema=" + schema6 +
           "\r\nMM7Version=6.8.0\r\n\r\n[AdditionalSettings]\r\nExtra=a<b\r\nEmpty=\r\n"
           "bad<name=x\r\nnoequals\r\n",
       true,
       true,
       {"request={" + schema6 + "}SubmitReq", "VASPID=v<1>", "SenderAddress=Number:+447700900001",
        "Recipients=Bcc(Number:+447700900003,Number:+447700900009)", "ServiceCode=s\"c",
        "DeliveryReport=true", "Priority=High", "ApplicID=app&1", "Extra=a<b", "Empty=None",
        "MM7Version=6.8.0"}},
      {"SupportCC off: one To with the batch in order",
       "",
       false,
       false,
       {"Recipients=To(Number:+447700900003,Number:+447700900009)"}},
  };
  // Three more header fields. The second case expects them back as DeliveryReport, Priority and
  // ApplicID, the last with its ampersand intact.
  const std::string extra = std::string("\x86\x80\x8F\x82\xB7") + Text("app&1");
  for (const Case& c : cases) {
    WriteVaspIni("peer", c.ini);
    VaspOutSettings settings = Connection("peer");
    // Set on the struct because Connection does not load the INI. That file serves only the keys
    // that ReadMm7Keys takes from it.
    settings.supportCC = c.supportCC;
    settings.forceBCC = c.forceBCC;
    // The batch is 3 and 9 while the message lists 2, 3 and c&c. With Cc supported, 3 is in both
    // and becomes a plain To, 2 and c&c are only listed and become displayOnly, and 9, which the
    // message does not name, goes to Bcc. ForceBCC and a connection without Cc name just the
    // batch.
    const Built built = Build(settings, MakePdu(0x84, "A & <B> \"C\" 'D'", extra),
                              {"+447700900003", "+447700900009"}, kListed);
    ASSERT_EQ(built.result, kMm7Built) << c.label;
    for (const std::string& line : c.expect)
      EXPECT_TRUE(Has(built.read, line)) << c.label << "\n" << line << "\n" << built.read;
    EXPECT_EQ(built.read.find("defect="), std::string::npos) << built.read;
    // The part must be exactly as long as the envelope, so the multipart framing neither adds to
    // it nor takes from it.
    EXPECT_TRUE(
        Has(built.read, "part=text/xml|<mm7_msg>|" + std::to_string(built.request.envelope.size())))
        << built.read;
    EXPECT_TRUE(Has(built.read, "part=multipart/related")) << built.read;
    EXPECT_TRUE(Has(built.read, "part=text/plain||14|h\xC3\xA9llo & <bye>")) << built.read;
    EXPECT_TRUE(Has(built.read, "part=image/gif||14")) << built.read;
  }
}

TEST(Mm7Client, TheAttachmentCarriesTheMessagePartForPartAsTsharkReadsIt) {
  REQUIRE_PEER("python3");
  REQUIRE_PEER("tshark");
  WriteVaspIni("parts", "");
  // The same message goes out in both layouts. The parts and their order must agree, and only the
  // number of multipart levels may differ.
  for (bool singleLevel : {false, true}) {
    VaspOutSettings settings = Connection("parts");
    settings.singleLevelMultipart = singleLevel;
    const std::string pdu = MakePdu(0x84, "parts");
    const Built built = Build(settings, pdu, {"+447700900002"}, kListed);
    ASSERT_EQ(built.result, kMm7Built);
    const std::vector<TsharkField> fields = TsharkMmsPdu(kHome->Home() + "/pdu.pcap", pdu);
    ASSERT_FALSE(fields.empty());
    EXPECT_TRUE(FieldsNamed(fields, "_ws.malformed").empty());
    // tshark's parts of the message: each "wsp.multipart" and the content
    // type that follows it.
    std::vector<std::string> types;
    // Set by the start of a part and cleared by the first content type after it. The content type
    // of the whole message comes before any part and is therefore not counted.
    bool inPart = false;
    for (const TsharkField& field : fields) {
      if (field.name == "wsp.multipart") inPart = true;
      if (inPart && field.name == "wsp.header.content_type") {
        types.push_back(field.show);
        inPart = false;
      }
    }
    ASSERT_EQ(types.size(), 2u);
    // The reading of the request, part for part in the message's order.
    std::vector<std::string> parts;
    // Stepping on by one after a match keeps the search from finding the same "part=" again. The 5
    // is the length of that word, left out of the line.
    for (size_t at = 0; (at = built.read.find("part=", at)) != std::string::npos; ++at) {
      const std::string line = built.read.substr(at + 5, built.read.find('\n', at) - at - 5);
      // Leaves out the containers and the SOAP part, which belong to the request, and keeps the
      // type up to the first bar for the rest.
      if (line.rfind("multipart/", 0) != 0 && line.rfind("text/xml", 0) != 0)
        parts.push_back(line.substr(0, line.find('|')));
    }
    ASSERT_EQ(parts.size(), 2u) << built.read;
    for (size_t i = 0; i < 2; ++i) EXPECT_EQ(types[i], parts[i]);
    // Nested, the message is a multipart of its own inside the request's.
    size_t multiparts = 0;
    for (size_t at = 0; (at = built.read.find("part=multipart/", at)) != std::string::npos; ++at)
      ++multiparts;
    EXPECT_EQ(multiparts, singleLevel ? 1u : 2u) << built.read;
  }
}

TEST(Mm7Client, ReportsAndTheEarlySchemaFollowTheirOwnRules) {
  REQUIRE_PEER("python3");
  const std::string early = std::string(kMm7SchemaPrefix) + "REL-5-MM7-1-1";
  WriteVaspIni("early", "MM7Schema=" + early + "\r\n");
  // Kept for all the builds of this test. Build reads the keys anew each time, so rewriting the
  // INI is enough to change them.
  VaspOutSettings settings = Connection("early");
  // A delivery report: recipient is the batch's sender, sender the batch's
  // one recipient; the status word from X-Mms-Status.
  const Built report = Build(settings, MakePdu(0x86, "", "\x95\x81", false), {"+447700900007"}, {},
                             "+447700900001/TYPE=PLMN", "a@b");
  ASSERT_EQ(report.result, kMm7Built);
  EXPECT_EQ(report.request.kind, Mm7RequestKind::kDeliveryReport);
  EXPECT_TRUE(Has(report.read, "request={" + early + "}DeliveryReportReq")) << report.read;
  EXPECT_TRUE(Has(report.read, "Recipient=Number:447700900001")) << report.read;
  EXPECT_TRUE(Has(report.read, "Sender=Number:447700900007")) << report.read;
  EXPECT_TRUE(Has(report.read, "MessageID=a-x40x-b")) << report.read;
  EXPECT_TRUE(Has(report.read, "MMStatus=Retrieved")) << report.read;
  EXPECT_NE(report.read.find("\nDate="), std::string::npos) << report.read;
  const size_t transaction = report.read.find("transaction=");
  EXPECT_NE(report.read.substr(transaction, report.read.find('\n', transaction) - transaction)
                .find("-temp-x40x-"),
            std::string::npos)
      << "the transaction id's at sign is escaped: " << report.read;

  // DeliveryReport false is not written in the early class.
  WriteVaspIni("early", "MM7Schema=" + early + "\r\nmm7SubmitReq=Yes\r\n");
  // Byte 0x81 after 0x86 stands for no report wanted, where the content test has 0x80 and reads
  // true. Here the element must be missing, not false.
  const Built submit = Build(settings, MakePdu(0x80, "s", "\x86\x81"), {"+447700900002"}, kListed);
  ASSERT_EQ(submit.result, kMm7Built);
  EXPECT_EQ(submit.read.find("DeliveryReport="), std::string::npos) << submit.read;
  // In this class SenderAddress is the bare address with its plus, while the Number elements of
  // the report above have lost theirs.
  EXPECT_TRUE(Has(submit.read, "SenderAddress=+447700900001")) << submit.read;

  // A read report on a connection that carries no reports, and a message
  // without content: nothing built.
  settings.disableDeliveryReport = true;
  EXPECT_EQ(Build(settings, MakePdu(0x87, "", "\x9B\x80", false), {"+1"}, {}).result,
            kMm7ReportNotCarried);
  // Switched back so that the next refusal can come only from the missing content.
  settings.disableDeliveryReport = false;
  EXPECT_EQ(Build(settings, MakePdu(0x80, "x", "", false), {"+1"}, {}).result, kMm7InvalidFormat);
}

TEST(Mm7Client, SubjectsAreTextOrTheLabelAndAddressesTakeTheirElement) {
  // Without a subject field the request carries a fixed label, not an empty subject.
  EXPECT_EQ(ReadMm7Subject(MakePdu(0x84, "", "", false)), "Multimedia Message");
  // An Encoded-string in ISO-8859-1 becomes UTF-8.
  const std::string latin = std::string("\x96\x06\x84\x7F") + Text("\xE9t\xE9");
  // The length 6 in this field counts the charset byte, the 0x7F quote, three letters and the
  // closing zero. The quote is needed because the first letter is above 0x7F.
  EXPECT_EQ(ReadMm7Subject(MakePdu(0x84, "", latin, false)), "\xC3\xA9t\xC3\xA9");
  // Five digits make a ShortCode and six a Number. +4477 is a Number in spite of its four digits,
  // and only the early class drops the plus. Markup characters in a mail address are escaped
  // before they enter the element.
  const struct {
    const char* address;
    bool early;
    const char* element;
  } cases[] = {
      {"a\"<b>@example.com", false,
       "<RFC2822Address>a&quot;&lt;b&gt;@example.com</RFC2822Address>"},
      {"12345/TYPE=PLMN", false, "<ShortCode>12345</ShortCode>"},
      {"123456", false, "<Number>123456</Number>"},
      {"+4477/TYPE=PLMN", false, "<Number>+4477</Number>"},
      {"+4477", true, "<Number>4477</Number>"},
  };
  for (const auto& c : cases) EXPECT_EQ(Mm7AddressElement(c.address, c.early), c.element);
}

// One batch through SendVaspBatchMM7 to python3's MM7 server, and what it
// leaves: the [Recipients] keys, the counters, the retry reason, MaxRecips
// and the report to the sender.
class SendVaspBatchMM7Test : public ::testing::Test {
 protected:
  // A directory named after the running test, so that what one test's server records cannot be
  // counted by another.
  void SetUp() override {
    if (!PeerInstalled("python3")) SKIP_WITHOUT_PEER("python3");
    record_ = kHome->Home() + "/" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::filesystem::create_directories(record_);
  }
  // Runs after a failed assertion as well, so the server and the kept connection do not outlive
  // the test. Both may have been dealt with already by the test body.
  void TearDown() override {
    StopPythonPeer(sink_);
    CloseSocket(worker_.kept.socket);
  }

  // Starts the server, which answers as `script` says, and prepares a matching connection and
  // queue entry. A `port` other than 0 points the connection elsewhere while the server still
  // runs. Fatal failures only leave this method, so callers wrap it in ASSERT_NO_FATAL_FAILURE.
  void Start(const std::string& script, uint16_t port = 0) {
    ASSERT_NO_FATAL_FAILURE(StartPythonPeer(std::string(QUOR_TEST_DATA) + "/mm7_sink.py",
                                            {record_, "--script", script}, sink_));
    WriteVaspIni("batch", "Protocol=MM7\r\nMaxRecips=2\r\nServer=127.0.0.1:" +
                              std::to_string(port != 0 ? port : sink_.port) + "/mm7\r\n");
    // A new worker has its counters and error text at their initial values. Its settings are then
    // loaded from the INI just written, the way a real connection gets them.
    worker_ = VaspWorker();
    worker_.name = "batch";
    ASSERT_EQ(LoadVaspOutSettings("batch", worker_.settings), 1);
    const std::string pdu = MakePdu(0x84, "batch");
    entry_ = VaspQueueEntry();
    entry_.name = "0000ABCD.MMS";
    entry_.iniPath = record_ + "/0000ABCD.INI";
    // Three recipients against MaxRecips=2, so a batch of the first two leaves r3 outside. Each
    // start writes the file again, which brings back keys that an earlier round removed.
    std::ofstream(entry_.iniPath, std::ios::binary)
        << "[Routing]\r\nMessageID=m-1\r\nSenderAddress=+447700900001/TYPE=PLMN\r\n"
           "[Recipients]\r\nr1=+447700900002/TYPE=PLMN\r\nr2=+447700900003/TYPE=PLMN\r\n"
           "r3=+447700900009/TYPE=PLMN\r\n";
    entry_.pdu.assign(pdu.begin(), pdu.end());
    entry_.messageType = 0x84;
    entry_.messageId = "m-1";
    entry_.sender = "+447700900001/TYPE=PLMN";
    entry_.recipients = {"+447700900002", "+447700900003", "+447700900009"};
    // Runs parallel to `recipients`: the key at an index names the INI line of the recipient at
    // the same index.
    entry_.keys = {"r1", "r2", "r3"};
    // Takes pointers into the entry's own copy, so it has to come after the assign.
    entry_.pduRecipients = GetPDURecipientList(entry_.pdu.data(), entry_.pdu.data() + pdu.size());
  }

  // The default value marks a key that is no longer there, which tells a settled recipient from
  // one still waiting.
  std::string Key(const char* key) {
    char value[100] = "";
    IniFileGetProfileString(entry_.iniPath.c_str(), "Recipients", key, "<gone>", value,
                            sizeof value);
    return value;
  }

  std::string record_;
  PythonPeer sink_;
  VaspWorker worker_;
  VaspQueueEntry entry_;
};

TEST_F(SendVaspBatchMM7Test, TheAnswerSettlesTheBatchAndOnlyIt) {
  // The first two answers settle the batch: its keys go and o is counted, and 4004 also brings a
  // report. The last two keep the keys for another try, count f and give a reason, and 3003 also
  // halves MaxRecips from 2 to 1.
  const struct {
    const char* script;
    const char* r1;
    uint32_t e, f, o;
    const char* errorText;
    bool report;
    const char* maxRecips;
  } cases[] = {
      {"1000", "<gone>", 0, 0, 1, "", false, "2"},
      {"4004", "<gone>", 0, 0, 1, "", true, "2"},
      {"2001", "+447700900002/TYPE=PLMN", 0, 1, 0, "MM7 Retry Pending", false, "2"},
      {"3003", "+447700900002/TYPE=PLMN", 0, 1, 0, "MM7 - got status code 3003", false, "1"},
  };
  for (const auto& c : cases) {
    // Clears the reports of the round before, so the count below belongs to this answer alone.
    std::filesystem::remove_all(GetMirelInDirectory());
    ASSERT_NO_FATAL_FAILURE(Start(c.script));
    // Set to 3 beforehand because every row expects 0: a server that answers, whatever it says,
    // resets this counter.
    worker_.e = 3;
    // The range is half open, so 0 and 2 send r1 and r2 and leave r3 alone.
    EXPECT_EQ(SendVaspBatchMM7(worker_, entry_, 0, 2), 1);
    EXPECT_EQ(Key("r1"), c.r1) << c.script;
    // Both recipients of the batch must share one fate, either both gone or both kept.
    EXPECT_EQ(Key("r2") == "<gone>", std::string(c.r1) == "<gone>") << c.script;
    EXPECT_EQ(Key("r3"), "+447700900009/TYPE=PLMN") << "outside the batch";
    EXPECT_EQ(worker_.e, c.e) << c.script;
    EXPECT_EQ(worker_.f, c.f) << c.script;
    EXPECT_EQ(worker_.o, c.o) << c.script;
    EXPECT_EQ(worker_.errorText.rfind(c.errorText, 0), 0u) << worker_.errorText;
    // With a report due, the batch of two recipients leaves two files.
    EXPECT_EQ(FilesBelow(GetMirelInDirectory(), ".RFC").size(), c.report ? 2u : 0u) << c.script;
    char maxRecips[16] = "";
    // Read from the file and not from the worker, since a lowered limit has to be stored in the
    // INI.
    IniFileGetProfileString(GetVaspOutIniPath("batch").c_str(), "VASP", "MaxRecips", "", maxRecips,
                            sizeof maxRecips);
    EXPECT_STREQ(maxRecips, c.maxRecips) << c.script;
    // The next start overwrites both members, so the server and the socket must be released while
    // their handles are still known.
    StopPythonPeer(sink_);
    CloseSocket(worker_.kept.socket);
    // Forgets the closed socket, so that TearDown does not close the same handle a second time.
    worker_.kept = {};
  }
}

TEST_F(SendVaspBatchMM7Test, ARefusedConnectionKeepsTheRecipientsAndCountsE) {
  // The connection points at a free port where nothing listens, while the server runs on its own
  // port.
  ASSERT_NO_FATAL_FAILURE(Start("1000", FreeLoopbackPort()));
  EXPECT_EQ(SendVaspBatchMM7(worker_, entry_, 0, 2), 1);
  // A failed connection counts in e and not in f, which counts the answers that ask for another
  // try.
  EXPECT_EQ(worker_.e, 1u);
  EXPECT_EQ(worker_.f, 0u);
  EXPECT_EQ(worker_.errorText.rfind("MM7 - unable to connect to server", 0), 0u);
  EXPECT_EQ(Key("r1"), "+447700900002/TYPE=PLMN");
  // The server was running all along, so an empty record shows that no request reached it by
  // another way.
  EXPECT_TRUE(FilesBelow(record_, ".head").empty());
}

}  // namespace

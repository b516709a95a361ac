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

#include "testing/peers.h"
#include "testing/python_peer.h"
#include "testing/test_home.h"
#include "testing/udp_pcap.h"

namespace {

const auto* const kHome = static_cast<TestHomeEnvironment*>(
    ::testing::AddGlobalTestEnvironment(new TestHomeEnvironment("mm7cli")));
const std::string kSplit = std::string(QUOR_TEST_DATA) + "/mm7_split.py";

void WriteVaspIni(const std::string& name, const std::string& text) {
  const std::string path = GetVaspOutIniPath(name);
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << "[VASP]\r\n" << text;
}

std::string Text(std::string_view s) {
  return std::string(s) + '\0';
}

// A binary MMS: `type`, From, To and Cc, a subject, optional fields, and a
// multipart/related body of a UTF-8 text part and a GIF part.
std::string MakePdu(unsigned char type, const std::string& subject, const std::string& extra = {},
                    bool withContent = true) {
  std::string pdu = {'\x8C', static_cast<char>(type), '\x8D', '\x92'};
  const std::string from = "+447700900001/TYPE=PLMN";
  pdu += '\x89';
  pdu += static_cast<char>(from.size() + 2);
  pdu += '\x80';
  pdu += Text(from);
  pdu += '\x97' + Text("+447700900002/TYPE=PLMN");
  pdu += '\x97' + Text("+447700900003/TYPE=PLMN");
  pdu += '\x82' + Text("c&c@example.com");
  if (!subject.empty()) pdu += '\x96' + Text(subject);
  pdu += extra;
  if (!withContent) return pdu;
  pdu += "\x84\xB3";  // application/vnd.wap.multipart.related
  const std::string text = "h\xC3\xA9llo & <bye>";
  const std::string textType = "\x03\x83\x81\xEA";  // text/plain; charset=utf-8
  const std::string location = std::string("\x8E") + Text("hello.txt");
  const std::string gif("GIF89a\x01\x00\x01\x00\x00\x00\x00;", 14);
  const std::string gifType = "\x9D";  // image/gif
  pdu += '\x02';
  pdu += static_cast<char>(textType.size() + location.size());
  pdu += static_cast<char>(text.size());
  pdu += textType + location + text;
  pdu += '\x01';
  pdu += static_cast<char>(gif.size());
  pdu += gifType + gif;
  return pdu;
}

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
  const bool report = request.body.empty();
  std::ofstream(file, std::ios::binary) << (report ? request.envelope : request.body);
  const std::string type = report ? "text/xml"
                                  : "multipart/related; boundary=\"" + request.boundary +
                                        "\"; type=\"text/xml\"; start=\"<mm7_msg>\"";
  return PythonOutput(kSplit, {file, type, keys.schema, kSoap11Envelope});
}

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
  Built built;
  built.keys = ReadMm7Keys(settings);
  Mm7Batch batch;
  batch.pdu = pdu;
  batch.messageType = static_cast<unsigned char>(pdu[1]);
  batch.messageId = messageId;
  batch.sender = sender;
  batch.recipients = &recipients;
  batch.first = 0;
  batch.end = recipients.size();
  batch.messageRecipients = &listed;
  batch.subject = ReadMm7Subject(pdu);
  built.result = BuildMm7Request(settings, built.keys, batch, built.request);
  if (built.result == kMm7Built) built.read = Split(built.request, built.keys);
  return built;
}

bool Has(const std::string& text, const std::string& line) {
  return text.find(line + "\n") != std::string::npos;
}

const std::vector<std::string> kListed = {"TO:+447700900002", "TO:+447700900003",
                                          "CC:c&c@example.com"};

TEST(Mm7Client, ContentRequestsReadBackUnderTheConfiguredNamespaces) {
  REQUIRE_PEER("python3");
  const std::string schema6 = std::string(kMm7SchemaPrefix) + "REL-6-MM7-1-4";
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
  const std::string extra = std::string("\x86\x80\x8F\x82\xB7") + Text("app&1");
  for (const Case& c : cases) {
    WriteVaspIni("peer", c.ini);
    VaspOutSettings settings = Connection("peer");
    settings.supportCC = c.supportCC;
    settings.forceBCC = c.forceBCC;
    const Built built = Build(settings, MakePdu(0x84, "A & <B> \"C\" 'D'", extra),
                              {"+447700900003", "+447700900009"}, kListed);
    ASSERT_EQ(built.result, kMm7Built) << c.label;
    for (const std::string& line : c.expect)
      EXPECT_TRUE(Has(built.read, line)) << c.label << "\n" << line << "\n" << built.read;
    EXPECT_EQ(built.read.find("defect="), std::string::npos) << built.read;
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
    for (size_t at = 0; (at = built.read.find("part=", at)) != std::string::npos; ++at) {
      const std::string line = built.read.substr(at + 5, built.read.find('\n', at) - at - 5);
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
  const Built submit = Build(settings, MakePdu(0x80, "s", "\x86\x81"), {"+447700900002"}, kListed);
  ASSERT_EQ(submit.result, kMm7Built);
  EXPECT_EQ(submit.read.find("DeliveryReport="), std::string::npos) << submit.read;
  EXPECT_TRUE(Has(submit.read, "SenderAddress=+447700900001")) << submit.read;

  // A read report on a connection that carries no reports, and a message
  // without content: nothing built.
  settings.disableDeliveryReport = true;
  EXPECT_EQ(Build(settings, MakePdu(0x87, "", "\x9B\x80", false), {"+1"}, {}).result,
            kMm7ReportNotCarried);
  settings.disableDeliveryReport = false;
  EXPECT_EQ(Build(settings, MakePdu(0x80, "x", "", false), {"+1"}, {}).result, kMm7InvalidFormat);
}

TEST(Mm7Client, SubjectsAreTextOrTheLabelAndAddressesTakeTheirElement) {
  EXPECT_EQ(ReadMm7Subject(MakePdu(0x84, "", "", false)), "Multimedia Message");
  // An Encoded-string in ISO-8859-1 becomes UTF-8.
  const std::string latin = std::string("\x96\x06\x84\x7F") + Text("\xE9t\xE9");
  EXPECT_EQ(ReadMm7Subject(MakePdu(0x84, "", latin, false)), "\xC3\xA9t\xC3\xA9");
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

}  // namespace

// The MM7 and PAP server up to its answer: who may post, the refusals and
// their statuses (nothing stored or sent for any of them), the dialects and
// their answers as xmllint reads them, the fields of the m-send-req as
// tshark's mmse dissector reads them, and reports turned back into the
// relay's own message ids.
#include "relay/web/mm7_server.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/base/base64.h"
#include "core/base/settings_keys.h"
#include "core/queue/queue_dirs.h"
#include "core/queue/queue_file.h"
#include "outside/ardent/ardent.h"
#include "outside/halden/halden.h"
#include "platform/shared_file.h"
#include "relay/core/message_store.h"
#include "relay/core/mm7_message_ids.h"
#include "relay/core/relay_files.h"
#include "relay/core/relay_settings.h"
#include "relay/web/relay_http.h"
#include "testing/peers.h"
#include "testing/push_sms_pcap.h"
#include "testing/run_command.h"
#include "testing/test_files.h"
#include "testing/test_home.h"
#include "testing/tshark_capture.h"
#include "testing/udp_pcap.h"
#include "testing/wait_for.h"

namespace {

const auto* const kHome = ::testing::AddGlobalTestEnvironment(new TestHomeEnvironment("mm7"));

namespace fs = std::filesystem;

std::string Home() {
  return HaldenDirectory(GetProgramDataDirectory);
}

constexpr char kSchema11[] =
    "http://www.3gpp.org/ftp/Specs/archive/23_series/23.140/schema/REL-5-MM7-1-1";

void AddVasp(const std::string& name, const std::string& password, bool inbound,
             const std::string& addresses = "") {
  unsigned char record[kVaspAccountRecordSize] = {};
  name.copy(reinterpret_cast<char*>(record) + kVaspNameOffset, name.size());
  password.copy(reinterpret_cast<char*>(record) + kVaspPasswordOffset, password.size());
  record[kVaspInboundOffset] = inbound ? 1 : 0;
  addresses.copy(reinterpret_cast<char*>(record) + kVaspAddressListOffset, addresses.size());
  ASSERT_NE(VASPAddUser(record), 0);
}

void WriteVaspIni(const std::string& account, const std::string& lines) {
  fs::create_directories(Home() + "VASPIN/" + account);
  std::ofstream(Home() + "VASPIN/" + account + "/VASP.INI") << "[VASP]\r\n" << lines;
}

std::string Basic(const std::string& user, const std::string& password) {
  return "Authorization: Basic " + Base64Encode(user + ":" + password) + "\r\n";
}

RelayRequest Request(const std::string& method, const std::string& headers, const std::string& body,
                     const std::string& client = "10.1.2.3", const std::string& target = "/mm7") {
  RelayRequest request;
  request.client = client;
  request.text = method + " " + target + " HTTP/1.1\r\nHost: mirel\r\n" + headers +
                 "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  request.headerLength = RequestHeaderLength(request.text);
  request.http11 = true;
  request.keepAlive = true;
  return request;
}

// A SOAP part and a content part under one boundary.
std::string Multipart(const std::string& soap, const std::string& content) {
  return "--b1\r\nContent-Type: text/xml\r\n\r\n" + soap + "\r\n--b1\r\n" + content +
         "\r\n--b1--\r\n";
}
const char kMultipartType[] = "Content-Type: multipart/related; boundary=\"b1\"; type=text/xml\r\n";
const char kTextPart[] = "Content-Type: text/plain\r\n\r\nhello";

std::string SubmitReq(const std::string& recipients, const std::string& extra = "") {
  return "<env:Envelope xmlns:env=\"http://schemas.xmlsoap.org/soap/envelope/\">\r\n"
         "<env:Header><mm7:TransactionID "
         "xmlns:mm7=\"urn:x\">T-1</mm7:TransactionID></env:Header>\r\n"
         "<env:Body><SubmitReq xmlns=\"urn:x\"><MM7Version>5.3.0</MM7Version>\r\n"
         "<SenderIdentification><VASPID>v</VASPID><SenderAddress><Number>+447700900001</Number>"
         "</SenderAddress></SenderIdentification>\r\n<Recipients>" +
         recipients + "</Recipients>\r\n" + extra +
         "<Subject>Hi</Subject><Content href=\"cid:c1\"/></SubmitReq></env:Body>\r\n"
         "</env:Envelope>";
}

std::string Body(const std::string& answer) {
  const size_t end = answer.find("\r\n\r\n");
  return end == std::string::npos ? "" : answer.substr(end + 4);
}

// What xmllint reads at `xpath` in `xml`; "(not well-formed)" when it
// cannot read the document at all.
std::string Xpath(const std::string& xml, const std::string& xpath) {
  const std::string file = Home() + "answer.xml";
  std::ofstream(file, std::ios::binary) << xml;
  bool ok = false;
  RunCommand("xmllint --nonet --noout '" + file + "' 2>&1", &ok);
  if (!ok) return "(not well-formed)";
  std::string quoted = "'";
  for (char c : xpath) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  std::string value =
      RunCommand("xmllint --nonet --xpath " + quoted + "' '" + file + "' 2>/dev/null");
  while (!value.empty() && value.back() == '\n') value.pop_back();
  return value;
}

size_t StoredFiles() {
  return FilesBelow(GetMMSDataDir(), ".MMS").size() + FilesBelow(GetMMSDataDir(), ".INI").size() +
         FilesBelow(GetQueueRootDir(), ".req").size() + FilesBelow(Home() + "VASPQ", ".MMS").size();
}

class Mm7 : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* dir : {"MIRELDATA", "Q", "VASPQ", "VASPIN", "VASPOUT"})
      fs::remove_all(Home() + dir);
    fs::remove(Home() + "VASPUSERS.DAT");
    std::ofstream(Home() + "MIREL.INI") << "[MIREL]\r\nHostName=mms.example\r\n";
    NameSettingsFiles();
    gRelaySettings.webPort = 8080;
    AddVasp("shop", "s3cret", true);
    AddVasp("closed", "s3cret", false);
    AddVasp("fenced", "s3cret", true, "10.9.9.9");
    AddVasp("10.1.2.4", "", true);
  }
};

TEST_F(Mm7, RefusalsGetTheirStatusAndNothingIsStoredOrSent) {
  const std::string good =
      Multipart(SubmitReq("<To><Number>+447700900123</Number></To>"), kTextPart);
  const std::string bomb =
      "<?xml version=\"1.0\"?><!DOCTYPE lolz [<!ENTITY lol \"lol\"><!ENTITY lol2 "
      "\"&lol;&lol;&lol;&lol;\">]>" +
      SubmitReq("<To><Number>&lol2;</Number></To>");
  struct Case {
    const char* name;
    RelayRequest request;
    const char* status;  // status line after the version
    const char* text;    // in the answer
  };
  const Case cases[] = {
      {"wrong password", Request("POST", Basic("shop", "S3CRET") + kMultipartType, good),
       "401 Auth Required", "Authorisation Required"},
      {"inbound off", Request("POST", Basic("closed", "s3cret") + kMultipartType, good),
       "401 Auth Required", "Authorisation Required"},
      {"outside the address list",
       Request("POST", Basic("fenced", "s3cret") + kMultipartType, good), "403 Forbidden",
       "Access not allowed for account fenced from IP address 10.1.2.3"},
      {"credentials in the path only",
       Request("POST", kMultipartType, good, "10.1.2.3", "/mm7/shop=s3cret"), "401 Auth Required",
       "Authorisation Required"},
      {"a GET", Request("GET", Basic("shop", "s3cret"), ""), "200 OK",
       "<Details>HTTP GET not supported on MM7 interface</Details>"},
      {"no content type", Request("POST", Basic("shop", "s3cret"), good), "200 OK",
       "Missing Content-type header"},
      {"no boundary",
       Request("POST", Basic("shop", "s3cret") + "Content-Type: multipart/related\r\n", good),
       "200 OK", "Multipart MIME boundary invalid or missing"},
      {"no second part",
       Request("POST", Basic("shop", "s3cret") + kMultipartType, "--b1\r\n" + SubmitReq("")),
       "200 OK", "Closing MIME boundary not found"},
      {"an entity bomb",
       Request("POST", Basic("shop", "s3cret") + kMultipartType, Multipart(bomb, kTextPart)),
       "200 OK", "declarations are not accepted"},
      {"an entity bomb in a report",
       Request("POST", Basic("shop", "s3cret") + "Content-Type: text/xml\r\n", bomb), "200 OK",
       "declarations are not accepted"},
      {"no recipients",
       Request("POST", Basic("shop", "s3cret") + kMultipartType,
               Multipart(SubmitReq(""), kTextPart)),
       "200 OK", "No valid recipients"},
      {"a report without a transaction id",
       Request("POST", Basic("shop", "s3cret") + "Content-Type: text/xml\r\n",
               "<DeliveryReportReq><MessageID>x</MessageID></DeliveryReportReq>"),
       "200 OK", "Missing transaction id in request"},
  };
  for (const Case& c : cases) {
    const std::string answer = AnswerMM7Request(c.request);
    EXPECT_EQ(answer.rfind(std::string("HTTP/1.1 ") + c.status + "\r\n", 0), 0u) << c.name << "\n"
                                                                                 << answer;
    EXPECT_NE(answer.find(c.text), std::string::npos) << c.name << "\n" << answer;
    if (answer.find(" 200 OK") != std::string::npos) {
      EXPECT_EQ(Xpath(Body(answer), "string(//*[local-name()='StatusCode'])"), "4003") << c.name;
    }
    EXPECT_EQ(StoredFiles(), 0u) << c.name;
  }

  // The transport rule comes first, even for a good account.
  std::ofstream(Home() + "MIREL.INI")
      << "[MIREL]\r\nHostName=mms.example\r\nMM7SSLRequired=Yes\r\n";
  const std::string answer =
      AnswerMM7Request(Request("POST", Basic("shop", "s3cret") + kMultipartType, good));
  EXPECT_EQ(answer.rfind("HTTP/1.1 403 Forbidden\r\n", 0), 0u) << answer;
  EXPECT_NE(answer.find("SSL/TLS is required for MM7 connections"), std::string::npos);
  EXPECT_EQ(StoredFiles(), 0u);
}

TEST_F(Mm7, TheAddressAccountIsTakenOnlyWhenNoNamedAccountAnswers) {
  const std::string good = Multipart(SubmitReq(""), kTextPart);
  // Unknown name: the account named by the client's address.
  std::string answer =
      AnswerMM7Request(Request("POST", Basic("nobody", "x") + kMultipartType, good, "10.1.2.4"));
  EXPECT_NE(answer.find("No valid recipients"), std::string::npos) << answer;
  // A known name with a wrong password: refused, the address account not tried.
  answer = AnswerMM7Request(Request("POST", Basic("shop", "x") + kMultipartType, good, "10.1.2.4"));
  EXPECT_EQ(answer.rfind("HTTP/1.1 401 Auth Required\r\n", 0), 0u) << answer;
}

TEST_F(Mm7, EachDialectAnswersInItsOwnVocabularyWithEveryValueEscaped) {
  const std::string hostile = "T</TransactionID><x a=\"1\">&amp;'";
  struct Case {
    Mm7Dialect dialect;
    bool error;
    const char* xpath;
    const char* value;
  };
  const Case cases[] = {
      {Mm7Dialect::kSubmit, false,
       "string(//*[local-name()='SubmitRsp']/*[local-name()='MessageID'])", "id@mms"},
      {Mm7Dialect::kSubmit, true,
       "string(//*[local-name()='RSErrorRsp']//*[local-name()='Details'])", "bad <&> \"text\""},
      {Mm7Dialect::kDeliver, true,
       "string(//*[local-name()='VASPErrorRsp']//*[local-name()='StatusCode'])", "4003"},
      {Mm7Dialect::kDeliver, false,
       "string(//*[local-name()='DeliverRsp']/*[local-name()='ServiceCode'])", "sc&1"},
      {Mm7Dialect::kDeliveryReport, false,
       "string(//*[local-name()='DeliveryReportRsp']//*[local-name()='StatusCode'])", "1000"},
      {Mm7Dialect::kReadReply, false,
       "string(//*[local-name()='ReadReplyRsp']//*[local-name()='StatusText'])", "Success"},
      {Mm7Dialect::kSubmit, false, "string(//*[local-name()='TransactionID'])",
       "T</TransactionID><x a=\"1\">&amp;'"},
      {Mm7Dialect::kRel5Submit, false,
       "string(//*[local-name()='submitResponse']/*[local-name()='Message-ID'])", "id@mms"},
      {Mm7Dialect::kRel5Deliver, true,
       "string(//*[local-name()='deliverResponse']/*[local-name()='Status-Text'])",
       "Unsupported Operation - bad <&> \"text\""},
      {Mm7Dialect::kRel5Submit, false, "string(//*[local-name()='Transaction-ID'])",
       "T</TransactionID><x a=\"1\">&amp;'"},
      {Mm7Dialect::kEarlySubmit, false,
       "string(//*[local-name()='MultiMediaSubmitResponse']/*[local-name()='Message-ID'])",
       "id@mms"},
      {Mm7Dialect::kEarlyDeliver, true,
       "string(//*[local-name()='MultiMediaDeliverResponse']/*[local-name()='Request-Status'])",
       "4003"},
      {Mm7Dialect::kEarlySubmit, false, "string(//*[local-name()='Transaction-ID'])",
       "T</TransactionID><x a=\"1\">&amp;'"},
      {Mm7Dialect::kPap, false, "string(//push-response/@push-id)",
       "T</TransactionID><x a=\"1\">&amp;'"},
      {Mm7Dialect::kPap, false, "string(//response-result/@message-id)", "id@mms"},
      {Mm7Dialect::kPap, true, "string(//response-result/@desc)", "bad <&> \"text\""},
      {Mm7Dialect::kPap, true, "string(//response-result/@code)", "2000"},
  };
  for (const Case& c : cases) {
    Mm7AnswerFields f;
    f.dialect = c.dialect;
    f.transactionId = hostile;
    f.pushId = hostile;
    f.schema = kSchema11;
    f.serviceCode = "sc&1";
    if (c.error)
      f.error = "bad <&> \"text\"";
    else
      f.messageId = "id@mms";
    EXPECT_EQ(Xpath(BuildMM7AnswerBody(f), c.xpath), c.value) << c.xpath;
  }
}

// The m-send-req of a submission as a connection receives it: the
// account's MMSRouting sends every recipient to the connection "shop".
TEST_F(Mm7, SubmittedFieldsReachTheMessageAsTsharkReadsThem) {
  if (!TsharkAvailable()) SKIP_WITHOUT_PEER("tshark");
  WriteVaspIni("shop", "MMSRouting=shop\r\n");
  std::string nine, eleven;
  for (int i = 0; i < 11; ++i) {
    const std::string to = "<To><Number>+4477009002" + std::to_string(10 + i) + "</Number></To>";
    if (i < 9) nine += to;
    eleven += to;
  }
  struct Case {
    std::string recipients;
    std::string extra;
    size_t to;
    const char* version;
    const char* messageClass;
    const char* priority;
  };
  const Case cases[] = {
      {nine, "<MessageClass>advertizement</MessageClass><Priority>High</Priority>", 9, "1.0",
       "0x81", "0x82"},
      {eleven,
       "<MessageClass>Spam</MessageClass><Priority>Urgent</Priority><ApplicID>app</ApplicID>", 0,
       "1.3", "(none)", "(none)"},
  };
  for (const Case& c : cases) {
    fs::remove_all(Home() + "VASPQ");
    const std::string answer =
        AnswerMM7Request(Request("POST", Basic("shop", "s3cret") + kMultipartType,
                                 Multipart(SubmitReq(c.recipients, c.extra), kTextPart)));
    ASSERT_NE(answer.find("<StatusCode>1000</StatusCode>"), std::string::npos) << answer;
    const std::vector<std::string> pdus = FilesBelow(Home() + "VASPQ", ".MMS");
    ASSERT_EQ(pdus.size(), 1u);
    const std::vector<TsharkField> fields =
        TsharkMmsPdu(Home() + "sendreq.pcap", ReadTextFile(pdus[0]));
    ASSERT_FALSE(fields.empty());
    EXPECT_TRUE(FieldsNamed(fields, "_ws.malformed").empty());
    EXPECT_EQ(FieldShow(fields, "mmse.message_type"), "0x80");
    EXPECT_EQ(FieldShow(fields, "mmse.mms_version"), c.version);
    EXPECT_EQ(FieldShow(fields, "mmse.subject"), "Hi");
    EXPECT_EQ(FieldShow(fields, "mmse.from"), "+447700900001/TYPE=PLMN");
    EXPECT_EQ(FieldsNamed(fields, "mmse.to").size(), c.to);
    EXPECT_EQ(FieldShow(fields, "mmse.message_class.id"), c.messageClass);
    EXPECT_EQ(FieldShow(fields, "mmse.priority"), c.priority);
  }
}

// The schema an account names decides how the SubmitRsp gives the message
// id; a SOAP part written on one line is answered on one line.
TEST_F(Mm7, TheSchemaAndTheRequestsLayoutShapeTheAnswer) {
  const std::string prefix = "http://www.3gpp.org/ftp/Specs/archive/23_series/23.140/schema/";
  struct Case {
    std::string schema;
    bool oneLine;
    const char* id;  // what the MessageID holds: "escaped", "plain" or "none"
  };
  const Case cases[] = {
      {prefix + "REL-5-MM7-1-2", false, "plain"},
      {prefix + "REL-5-MM7-1-1", false, "escaped"},
      {prefix + "REL-5-MM7-1-0", false, "none"},
      {"http://www.3gpp.org/MMS/Rel5/MM7/v0.09", true, "none"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.schema);
    WriteVaspIni("shop", "MMSRouting=shop\r\nMM7Schema=" + c.schema + "\r\n");
    std::string soap = SubmitReq("<To><Number>+447700900123</Number></To>");
    if (c.oneLine) {
      std::string flat;
      for (char ch : soap)
        if (ch != '\r' && ch != '\n') flat += ch;
      soap = flat;
    }
    const std::string answer = AnswerMM7Request(
        Request("POST", Basic("shop", "s3cret") + kMultipartType, Multipart(soap, kTextPart)));
    const std::string body = Body(answer);
    EXPECT_EQ(Xpath(body, "string(//*[local-name()='StatusCode'])"), "1000") << answer;
    EXPECT_EQ(Xpath(body, "namespace-uri(//*[local-name()='SubmitRsp'])"), c.schema);
    EXPECT_EQ(body.find('\n') == std::string::npos, c.oneLine) << body;
    const std::string id = Xpath(body, "string(//*[local-name()='MessageID'])");
    if (std::string(c.id) == "none") {
      EXPECT_EQ(id, "");
    } else if (std::string(c.id) == "escaped") {
      EXPECT_NE(id.find("-x2Fx-"), std::string::npos) << id;
      EXPECT_NE(id.find("-x40x-mms.example"), std::string::npos) << id;
      EXPECT_EQ(id.find('/'), std::string::npos) << id;
    } else {
      EXPECT_NE(id.find("/"), std::string::npos) << id;
      EXPECT_NE(id.find("@mms.example"), std::string::npos) << id;
    }
  }
}

// Connection recipients whose queue entry cannot be written are lost
// copies: named in the answer, which never reports them delivered.
TEST_F(Mm7, ALostQueueEntryIsNamedInTheAnswer) {
  WriteVaspIni("shop", "MMSRouting=shop\r\n");
  std::ofstream(Home() + "VASPQ") << "not a directory";
  const std::string answer = AnswerMM7Request(
      Request("POST", Basic("shop", "s3cret") + kMultipartType,
              Multipart(SubmitReq("<To><Number>+447700900123</Number></To>"), kTextPart)));
  const std::string body = Body(answer);
  EXPECT_EQ(Xpath(body, "string(//*[local-name()='RSErrorRsp']//*[local-name()='StatusCode'])"),
            "4003")
      << answer;
  EXPECT_NE(Xpath(body, "string(//*[local-name()='Details'])")
                .find("Delivery failed for 1 of 1 recipients: +447700900123"),
            std::string::npos)
      << answer;
  EXPECT_EQ(Xpath(body, "string(//*[local-name()='MessageID'])"), "");
  fs::remove(Home() + "VASPQ");
}

TEST_F(Mm7, AReportNamingAnIdTheRelaySentOutReachesTheSendersHandset) {
  if (!TsharkAvailable()) SKIP_WITHOUT_PEER("tshark");
  WriteVaspIni("shop", std::string("MM7Schema=") + kSchema11 + "\r\n");
  ASSERT_EQ(AddMM7MessageIDTracking("far/77", "20261219/12/0000BEEF@mms.example"), 1);
  const std::string report =
      "<env:Envelope xmlns:env=\"http://schemas.xmlsoap.org/soap/envelope/\"><env:Header>"
      "<TransactionID>R-9</TransactionID></env:Header><env:Body><DeliveryReportReq>"
      "<MM7Version>5.3.0</MM7Version><MessageID>far-x2Fx-77</MessageID>"
      "<Recipient><Number>+447700900555</Number></Recipient>"
      "<Sender><Number>+447700900123</Number></Sender>"
      "<Date>2026-12-19T12:00:00Z</Date><MMStatus>Expired</MMStatus>"
      "</DeliveryReportReq></env:Body></env:Envelope>";
  const std::string answer = AnswerMM7Request(
      Request("POST", Basic("shop", "s3cret") + "Content-Type: text/xml\r\n", report));
  EXPECT_EQ(Xpath(Body(answer),
                  "string(//*[local-name()='DeliveryReportRsp']//*[local-name()='StatusCode'])"),
            "1000")
      << answer;
  EXPECT_EQ(Xpath(Body(answer), "string(//*[local-name()='TransactionID'])"), "R-9");
  const std::vector<std::string> files = FilesBelow(GetQueueRootDir(), ".req");
  ASSERT_EQ(files.size(), 1u);
  SharedFile file;
  ASSERT_EQ(OpenShared(files[0], kAccessRead, kShareRead, Disposition::kOpenExisting, file), 1);
  SmsQueueMessage msg;
  ASSERT_EQ(LoadSMSMessage(file, msg), 1);
  const std::string pcap = Home() + "report.pcap";
  ASSERT_TRUE(WritePushSmsPcap(pcap, msg.UDH, msg.Data));
  const std::vector<std::vector<TsharkField>> packets = TsharkPdmlFields(pcap);
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_TRUE(FieldsNamed(packets[0], "_ws.malformed").empty());
  EXPECT_EQ(FieldShow(packets[0], "mmse.message_type"), "0x86");
  EXPECT_EQ(FieldShow(packets[0], "mmse.message_id"), "20261219/12/0000BEEF@mms.example");
  EXPECT_EQ(FieldShow(packets[0], "mmse.status"), "0x80");
}

TEST_F(Mm7, AnUnsupportedPapTypeIsRefusedNotAnsweredAsSuccess) {
  const std::string control =
      "<?xml version=\"1.0\"?><pap><push-message a=\"1\" b=\"2\" push-id=\"p-3\">"
      "<address address-value=\"WAPPUSH=+447700900123/TYPE=PLMN@ppg.example\"/>"
      "</push-message></pap>";
  const std::string content =
      "Content-Type: application/vnd.wap.mms-message\r\nX-MMS-Message-Type: m-read-rec-ind\r\n"
      "\r\nx";
  const std::string answer = AnswerMM7Request(
      Request("POST", Basic("shop", "s3cret") + "Content-Type: multipart/related; boundary=b1\r\n",
              Multipart(control, content)));
  EXPECT_EQ(answer.rfind("HTTP/1.1 202 Accepted\r\n", 0), 0u) << answer;
  EXPECT_EQ(Xpath(Body(answer), "string(//push-response/@push-id)"), "p-3");
  EXPECT_EQ(Xpath(Body(answer), "string(//response-result/@code)"), "2000");
  EXPECT_EQ(StoredFiles(), 0u);
}

}  // namespace

// OTA settings sends: the kinds the root texts set and what the three
// orders make of them, the provisioning security (SEC and a MAC openssl
// computes alike), the push as one SMS or segments with each kind's port
// headers, the form checks and defaults against a document fixture per
// form, values that stay one value (xmllint reads them back), the answer
// that shows the document, the file entry that never leaves "OTA", and the
// refusals that queue nothing and leave no staging file.
#include "gateway/web/ota_send.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/base/text_utils.h"
#include "core/gateway/gateway_settings.h"
#include "core/queue/queue_dirs.h"
#include "core/queue/queue_dirs_testing.h"
#include "core/queue/unique_names.h"
#include "gateway/wap/wap_push_pdu.h"
#include "gateway/web/ota_forms.h"
#include "gateway/web/tests/web_test_support.h"
#include "gateway/web/wap_push_send.h"
#include "gateway/web/web_send.h"
#include "outside/halden/halden.h"
#include "testing/pcap_file.h"
#include "testing/peers.h"
#include "testing/queued_files.h"
#include "testing/run_command.h"
#include "testing/test_files.h"
#include "testing/tshark_capture.h"

namespace {

namespace fs = std::filesystem;

class OtaSendTest : public WebQueueTestHome {
 protected:
  OtaSendTest() : WebQueueTestHome("ota") {}
  void SetUp() override {
    WebQueueTestHome::SetUp();
    savedDebugXml_ = gSettings.debugXmlSettings;
  }
  void TearDown() override {
    gSettings.debugXmlSettings = savedDebugXml_;
    WebQueueTestHome::TearDown();
  }
  static WebRequest Get(const std::string& query) { return WebGetRequest(query); }
  static WebRequest Post(const std::string& query, const std::string& body) {
    WebRequest r;
    r.text = "POST /?" + query +
             " HTTP/1.0\r\nHost: gw\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    r.headerLength = r.text.size();
    r.text += body;
    r.clientAddress = "127.0.0.1";
    return r;
  }
  static std::string Serve(WebRequest r) {
    return AnswerTo(r, [](WebRequest& q) { ProcessWebSendRequest(q); });
  }
  // The files staged and kept in "TEMP" of the private data directory.
  size_t StagedFiles() {
    const std::string dir = HaldenDirectory(GetPrivateDataDirectory) + "TEMP";
    size_t count = 0;
    std::error_code ignored;
    for (const auto& e : fs::directory_iterator(dir, ignored)) count += e.is_regular_file();
    return count;
  }
  std::string Body(const std::string& answer) {
    const size_t blank = answer.find("\r\n\r\n");
    return blank == std::string::npos ? "" : answer.substr(blank + 4);
  }
  std::string File(const std::string& name) const {
    std::ifstream in(home_ + "/" + name, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  int savedDebugXml_ = 0;
};

std::string Fixture(const std::string& name) {
  std::ifstream in(std::string(QUOR_TEST_DATA) + "/" + name, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool XmllintAvailable() {
  return RunCommand("xmllint --version >/dev/null 2>&1 && echo y") == "y\n";
}

bool OpensslAvailable() {
  return RunCommand("openssl version >/dev/null 2>&1 && echo y") == "y\n";
}

TEST(OtaValues, EntitiesAndDoubledDollarsKeepAValueLiteralInTheDocument) {
  const struct {
    const char* value;
    const char* escaped;
  } cases[] = {
      {"plain", "plain"},
      {"a&b<c>\"d\"'e'", "a&amp;b&lt;c&gt;&quot;d&quot;&apos;e&apos;"},
      {"$(user)$", "$$(user)$$"},  // no WBXML variable
      {"&$", "&amp;$$"},
  };
  for (const auto& c : cases) EXPECT_EQ(EscapeOtaValue(c.value), c.escaped) << c.value;
}

TEST_F(OtaSendTest, RootTextsSetKindsThatTheThreeOrdersTurnIntoCompilerHeaderAndPorts) {
  struct Case {
    const char* what;
    const char* text;
    OtaKindSet preset;
    OtaKind compiler, header, ports;
    const char* logKind;
  };
  using K = OtaKind;
  const Case cases[] = {
      {"no root text: browser settings", "<doc/>", 0, K::kBrowser, K::kBrowser, K::kBrowser,
       "WAPOTA"},
      {"CHARACTERISTIC-LIST sets nothing", "<characteristic-list>", 0, K::kBrowser, K::kBrowser,
       K::kBrowser, "WAPOTA"},
      {"a bookmark preset keeps the list's compiler, takes the bookmarks header",
       "<CHARACTERISTIC-LIST>", OtaBit(K::kBookmarks), K::kBrowser, K::kBookmarks, K::kBrowser,
       "WAPOTA"},
      {"SyncSettings preset with a list: the SyncSettings compiler, header and ports",
       "<CHARACTERISTIC-LIST>", OtaBit(K::kSyncSettings), K::kSyncSettings, K::kSyncSettings,
       K::kSyncSettings, "WAPOTASyncML"},
      {"WV settings: compiler, the WV header, the WV ports", "<WVSettings>", 0, K::kWvSettings,
       K::kWvSettings, K::kWvSettings, "WAPOTA"},
      {"WV under a SyncSettings preset: SyncSettings first in each order", "<WVSettings>",
       OtaBit(K::kSyncSettings), K::kSyncSettings, K::kSyncSettings, K::kSyncSettings,
       "WAPOTASyncML"},
      {"OMA under a SyncSettings preset: OMA compiler, OMA header, push ports",
       "<wap-provisioningdoc >", OtaBit(K::kSyncSettings), K::kOmaProvisioning, K::kOmaProvisioning,
       K::kOmaProvisioning, "OMAOTA"},
      {"SI with an OMA preset: the SI compiler and header", "<si><indication/></si>",
       OtaBit(K::kOmaProvisioning), K::kSi, K::kSi, K::kOmaProvisioning, "OMAOTA"},
      {"the first root text found wins (the list before si)", "<si></si><CHARACTERISTIC-LIST>", 0,
       K::kBrowser, K::kBrowser, K::kBrowser, "WAPOTA"},
      {"sl with attributes", "<SL href='x'/>", 0, K::kSl, K::kSl, K::kOmaProvisioning, "WAPOTA"},
      {"co", "<co>", 0, K::kCo, K::kCo, K::kOmaProvisioning, "WAPOTA"},
      {"DRM rights", "<o-ex:rights xmlns:o-ex='x'>", 0, K::kDrmRights, K::kDrmRights,
       K::kOmaProvisioning, "WAPOTA"},
      {"ROAP trigger", "<roap:roapTrigger>", 0, K::kRoapTrigger, K::kRoapTrigger,
       K::kOmaProvisioning, "WAPOTA"},
      {"emn", "<emn mailbox='m'/>", 0, K::kEmn, K::kEmn, K::kOmaProvisioning, "WAPOTA"},
      {"SyncML", "<SyncML>", 0, K::kSyncMl, K::kSyncMl, K::kOmaProvisioning, "WAPOTA"},
      {"push-to-talk: no header, its own ports",
       "<characteristic type='APPLICATION'><parm name='APPID' value='w-nokia-poc-group'/>", 0,
       K::kPushToTalk, K::kPushToTalk, K::kPushToTalk, "WAPOTA"},
      {"push-to-talk needs all three texts", "<characteristic APPID>", 0, K::kBrowser, K::kBrowser,
       K::kBrowser, "WAPOTA"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const OtaPushPlan plan = PlanOtaPush(DetectOtaKinds(c.text, c.preset));
    EXPECT_EQ(plan.compiler, c.compiler);
    EXPECT_EQ(plan.header, c.header);
    EXPECT_EQ(plan.ports, c.ports);
    EXPECT_STREQ(plan.logKind, c.logKind);
  }
  bool recognised = true;
  DetectOtaKinds("<doc/>", 0, &recognised);
  EXPECT_FALSE(recognised);
}

// openssl's HMAC-SHA1 of `data`, upper case: under the text `pin`, or under
// the key given as hexadecimal digits.
std::string OpensslMac(const std::string& home, const std::string& data, const std::string& pin,
                       const std::string& hexKey) {
  const std::string file = home + "/mac.bin";
  std::ofstream(file, std::ios::binary) << data;
  const std::string key =
      hexKey.empty() ? "-hmac '" + pin + "'" : "-mac HMAC -macopt hexkey:" + hexKey;
  std::string out = RunCommand("openssl dgst -sha1 " + key + " -r '" + file + "' 2>/dev/null");
  out = out.substr(0, out.find(' '));
  for (char& c : out) c = static_cast<char>(ToUpperChar(static_cast<unsigned char>(c)));
  return out;
}

TEST_F(OtaSendTest, SecAndTheMacAsOpensslComputesThem) {
  const std::string wbxml = "\x01\x0B\x6A\x00\x45\xC6\x01";
  struct Case {
    const char* what;
    const char* pin;
    const char* type;
    unsigned sec;
    std::string key;  // hexadecimal; empty: the PIN text is the key
  };
  const Case cases[] = {
      {"15 digits, NETWPIN any case: odd, 9 in the low half", "262019876543210", "netwpin", 0x80,
       "2926108967452301"},
      {"14 digits: 1 in the low half, F in the last high half", "26201987654321", "NETWPIN", 0x80,
       "21261089674523F1"},
      {"USERNETWPIN with a user PIN after the IMSI", "262019876543210:1234", "USERNETWPIN", 0x82,
       "2926108967452301" + TextToHex("1234")},
      {"USERPIN: the text", "1234", "USERPIN", 0x81, ""},
      {"no type: the text", "1234", "", 0x81, ""},
  };
  const OtaDocumentKind& oma = GetOtaDocumentKind(OtaKind::kOmaProvisioning);
  EXPECT_EQ(OtaContentType(oma, "", "", {}), "B6");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string& key = c.key;
    const std::string type = OtaContentType(
        oma, c.pin, c.type, {reinterpret_cast<const unsigned char*>(wbxml.data()), wbxml.size()});
    ASSERT_EQ(type.size(), 2u * 47);
    EXPECT_EQ(type.substr(0, 10), "1F2DB691" + std::string(c.sec == 0x80   ? "80"
                                                           : c.sec == 0x81 ? "81"
                                                                           : "82"));
    EXPECT_EQ(type.substr(10, 2), "92");
    EXPECT_EQ(type.substr(92), "00");
    EXPECT_EQ(ProvisioningSecValue(c.pin, c.type), c.sec);
    if (!c.key.empty()) {
      EXPECT_EQ(TextToHex(ProvisioningKey(c.pin, c.type)), key);
    }
    if (!OpensslAvailable()) continue;
    std::string mac;
    for (size_t i = 12; i + 1 < 92; i += 2)
      mac += static_cast<char>(HexDigitValue(type[i]) * 16 + HexDigitValue(type[i + 1]));
    EXPECT_EQ(mac, OpensslMac(home_, wbxml, c.pin, key));
  }
  // The SyncSettings and WV forms: value lengths 49 and 86.
  EXPECT_EQ(OtaContentType(GetOtaDocumentKind(OtaKind::kSyncSettings), "1", "", {}).substr(0, 14),
            "1F3102020B81EA");
  EXPECT_EQ(OtaContentType(GetOtaDocumentKind(OtaKind::kWvSettings), "1", "", {}).substr(0, 4),
            "1F56");
  if (!OpensslAvailable()) SKIP_WITHOUT_PEER("openssl");
}

TEST_F(OtaSendTest, PushTextsGoAsOneSmsOrSegmentsWithEachKindsPortHeaders) {
  struct Case {
    size_t length;
    bool ref16;
    OtaKind ports;
    std::vector<size_t> pieces;
    std::string single, segment;  // the headers, up to the concatenation values
  };
  const Case cases[] = {
      {266, false, OtaKind::kBrowser, {266}, "060504C34FC002", ""},
      {267, false, OtaKind::kBrowser, {256, 11}, "", "0B0504C34FC0020003"},
      {267, true, OtaKind::kSyncSettings, {254, 13}, "", "0C0504C34CC0020804"},
      {266, false, OtaKind::kWvSettings, {266}, "060504C34D23F0", ""},
      {600, false, OtaKind::kOmaProvisioning, {256, 256, 88}, "", "0B05040B8423F00003"},
      {10, false, OtaKind::kPushToTalk, {10}, "060504C34DC34D", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.length) + (c.ref16 ? " 16-bit" : ""));
    fs::remove_all(GetQueueRootDir());
    gSettings.concatRef16Bit = c.ref16;
    std::string push;
    for (size_t i = 0; i < c.length; ++i) push += "0123456789ABCDEF"[i % 16];
    const OtaPushPlan plan = SingleKindPlan(c.ports, "WAPOTA");
    WebRequest request = Get("PhoneNumber=%2B4412345");
    const std::string answer = AnswerTo(request, [&](WebRequest& r) {
      WebSendFields f;
      std::string reason;
      ASSERT_EQ(ReadWebSendFields(r, f, reason), 1);
      SendOtaPush(r, f, plan, 0x7B, push, kMaxOtaFormPushText, "Invalid Format for OTA File");
    });
    EXPECT_NE(answer.find("Message Submitted"), std::string::npos) << answer;
    const std::vector<QueuedFile> files = Queued();
    ASSERT_EQ(files.size(), c.pieces.size());
    size_t at = 0;
    for (size_t n = 0; n < files.size(); ++n) {
      const SmsQueueMessage& m = *files[n].msg;
      EXPECT_EQ(std::string(m.Data), push.substr(at, c.pieces[n]));
      at += c.pieces[n];
      EXPECT_EQ(m.Binary, 1);
      EXPECT_EQ(m.dcs, gSettings.binaryDCS & 0xFF);
      const std::string udh = m.UDH;
      if (files.size() == 1) {
        EXPECT_EQ(udh, c.single);
      } else {
        EXPECT_EQ(udh.substr(0, c.segment.size()), c.segment);
        char tail[16];
        std::snprintf(tail, sizeof tail, c.ref16 ? "007B%02X%02X" : "7B%02X%02X",
                      static_cast<unsigned>(files.size()), static_cast<unsigned>(n + 1));
        EXPECT_EQ(udh.substr(c.segment.size()), tail);
      }
    }
  }
}

TEST_F(OtaSendTest, FormChecksRefuseWithTheirMessages) {
  struct Case {
    std::string query;
    const char* message;
  };
  const Case cases[] = {
      {"OTA_NAME=n", "OTA_BEARER parameter missing"},
      {"OTA_BEARER=WAP&OTA_NAME=n", "Invalid value for OTA_BEARER:  WAP"},
      {"OTA_BEARER=gprs", "OTA_NAME parameter missing"},
      {"OTA_BEARER=gprs&OTA_NAME=n&OTA_PROXY=proxy.example",
       "OTA_PROXY (proxy.example) is not a valid IP address"},
      {"OTA_BEARER=GSM/CSD&OTA_NAME=n&OTA_PROXY=10.0.0",
       "OTA_PROXY (10.0.0) is not a valid IP address"},
      {"OTA_BEARER=GPRS&OTA_NAME=n&OTA_PPP_AUTHTYPE=plain",
       "Invalid value for OTA_PPP_AUTHTYPE:  plain"},
      {"OTA_BEARER=GPRS&OTA_NAME=n&OTA_PPP_LOGINTYPE=x", "Invalid value for OTA_PPP_LOGINTYPE:  x"},
      {"OTA_BEARER=GPRS&OTA_NAME=n&OTA_PROXY_LOGINTYPE=x",
       "Invalid value for OTA_PROXY_LOGINTYPE:  x"},
      {"OTA_BEARER=GPRS&OTA_NAME=n&OTA_PORT=abc", "Invalid value for OTA_PORT:  abc"},
      {"OTA_BEARER=GPRS&OTA_NAME=n&OTA_PORT=0", "Invalid value for OTA_PORT:  0"},
      {"OTA_BEARER=GPRS&OTA_NAME=n&OTA_CSD_CALLTYPE=x", "Invalid value for OTA_CSD_CALLTYPE:  x"},
      {"OTA_BEARER=GPRS&OTA_NAME=n&OTA_CSD_CALLSPEED=2400",
       "Invalid value for OTA_CSD_CALLSPEED:  2400"},
      {"OTA_BEARER=GPRS&OTA_NAME=%3Cb%3E", nullptr},
      {"OTA_BEARER=GSM/SMS&OTA_NAME=n&OTA_PROXY=proxy.example", nullptr},
      {"OTA_BEARER=GPRS&OTA_NAME=a%0Db", "Invalid value for OTA_NAME:  control character"},
      {"OTA_BEARER=GPRS&OTA_NAME=caf%E9", "Invalid value for OTA_NAME:  not UTF-8 text"},
      {"OTA_BEARER=GPRS&OTA_NAME=%ED%A0%80", "Invalid value for OTA_NAME:  not UTF-8 text"},
      // 48 letters and a two-byte character: cut before it, not inside.
      {"OTA_BEARER=GPRS&OTA_NAME=" + std::string(48, 'n') + "%C3%A9", nullptr},
      {"OTASYNCML_NAME=s", "OTASYNCML_HOSTADDR parameter required"},
      {"OTASYNCML_HOSTADDR=h&OTASYNCML_TASK_URI=t",
       "OTASYNCML_CONTACTS_URI or OTASYNCML_CALENDAR_URI parameter required"},
      {"OTAIMPS_NAME=i", "OTAIMPS_HOSTADDR parameter required"},
      {"OTAOMA_NAPDEF_NAME=", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    const std::string answer = Serve(Get("PhoneNumber=1&" + c.query));
    if (c.message == nullptr) {
      EXPECT_NE(answer.find("Message Submitted"), std::string::npos) << answer;
      continue;
    }
    std::string escaped = c.message;
    EXPECT_EQ(answer,
              "HTTP/1.0 400 Bad Request\r\nContent-type: text/html\r\n"
              "Expires: Tue, 01 Jan 1980 1:00:00 GMT\r\nCache-Control: no-cache\r\n\r\n"
              "<HTML><HEAD><TITLE>\r\nInvalid Parameter\r\n</TITLE></HEAD><BODY><H1>\r\n"
              "Error:  Invalid Parameter\r\n</H1>\r\n" +
                  escaped + "\r\n</BODY></HTML>\r\n");
  }
  // The refusals queued nothing.
  EXPECT_EQ(Queued().size(), 5u);  // four sends, the long name in two segments
  // An echoed value is escaped.
  EXPECT_NE(Serve(Get("PhoneNumber=1&OTA_BEARER=%3Cscript%3E&OTA_NAME=n"))
                .find("Invalid value for OTA_BEARER:  &lt;script&gt;"),
            std::string::npos);
}

// A request of every form's fields, with the document each writes.
struct FormCase {
  const char* fixture;
  OtaForm form;
  std::string query;
};

std::vector<FormCase> FormCases() {
  return {
      {"ota_browser.xml", OtaForm::kBrowser,
       "OTA_BEARER=gprs&OTA_PROXY=10.11.12.13&OTA_PPP_LOGINTYPE=automatic&OTA_PROXY_LOGINTYPE="
       "AUTOMATIC"
       "&OTA_PROXY_AUTHNAME=pxuser&OTA_GPRS_ACCESSPOINTNAME=internet.example&OTA_PPP_AUTHTYPE=PAP"
       "&OTA_PPP_AUTHNAME=ppp&OTA_PPP_AUTHSECRET=s%26cret&OTA_URL=http://home.example/"
       "&OTA_MMSURL=http://mms.example/&OTA_NAME=Quor%20Net&OTA_ID=id1"},
      {"ota_syncsettings.xml", OtaForm::kSyncMl,
       "OTASYNCML_HOSTADDR=sync.example:8080/sync&OTASYNCML_PORT=8080&OTASYNCML_CONTACTS_URI=./"
       "contacts"
       "&OTASYNCML_CONTACTS_CTTYPE=text/vcard&OTASYNCML_CONTACTS_USERNAME=alice"
       "&OTASYNCML_CONTACTS_PASSWORD=secret&OTASYNCML_CONTACTS_AUTHSCHEME=basic"
       "&OTASYNCML_TASK_URI=./tasks%3Ftodo&OTASYNCML_CALENDAR_URI=./"
       "cal&OTASYNCML_CALENDAR_CTTYPE=text/other"
       "&OTASYNCML_SERVER_USERNAME=srv&OTASYNCML_SERVER_PASSWORD=pw&OTASYNCML_SERVER_AUTHSCHEME="
       "Digest"
       "&OTASYNCML_HTTP_USERNAME=web&OTASYNCML_HTTP_AUTHSCHEME=x-token&OTASYNCML_CONREF_REFID="
       "NAP1"},
      {"ota_syncml_oma.xml", OtaForm::kSyncMl,
       "OTASYNCML_TYPE=oma&OTASYNCML_NAME=Sync&OTASYNCML_HOSTADDR=HTTPS://sync.example/"
       "&OTASYNCML_CONTACTS_URI=./contacts&OTASYNCML_NOTES_URI=./"
       "notes&OTASYNCML_SERVER_USERNAME=srv"
       "&OTASYNCML_SERVER_PASSWORD=pw&OTASYNCML_CONREF_REFID=NAP1&OTASYNCML_PORT=80"},
      {"ota_imps.xml", OtaForm::kImps,
       "OTAIMPS_HOSTADDR=http://im.example/wv&OTAIMPS_USERNAME=bob&OTAIMPS_PASSWORD=pw"
       "&OTAIMPS_CONNREF=ref"},
      {"ota_oma.xml", OtaForm::kOma,
       "OTAOMA_BOOTSTRAP_NAME=Quor&OTAOMA_NAPDEF_NAME=My%20Net&OTAOMA_NAPDEF_BEARER=GSM-GPRS"
       "&OTAOMA_NAPDEF_NAP-ADDRESS=internet&OTAOMA_NAPDEF_NAPAUTHINFO_AUTHNAME=u"
       "&OTAOMA_NAPDEF_NAPAUTHINFO_AUTHSECRET=p&OTAOMA_PXLOGICAL_STARTPAGE=http://start.example/"
       "&OTAOMA_PXLOGICAL_PXPHYSICAL_PXADDR=10.0.0.1&OTAOMA_PXLOGICAL_PXPHYSICAL_PORT_PORTNBR=9201"
       "&OTAOMA_PXLOGICAL_PXAUTHINFO_PXAUTH-ID=px&OTAOMA_MIRELURL=http://mms.example/"
       "&OTAOMA_IMPS_HOSTADDR=http://im.example/&OTAOMA_IMPS_USERNAME=im&OTAOMA_IMPS_PASSWORD=imp"
       "&OTAOMA_SYNCML_HOSTADDR=http://sync.example/&OTAOMA_SYNCML_CONTACTS_URI=./c"
       "&OTAOMA_SYNCML_AAUTHNAME=s&OTAOMA_SYNCML_AAUTHSECRET=ss&OTAOMA_EMAIL_APPID=143"
       "&OTAOMA_EMAIL_AAUTHNAME=mail&OTAOMA_EMAIL_AAUTHSECRET=mp&OTAOMA_EMAIL_FROM=a@example.org"
       "&OTAOMA_EMAIL_INADDR=imap.example&OTAOMA_EMAIL_INADDR_ENCRYPT=yes&OTAOMA_EMAIL_SMTPAUTH="
       "Yes"},
  };
}

TEST_F(OtaSendTest, EachFormWritesItsDocumentFixture) {
  for (const FormCase& c : FormCases()) {
    SCOPED_TRACE(c.fixture);
    OtaFormDocument doc;
    std::string error;
    ASSERT_EQ(BuildOtaFormDocument(Get(c.query), c.form, doc, error), 1) << error;
    EXPECT_EQ(doc.xml, Fixture(c.fixture)) << doc.xml;
    EXPECT_TRUE(doc.secrets);
    // Shown as it was staged, Content-Length counting every byte sent.
    const std::string answer = Serve(Get(c.query + "&OTA_SUBMIT_VIEWXML=1"));
    if (XmllintAvailable()) {
      std::ofstream(home_ + "/view.xml", std::ios::binary) << Body(answer);
      bool ok = false;
      RunCommand("xmllint --noout --nonet '" + home_ + "/view.xml' 2>&1", &ok);
      EXPECT_TRUE(ok) << answer;
    }
    EXPECT_EQ(answer,
              "HTTP/1.0 200 OK\r\nContent-type: application/xml\r\n"
              "Expires: Tue, 01 Jan 1980 1:00:00 GMT\r\nCache-Control: no-cache\r\n"
              "Content-Length: " +
                  std::to_string(doc.xml.size()) + "\r\n\r\n" + doc.xml);
  }
  EXPECT_EQ(Queued().size(), 0u);
  EXPECT_EQ(StagedFiles(), 0u);
}

// The push text a recipient's queue files carry, the segments joined.
std::string QueuedPushText(const std::vector<QueuedFile>& files) {
  std::string push;
  for (const QueuedFile& f : files) push += f.msg->Data;
  return push;
}

std::string BytesOf(const std::string& hex) {
  std::string bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    bytes += static_cast<char>(HexDigitValue(hex[i]) * 16 + HexDigitValue(hex[i + 1]));
  return bytes;
}

// python3 compares two documents as trees: names, attributes and text,
// ignoring case (the compilers write known values as tokens, which decode
// in their own case) and the blanks between elements.
constexpr const char* kSameTree =
    "import sys, xml.etree.ElementTree as E\n"
    "def c(e): return (e.tag.lower(), sorted((k.lower(), v.lower()) for k, v in e.attrib.items()),"
    " (e.text or '').strip().lower(), [c(x) for x in e])\n"
    "a, b = (c(E.parse(p).getroot()) for p in sys.argv[1:3])\n"
    "print('same' if a == b else 'differ %r %r' % (a, b))\n";

TEST_F(OtaSendTest, PeersDecodeTheSentBodiesToTheShownDocument) {
  if (!PeerInstalled("wbxml2xml")) SKIP_WITHOUT_PEER("wbxml2xml (libwbxml2-utils)");
  REQUIRE_PEER("python3");
  const bool kannel = fs::exists("/usr/lib/kannel/test/test_ota");
  std::ofstream(home_ + "/same.py") << kSameTree;
  auto decode = [&](const std::string& body, const char* language, const std::string& name) {
    std::ofstream(home_ + "/" + name + ".wbxml", std::ios::binary) << body;
    return RunCommand(std::string("wbxml2xml -m 0 ") + language + "-o - '" + home_ + "/" + name +
                      ".wbxml' 2>/dev/null");
  };
  auto same = [&](const std::string& a, const std::string& b) {
    std::ofstream(home_ + "/a.xml", std::ios::binary) << a;
    std::ofstream(home_ + "/b.xml", std::ios::binary) << b;
    return RunCommand("python3 '" + home_ + "/same.py' '" + home_ + "/a.xml' '" + home_ +
                      "/b.xml'");
  };
  struct Sent {
    std::string what, shown, body;
    bool browser;
  };
  std::vector<Sent> sent;
  std::vector<std::string> tsharkBodies;
  for (const FormCase& c : FormCases()) {
    fs::remove_all(GetQueueRootDir());
    const std::string shown = Body(Serve(Get(c.query + "&OTA_SUBMIT_VIEWXML=1")));
    ASSERT_NE(Serve(Get("PhoneNumber=1&OTAPIN=1234&" + c.query)).find("Message Submitted"),
              std::string::npos);
    const std::string body = BytesOf(PushTextBody(QueuedPushText(Queued())));
    ASSERT_FALSE(body.empty()) << c.fixture;
    if (c.form == OtaForm::kImps || std::string(c.fixture) == "ota_syncsettings.xml")
      tsharkBodies.push_back(body);
    else
      sent.push_back({c.fixture, shown, body, c.form == OtaForm::kBrowser});
  }
  // A file of the OTA folder, as browser settings.
  WriteFile("OTA/Browser.OTA", Fixture("ota_browser.xml"));
  fs::remove_all(GetQueueRootDir());
  ASSERT_NE(Serve(Get("PhoneNumber=1&OTA=browser")).find("Message Submitted"), std::string::npos);
  sent.push_back(
      {"file", Fixture("ota_browser.xml"), BytesOf(PushTextBody(QueuedPushText(Queued()))), true});

  for (const Sent& s : sent) {
    SCOPED_TRACE(s.what);
    const char* language = s.browser ? "-l OTA " : "";
    const std::string ours = decode(s.body, language, "ours");
    EXPECT_EQ(same(s.shown, ours), "same\n") << ours;
    if (!kannel) continue;
    // Kannel picks the provisioning tables by the document type.
    const std::string head =
        s.browser ? "<?xml version=\"1.0\"?>\n"
                  : "<?xml version=\"1.0\"?>\n<!DOCTYPE wap-provisioningdoc PUBLIC "
                    "\"-//WAPFORUM//DTD PROV 1.0//EN\" \"http://www.wapforum.org/DTD/prov.dtd\">\n";
    std::ofstream(home_ + "/kannel.xml", std::ios::binary) << head + s.shown;
    fs::remove(home_ + "/kannel.wbxml");
    RunCommand("/usr/lib/kannel/test/test_ota -v 4 -f '" + home_ + "/kannel.wbxml' '" + home_ +
               "/kannel.xml' 2>&1");
    std::ifstream in(home_ + "/kannel.wbxml", std::ios::binary);
    std::stringstream k;
    k << in.rdbuf();
    ASSERT_FALSE(k.str().empty());
    EXPECT_EQ(decode(k.str(), language, "kannel"), ours);
  }
  if (!TsharkAvailable()) SKIP_WITHOUT_PEER("tshark");
  std::vector<std::string> records;
  for (const std::string& body : tsharkBodies) records.push_back(ExportedPduRecord("wbxml", body));
  ASSERT_TRUE(WritePcapFile(home_ + "/wbxml.pcap", kPcapLinkTypeUpperPdu, records));
  const std::string dissection = RunCommand("tshark -r '" + home_ + "/wbxml.pcap' -V 2>&1");
  EXPECT_EQ(dissection.find("Malformed"), std::string::npos) << dissection;
  // Both documents read to their last strings.
  EXPECT_NE(dissection.find("'NAP1'"), std::string::npos) << dissection;
  EXPECT_NE(dissection.find("'http://im.example/wv'"), std::string::npos) << dissection;
  EXPECT_NE(dissection.find("'T'"), std::string::npos) << dissection;
  if (!kannel) SKIP_WITHOUT_PEER("Kannel's test_ota (kannel-extras)");
}

TEST_F(OtaSendTest, OmaDefaultsAndEdgeCases) {
  struct Case {
    const char* what;
    std::string query;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  };
  const auto parm = [](const char* name, const char* value) {
    return std::string("<parm name=\"") + name + "\" value=\"" + value + "\"/>\r\n";
  };
  const std::vector<Case> cases = {
      {"only an empty NAPDEF name: the document alone",
       "OTAOMA_NAPDEF_NAME=",
       {"<wap-provisioningdoc>\r\n</wap-provisioningdoc>\r\n"},
       {}},
      {"a blank in the name: _ in the NAPID, kept in the proxy ids",
       "OTAOMA_NAPDEF_NAME=My%20Net&OTAOMA_NAPDEF_NAP-ADDRESS=apn&OTAOMA_PXLOGICAL_PXPHYSICAL_"
       "PXADDR=p.example",
       {parm("NAPID", "My_Net_NAPID"), parm("PROXY-ID", "My Net_Proxy"),
        parm("PHYSICAL-PROXY-ID", "My Net_PhProxy"), parm("PXADDRTYPE", "ALPHA"),
        parm("TO-NAPID", "My_Net_NAPID")},
       {"<parm name=\"INTERNET\"/>"}},
      {"digits and dots: IPV4; the bootstrap PROXY-ID with all three",
       "OTAOMA_BOOTSTRAP_NAME=B&OTAOMA_NAPDEF_NAP-ADDRESS=apn&OTAOMA_PXLOGICAL_PXPHYSICAL_PXADDR="
       "10.1.2.3"
       "&OTAOMA_PXLOGICAL_PXPHYSICAL_PORT_PORTNBR=9201",
       {parm("PXADDRTYPE", "IPV4"), parm("SERVICE", "CO-WSP"),
        "<characteristic type=\"BOOTSTRAP\">\r\n" + parm("NAME", "B") +
            parm("PROXY-ID", "B_Proxy")},
       {}},
      {"(blank): empty PXADDR, ALPHA, INTERNET, no WSP port",
       "OTAOMA_NAPDEF_NAME=N&OTAOMA_NAPDEF_NAP-ADDRESS=apn&OTAOMA_PXLOGICAL_PXPHYSICAL_PXADDR=("
       "Blank)"
       "&OTAOMA_PXLOGICAL_PXPHYSICAL_PORT_PORTNBR=9203&OTAOMA_PXLOGICAL_PXPHYSICAL_PXADDRTYPE=IPV4",
       {parm("PXADDR", ""), parm("PXADDRTYPE", "ALPHA"), "<parm name=\"INTERNET\"/>"},
       {"PORT"}},
      {"(blank) keeps another port",
       "OTAOMA_NAPDEF_NAME=N&OTAOMA_NAPDEF_NAP-ADDRESS=apn&OTAOMA_PXLOGICAL_PXPHYSICAL_PXADDR=("
       "blank)"
       "&OTAOMA_PXLOGICAL_PXPHYSICAL_PORT_PORTNBR=8080",
       {parm("PORTNBR", "8080")},
       {"SERVICE"}},
      {"no NAP address: no NAPDEF, no proxy; the browser refers to INTERNET",
       "OTAOMA_BOOTSTRAP_NAME=B&OTAOMA_PXLOGICAL_PXPHYSICAL_PXADDR=10.1.2.3"
       "&OTAOMA_PXLOGICAL_STARTPAGE=http://s/",
       {parm("TO-NAPID", "INTERNET"), parm("URI", "http://s/")},
       {"NAPDEF", "PXLOGICAL", "PROXY-ID"}},
      {"GSM-CSD: E164",
       "OTAOMA_NAPDEF_NAME=N&OTAOMA_NAPDEF_BEARER=gsm-csd&OTAOMA_NAPDEF_NAP-ADDRESS=123",
       {parm("NAP-ADDRTYPE", "E164")},
       {}},
      {"143, no STARTTLS, incoming yes: 993; outgoing 25",
       "OTAOMA_BOOTSTRAP_NAME=B&OTAOMA_EMAIL_APPID=143&OTAOMA_EMAIL_AAUTHNAME=l&OTAOMA_EMAIL_FROM="
       "f@x"
       "&OTAOMA_EMAIL_INADDR=in.x&OTAOMA_EMAIL_INADDR_ENCRYPT=yes",
       {parm("APPID", "143") + parm("PROVIDER-ID", "B") + parm("NAME", "f@x") +
            parm("TO-NAPID", "INTERNET"),
        parm("PORTNBR", "143") + parm("SERVICE", "993"), parm("APPID", "25"),
        parm("PORTNBR", "25") + "</characteristic>"},
       {"SERVICE\" value=\"465"}},
      {"SMTPAUTH without an outgoing AUTH: LOGIN; STARTTLS for both",
       "OTAOMA_NAPDEF_NAME=N&OTAOMA_EMAIL_APPID=110&OTAOMA_EMAIL_AAUTHNAME=l&OTAOMA_EMAIL_FROM=f@x"
       "&OTAOMA_EMAIL_INADDR=in.x&OTAOMA_EMAIL_SMTPAUTH=yes&OTAOMA_EMAIL_STARTTLS=1",
       {parm("AAUTHTYPE", "LOGIN"), parm("PROVIDER-ID", "f@x"), parm("PORTNBR", "110"),
        parm("SERVICE", "STARTTLS")},
       {}},
  };
  // No login, no FROM, no incoming server, the application id 0: no mail.
  for (const char* missing :
       {"OTAOMA_EMAIL_APPID=110&OTAOMA_EMAIL_FROM=f@x&OTAOMA_EMAIL_INADDR=i",
        "OTAOMA_EMAIL_APPID=110&OTAOMA_EMAIL_AAUTHNAME=l&OTAOMA_EMAIL_INADDR=i",
        "OTAOMA_EMAIL_APPID=110&OTAOMA_EMAIL_AAUTHNAME=l&OTAOMA_EMAIL_FROM=f@x",
        "OTAOMA_EMAIL_AAUTHNAME=l&OTAOMA_EMAIL_FROM=f@x&OTAOMA_EMAIL_INADDR=i&OTAOMA_EMAIL_APPID="
        "0"}) {
    OtaFormDocument doc;
    std::string error;
    ASSERT_EQ(BuildOtaFormDocument(Get(std::string("OTAOMA_NAPDEF_NAME=N&") + missing),
                                   OtaForm::kOma, doc, error),
              1);
    EXPECT_EQ(doc.xml.find("APPID"), std::string::npos) << missing << "\n" << doc.xml;
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    OtaFormDocument doc;
    std::string error;
    ASSERT_EQ(BuildOtaFormDocument(Get(c.query), OtaForm::kOma, doc, error), 1) << error;
    for (const std::string& text : c.present)
      EXPECT_NE(doc.xml.find(text), std::string::npos) << text << "\n" << doc.xml;
    for (const std::string& text : c.absent)
      EXPECT_EQ(doc.xml.find(text), std::string::npos) << text << "\n" << doc.xml;
  }
}

TEST_F(OtaSendTest, SyncMlAndBrowserDefaults) {
  struct Case {
    OtaForm form;
    std::string query;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  };
  const std::vector<Case> cases = {
      {OtaForm::kSyncMl,
       "OTASYNCML_HOSTADDR=h&OTASYNCML_CALENDAR_URI=c&OTASYNCML_TASK_URI=t%3FToDo",
       {"<HostAddr>http://h</HostAddr>", "<URI>t?ToDo</URI>",
        "<CTType>text/x-vcalendar</CTType>\r\n<CTVer>1.0</CTVer>", "<Name>SyncML Settings</Name>",
        "<Name>Task</Name>"},
       {"<Port>", "?TODO", "<ConRef>"}},
      {OtaForm::kSyncMl,
       "OTASYNCML_HOSTADDR=h&OTASYNCML_CONTACTS_URI=c&OTASYNCML_CONTACTS_CTTYPE=x/y",
       {"<CTType>x/y</CTType>\r\n<CTVer>1.0</CTVer>"},
       {}},
      {OtaForm::kImps,
       "OTAIMPS_HOSTADDR=h&OTAIMPS_PASSWORD=p",
       {"<WVSettingsName>IM Settings</WVSettingsName>", "<WVSAPURI>h</WVSAPURI>"},
       {"WVPassword", "WVUserID", "WVRefName"}},
      {OtaForm::kBrowser,
       "OTA_BEARER=GPRS&OTA_NAME=N&OTA_URL=http://u/&OTA_MMSURL=HTTP://U/",
       {"<PARM NAME=\"PORT\" VALUE=\"9201\"/>", "<PARM NAME=\"ISP_NAME\" VALUE=\"N\"/>"},
       {"BOOKMARK"}},
      {OtaForm::kBrowser,
       "OTA_BEARER=GPRS&OTA_NAME=N&OTA_BOOKMARK_NAME=b&OTA_BOOKMARK_URL=http://m/&OTA_MMSURL=http:/"
       "/M/",
       {},
       {"BOOKMARK"}},
      {OtaForm::kBrowser,
       "OTA_BEARER=GPRS&OTA_NAME=N&OTA_PROXY_LOGINTYPE=automatic&OTA_PROXY_AUTHSECRET=s&OTA_PPP_"
       "LOGINTYPE=MANUAL",
       {"<PARM NAME=\"PROXY_LOGINTYPE\" VALUE=\"automatic\"/>",
        "<PARM NAME=\"PPP_LOGINTYPE\" VALUE=\"MANUAL\"/>"},
       {}},
      {OtaForm::kBrowser,
       "OTA_BEARER=GPRS&OTA_NAME=N&OTA_PROXY_LOGINTYPE=AUTOMATIC&OTA_URL=http://u/",
       {"<CHARACTERISTIC TYPE=\"BOOKMARK\">\r\n<PARM NAME=\"NAME\" VALUE=\"N\"/>\r\n<PARM "
        "NAME=\"URL\" VALUE=\"http://u/\"/>"},
       {"PROXY_LOGINTYPE"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    OtaFormDocument doc;
    std::string error;
    ASSERT_EQ(BuildOtaFormDocument(Get(c.query), c.form, doc, error), 1) << error;
    for (const std::string& text : c.present)
      EXPECT_NE(doc.xml.find(text), std::string::npos) << text << "\n" << doc.xml;
    for (const std::string& text : c.absent)
      EXPECT_EQ(doc.xml.find(text), std::string::npos) << text << "\n" << doc.xml;
  }
}

TEST_F(OtaSendTest, AHostileValueStaysOneValueAsXmllintReadsIt) {
  if (!XmllintAvailable()) SKIP_WITHOUT_PEER("xmllint");
  const std::string hostile = "a&b<c'd\"/><PARM NAME=\"EVIL\" VALUE=\"";
  // URL-encoded: every byte as %XX.
  std::string encoded;
  for (unsigned char c : hostile) {
    char e[4];
    std::snprintf(e, sizeof e, "%%%02X", c);
    encoded += e;
  }
  struct Case {
    std::string query;
    std::string xpath;
  };
  const std::vector<Case> cases = {
      {"OTA_BEARER=GPRS&OTA_NAME=" + encoded, "string(//CHARACTERISTIC[@TYPE='NAME']/PARM/@VALUE)"},
      {"OTAIMPS_HOSTADDR=h&OTAIMPS_USERNAME=" + encoded, "string(//WVUserID)"},
      {"OTASYNCML_HOSTADDR=h&OTASYNCML_CONTACTS_URI=c&OTASYNCML_NAME=" + encoded,
       "string(/SyncSettings/Name)"},
      {"OTAOMA_BOOTSTRAP_NAME=" + encoded, "string(//parm[@name='NAME']/@value)"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    const std::string body = Body(Serve(Get(c.query + "&OTA_SUBMIT_VIEWXML=yes")));
    const std::string file = home_ + "/view" + std::to_string(++n) + ".xml";
    std::ofstream(file, std::ios::binary) << body;
    bool ok = false;
    RunCommand("xmllint --noout --nonet '" + file + "' 2>&1", &ok);
    EXPECT_TRUE(ok) << body;
    EXPECT_EQ(RunCommand("xmllint --nonet --xpath \"" + c.xpath + "\" '" + file + "' 2>&1"),
              hostile + "\n")
        << body;
    EXPECT_EQ(RunCommand("xmllint --nonet --xpath \"count(//*[@NAME='EVIL' or @name='EVIL'])\" '" +
                         file + "'"),
              "0\n");
  }
}

TEST_F(OtaSendTest, TheFileEntryFindsFilesInsideOtaOnly) {
  const std::string list =
      "<CHARACTERISTIC-LIST><CHARACTERISTIC TYPE=\"BOOKMARK\"><PARM NAME=\"NAME\" "
      "VALUE=\"Q\"/></CHARACTERISTIC></CHARACTERISTIC-LIST>";
  WriteFile("OTA/Exact", list);
  WriteFile("OTA/Settings.ota", list);
  WriteFile("OTA/Marks.BM", list);
  WriteFile("OTA/Sync.OTA", "<SyncSettings><Version>1.0</Version></SyncSettings>");
  WriteFile("SECRET.OTA", list);
  fs::create_symlink(home_ + "/SECRET.OTA", home_ + "/OTA/Out.OTA");
  struct Case {
    const char* query;
    const char* shown;  // null: sent
    const char* udh;
  };
  const Case cases[] = {
      {"OTA=Exact", nullptr, "060504C34FC002"},
      {"OTA=settings", nullptr, "060504C34FC002"},  // ".OTA" added, case ignored
      {"OTA=&OTABookmark=marks", nullptr, "060504C34FC002"},
      {"OTASyncML=Sync", nullptr, "060504C34CC002"},
      {"OTA=../SECRET", "OTA/../SECRET", nullptr},
      {"OTA=%2Ftmp%2Fx", "OTA//tmp/x", nullptr},
      {"OTA=Out", "OTA/Out.OTA", nullptr},
      {"OTA=Missing%3Cb%3E", "OTA/Missing&lt;b&gt;.OTA", nullptr},
      {"OTA=Exa%0Act", "OTA/Exa\nct", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    fs::remove_all(GetQueueRootDir());
    const std::string answer = Serve(Get(std::string("PhoneNumber=1&") + c.query));
    if (c.shown == nullptr) {
      EXPECT_NE(answer.find("Message Submitted"), std::string::npos) << answer;
      const std::vector<QueuedFile> files = Queued();
      ASSERT_EQ(files.size(), 1u);
      EXPECT_EQ(std::string(files[0].msg->UDH), c.udh);
      continue;
    }
    EXPECT_EQ(answer,
              "HTTP/1.0 400 Bad Request\r\nContent-type: text/html\r\n"
              "Expires: Tue, 01 Jan 1980 1:00:00 GMT\r\nCache-Control: no-cache\r\n\r\n"
              "<HTML><HEAD><TITLE>\r\nOTA File Not Found\r\n</TITLE></HEAD><BODY><H1>\r\n"
              "Error: OTA File Not Found:\r\n</H1>\r\n" +
                  std::string(c.shown) + "\r\n</BODY></HTML>\r\n");
    EXPECT_EQ(Queued().size(), 0u);
  }
}

TEST_F(OtaSendTest, PostedXmlIsRecognisedStagedAndRefusedOverItsLimits) {
  const std::string doc =
      "<CHARACTERISTIC-LIST><CHARACTERISTIC TYPE=\"NAME\"><PARM NAME=\"NAME\" VALUE=\"P\"/>"
      "</CHARACTERISTIC></CHARACTERISTIC-LIST>";
  std::string answer = Serve(Post("PhoneNumber=1&OTA=", doc));
  EXPECT_NE(answer.find("Message Submitted"), std::string::npos) << answer;
  EXPECT_EQ(Queued().size(), 1u);
  EXPECT_EQ(StagedFiles(), 0u);
  // DebugXmlSettings keeps the staging file, readable by the service alone.
  gSettings.debugXmlSettings = 1;
  std::string encoded;
  for (char c : doc) {
    char e[4];
    std::snprintf(e, sizeof e, "%%%02X", static_cast<unsigned char>(c));
    encoded += c == ' ' ? std::string("+") : std::string(e);
  }
  answer = Serve(Post("PhoneNumber=1", "OTAXMLSettings=" + encoded + "++"));
  EXPECT_NE(answer.find("Message Submitted"), std::string::npos) << answer;
  ASSERT_EQ(StagedFiles(), 1u);
  for (const auto& e : fs::directory_iterator(HaldenDirectory(GetPrivateDataDirectory) + "TEMP")) {
    struct stat st {};
    ASSERT_EQ(stat(e.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(e.path().filename().string().size(), 12u);
    std::ifstream in(e.path());
    std::stringstream s;
    s << in.rdbuf();
    EXPECT_EQ(s.str(), doc);  // trailing blanks removed
  }
  gSettings.debugXmlSettings = 0;
  fs::remove_all(GetQueueRootDir());
  fs::remove_all(HaldenDirectory(GetPrivateDataDirectory) + "TEMP");

  const std::string page =
      "HTTP/1.0 400 Bad Request\r\nContent-type: text/html\r\n"
      "Expires: Tue, 01 Jan 1980 1:00:00 GMT\r\nCache-Control: "
      "no-cache\r\n\r\n<HTML><HEAD><TITLE>\r\n";
  EXPECT_EQ(
      Serve(Post("PhoneNumber=1&OTA=", "<doc/>")),
      page +
          "OTA File Not Found\r\n</TITLE></HEAD><BODY><H1>\r\nError: OTA File Not "
          "Found:\r\n</H1>\r\n"
          "&lt;CHARACTERISTIC-LIST&gt; or &lt;SyncSettings&gt; or &lt;wap-provisioningdoc&gt; or "
          "&lt;o-ex:rights&gt; or &lt;emn&gt; or &lt;si&gt; or &lt;sl&gt; header missing in POST "
          "data\r\n"
          "</BODY></HTML>\r\n");
  EXPECT_NE(Serve(Post("PhoneNumber=1", "OTAXMLSettings=%3Cdoc%2F%3E"))
                .find("&lt;si&gt; or &lt;sl&gt; or &lt;o-ex:rights&gt;header missing in POST data"),
            std::string::npos);
  // Over 65536 characters of XML; a push text over 65536 characters.
  std::string big = doc;
  big.insert(big.size() - 22, std::string(65536, ' '));
  EXPECT_EQ(Serve(Post("PhoneNumber=1&OTA=", big)),
            page +
                "Invalid Format for OTA File\r\n</TITLE></HEAD><BODY><H1>\r\nError: Invalid Format "
                "for OTA File\r\n"
                "</H1>\r\nPosted XML of " +
                std::to_string(big.size()) + " characters, at most 65536.\r\n</BODY></HTML>\r\n");
  // Values of 3000 characters each: the compiler's longest value is 8192.
  auto parms = [](int count, size_t last) {
    std::string xml = "<CHARACTERISTIC-LIST><CHARACTERISTIC TYPE=\"ADDRESS\">";
    for (int i = 0; i <= count; ++i)
      xml += "<PARM NAME=\"PROXY\" VALUE=\"" + std::string(i < count ? 3000 : last, 'v') + "\"/>";
    return xml + "</CHARACTERISTIC></CHARACTERISTIC-LIST>";
  };
  answer = Serve(Post("PhoneNumber=1&OTA=", parms(11, 0)));
  EXPECT_NE(answer.find("Error: Invalid Format for OTA File\r\n</H1>\r\nPush text of "),
            std::string::npos)
      << answer;
  EXPECT_NE(answer.find(" characters, at most 65536."), std::string::npos) << answer;
  // 256 segments would be needed.
  answer = Serve(Post("PhoneNumber=1&OTA=", parms(10, 2600)));
  EXPECT_NE(answer.find("more than 255 segments"), std::string::npos) << answer;
  EXPECT_EQ(Queued().size(), 0u);
  EXPECT_EQ(StagedFiles(), 0u);
}

TEST_F(OtaSendTest, ManyRecipientsAreQueuedWithinTheRequestNeverAsABulkJob) {
  const uint32_t savedMax = gQueueSettings.maxQDirEntries;
  const int savedBulk = gSettings.enableBulkQ;
  gQueueSettings.maxQDirEntries = 2;
  gSettings.enableBulkQ = 1;
  const std::string answer = Serve(Get("PhoneNumber=1,2,3&OTAOMA_BOOTSTRAP_NAME=B"));
  gQueueSettings.maxQDirEntries = savedMax;
  gSettings.enableBulkQ = savedBulk;
  EXPECT_EQ(Queued().size(), 3u);
  for (const char* r : {"Recipient=1", "Recipient=2", "Recipient=3"})
    EXPECT_NE(answer.find(r), std::string::npos) << answer;
  EXPECT_FALSE(fs::exists(home_ + "/BULKQ") && !fs::is_empty(home_ + "/BULKQ"));
}

TEST_F(OtaSendTest, NothingSentIsAnInternalErrorAndDatagramsNeedTheAllowList) {
  // The queue directory cannot be made: a file holds its name.
  WriteIni("[TOLVA]\r\nQDir=" + home_ + "/blocked/Q\r\n");
  ResetQueueDirKeys();
  WriteFile("blocked", "");
  const std::string answer = Serve(Get("PhoneNumber=1&OTAOMA_NAPDEF_NAME=N"));
  EXPECT_EQ(answer.substr(0, answer.find("\r\n")), "HTTP/1.0 500 Internal Error") << answer;
  EXPECT_NE(answer.find("<H1>\r\nInternal Error\r\n</H1>"), std::string::npos) << answer;
  WriteIni("[TOLVA]\r\n");
  ResetQueueDirKeys();
  EXPECT_NE(Serve(Get("PhoneNumber=10.1.2.3&OTAOMA_NAPDEF_NAME=N"))
                .find("Push to IP address 10.1.2.3 is not allowed."),
            std::string::npos);
  EXPECT_EQ(Queued().size(), 0u);
}

}  // namespace

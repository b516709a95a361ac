// The gateway as a process taking WAP pushes and delivering them to npm's
// smpp SMSC on loopback: web sends from curl arrive as submit_sm with the
// port header, the binary data coding and UDHI, long pushes as segments,
// and tshark's smpp dissector follows the header into WSP and WBXML, which
// wbxml2xml reads too; a handset of [IPNotify] gets one datagram from port
// 9200 and no SMS; with a push proxy gateway a push leaves one "[WAPPUSH]"
// file while a bookmark still goes as SMS.  PAP: Kannel's test_ppg posts SI
// and SL pushes to /PAP and reads the push-response, curl gets each
// refusal's text, and xmllint finds every reply well-formed.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/base/text_utils.h"
#include "gateway/tolvas/tests/gateway_run.h"
#include "gateway/tolvas/tests/smsc_gateway_fixture.h"
#include "platform/process.h"
#include "testing/peers.h"
#include "testing/python_spawn.h"
#include "testing/run_command.h"
#include "testing/smpp_peer.h"
#include "testing/tshark_capture.h"
#include "testing/udp_pcap.h"
#include "testing/wait_for.h"

namespace {

namespace fs = std::filesystem;

// Drives a running gateway from outside and checks what it puts on the wire. A test calls Start
// with its settings, sends with Send, Curl or test_ppg, and takes the resulting submit_sm lines
// with NextSubmit in arrival order, so each expected message has to be taken before a later one is
// examined. The short_message field is hex text, so offsets in it count characters, two per byte.
// What follows the headers goes through Bytes and Wbxml2Xml to be checked as XML. For PAP,
// PapDocument and Multipart build the requests and WellFormed checks the replies.
constexpr const char* kTestPpg = "/usr/lib/kannel/test/test_ppg";

// Turns hex text into raw bytes, two digits at a time: "AE02" gives 0xAE, 0x02. The bound i + 1 <
// size leaves out an unpaired last digit, and empty input gives an empty string.
std::string Bytes(const std::string& hex) {
  std::string bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    bytes += static_cast<char>(HexDigitValue(hex[i]) * 16 + HexDigitValue(hex[i + 1]));
  return bytes;
}

// The gateway run, the SMSC peer and the sending helpers are inherited; this class adds the WBXML
// reader, which keeps its scratch files in the run's home directory.
class TolvasWapPush : public SmscGatewayTest {
 protected:
  TolvasWapPush() : SmscGatewayTest("tolvas-wappush") {}

  // wbxml2xml's reading of a document (`language` for documents without a
  // public identifier of their own).
  std::string Wbxml2Xml(const std::string& document, const std::string& language = "") {
    const std::string in = run_.home() + "doc.wbxml";
    const std::string out = run_.home() + "doc.xml";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before wbxml2xml opens it.
    std::ofstream(in, std::ios::binary) << document;
    // The output name is the same for each call, so a result left from an earlier call would
    // otherwise pass for this one's when the conversion fails.
    fs::remove(out);
    RunCommand("wbxml2xml " + (language.empty() ? "" : "-l " + language + " ") + "-o '" + out +
               "' '" + in + "' 2>&1");
    return ReadTextFile(out);
  }
};

TEST_F(TolvasWapPush, PushesArriveAsSubmitSmThatTsharkFollowsIntoWspAndWbxml) {
  ASSERT_NO_FATAL_FAILURE(Start(""));
  const bool tshark = TsharkAvailable();
  TsharkCapture capture;
  const std::string pcap = run_.home() + "smpp.pcap";
  if (tshark) {
    // The capture has to run before the first send, or the packets checked at the end would be
    // missing from it.
    ASSERT_TRUE(capture.Start(pcap, smsc_.port()));
  }

  Answer a = Send({"PhoneNumber=+447700900456", "WAPURL=www.example.org", "Text=Hi"});
  EXPECT_EQ(a.status, 200) << a.text;
  SmppPeerLine s = NextSubmit();
  EXPECT_EQ(s.Get("destination_addr"), "447700900456");
  // Bit 0x40 of esm_class is the UDH indicator; without it a handset would take the port header
  // for message data.
  EXPECT_NE(s.Number("esm_class") & 0x40, 0) << "no UDHI";
  // 0xF5 is the message class group with 8-bit data, class 1.
  EXPECT_EQ(s.Number("data_coding"), 0xF5);
  const std::string sms = s.Get("short_message");
  ASSERT_GT(sms.size(), 16u) << sms;
  // A UDH of 6 bytes: element 05 with 4 bytes, destination port 0B84 (2948) and source port 23F0
  // (9200). Characters 14 and 15 hold the WSP transaction id, which is not compared.
  EXPECT_EQ(sms.substr(0, 14), "0605040B8423F0");
  EXPECT_EQ(sms.substr(16),
            "0601AE02056A0045C60D03" + TextToHex("example.org") + "0001034869000101");
  // The document begins 11 bytes in: 7 of UDH, 1 of transaction id and 3 of push header, hence
  // character 22.
  const std::string si = Wbxml2Xml(Bytes(sms.substr(22)));
  EXPECT_NE(si.find("href=\"http://www.example.org\""), std::string::npos) << si;
  EXPECT_NE(si.find(">Hi<"), std::string::npos) << si;

  // 130 bytes of text: a push text of 268 characters, two segments.
  a = Send({"PhoneNumber=+447700900456", "WAPPUSHADV_CONTENT_TYPE=text/plain",
            "WAPPUSHADV_CONTENT=" + std::string(130, 'z')});
  EXPECT_EQ(a.status, 200) << a.text;
  // Two declarators in one declaration are initialised left to right, so first holds the earlier
  // submit.
  SmppPeerLine first = NextSubmit(), second = NextSubmit();
  const std::string one = first.Get("short_message"), two = second.Get("short_message");
  ASSERT_GE(one.size(), 24u);
  ASSERT_GE(two.size(), 24u);
  // The UDH grows to 12 bytes: the port element, then element 00 with a one-byte reference at
  // character 18, the total and the segment number.
  EXPECT_EQ(one.substr(0, 18), "0B05040B8423F00003");
  EXPECT_EQ(one.substr(20, 4), "0201");
  EXPECT_EQ(two.substr(20, 4), "0202");
  EXPECT_EQ(one.substr(18, 2), two.substr(18, 2)) << "the segments carry different references";
  // A message holds 140 bytes, and 140 - 12 of header leaves 128, or 256 characters. The push is 4
  // bytes of WSP header and 130 of text, 268 characters, so 12 remain for the second segment.
  EXPECT_EQ(one.size() - 24, 256u);
  EXPECT_EQ(two.size() - 24, 12u);
  EXPECT_EQ(one.substr(26, 6), "060183");
  // The WSP header occurs in the first segment alone: its text starts at 24 + 8 = 32, while the
  // second one's starts right after the UDH at 24. That gives 124 + 6 = 130 bytes.
  EXPECT_EQ(Bytes(one.substr(32) + two.substr(24)), std::string(130, 'z'));
  EXPECT_NE(first.Number("esm_class") & 0x40, 0);

  // Skipping this late still lets the byte checks above run on a machine without tshark.
  if (!tshark) SKIP_WITHOUT_PEER("tshark");
  capture.Stop();
  bool wsp = false;
  bool wbxml = false;
  for (const std::vector<TsharkField>& packet : TsharkPdmlFields(pcap)) {
    // 0x06 is the WSP Push PDU type, and the public identifier 0x05 below is that of SI 1.0. The
    // two flags may be set by different packets.
    if (FieldShow(packet, "wsp.pdu_type") == "0x06") wsp = true;
    if (FieldShow(packet, "wbxml.public_id.known") == "0x00000005") wbxml = true;
  }
  EXPECT_TRUE(wsp) << "tshark found no WSP push in the submits";
  EXPECT_TRUE(wbxml) << "tshark found no SI document in the submits";
}

TEST_F(TolvasWapPush, SixteenBitReferencesCutSegmentsOf254Characters) {
  ASSERT_NO_FATAL_FAILURE(Start("ConcatRef16Bit=Yes\r\n"));
  Answer a = Send({"PhoneNumber=+447700900456", "WAPPUSHADV_CONTENT_TYPE=text/plain",
                   "WAPPUSHADV_CONTENT=" + std::string(130, 'z')});
  EXPECT_EQ(a.status, 200) << a.text;
  const std::string one = NextSubmit().Get("short_message");
  const std::string two = NextSubmit().Get("short_message");
  ASSERT_GE(one.size(), 26u);
  // Element 08 carries a two-byte reference, so the UDH is 13 bytes and the total and segment
  // number move to character 22.
  EXPECT_EQ(one.substr(0, 18), "0C05040B8423F00804");
  EXPECT_EQ(one.substr(22, 4), "0201");
  EXPECT_EQ(two.substr(22, 4), "0202");
  // 140 - 13 = 127 bytes, or 254 characters; of the push's 268 characters 14 are left for the
  // second segment.
  EXPECT_EQ(one.size() - 26, 254u);
  EXPECT_EQ(two.size() - 26, 14u);
}

TEST_F(TolvasWapPush, AnIPNotifyHandsetGetsOneDatagramFromPort9200AndNoSms) {
  if (!PythonAvailable()) SKIP_WITHOUT_PEER("python3");
  ASSERT_NO_FATAL_FAILURE(
      Start("WAPPushAllowedIP=127.0.0.*\r\n", "[IPNotify]\r\n+447700900999=127.0.0.1\r\n"));
  const std::string heard = run_.home() + "heard.txt";
  // The listener is started before the sends because UDP does not repeat a datagram that nobody
  // received.
  const int listener = StartDatagramListener(heard, 2);
  ASSERT_GT(listener, 0);

  Answer a = Send({"PhoneNumber=+447700900999", "WAPURL=http://a.example/x", "Text=IP"});
  EXPECT_EQ(a.status, 200) << a.text;
  // A recipient given as an address the allow list holds.
  a = Send({"PhoneNumber=127.0.0.1", "WAPBookmark=http://b.example", "Text=B"});
  EXPECT_EQ(a.status, 200) << a.text;
  ASSERT_TRUE(WaitFor(
      [&] {
        const std::string text = ReadTextFile(heard);
        // Counting line ends rather than testing for text keeps a half-written second line from
        // being parsed.
        return std::count(text.begin(), text.end(), '\n') >= 2;
      },
      20000))
      << ReadTextFile(heard);
  std::istringstream lines(ReadTextFile(heard));
  std::string port, bytes;
  lines >> port >> bytes;
  EXPECT_EQ(port, "9200");
  EXPECT_EQ(bytes.substr(2, 20), "0601AE02056A0045C60C") << bytes;
  lines >> port >> bytes;
  EXPECT_EQ(port, "9200");
  // 2D gives 45 bytes of push headers; 1F and 2B start a content type of 43 bytes, written out
  // with its parameters: 2 + 43 = 45.
  EXPECT_EQ(bytes.substr(2, 8), "062D1F2B") << bytes;
  KillProcess(listener);

  SmppPeerLine extra;
  EXPECT_FALSE(smsc_.NextOf("PDU", extra, "submit_sm", 1500)) << "a datagram push went as SMS too";
}

TEST_F(TolvasWapPush, APushGatewayTakesPushesAsFilesWhileABookmarkGoesAsSms) {
  ASSERT_NO_FATAL_FAILURE(Start("", "[WAPPPG]\r\nURL=http://ppg.example/pap\r\n"));
  Answer a = Send({"PhoneNumber=+447700900456", "WAPURL=http://www.example.org/news", "Text=News",
                   "WAPSIACTION=signal-high"});
  EXPECT_EQ(a.status, 200) << a.text;
  const std::string dir = run_.home() + "OUTPPGQ/";
  std::vector<std::string> files;
  ASSERT_TRUE(WaitFor(
      [&] {
        // The condition is run repeatedly, so names found by an earlier poll must be dropped or
        // they would be counted twice.
        files.clear();
        // With an error code, a directory that does not exist yet reads as empty instead of
        // throwing, and the wait goes on.
        std::error_code ignored;
        for (const auto& e : fs::directory_iterator(dir, ignored))
          if (e.path().extension() == ".req") files.push_back(e.path().string());
        return !files.empty();
      },
      10000));
  ASSERT_EQ(files.size(), 1u);
  const std::string text = ReadTextFile(files[0]);
  // Searching backwards from position 0 can match just at the start, so this is a prefix test.
  // Data opens with the WBXML document itself, with no WSP header before it.
  EXPECT_EQ(text.rfind("[WAPPUSH]\r\nPhoneNumber=+447700900456\r\nContentType=application/"
                       "vnd.wap.sic\r\nData=02056A0045C6",
                       0),
            0u)
      << text;
  const size_t data = text.find("Data=") + 5;
  const std::string body = text.substr(data, text.find("\r\n", data) - data);
  const std::string si = Wbxml2Xml(Bytes(body));
  EXPECT_NE(si.find("href=\"http://www.example.org/news\""), std::string::npos) << si;
  EXPECT_NE(si.find("action=\"signal-high\""), std::string::npos) << si;

  a = Send({"PhoneNumber=+447700900456", "WAPBookmark=q.example/home", "Text=Home"});
  EXPECT_EQ(a.status, 200) << a.text;
  const std::string sms = NextSubmit().Get("short_message");
  ASSERT_GT(sms.size(), 14u + 2 + 96);
  // Bookmarks go to destination port C34F (49999) from source port C002 (49154), unlike the SI
  // pushes above.
  EXPECT_EQ(sms.substr(0, 14), "060504C34FC002");
  // The document after the push header's 2 + 1 + 45 bytes.
  const std::string bookmark = Wbxml2Xml(Bytes(sms.substr(14 + 2 * 48)), "OTA");
  EXPECT_NE(bookmark.find("http://q.example/home"), std::string::npos) << bookmark;
  EXPECT_NE(bookmark.find("Home"), std::string::npos) << bookmark;
}

// --- PAP ---------------------------------------------------------------------------------

std::string PapDocument(const std::string& pushId, const std::vector<std::string>& addresses) {
  // The push-id and the addresses are inserted without escaping, so a test can put markup
  // characters into them.
  std::string document =
      "<?xml version=\"1.0\"?>\r\n"
      "<!DOCTYPE pap PUBLIC \"-//WAPFORUM//DTD PAP 1.0//EN\" "
      "\"http://www.wapforum.org/DTD/pap_1.0.dtd\">\r\n"
      "<pap><push-message push-id=\"" +
      pushId + "\">";
  for (const std::string& address : addresses)
    document += "<address address-value=\"" + address + "\"></address>";
  return document +
         "<quality-of-service delivery-method=\"unconfirmed\"/></push-message></pap>\r\n";
}

std::string Multipart(const std::string& control, const std::string& contentHeaders,
                      const std::string& body) {
  // The delimiter must match the boundary named in the request's Content-Type. contentHeaders is
  // given without its last line end, as the blank line that ends the headers is added here.
  return "--b0undary\r\nContent-Type: application/xml\r\n\r\n" + control + "\r\n--b0undary\r\n" +
         contentHeaders + "\r\n\r\n" + body + "\r\n--b0undary--\r\n";
}

bool WellFormed(const std::string& xml, const std::string& file) {
  std::ofstream(file, std::ios::binary) << xml;
  bool ok = false;
  // --noout makes xmllint parse without printing, and --nonet keeps it from fetching a DTD over
  // the network. No validation is asked for, so this tests syntax alone.
  RunCommand("xmllint --noout --nonet '" + file + "' 2>&1", &ok);
  return ok;
}

TEST_F(TolvasWapPush, TestPpgPushesSiAndSlThroughPap) {
  if (!fs::exists(kTestPpg)) SKIP_WITHOUT_PEER("Kannel's test_ppg (kannel-extras)");
  ASSERT_NO_FATAL_FAILURE(Start(""));
  const std::string pap = run_.home() + "push.pap";
  std::ofstream(pap) << PapDocument("push-1@pi.example",
                                    {"WAPPUSH=+447700900456/TYPE=PLMN@ppg.example"});
  struct Kind {
    const char* qualifier;
    const char* document;
    const char* code;  // of the content type this entry writes
  };
  // The sources are plain XML, while the SMS is expected to hold the binary content type and a
  // WBXML document, so the conversion in the gateway is covered too.
  const Kind kinds[] = {
      {"si",
       "<?xml version=\"1.0\"?>\n<si><indication href=\"http://www.example.org/a\" "
       "si-id=\"1\">Hello</indication></si>\n",
       "AE"},
      {"sl", "<?xml version=\"1.0\"?>\n<sl href=\"http://www.example.org/b\"/>\n", "B0"},
  };
  for (const Kind& k : kinds) {
    SCOPED_TRACE(k.qualifier);
    const std::string content = run_.home() + k.qualifier + ".xml";
    std::ofstream(content) << k.document;
    int code = 0;
    std::string output;
    ASSERT_EQ(RunProcessCapture(
                  {kTestPpg, "-c", k.qualifier, "-s",
                   "x-wap-application-id:x-wap-application:push.sia", Url("/PAP"), content, pap},
                  "", output, 60000, &code),
              1);
    EXPECT_NE(output.find("type push response"), std::string::npos) << output;
    const std::string sms = NextSubmit().Get("short_message");
    ASSERT_GT(sms.size(), 24u) << sms;
    EXPECT_EQ(sms.substr(0, 14), "0605040B8423F0");
    // The headers length, the content type's code, the application id
    // push.sia (AF 81).
    EXPECT_EQ(sms.substr(16, 10), std::string("0603") + k.code + "AF81");
    // 7 bytes of UDH, 1 of transaction id and 5 of push header put the document at character 26.
    const std::string document = Wbxml2Xml(Bytes(sms.substr(26)));
    EXPECT_NE(document.find("http://www.example.org/"), std::string::npos) << document;
  }
}

TEST_F(TolvasWapPush, PapRefusalsGetTheirExactTextsAndEveryReplyIsWellFormed) {
  REQUIRE_PEER("xmllint");
  ASSERT_NO_FATAL_FAILURE(Start(""));
  // The raw <, & and > in the push-id have to come back escaped in the accepted reply, or that
  // reply would not be well-formed.
  const std::string control = PapDocument("id-<&>", {"WAPPUSH=+447700900456/TYPE=PLMN@x"});
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string path;
    std::string desc;  // "" for the accepted reply
  };
  const std::string related = "Content-Type: multipart/related; boundary=b0undary";
  const std::string si = "<si><indication href=\"http://a.example/\">x</indication></si>";
  // The requests get further one by one, from a missing content type through the delimiters to
  // recipients, content and route, so each stops at its own check. The expected texts are in
  // escaped form, as in &lt;nowhere&gt;.
  const std::vector<Case> cases = {
      {"a GET",
       {},
       "/PAP",
       "Unsupported or invalid Push Access Protocol (PAP) request - missing content type"},
      {"not multipart",
       {"-H", "Content-Type: application/xml", "--data-binary", "x"},
       "/PAP",
       "Unsupported or invalid Push Access Protocol (PAP) request - request is not multipart"},
      {"no boundary",
       {"-H", "Content-Type: multipart/related", "--data-binary", "x"},
       "/ppg/push",
       "Multipart MIME boundary invalid or missing"},
      {"no delimiter",
       {"-H", related, "--data-binary", "nothing here"},
       "/PAP",
       "Invalid MIME boundary"},
      {"one delimiter",
       {"-H", related, "--data-binary", "--b0undary\r\n" + control},
       "/PAP",
       "Closing MIME boundary not found"},
      {"nothing after the second",
       {"-H", related, "--data-binary", "--b0undary\r\n" + control + "--b0undary"},
       "/PAP",
       "Push MIME content part not found"},
      {"no closing delimiter",
       {"-H", related, "--data-binary",
        "--b0undary\r\n" + control + "--b0undary\r\nContent-type: text/plain\r\n\r\nx"},
       "/PAP",
       "Closing MIME boundary for push content part not found"},
      {"no usable address",
       {"-H", related, "--data-binary",
        Multipart(PapDocument("p", {"/TYPE=PLMN"}), "Content-type: text/vnd.wap.si", si)},
       "/PAP",
       "No valid push recipients"},
      {"no content type",
       {"-H", related, "--data-binary", Multipart(control, "X-Other: 1", si)},
       "/PAP",
       "Invalid push content"},
      {"an IP address not allowed",
       {"-H", related, "--data-binary",
        Multipart(PapDocument("p", {"10.9.8.7"}), "Content-type: text/vnd.wap.si", si)},
       "/PAP",
       "Push to IP address 10.9.8.7 is not allowed."},
      {"a route that names no link",
       {"-H", related, "--data-binary", Multipart(control, "Content-type: text/vnd.wap.si", si)},
       "/PAP?SMSCRoute=%3Cnowhere%3E",
       "Unknown smscRoute=&lt;nowhere&gt;"},
      {"accepted, the push-id escaped",
       {"-H", related, "--data-binary", Multipart(control, "Content-type: text/vnd.wap.si", si)},
       "/PAP",
       ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Answer a = Curl(Url(c.path), c.args);
    const std::string body = AnswerBody(a);
    EXPECT_TRUE(WellFormed(body, run_.home() + "reply" + std::to_string(++n) + ".xml")) << body;
    if (c.desc.empty()) {
      // Acceptance is told by 202 and result code 1001; the refusals below come with HTTP 200 and
      // carry their failure in the body as code 2000.
      EXPECT_EQ(a.status, 202) << a.text;
      EXPECT_NE(body.find("<push-response push-id=\"id-&lt;&amp;&gt;\">"), std::string::npos)
          << body;
      EXPECT_NE(body.find("<response-result code=\"1001\"/>"), std::string::npos) << body;
      // Takes the one submit that the accepted push causes, so that the check after the loop finds
      // a submit_sm just when a refused push was sent as well.
      NextSubmit();
    } else {
      EXPECT_EQ(a.status, 200) << a.text;
      EXPECT_EQ(body, "<pap>\r\n<badmessage-response code=\"2000\" desc=\"" + c.desc +
                          "\"/>\r\n</pap>\r\n");
    }
  }
  SmppPeerLine extra;
  EXPECT_FALSE(smsc_.NextOf("PDU", extra, "submit_sm", 1500)) << "a refused push was sent";
}

}  // namespace

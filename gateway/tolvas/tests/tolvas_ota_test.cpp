// The gateway as a process sending OTA settings to npm's smpp SMSC on
// loopback: each form from curl arrives as submit_sm with its port header,
// the binary data coding and UDHI, a long OMA document as segments; tshark's
// wsp dissector reads content type, SEC and MAC through the UDH of the
// capture (port 2948) and, for the ports it has no decode-as for in a UDH,
// on the joined push text written as a UDP datagram.  A handset of
// [IPNotify] gets one datagram from port 9200 to 2948; each refusal comes
// back exact and leaves no queue or staging file.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/base/text_utils.h"
#include "core/queue/queue_dirs.h"
#include "gateway/tolvas/tests/gateway_run.h"
#include "gateway/tolvas/tests/smsc_gateway_fixture.h"
#include "outside/halden/halden.h"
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

// Push text travels through these tests as a string of hexadecimal digits, two to an octet. The
// first test sends one form at a time and drains its submits with ReceivePush before sending the
// next, so segments of different pushes never mix. The texts it collects then go to WspOverUdp,
// while the live capture serves the pushes to port 2948. The second test sends the same OMA items
// to a mapped handset and then the refused requests, all against one gateway, so its closing look
// at the queue covers both parts. Checks that need tshark come last, after those that read the
// submits directly.
class TolvasOta : public SmscGatewayTest {
 protected:
  TolvasOta() : SmscGatewayTest("tolvas-ota") {}

  // The submits of one push, its segments in order (checked against the
  // single header `udh`): the push text they carry, joined.
  std::string ReceivePush(const std::string& udh, int* count = nullptr) {
    std::string push;
    // Stays 1 for a push in a single SMS; the first segment of a longer one raises it, which keeps
    // the loop going.
    int total = 1;
    for (int n = 1; n <= total; ++n) {
      const SmppPeerLine s = NextSubmit();
      EXPECT_EQ(s.Get("destination_addr").substr(0, 10), "4477009004");
      EXPECT_NE(s.Number("esm_class") & 0x40, 0) << "no UDHI";
      EXPECT_EQ(s.Number("data_coding"), 0xF5);
      const std::string sms = s.Get("short_message");
      // A segment header takes 24 digits, so this guard keeps the indexes up to 23 and substr(24)
      // below within the string. On failure the text joined so far is returned and `count` is left
      // as the caller set it.
      if (sms.size() < 24) {
        ADD_FAILURE() << sms;
        return push;
      }
      // Only the first submit may carry the plain port header: 14 digits, the length octet 06 and
      // the six octets it counts.
      if (n == 1 && sms.substr(0, 14) == udh) {
        push = sms.substr(14);
        break;
      }
      // In a segment the port element is followed by the five-octet concatenation element, so the
      // length octet grows from 06 to 0B (6 + 5 = 11). For "0605040B8423F0" the expected start is
      // "0B05040B8423F00003", 18 digits; the reference, the total and the segment number follow,
      // two digits each.
      EXPECT_EQ(sms.substr(0, 18), "0B" + udh.substr(2) + "0003");
      if (n == 1) total = HexDigitValue(sms[20]) * 16 + HexDigitValue(sms[21]);
      // Segments must arrive in ascending order from 1, because their texts are appended as they
      // come.
      EXPECT_EQ(HexDigitValue(sms[22]) * 16 + HexDigitValue(sms[23]), n);
      push += sms.substr(24);
    }
    if (count != nullptr) *count = total;
    return push;
  }
};

// Shared by both tests, which copy it before adding a recipient. The PIN and its type are what
// lead to the SEC and MAC parameters in the push.
const std::vector<std::string> kOma = {"OTAOMA_BOOTSTRAP_NAME=Quor",
                                       "OTAOMA_NAPDEF_NAP-ADDRESS=internet",
                                       "OTAOMA_NAPDEF_BEARER=GSM-GPRS",
                                       "OTAOMA_PXLOGICAL_PXPHYSICAL_PXADDR=10.0.0.1",
                                       "OTAOMA_PXLOGICAL_STARTPAGE=http://start.example/",
                                       "OTAPIN=1234",
                                       "OTAPINTYPE=USERPIN"};

// tshark's reading of a push text (hexadecimal) as one UDP datagram from
// 9200 to `port`, dissected as WSP.
std::string WspOverUdp(const std::string& home, const std::string& pushText, uint16_t port) {
  std::vector<unsigned char> datagram;
  // The bound i + 1 leaves out an odd last digit rather than reading past the end.
  for (size_t i = 0; i + 1 < pushText.size(); i += 2)
    datagram.push_back(static_cast<unsigned char>(HexDigitValue(pushText[i]) * 16 +
                                                  HexDigitValue(pushText[i + 1])));
  const std::string pcap = home + "push.pcap";
  // An empty result makes the caller's searches for expected text fail, so a capture that could
  // not be written does not pass unnoticed.
  if (!WriteUdpPcap(pcap, {datagram}, 9200, port)) return "";
  // Standard error is merged in so that tshark's own complaints show up in the failure message.
  return RunCommand("tshark -r '" + pcap + "' -d udp.port==" + std::to_string(port) +
                    ",wsp -V 2>&1");
}

TEST_F(TolvasOta, FormsArriveAsSubmitSmWithTheirPortHeadersThatTsharkReads) {
  ASSERT_NO_FATAL_FAILURE(Start(""));
  const bool tshark = TsharkAvailable();
  TsharkCapture capture;
  const std::string pcap = run_.home() + "smpp.pcap";
  // The capture has to run before the first Send, or the early submits would be missing from it.
  if (tshark) {
    ASSERT_TRUE(capture.Start(pcap, smsc_.port()));
  }

  struct Form {
    const char* what;
    std::vector<std::string> items;
    const char* udh;
    uint16_t port;
  };
  // The header holds the destination port and then the source port, in hexadecimal: C34F is 49999
  // and 0B84 is 2948, matching `port`, and 23F0 is 9200.
  std::vector<Form> forms = {
      {"browser",
       {"OTA_BEARER=GPRS", "OTA_NAME=Quor", "OTA_URL=http://home.example/"},
       "060504C34FC002",
       49999},
      {"SyncSettings",
       {"OTASYNCML_HOSTADDR=sync.example", "OTASYNCML_CONTACTS_URI=./c", "OTAPIN=1234"},
       "060504C34CC002",
       49996},
      {"IMPS",
       {"OTAIMPS_HOSTADDR=http://im.example/", "OTAPIN=262019876543210", "OTAPINTYPE=NETWPIN"},
       "060504C34D23F0",
       49997},
      // Short enough for one SMS, so that tshark follows its UDH to port 2948.
      {"OMA", {"OTAOMA_BOOTSTRAP_NAME=Quor", "OTAPIN=1234"}, "0605040B8423F0", 2948},
  };
  // Kept in the order of `forms`; the checks at the end rely on index 0 being browser, 1
  // SyncSettings and 2 IMPS.
  std::vector<std::string> pushTexts;
  for (Form& f : forms) {
    SCOPED_TRACE(f.what);
    f.items.push_back("PhoneNumber=+447700900456");
    const Answer a = Send(f.items);
    EXPECT_EQ(a.status, 200) << a.text;
    EXPECT_NE(a.text.find("Message Submitted"), std::string::npos) << a.text;
    pushTexts.push_back(ReceivePush(f.udh));
  }
  // A long OMA document: segments with the push port header.
  std::vector<std::string> items = kOma;
  items.push_back("PhoneNumber=+447700900456");
  // Even i gives CALENDAR and odd i CONTACTS, each value filled with its own letter: i = 1 yields
  // OTAOMA_SYNCML_CONTACTS_URI=./ and sixty times "b". The filler makes the document long: with 12
  // of an SMS's 140 octets spent on the header, a segment carries at most 128.
  for (int i = 0; i < 4; ++i)
    items.push_back("OTAOMA_SYNCML_" + std::string(i % 2 ? "CONTACTS" : "CALENDAR") + "_URI=./" +
                    std::string(60, static_cast<char>('a' + i)));
  items.push_back("OTAOMA_SYNCML_HOSTADDR=http://sync.example/");
  items.push_back("OTAOMA_MIRELURL=http://mms.example/" + std::string(60, 'm'));
  const Answer a = Send(items);
  EXPECT_EQ(a.status, 200) << a.text;
  int count = 0;
  const std::string joined = ReceivePush("0605040B8423F0", &count);
  EXPECT_GE(count, 3);
  // In connectionless WSP the first octet is the transaction identifier, which is passed over
  // here; the second is the PDU type.
  EXPECT_EQ(joined.substr(2, 2), "06");

  if (!tshark) SKIP_WITHOUT_PEER("tshark");
  capture.Stop();
  // Port 2948: through the UDH of the submits.
  bool sec = false, mac = false, type = false;
  // Collects the WSP fields only to explain a failure.
  std::string seen;
  // The flags add up over all captured packets, since the capture also holds the submits to other
  // ports and the rest of the SMPP session.
  for (const std::vector<TsharkField>& packet : TsharkPdmlFields(pcap)) {
    for (const TsharkField& field : packet)
      if (field.name.rfind("wsp.", 0) == 0) seen += field.name + "=" + field.show + "\n";
    if (FieldShow(packet, "wsp.parameter.sec") != "") sec = true;
    if (FieldShow(packet, "wsp.parameter.mac") != "") mac = true;
    for (const TsharkField& field : packet)
      if (field.name == "wsp.header.content_type" &&
          field.show.find("application/vnd.wap.connectivity-wbxml") != std::string::npos)
        type = true;
  }
  EXPECT_TRUE(sec && mac && type) << "tshark found no SEC, MAC or content type in the OMA submit\n"
                                  << seen;
  // The other ports: the push texts wrapped in UDP.
  const std::string browser = WspOverUdp(run_.home(), pushTexts[0], 49999);
  EXPECT_NE(browser.find("application/x-wap-prov.browser-settings"), std::string::npos) << browser;
  const std::string sync = WspOverUdp(run_.home(), pushTexts[1], 49996);
  // This form gave OTAPIN without OTAPINTYPE, so USERPIN is the type expected by default; the IMPS
  // form names NETWPIN itself.
  EXPECT_NE(sync.find("SEC: USERPIN"), std::string::npos) << sync;
  EXPECT_NE(sync.find("MAC: "), std::string::npos) << sync;
  const std::string imps = WspOverUdp(run_.home(), pushTexts[2], 49997);
  EXPECT_NE(imps.find("application/x-vnd.wv.csp-prov.ota+wbxml"), std::string::npos) << imps;
  EXPECT_NE(imps.find("SEC: NETWPIN"), std::string::npos) << imps;
  for (const std::string* d : {&browser, &sync, &imps})
    EXPECT_EQ(d->find("Malformed"), std::string::npos) << *d;
}

TEST_F(TolvasOta, AnIPNotifyHandsetGetsOneDatagramAndRefusalsLeaveNothing) {
  if (!PythonAvailable()) SKIP_WITHOUT_PEER("python3");
  ASSERT_NO_FATAL_FAILURE(Start("", "[IPNotify]\r\n+447700900999=127.0.0.1\r\n"));
  const std::string heard = run_.home() + "heard.txt";
  // The listener must be up before the send, as a UDP datagram to a port nobody has open is lost.
  const int listener = StartDatagramListener(heard, 1);
  ASSERT_GT(listener, 0);
  std::vector<std::string> items = kOma;
  items.push_back("PhoneNumber=+447700900999");
  Answer a = Send(items);
  EXPECT_EQ(a.status, 200) << a.text;
  // Waiting for the newline ensures that the line with port and bytes is complete before it is
  // parsed.
  ASSERT_TRUE(WaitFor([&] { return ReadTextFile(heard).find('\n') != std::string::npos; }, 20000));
  std::istringstream line(ReadTextFile(heard));
  std::string port, bytes;
  line >> port >> bytes;
  EXPECT_EQ(port, "9200");
  EXPECT_EQ(bytes.substr(2, 2), "06") << bytes;
  EXPECT_NE(bytes.find("1F2DB69181"), std::string::npos) << bytes;  // the OMA type with SEC USERPIN
  KillProcess(listener);
  SmppPeerLine extra;
  // Absence can only be shown by waiting, here for a second and a half.
  EXPECT_FALSE(smsc_.NextOf("PDU", extra, "submit_sm", 1500)) << "the datagram went as SMS too";

  // Refusals, each exact; nothing queued, nothing staged.
  const std::string head =
      "HTTP/1.0 400 Bad Request\r\nContent-type: text/html\r\n"
      "Expires: Tue, 01 Jan 1980 1:00:00 GMT\r\nCache-Control: no-cache\r\n\r\n"
      "<HTML><HEAD><TITLE>\r\n";
  struct Case {
    std::vector<std::string> items;
    std::string page;
  };
  // Each case fails for a different reason. The markup in the bearer value must come back escaped,
  // OTA= echoes the file name as given while OTASYNCML= adds ".OTA" to it, and the last address is
  // not among the [IPNotify] entries.
  const std::vector<Case> cases = {
      {{"OTA_NAME=x"},
       head + "Invalid Parameter\r\n</TITLE></HEAD><BODY><H1>\r\nError:  Invalid "
              "Parameter\r\n</H1>\r\n"
              "OTA_BEARER parameter missing\r\n</BODY></HTML>\r\n"},
      {{"OTA_BEARER=<b>", "OTA_NAME=x"},
       head + "Invalid Parameter\r\n</TITLE></HEAD><BODY><H1>\r\nError:  Invalid "
              "Parameter\r\n</H1>\r\n"
              "Invalid value for OTA_BEARER:  &lt;b&gt;\r\n</BODY></HTML>\r\n"},
      {{"OTA=../TOLVA.INI"},
       head + "OTA File Not Found\r\n</TITLE></HEAD><BODY><H1>\r\nError: OTA File Not "
              "Found:\r\n</H1>\r\n"
              "OTA/../TOLVA.INI\r\n</BODY></HTML>\r\n"},
      {{"OTASYNCML=Missing"},
       head + "OTA File Not Found\r\n</TITLE></HEAD><BODY><H1>\r\nError: OTA File Not "
              "Found:\r\n</H1>\r\n"
              "OTA/Missing.OTA\r\n</BODY></HTML>\r\n"},
      {{"OTAIMPS_NAME=i"},
       head + "Invalid Parameter\r\n</TITLE></HEAD><BODY><H1>\r\nError:  Invalid "
              "Parameter\r\n</H1>\r\n"
              "OTAIMPS_HOSTADDR parameter required\r\n</BODY></HTML>\r\n"},
      {{"OTAOMA_NAPDEF_NAME=n", "PhoneNumber=10.9.8.7"},
       head + "Invalid Parameter\r\n</TITLE></HEAD><BODY><H1>\r\nError:  Invalid "
              "Parameter\r\n</H1>\r\n"
              "Push to IP address 10.9.8.7 is not allowed.\r\n</BODY></HTML>\r\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> request = c.items;
    // Only the last item is looked at, so a case with its own recipient must list it last, as the
    // IP address case does.
    if (request.back().rfind("PhoneNumber=", 0) != 0)
      request.push_back("PhoneNumber=+447700900456");
    a = Send(request);
    EXPECT_EQ(a.text, c.page);
  }
  size_t queued = 0;
  std::error_code ignored;
  // With the error code passed, a queue root that does not exist gives an empty walk and a count
  // of 0 instead of an exception.
  for (const auto& e : fs::recursive_directory_iterator(GetQueueRootDir(), ignored))
    queued += e.is_regular_file();
  EXPECT_EQ(queued, 0u);
  // TEMP may be absent or empty. Existence is tested first because is_empty throws for a missing
  // path.
  EXPECT_FALSE(fs::exists(HaldenDirectory(GetPrivateDataDirectory) + "TEMP") &&
               !fs::is_empty(HaldenDirectory(GetPrivateDataDirectory) + "TEMP"));
  EXPECT_FALSE(smsc_.NextOf("PDU", extra, "submit_sm", 1000)) << "a refused send went out";
}

}  // namespace

// The gateway as a process sending EMS formatted text, a voice mail
// indication and an EMS picture made from a netpbm bitmap to npm's smpp
// SMSC: each submit_sm carries the user data header flag, the data coding
// and the header elements, and tshark's smpp dissector, capturing the
// link, hands the user data to gsm_sms, which names the elements with
// their ranges and counts and finds nothing malformed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "core/base/text_utils.h"
#include "gateway/tolvas/tests/smsc_gateway_fixture.h"
#include "platform/process.h"
#include "platform/shared_file.h"
#include "platform/shared_memory.h"
#include "testing/peers.h"
#include "testing/run_command.h"
#include "testing/smpp_peer.h"
#include "testing/tshark_capture.h"
#include "testing/udp_pcap.h"
#include "testing/wait_for.h"

namespace {

// The base fixture supplies the running gateway (run_), npm's SMSC (smsc_) and the Start, Send,
// NextSubmit and Url helpers that both tests lean on.
class TolvasEms : public SmscGatewayTest {
 protected:
  TolvasEms() : SmscGatewayTest("tolvas-ems") {}
};

TEST_F(TolvasEms, EmsTextVoiceMailAndPicturesReachTheSmscAsTsharkReadsThem) {
  if (!TsharkAvailable()) SKIP_WITHOUT_PEER("tshark");
  // A fatal assertion inside Start returns only from Start itself; the macro ends the test here as
  // well, before anything uses a gateway that is not up.
  ASSERT_NO_FATAL_FAILURE(Start(""));
  TsharkCapture capture;
  const std::string pcap = run_.home() + "smpp.pcap";
  ASSERT_TRUE(capture.Start(pcap, smsc_.port()));

  Answer a = Send({"PhoneNumber=+447700900456", "EMSText=Hi <b>bold</b> <i>it</i>"});
  EXPECT_EQ(a.status, 200) << a.text;
  // Each request is followed by one NextSubmit before the next is sent, so a submit_sm can be
  // matched to the request that caused it.
  SmppPeerLine s = NextSubmit();
  EXPECT_NE(s.Number("esm_class") & 0x40, 0) << "no UDHI";
  EXPECT_EQ(s.Number("data_coding"), 0);
  // The tags are taken out and become ranges over the bare text "Hi bold it": bold starts at 3 for
  // 4 characters (0A 03 03 04 10), italic at 8 for 2 (0A 03 08 02 20). The leading 0A counts the
  // ten octets of those two elements, so 22 hex digits cover the header exactly and the text
  // behind it is not compared.
  EXPECT_EQ(s.Get("short_message").substr(0, 22), "0A0A030304100A03080220");

  a = Send({"PhoneNumber=+447700900456", "VoiceMail=Yes", "VoiceMailMessageCount=3"});
  EXPECT_EQ(a.status, 200) << a.text;
  s = NextSubmit();
  EXPECT_NE(s.Number("esm_class") & 0x40, 0);
  EXPECT_EQ(s.Number("data_coding"), 0xC8);
  // The header is the whole message, with no text after it: 04 counts the octets that follow, and
  // the last of them, 03, is the requested message count.
  EXPECT_EQ(s.Get("short_message"), "0401020003");

  // An 8 x 8 picture made by netpbm, sent as one EMS picture.
  const bool pictures = PeerInstalled("ppmtobmp") &&
                        std::system("test -x /usr/bin/convert -a -x /usr/bin/identify") == 0;
  // Without these tools only the picture steps drop out; the text and voice mail checks still run.
  if (pictures) {
    // The temporary stream is closed at the end of this statement, so ppmtobmp finds the file
    // complete.
    std::ofstream(run_.home() + "p.pbm") << "P1\n8 8\n"
                                            "11111111\n10000001\n10100101\n10000001\n"
                                            "10100101\n10011001\n10000001\n11111111\n";
    RunCommand("ppmtobmp '" + run_.home() + "p.pbm' > '" + run_.home() + "p.bmp' 2>/dev/null");
    std::string bmp;
    ReadWholeFile(run_.home() + "p.bmp", bmp);
    a = Send({"PhoneNumber=+447700900456", "PictureMessageOut=EMS",
              "PictureMessageDataText=" + HexOctetsText(bmp)});
    EXPECT_EQ(a.status, 200) << a.text;
    s = NextSubmit();
    // Each row of the bitmap is one octet, its leftmost pixel in the top bit: 10100101 gives A5
    // and 10011001 gives 99. The element's length 0B is 11, three octets of position and size plus
    // eight rows; with its own two leading octets that makes the 0D at the front.
    EXPECT_EQ(s.Get("short_message"),
              "0D120B000108"
              "FF81A581A59981FF");

    // The same picture uploaded by a form, as a Nokia picture message.
    a = Curl(Url("/"), {"-F", "PhoneNumber=+447700900456", "-F", "PictureMessageOut=Nokia", "-F",
                        "PictureMessageDataFile=@" + run_.home() + "p.bmp"});
    EXPECT_EQ(a.status, 200) << a.text;
    s = NextSubmit();
    // Here the bitmap follows the user data header instead of lying inside it. 000C is 12: the
    // four octets 00080801, which hold the 8 x 8 size, and the same eight rows as above.
    EXPECT_EQ(s.Get("short_message"),
              "060504158A158A"
              "30000000"
              "02000C"
              "00080801"
              "FF81A581A59981FF");
  }

  capture.Stop();
  // The SMSC's port is chosen at run time, so tshark has to be told to read it as SMPP.
  const std::string text =
      RunCommand("tshark -r '" + pcap + "' -d tcp.port==" + std::to_string(smsc_.port()) +
                 ",smpp -V 2>/dev/null");
  // The lines are looked for anywhere in the whole capture, not packet by packet; the positions
  // and lengths are those worked out for the EMS text above.
  for (const char* line :
       {"IE: Text Formatting (EMS Control)", "Start position of the text formatting: 3",
        "Text formatting length: 4", "Style bold: On", "Start position of the text formatting: 8",
        "Style Italic: On", "IE: Special SMS Message Indication (SMS Control)",
        "Message Count: 3"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  }
  if (pictures) {
    EXPECT_NE(text.find("IE: Variable Picture (EMS Content)"), std::string::npos) << text;
  }
  EXPECT_EQ(text.find("Malformed"), std::string::npos) << text;
}

// The relay's web port as far as the MMS post goes: each POST body saved
// as post.bin, answered with an m-send-conf.
constexpr const char* kRelayPeer = R"PY(
import http.server, os, sys
home, port = sys.argv[1], int(sys.argv[2])
class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = 'HTTP/1.0'
    def log_message(self, *args): pass
    def do_POST(self):
        body = self.rfile.read(int(self.headers.get('Content-length', '0')))
        open(os.path.join(home, 'post.bin'), 'wb').write(body)
        conf = b'\x8c\x81\x98T1\x00\x8d\x90\x92\x80\x8b0000ABCDa@relay\x00'
        self.send_response(200)
        self.send_header('Content-type', 'application/vnd.wap.mms-message')
        self.send_header('Content-length', str(len(conf)))
        self.end_headers()
        self.wfile.write(conf)
server = http.server.HTTPServer(('127.0.0.1', port), Handler)
open(os.path.join(home, 'relay.ready'), 'w').close()
server.serve_forever()
)PY";

TEST_F(TolvasEms, APictureWithoutAnOutputFormGoesAsAnMms) {
  REQUIRE_PEER("python3");
  if (!PeerInstalled("ppmtobmp")) SKIP_WITHOUT_PEER("netpbm");
  const uint16_t relayPort = FreeLoopbackPort();
  std::ofstream(run_.home() + "relay.py") << kRelayPeer;
  ProcessOptions options;
  const int relay = StartProcess(
      {"python3", run_.home() + "relay.py", run_.home(), std::to_string(relayPort)}, options);
  ASSERT_GT(relay, 0);
  // The script writes relay.ready only after its server socket is listening, so the gateway cannot
  // post too early.
  ASSERT_TRUE(WaitFor([&] { return std::ifstream(run_.home() + "relay.ready").good(); }, 20000));
  SharedBlock relayBlock;  // the relay counts as running while this is held
  ASSERT_EQ(CreateSharedBlock(SharedBlockNameFor("QUOR_MIREL_ShMem", run_.home()), 512, relayBlock),
            kBlockCreated);
  ASSERT_NO_FATAL_FAILURE(
      Start("InternalAccountPassword=s3cret-Pass\r\n",
            "[MIREL]\r\nIPAddress=127.0.0.1\r\nWebPort=" + std::to_string(relayPort) + "\r\n"));
  std::ofstream(run_.home() + "p.pbm") << "P1\n8 2\n11111111\n10000001\n";
  RunCommand("ppmtobmp '" + run_.home() + "p.pbm' > '" + run_.home() + "logo.bmp' 2>/dev/null");
  std::string bmp;
  ReadWholeFile(run_.home() + "logo.bmp", bmp);
  // No PictureMessageOut is given, which is what sends this picture by the MMS route.
  const Answer a = Curl(Url("/"), {"-F", "PhoneNumber=+447700900456", "-F", "Text=Look", "-F",
                                   "PictureMessageDataFile=@" + run_.home() + "logo.bmp"});
  EXPECT_EQ(a.status, 200) << a.text;
  std::string mms;
  // There is no wait here: the post must have reached the relay by the time the gateway has
  // answered curl.
  ASSERT_EQ(ReadWholeFile(run_.home() + "post.bin", mms), 1) << a.text << run_.Output();
  KillProcess(relay);
  // The picture travels as it was given, beside the text, under the subject.
  EXPECT_NE(mms.find(bmp), std::string::npos) << "the picture is not in the MMS";
  // The request names no subject, so this one comes from the gateway.
  EXPECT_NE(mms.find("Picture Delivery"), std::string::npos);
  EXPECT_NE(mms.find("Look"), std::string::npos);
  // The byte checks above have already run; only the decoding below needs tshark.
  if (!TsharkAvailable()) SKIP_WITHOUT_PEER("tshark");
  // A short WSP push header goes before the MMS so that tshark decodes the datagram down to its
  // mmse fields; the third octet, 03, counts the three after it.
  std::vector<unsigned char> push = {0x01, 0x06, 0x03, 0xBE, 0xAF, 0x84};
  push.insert(push.end(), mms.begin(), mms.end());
  const std::string pcap = run_.home() + "mms.pcap";
  ASSERT_TRUE(WriteUdpPcap(pcap, {push}));
  const std::vector<std::vector<TsharkField>> packets = TsharkPdmlFields(pcap);
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(FieldShow(packets[0], "mmse.message_type"), "0x80");
  EXPECT_EQ(FieldShow(packets[0], "mmse.subject"), "Picture Delivery");
  std::vector<std::string> types;
  // A multipart message has a content type for the whole and one for each part, so the picture's
  // is sought among them all.
  for (const TsharkField& f : FieldsNamed(packets[0], "wsp.header.content_type"))
    types.push_back(f.show);
  EXPECT_NE(std::find(types.begin(), types.end(), "image/bmp"), types.end());
}

}  // namespace

// The gateway as a process sending EMS formatted text, a voice mail
// indication and an EMS picture made from a netpbm bitmap to npm's smpp
// SMSC: each submit_sm carries the user data header flag, the data coding
// and the header elements, and tshark's smpp dissector, capturing the
// link, hands the user data to gsm_sms, which names the elements with
// their ranges and counts and finds nothing malformed.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "core/base/text_utils.h"
#include "gateway/tolvas/tests/smsc_gateway_fixture.h"
#include "platform/shared_file.h"
#include "testing/peers.h"
#include "testing/run_command.h"
#include "testing/smpp_peer.h"
#include "testing/tshark_capture.h"

namespace {

class TolvasEms : public SmscGatewayTest {
 protected:
  TolvasEms() : SmscGatewayTest("tolvas-ems") {}
};

TEST_F(TolvasEms, EmsTextVoiceMailAndPicturesReachTheSmscAsTsharkReadsThem) {
  if (!TsharkAvailable()) SKIP_WITHOUT_PEER("tshark");
  ASSERT_NO_FATAL_FAILURE(Start(""));
  TsharkCapture capture;
  const std::string pcap = run_.home() + "smpp.pcap";
  ASSERT_TRUE(capture.Start(pcap, smsc_.port()));

  Answer a = Send({"PhoneNumber=+447700900456", "EMSText=Hi <b>bold</b> <i>it</i>"});
  EXPECT_EQ(a.status, 200) << a.text;
  SmppPeerLine s = NextSubmit();
  EXPECT_NE(s.Number("esm_class") & 0x40, 0) << "no UDHI";
  EXPECT_EQ(s.Number("data_coding"), 0);
  EXPECT_EQ(s.Get("short_message").substr(0, 22), "0A0A030304100A03080220");

  a = Send({"PhoneNumber=+447700900456", "VoiceMail=Yes", "VoiceMailMessageCount=3"});
  EXPECT_EQ(a.status, 200) << a.text;
  s = NextSubmit();
  EXPECT_NE(s.Number("esm_class") & 0x40, 0);
  EXPECT_EQ(s.Number("data_coding"), 0xC8);
  EXPECT_EQ(s.Get("short_message"), "0401020003");

  // An 8 x 8 picture made by netpbm, sent as one EMS picture.
  const bool pictures = std::system("command -v ppmtobmp > /dev/null 2>&1") == 0 &&
                        std::system("test -x /usr/bin/convert -a -x /usr/bin/identify") == 0;
  if (pictures) {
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
    EXPECT_EQ(s.Get("short_message"),
              "0D120B000108"
              "FF81A581A59981FF");

    // The same picture uploaded by a form, as a Nokia picture message.
    a = Curl(Url("/"), {"-F", "PhoneNumber=+447700900456", "-F", "PictureMessageOut=Nokia", "-F",
                        "PictureMessageDataFile=@" + run_.home() + "p.bmp"});
    EXPECT_EQ(a.status, 200) << a.text;
    s = NextSubmit();
    EXPECT_EQ(s.Get("short_message"),
              "060504158A158A"
              "30000000"
              "02000C"
              "00080801"
              "FF81A581A59981FF");
  }

  capture.Stop();
  const std::string text =
      RunCommand("tshark -r '" + pcap + "' -d tcp.port==" + std::to_string(smsc_.port()) +
                 ",smpp -V 2>/dev/null");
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

}  // namespace

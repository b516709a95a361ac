// Picture messages, EMS formatted text and voice mail indications from the
// web send interface, judged by independent peers: each queued segment is
// turned into the SMS-SUBMIT a modem link sends and read by tshark's
// gsm_sms dissector (elements named, text formatting ranges, counts, no
// malformed packet); the Nokia picture message's items are held to what
// netpbm's pbmtonokia writes for the same bitmap, the image made by
// netpbm's ppmtobmp and taken apart by ImageMagick as the gateway runs it.
#include "gateway/web/ems_sends.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "core/base/placeholders.h"
#include "core/base/text_utils.h"
#include "core/gateway/gateway_settings.h"
#include "core/mms/outside_programs.h"
#include "gateway/links/modem_pdu.h"
#include "gateway/web/tests/web_test_support.h"
#include "gateway/web/web_send.h"
#include "outside/halden/halden.h"
#include "testing/pcap_file.h"
#include "testing/peers.h"
#include "testing/python_peer.h"
#include "testing/queued_files.h"
#include "testing/run_command.h"
#include "testing/test_files.h"
#include "testing/tshark_capture.h"

namespace {

namespace fs = std::filesystem;

std::string Bytes(const std::string& hex) {
  std::vector<uint8_t> octets;
  DecodeHexOctets(hex, octets);
  return std::string(octets.begin(), octets.end());
}

// The SMS-SUBMIT a modem link makes of a queued message, as bytes.
std::string SubmitPdu(const SmsQueueMessage& m) {
  char pdu[kSubmitPduSize];
  int length = 0;
  const std::string userData = std::string(m.UDH) + m.Data;
  const bool text = m.Binary == 0;
  EXPECT_EQ(
      BuildSubmitPDU(pdu, sizeof pdu, &length, "+447700900123", "", m.pid, m.dcs,
                     text ? m.Data : userData.c_str(), m.UDH[0] != '\0', 0, text ? 1 : 0, "", 1),
      1)
      << userData;
  return Bytes(pdu);
}

// An exported-PDU record for the gsm_sms dissector, marked as sent by the
// mobile side so that it reads an SMS-SUBMIT.
std::string GsmSmsRecord(const std::string& tpdu) {
  std::string record;
  auto put16 = [&record](unsigned v) {
    record.push_back(static_cast<char>(v >> 8));
    record.push_back(static_cast<char>(v));
  };
  put16(12);
  put16(8);
  record += std::string("gsm_sms\0", 8);
  put16(35);  // the direction: received, from the handset
  put16(4);
  record += std::string("\0\0\0\x01", 4);
  put16(0);
  put16(0);
  return record + tpdu;
}

class EmsSendsTest : public WebQueueTestHome {
 protected:
  EmsSendsTest() : WebQueueTestHome("emssends") {}
  void SetUp() override {
    WebQueueTestHome::SetUp();
    saved16_ = gSettings.concatRef16Bit;
    gSettings.concatRef16Bit = 0;
  }
  void TearDown() override {
    gSettings.concatRef16Bit = saved16_;
    WebQueueTestHome::TearDown();
  }
  std::string Serve(const std::string& query) {
    WebRequest r = WebGetRequest(query);
    return AnswerTo(r, [](WebRequest& q) { ProcessWebSendRequest(q); });
  }
  // tshark's verbose reading of the queued messages, one SMS each.
  std::string Dissect(const std::vector<QueuedFile>& files) {
    std::vector<std::string> records;
    for (const QueuedFile& f : files) records.push_back(GsmSmsRecord(SubmitPdu(*f.msg)));
    const std::string pcap = home_ + "/sms.pcap";
    EXPECT_TRUE(WritePcapFile(pcap, kPcapLinkTypeUpperPdu, records));
    return RunCommand("tshark -r '" + pcap + "' -V 2>/dev/null");
  }
  int saved16_ = 0;
};

void ExpectAll(const std::string& text, const std::vector<std::string>& lines) {
  for (const std::string& line : lines) EXPECT_NE(text.find(line), std::string::npos) << line;
  EXPECT_EQ(text.find("Malformed"), std::string::npos) << text;
}

TEST_F(EmsSendsTest, VoiceMailIndicationsDecodeWithTheirCounts) {
  if (!TsharkAvailable()) SKIP_WITHOUT_PEER("tshark");
  struct Case {
    const char* query;
    const char* dcs;
    std::vector<std::string> lines;
  } cases[] = {
      {"VoiceMail=Yes",
       "C8",
       {"Indication Sense: Set Indication Active", "Message Waiting: Voicemail",
        "IE: Special SMS Message Indication", "Message Indication Type: Voice Message Waiting",
        "Message Count: 1"}},
      {"VoiceMail=No&VoiceMailMessageCount=4",
       "C0",
       {"Indication Sense: Set Indication Inactive", "Message Count: 0"}},
      {"VoiceMail=FaxOn&VoiceMailMessageCount=300",
       "C9",
       {"Message Waiting: Fax", "Message Indication Type: Fax Message Waiting",
        "Message Count: 255"}},
      {"VoiceMail=VideoOff",
       "C3",
       {"Extended Message Indication Type: Video Message Waiting", "Message Count: 0"}},
      {"VoiceMail=EMailOn&VoiceMailMessageCount=3&Text=Call+me",
       "DA",
       {"Store Message", "Message Waiting: Electronic Mail", "Message Count: 3",
        "SMS text: Call me"}},
  };
  for (const Case& c : cases) {
    fs::remove_all(GetQueueRootDir());
    Serve(std::string("PhoneNumber=%2B447700900123&") + c.query);
    const std::vector<QueuedFile> files = Queued();
    ASSERT_EQ(files.size(), 1u) << c.query;
    EXPECT_EQ(HexOctet(files[0].msg->dcs), c.dcs) << c.query;
    EXPECT_EQ(files[0].msg->Binary, 1);
    SCOPED_TRACE(c.query);
    ExpectAll(Dissect(files), c.lines);
  }
}

TEST_F(EmsSendsTest, EmsTextDecodesWithItsFormattingRanges) {
  if (!TsharkAvailable()) SKIP_WITHOUT_PEER("tshark");
  Serve(
      "PhoneNumber=%2B447700900123&EMSText=Hello+%3Cb%3Eworld%3C%2Fb%3E+%3Ccolor%3Dred%3Ein+red"
      "%3C%2Fcolor%3E%3Csound%3Dding%3E");
  std::vector<QueuedFile> files = Queued();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(std::string(files[0].msg->UDH),
            "0F"
            "0A03060510"
            "0A040C06000A"
            "0B021202");
  ExpectAll(Dissect(files),
            {"IE: Text Formatting (EMS Control)", "Start position of the text formatting: 6",
             "Text formatting length: 5", "Style bold: On",
             "Start position of the text formatting: 12", "Text formatting length: 6",
             "IE: Predefined Sound (EMS Content)", "SMS text: Hello world in red"});
  // The colour black after </color> covers nothing: no element for it.

  // Long marked-up text: concatenated, the bold range carried into each segment.
  fs::remove_all(GetQueueRootDir());
  Serve("PhoneNumber=1&EMSText=%3Cu%3E" + std::string(300, 'a'));
  files = Queued();
  ASSERT_EQ(files.size(), 3u);
  const std::string dissected = Dissect(files);
  ExpectAll(dissected, {"IE: Concatenated short messages, 8-bit reference number (SMS Control)",
                        "Message parts: 3", "Message part number: 3", "Style Underlined: On",
                        "Text formatting length: 142", "Text formatting length: 16"});

  // A plain text without tags is a plain text message.
  fs::remove_all(GetQueueRootDir());
  Serve("PhoneNumber=1&EMSText=just+text");
  files = Queued();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].msg->Binary, 0);
  EXPECT_EQ(std::string(files[0].msg->Data), "just text");
  EXPECT_NE(files[0].text.find("UDH=\r\n"), std::string::npos);
}

// A test picture as PBM text: `w` x `h`, a frame and a diagonal.
std::string PbmPicture(int w, int h) {
  std::string pbm = "P1\n" + std::to_string(w) + " " + std::to_string(h) + "\n";
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const bool black = x == 0 || y == 0 || x == w - 1 || y == h - 1 || x == y || x == 2 * y;
      pbm += black ? "1 " : "0 ";
    }
    pbm += "\n";
  }
  return pbm;
}

class PictureSendTest : public EmsSendsTest {
 protected:
  void SetUp() override {
    EmsSendsTest::SetUp();
    if (!PeerInstalled("pbmtonokia") || !PeerInstalled("ppmtobmp")) {
      missing_ = "netpbm";
    } else if (!OutsideProgramPresent(OutsideProgram::kIdentify) ||
               !OutsideProgramPresent(OutsideProgram::kConvert)) {
      missing_ = "imagemagick";
    }
  }
  // The BMP netpbm makes of the picture, as hexadecimal text.
  std::string BmpHex(int w, int h) {
    const std::string pbm = home_ + "/p.pbm";
    std::ofstream(pbm) << PbmPicture(w, h);
    RunCommand("ppmtobmp '" + pbm + "' > '" + home_ + "/p.bmp' 2>/dev/null");
    std::string bmp;
    ReadWholeFile(home_ + "/p.bmp", bmp);
    return HexOctetsText(bmp);
  }
  // What pbmtonokia writes for the picture (hex text, without line end).
  std::string NokiaPeer(int w, int h, const std::string& text) {
    const std::string pbm = home_ + "/p.pbm";
    std::ofstream(pbm) << PbmPicture(w, h);
    std::string out = RunCommand("pbmtonokia -fmt HEX_NPM" +
                                 (text.empty() ? std::string() : " -txt '" + text + "'") + " '" +
                                 pbm + "' 2>/dev/null");
    TrimTrailingBlanks(out);
    return out;
  }
  std::string missing_;
};

// The items of a picture message's bytes after `skip`: type octet, two
// length octets, content.
std::vector<std::string> Items(const std::string& bytes, size_t skip) {
  std::vector<std::string> items;
  size_t at = skip;
  while (at + 3 <= bytes.size()) {
    const size_t length = (static_cast<unsigned char>(bytes[at + 1]) << 8) |
                          static_cast<unsigned char>(bytes[at + 2]);
    items.push_back(bytes.substr(at, 3 + length));
    at += 3 + length;
  }
  return items;
}

TEST_F(PictureSendTest, NokiaPictureMessageCarriesTheBitmapPbmtonokiaWrites) {
  if (!missing_.empty()) SKIP_WITHOUT_PEER(missing_);
  for (const char* text : {"", "Hi there"}) {
    fs::remove_all(GetQueueRootDir());
    Serve("PhoneNumber=1&PictureMessageOut=Nokia&PictureMessageDataText=" + BmpHex(72, 28) +
          "&Text=" + UrlEncodeValue(text));
    const std::vector<QueuedFile> files = Queued();
    ASSERT_EQ(files.size(), 3u) << text;
    std::string message;
    for (const QueuedFile& f : files) {
      EXPECT_EQ(std::string(f.msg->UDH).substr(0, 14), "0B0504158A158A");
      EXPECT_EQ(f.msg->dcs, gSettings.binaryDCS);
      message += Bytes(f.msg->Data);
    }
    // pbmtonokia: the port header 060504158A0000, then its items (it
    // writes no version octet).
    const std::string peer = NokiaPeer(72, 28, text);
    ASSERT_EQ(peer.substr(0, 14), "060504158A0000") << peer;
    const std::vector<std::string> peerItems = Items(Bytes(peer.substr(14)), 0);
    std::vector<std::string> ours = Items(message, 1);
    ASSERT_EQ(message[0], '0');
    // Ours always has a text item, empty without text; pbmtonokia then has none.
    if (text[0] == '\0') {
      ASSERT_EQ(ours.size(), 2u);
      EXPECT_EQ(ours[0], std::string(3, '\0'));
      ours.erase(ours.begin());
    }
    EXPECT_EQ(ours, peerItems) << text;
  }
}

TEST_F(PictureSendTest, EmsPicturesDecodeInGsmSms) {
  if (!missing_.empty()) SKIP_WITHOUT_PEER(missing_);
  if (!TsharkAvailable()) SKIP_WITHOUT_PEER("tshark");
  // 72 x 14 without text: one segment with the whole picture.
  Serve("PhoneNumber=1&PictureMessageOut=EMS&PictureMessageDataText=" + BmpHex(72, 14));
  std::vector<QueuedFile> files = Queued();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(std::string(files[0].msg->UDH).substr(0, 2), "83");
  ExpectAll(Dissect(files), {"IE: Variable Picture (EMS Content)"});

  // 96 x 40 with a text: four segments of three columns, the text and the
  // prompt on the first.
  fs::remove_all(GetQueueRootDir());
  Serve("PhoneNumber=1&PictureMessageOut=EMS&Text=Look&PictureMessageDataText=" + BmpHex(96, 40));
  files = Queued();
  ASSERT_EQ(files.size(), 4u);
  ExpectAll(Dissect(files),
            {"IE: User prompt indicator (EMS Control)", "Number of corresponding objects: 4",
             "IE: Variable Picture (EMS Content)", "Horizontal dimension: 3",
             "Vertical dimension: 40", "Message parts: 4", "SMS text: Look"});

  // The strips put side by side are the picture, black pixels set.
  std::vector<std::string> rows(40);
  for (const QueuedFile& f : files) {
    const std::string udh = Bytes(f.msg->UDH);
    for (size_t at = 1; at + 2 <= udh.size();) {
      const unsigned id = static_cast<unsigned char>(udh[at]);
      const size_t length = static_cast<unsigned char>(udh[at + 1]);
      if (id == 0x12) {
        const size_t columns = static_cast<unsigned char>(udh[at + 3]);
        const size_t height = static_cast<unsigned char>(udh[at + 4]);
        ASSERT_EQ(height, 40u);
        for (size_t r = 0; r < height; ++r) rows[r] += udh.substr(at + 5 + r * columns, columns);
      }
      at += 2 + length;
    }
  }
  const std::string pbm = PbmPicture(96, 40);
  std::vector<std::string> bits;
  std::string line;
  for (size_t i = pbm.find('\n', pbm.find('\n') + 1) + 1; i < pbm.size(); ++i) {
    if (pbm[i] == '0' || pbm[i] == '1') line += pbm[i];
    if (pbm[i] == '\n') bits.push_back(std::exchange(line, std::string()));
  }
  ASSERT_EQ(bits.size(), 40u);
  for (size_t r = 0; r < 40; ++r) {
    ASSERT_EQ(rows[r].size(), 12u) << r;
    std::string got;
    for (char byte : rows[r])
      for (int b = 7; b >= 0; --b) got += (static_cast<unsigned char>(byte) >> b) & 1 ? '1' : '0';
    EXPECT_EQ(got, bits[r]) << "row " << r;
  }
}

TEST_F(PictureSendTest, PicturesThatCannotBeSentAreRefused) {
  if (!missing_.empty()) SKIP_WITHOUT_PEER(missing_);
  // A conversion failure's text is its heading as it stands; data of no
  // known format has the ring tones' title and its own heading.
  constexpr const char* kConversion = "Ringtone conversion failed";
  constexpr const char* kUnknown = "Invalid Ring Tone Data";
  constexpr const char* kUnknownHeading = "Error:  Unable to determine format of image data";
  const std::string tooLarge = "Picture is too large for selected output format";
  struct Case {
    std::string query;
    const char* title;
    std::string heading;
  } cases[] = {
      {"PictureMessageOut=EMS&PictureMessageDataText=" + BmpHex(100, 8), kConversion,
       "Picture images must have a width size that is a multiple of 8 (example: 8, 16, 24, 32, "
       "40, etc.)"},
      {"PictureMessageOut=EMS&PictureMessageDataText=" + BmpHex(160, 60), kConversion, tooLarge},
      {"PictureMessageOut=Nokia&PictureMessageDataText=" + BmpHex(240, 64), kConversion, tooLarge},
      {"PictureMessageOut=EMS&PictureMessageDataText=4142", kUnknown, kUnknownHeading},
      // A file parameter names only an upload of the request itself.
      {"PictureMessageOut=EMS&PictureMessageDataFile=%2Fetc%2Fpasswd", kUnknown, kUnknownHeading},
  };
  for (const Case& c : cases) {
    const std::string answer = Serve("PhoneNumber=1&" + c.query);
    EXPECT_NE(answer.find("<TITLE>\r\n" + std::string(c.title) + "\r\n</TITLE>"), std::string::npos)
        << c.query << answer;
    EXPECT_NE(answer.find("<H1>\r\n" + c.heading + "\r\n</H1>"), std::string::npos)
        << c.query << answer;
    EXPECT_NE(answer.find("400 Bad Request"), std::string::npos);
    EXPECT_TRUE(Queued().empty());
  }
  // Nothing is left in the temporary directory.
  const std::string temp = HaldenDirectory(GetPrivateDataDirectory) + "TEMP";
  EXPECT_TRUE(!fs::exists(temp) || fs::is_empty(temp));
}

TEST_F(PictureSendTest, PictureUrlsAreFetchedOnlyFromAdmittedHostsAndCapped) {
  if (!missing_.empty()) SKIP_WITHOUT_PEER(missing_);
  if (!PeerInstalled("python3")) SKIP_WITHOUT_PEER("python3");
  const std::string served = home_ + "/served";
  fs::create_directories(served);
  std::ofstream(served + "/logo.bmp", std::ios::binary) << Bytes(BmpHex(16, 8));
  std::ofstream(served + "/big.bmp", std::ios::binary) << "BM" << std::string(3 << 20, 'x');
  PythonPeer server;
  ASSERT_NO_FATAL_FAILURE(StartPythonPeer(
      std::string(QUOR_SOURCE_DIR) + "/gateway/web/tests/data/file_server.py", {served}, server));
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port);

  // The loopback address is refused unless the rule names it: no data,
  // answered as data of no known format.
  std::string answer =
      Serve("PhoneNumber=1&PictureMessageOut=Nokia&PictureMessageDataURL=" + url + "/logo.bmp");
  EXPECT_NE(answer.find("Invalid Ring Tone Data"), std::string::npos) << answer;
  EXPECT_NE(answer.find("Unable to determine format of image data"), std::string::npos) << answer;
  EXPECT_TRUE(Queued().empty());

  WriteIni("[TOLVA]\r\nURLFetchAllowHosts=127.0.0.1\r\n");
  answer = Serve("PhoneNumber=1&PictureMessageOut=Nokia&PictureMessageDataURL=" + url +
                 "/logo.bmp%3Fsize%3D1");
  EXPECT_NE(answer.find("Message Submitted"), std::string::npos) << answer;
  const std::vector<QueuedFile> files = Queued();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(std::string(files[0].msg->UDH), "060504158A158A");
  EXPECT_EQ(std::string(files[0].msg->Data).substr(0, 22), "3000000002001400100801");

  // A picture beyond the cap is not taken.
  fs::remove_all(GetQueueRootDir());
  answer = Serve("PhoneNumber=1&PictureMessageOut=Nokia&PictureMessageDataURL=" + url + "/big.bmp");
  EXPECT_NE(answer.find("Invalid Ring Tone Data"), std::string::npos) << answer;
  EXPECT_TRUE(Queued().empty());
  StopPythonPeer(server);
}

TEST_F(PictureSendTest, AnUploadedPictureIsReadOnceAndRemoved) {
  if (!missing_.empty()) SKIP_WITHOUT_PEER(missing_);
  const std::string uploads = home_ + "/TEMP/0000ABCD/";
  fs::create_directories(uploads);
  const std::string file = uploads + "photo.bmp";
  std::ofstream(file, std::ios::binary) << Bytes(BmpHex(16, 8));
  WebRequest r = WebGetRequest("PhoneNumber=1&PictureMessageOut=EMS&PictureMessageDataFile=" +
                               UrlEncodeValue(file));
  r.uploadDir = uploads;
  const std::string answer = AnswerTo(r, [](WebRequest& q) { ProcessWebSendRequest(q); });
  EXPECT_NE(answer.find("Message Submitted"), std::string::npos) << answer;
  EXPECT_EQ(Queued().size(), 1u);
  EXPECT_FALSE(fs::exists(file));
}

TEST_F(PictureSendTest, TheMmsFormBecomesAnMmsSubmission) {
  // Without "PictureMessageOut" the picture goes as an MMS: the request is
  // rewritten for the MMS send (which finds no relay running here), and the
  // picture's file does not stay behind.
  const std::string answer =
      Serve("PhoneNumber=1&Text=hi&PictureMessageDataText=424D" + std::string(60, '0'));
  EXPECT_NE(answer.find("MIREL Service Not Active"), std::string::npos) << answer;
  EXPECT_TRUE(Queued().empty());
  const std::string temp = HaldenDirectory(GetPrivateDataDirectory) + "TEMP";
  EXPECT_TRUE(!fs::exists(temp) || fs::is_empty(temp));
}

}  // namespace

// Mail to MMS: the header file and parts written in "DECODE", compiled by
// the real gossen and delivered by the delivery engine; the stored message
// read back by tshark's mmse dissector part by part and its SMIL by
// python3's xml.etree; the attached MMS repaired without gossen; WAV parts
// made AMR by SoX; hostile mails that try to add parts, recipients or
// files outside the work directory.
#include "relay/connections/email_to_mms.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "core/base/base64.h"
#include "core/base/text_utils.h"
#include "core/mms/mms_header_file.h"
#include "core/mms/outside_programs.h"
#include "core/queue/queue_dirs.h"
#include "relay/connections/tests/mail_conversion_fixture.h"
#include "testing/peers.h"
#include "testing/run_command.h"
#include "testing/test_files.h"
#include "testing/tshark_capture.h"
#include "testing/udp_pcap.h"

namespace {

namespace fs = std::filesystem;

const auto* const kEnv =
    ::testing::AddGlobalTestEnvironment(new MailConversionEnvironment("email-to-mms"));

const std::string kData = std::string(QUOR_TEST_DATA) + "/";
const std::string kJpeg = std::string(QUOR_SOURCE_DIR) + "/core/mms/tests/data/mime/red.jpg";

std::string FromHex(const std::string& hex) {
  std::string bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return bytes;
}

uint32_t ReadUintvar(const std::string& bytes, size_t& at) {
  uint32_t value = 0;
  while (at < bytes.size()) {
    const auto octet = static_cast<unsigned char>(bytes[at++]);
    value = value << 7 | (octet & 0x7F);
    if ((octet & 0x80) == 0) break;
  }
  return value;
}

// The data of each multipart entry tshark shows, with its shown line.
struct ShownPart {
  std::string showname;
  std::string data;
};
std::vector<ShownPart> TsharkParts(const std::vector<TsharkField>& fields) {
  std::vector<ShownPart> parts;
  for (const TsharkField& entry : FieldsNamed(fields, "wsp.multipart")) {
    const std::string bytes = FromHex(entry.value);
    size_t at = 0;
    const uint32_t headers = ReadUintvar(bytes, at);
    const uint32_t length = ReadUintvar(bytes, at);
    EXPECT_EQ(at + headers + length, bytes.size());
    parts.push_back({entry.showname, bytes.substr(at + headers)});
  }
  return parts;
}

// python3's xml.etree over a SMIL: one line per par ("5s img=a.jpg ...").
std::string SmilItems(const std::string& smilPath) {
  bool ok = false;
  const std::string out =
      RunCommand("python3 '" + kData + "smil_items.py' '" + smilPath + "'", &ok);
  EXPECT_TRUE(ok) << out;
  return out;
}

class EMailToMms : public ::testing::Test {
 protected:
  void SetUp() override {
    gRelaySettings.webPort = 8080;
    gRelaySettings.shortMMSNotification = 1;
    gRelaySettings.convertEMailWAVAMR = 0;
    gRelaySettings.convertEMailBMPJPG = 0;
    gRelaySettings.emailAutoSmil = 1;
    SetOutsideProgramPathForTests(OutsideProgram::kGossen, std::string(QUOR_BIN_DIR) + "/gossen");
    // The relay finds the types beyond the basic five in "MIRELTYPE.INI"
    // beside its program, which a test program does not have.
    AllowAllTypes(false);
    fs::remove_all(GetMirelInDirectory());
    fs::remove_all(GetQueueRootDir());
  }

  static void AllowAllTypes(bool on) {
    ASSERT_EQ(MirelIniWriteProfileString("MIREL", "SMTPAllowAllContentTypes", on ? "Yes" : "No"),
              1);
  }

  // The header file read back, and its part files relative to DECODE.
  static MmsHeaderFile ReadHeader(const MailWorkFiles& work) {
    MmsHeaderFile file;
    ParseMmsHeaderText(ReadFileText(work.headerPath), file);
    return file;
  }
  static std::vector<std::string> Lines(const MmsHeaderFile& file, const std::string& name) {
    std::vector<std::string> values;
    for (const MmsHeaderLine& line : file.lines)
      if (line.name == name) values.push_back(line.value);
    return values;
  }
};

// The photo mail a mail program writes (python3's email package) to a
// handset user: the stored message holds the text and the JPEG byte for
// byte and a SMIL that shows one after the other; the handset's push SMS
// is queued; no work file is left.
TEST_F(EMailToMms, APhotoMailBecomesAStoredMmsTsharkReadsPartForPart) {
  if (!TsharkAvailable()) SKIP_WITHOUT_PEER("tshark");
  if (!PythonModuleInstalled("email")) SKIP_WITHOUT_PEER("python3 email");
  const std::string eml = HomeDir() + "photo.eml";
  bool ok = false;
  RunCommand("python3 '" + kData + "photo_mail.py' '" + eml + "' '" + kJpeg + "'", &ok);
  ASSERT_TRUE(ok);
  ClaimedMail mail("0A1B2C3D",
                   "X-MIREL-RCPT-TO: +447700900123/TYPE=PLMN\r\n"
                   "X-MIREL-Received-From: 127.0.0.1\r\n" +
                       ReadFileText(eml));
  mail.in.subject = "Grüße aus Köln";
  std::vector<std::string> mms = {"+447700900123/TYPE=PLMN"};
  MailWorkFiles work;
  const EMailToMmsResult r = ConvertInboundMail(mail.in, mms, {}, true, work);
  ASSERT_TRUE(r.delivered);
  EXPECT_FALSE(r.failed || r.anotherPass);
  EXPECT_TRUE(FilesBelow(GetMailDecodeDirectory()).empty());
  EXPECT_EQ(FilesBelow(GetQueueRootDir(), ".req").size(), 1u);

  const std::string stored = ReadFileText(GetMMSDataDir() + work.messageName + ".MMS");
  ASSERT_FALSE(stored.empty());
  const std::vector<TsharkField> fields = TsharkMmsPdu(HomeDir() + "mms.pcap", stored);
  EXPECT_EQ(FieldShow(fields, "mmse.message_type"), "0x84");
  // The subject's encoded words as their UTF-8 bytes under charset 106.
  const std::vector<TsharkField> subject = FieldsNamed(fields, "mmse.subject");
  ASSERT_EQ(subject.size(), 1u);
  const std::string words = "Grüße aus Köln";
  const std::string length(1, static_cast<char>(words.size() + 2));
  EXPECT_EQ(subject[0].value,
            "96" + HexOctetsText(length, true) + "ea" + HexOctetsText(words, true) + "00");
  // The stored message names the envelope's sender.
  EXPECT_EQ(FieldShow(fields, "mmse.from"), "anna@example.com");
  EXPECT_EQ(FieldShow(fields, "_ws.malformed"), "(none)");
  const std::vector<ShownPart> parts = TsharkParts(fields);
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_NE(parts[0].showname.find("text/plain"), std::string::npos) << parts[0].showname;
  EXPECT_EQ(parts[0].data, "Grüße aus Köln!\r\nDas Foto vom Dom.\r\n");
  EXPECT_NE(parts[1].showname.find("image/jpeg"), std::string::npos) << parts[1].showname;
  EXPECT_EQ(parts[1].data, ReadFileText(kJpeg));
  EXPECT_NE(parts[2].showname.find("application/smil"), std::string::npos) << parts[2].showname;
  std::ofstream(HomeDir() + "stored.smil", std::ios::binary) << parts[2].data;
  // The text part had no name: eight hexadecimal digits and ".txt".
  const std::string items = SmilItems(HomeDir() + "stored.smil");
  EXPECT_EQ(items.substr(0, 8), "3s text=");
  EXPECT_EQ(items.substr(16), ".txt\n5s img=photo.jpg\n") << items;
}

// The header file and parts of mails of every shape, read back by core's
// header-file reader and the SMIL by python3.
TEST_F(EMailToMms, EachMailShapeGivesItsHeaderLinesPartsAndSmil) {
  // audio/amr too; a multipart body stays multipart all the same.
  AllowAllTypes(true);
  const std::string jpeg = Base64EncodeLines(ReadFileText(kJpeg), 76);
  struct Case {
    const char* name;
    std::string mail;
    MailReportKind report;
    std::vector<std::string> parts;  // "file;type[;charset]"
    std::string smil;                // python3's reading, "" for none
    std::vector<std::string> lines;  // header lines that must be there
  };
  const Case cases[] = {
      {"a plain-text mail without MIME",
       "From: a@example.com\r\nSubject: Hi\r\n\r\nJust text.\r\n",
       MailReportKind::kNone,
       {"body.txt;text/plain", "Quorlink.smil;application/smil;utf-8"},
       "3s text=body.txt\n",
       {"X-Mms-Message-Type: m-retrieve-conf", "X-Mms-Mms-Version: Auto", "Subject: Hi",
        "From: a@example.com"}},
      {"two images, then a text, an audio part after the first image",
       "Subject: Pics\r\nContent-Type: multipart/mixed; boundary=\"b1\"\r\n\r\npreamble\r\n"
       "--b1\r\nContent-Type: image/jpeg; name=a.jpg\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
           jpeg +
           "\r\n--b1\r\nContent-Type: audio/amr\r\nContent-Disposition: attachment;\r\n"
           "\tfilename=\"t.amr\"\r\n\r\n#!AMR\r\n"
           "--b1\r\nContent-Type: image/gif\r\nContent-Location: http://x.example/p/b.gif\r\n\r\n"
           "GIF89a\r\n--b1\r\nContent-Type: text/plain\r\nContent-ID: "
           "<t1>\r\n\r\nBye\r\n--b1--\r\n",
       MailReportKind::kNone,
       {"a.jpg;image/jpeg", "t.amr;audio/amr", "b.gif;image/gif", "t1;text/plain",
        "Quorlink.smil;application/smil;utf-8"},
       "5s img=a.jpg audio=t.amr\n5s img=b.gif\n3s text=t1\n",
       {"Subject: Pics", "X-Quormedia-Content-ID: t1"}},
      {"a Windows-1252 text is made UTF-8",
       "Subject: =?utf-8?Q?Gr=C3=BC=C3=9Fe?=\r\nContent-Type: text/plain; charset=windows-1252\r\n"
       "Content-Transfer-Encoding: quoted-printable\r\n\r\nFa=E7ade =80 5\r\n",
       MailReportKind::kNone,
       {"body.txt;text/plain;utf-8", "Quorlink.smil;application/smil;utf-8"},
       "3s text=body.txt\n",
       {"Subject: Grüße"}},
      {"a delivery report has no parts",
       "From: peer@mms.peer.example\r\nX-Mms-Message-Type: MM4_delivery_report.REQ\r\n\r\n",
       MailReportKind::kDeliveryReport,
       {},
       "",
       {"X-Mms-Message-Type: m-delivery-ind", "X-Mms-Message-ID: 20261219/10/0000ABCD",
        "X-Mms-Status: Retrieved"}},
      {"an application id in the Content-Type makes the version 1.3",
       "Subject: app\r\nContent-Type: text/plain;\r\n Application-ID=\"com.example.game\"\r\n\r\n"
       "move e4\r\n",
       MailReportKind::kNone,
       {"body.txt;text/plain", "Quorlink.smil;application/smil;utf-8"},
       "3s text=body.txt\n",
       {"X-Mms-Mms-Version: 1.3", "X-Mms-Applic-ID: com.example.game"}},
      {"an empty body gets the subject",
       "Subject: Only this\r\nContent-Type: multipart/mixed; boundary=z\r\n\r\n--z--\r\n",
       MailReportKind::kNone,
       {"body.txt;text/plain", "Quorlink.smil;application/smil;utf-8"},
       "3s text=body.txt\n",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClaimedMail mail("1000ABCD", "X-MIREL-RCPT-TO: +447700900123\r\n" + c.mail);
    mail.in.report = c.report;
    mail.in.subject = "Only this";
    if (c.report != MailReportKind::kNone) {
      mail.in.messageId = "20261219/10/0000ABCD";
      mail.in.status = "Retrieved";
    }
    MailWorkFiles work;
    ASSERT_EQ(WriteMailHeaderFile(mail.in, {"+447700900123/TYPE=PLMN"}, work), 1);
    const MmsHeaderFile header = ReadHeader(work);
    std::vector<std::string> parts;
    for (const MmsPartLine& p : header.parts) {
      EXPECT_EQ(p.location.rfind("1000ABCD\\", 0), 0u) << p.location;
      const std::string file = p.location.substr(9);
      EXPECT_TRUE(fs::exists(work.partsDir + file)) << file;
      parts.push_back(file + ";" + p.contentType + (p.charset.empty() ? "" : ";" + p.charset));
    }
    EXPECT_EQ(parts, c.parts);
    EXPECT_EQ(Lines(header, "To"), std::vector<std::string>{"+447700900123/TYPE=PLMN"});
    const std::string text = ReadFileText(work.headerPath);
    for (const std::string& line : c.lines)
      EXPECT_NE(text.find(line + "\r\n"), std::string::npos) << line << "\n" << text;
    if (!c.smil.empty()) {
      EXPECT_EQ(SmilItems(work.partsDir + "Quorlink.smil"), c.smil);
    }
    if (c.name == cases[2].name) {
      EXPECT_EQ(ReadFileText(work.partsDir + "body.txt"), "Façade € 5\r\n");
    }
    DeleteMailWorkFiles(work);
  }
}

// A hostile mail: names that climb out, a name that is a directory, ten
// levels of nesting, and header lines that would add recipients, parts or
// change the message's kind.  Everything it leaves is inside its parts
// directory, and the header file lists only the worker's recipients.
TEST_F(EMailToMms, AHostileMailStoresNothingOutsideItsPartsDirectoryAndAddsNothing) {
  std::string nested = "Content-Type: text/plain; name=deep.txt\r\n\r\ndeepest\r\n";
  for (int level = 9; level >= 0; --level) {
    const std::string b = "n" + std::to_string(level);
    nested = "Content-Type: multipart/mixed; boundary=" + b + "\r\n\r\n--" + b + "\r\n" + nested +
             "--" + b + "--\r\n";
  }
  const std::string mail =
      "X-MIREL-RCPT-TO: +447700900123\r\n"
      "From: evil@example.com\r\n"
      "X-MIREL-RCPT-TO: +447700900666\r\n"
      "X-Quormedia-Content-Location: ../../../etc/passwd;text/plain\r\n"
      "X-Mms-Message-Type: m-send-req\r\n"
      "X-Mms-Message-ID: 20260101/00/DEADBEEF\r\n"
      "Bcc: +447700900777\r\n"
      "Subject: hi\r\n"
      "Content-Type: multipart/mixed; boundary=top\r\n\r\n"
      "--top\r\nContent-Type: text/plain; name=\"../../x\"\r\n\r\nclimb\r\n"
      "--top\r\nContent-Type: text/plain\r\nContent-Location: /etc/cron.d/y\r\n\r\nabsolute\r\n"
      "--top\r\nContent-Type: text/plain\r\nContent-Disposition: attachment; filename=..\r\n\r\n"
      "dots\r\n"
      "--top\r\nContent-Type: text/plain\r\nContent-ID: <..\\..\\z>\r\n\r\nbackslashes\r\n"
      "--top\r\nContent-Type: text/plain; name=big.txt\r\n\r\n" +
      std::string(5000, 'b') + "\r\n--top\r\n" + nested + "--top--\r\n";
  // A part over the relay's MMS size limit is left out.
  gRelaySettings.mmsMessageSizeLimit = 4096;
  const std::set<std::string> before = [] {
    std::set<std::string> s;
    for (const std::string& f : FilesBelow(HomeDir())) s.insert(f);
    return s;
  }();
  ClaimedMail claimed("2000ABCD", mail);
  MailWorkFiles work;
  ASSERT_EQ(WriteMailHeaderFile(claimed.in, {"+447700900123/TYPE=PLMN"}, work), 1);
  gRelaySettings.mmsMessageSizeLimit = 0;
  EXPECT_FALSE(fs::exists(work.partsDir + "big.txt"));
  for (const std::string& f : FilesBelow(HomeDir())) {
    if (before.count(f) || f == claimed.in.mailPath || f == work.headerPath) continue;
    if (fs::path(f).extension() == ".LOG") continue;  // the debug log
    EXPECT_EQ(f.rfind(work.partsDir, 0), 0u) << f;
    EXPECT_EQ(fs::path(f).parent_path().string() + "/", work.partsDir) << f;
  }
  const MmsHeaderFile header = ReadHeader(work);
  std::vector<std::string> files;
  for (const MmsPartLine& p : header.parts) files.push_back(p.location.substr(9));
  // "../../x" is one name; "/etc/cron.d/y" too; ".." is none (a random
  // one); the nesting is followed eight deep, the rest left out.
  ASSERT_EQ(files.size(), 5u);
  EXPECT_EQ(files[0], "..-..-x");
  EXPECT_EQ(files[1], "-etc-cron.d-y");
  EXPECT_EQ(files[2].size(), 12u) << files[2];  // eight hexadecimal digits and ".txt"
  EXPECT_EQ(files[3], "..-..-z");
  EXPECT_EQ(files[4], "Quorlink.smil");
  EXPECT_EQ(ReadFileText(work.partsDir + files[0]), "climb");
  EXPECT_EQ(Lines(header, "To"), std::vector<std::string>{"+447700900123/TYPE=PLMN"});
  EXPECT_TRUE(Lines(header, "Bcc").empty());
  EXPECT_EQ(Lines(header, "X-Mms-Message-Type"), std::vector<std::string>{"m-retrieve-conf"});
  EXPECT_EQ(Lines(header, "X-Mms-Message-ID"), std::vector<std::string>{work.messageName});
  const std::string text = ReadFileText(work.headerPath);
  EXPECT_EQ(text.find("X-MIREL"), std::string::npos) << text;
  EXPECT_EQ(text.find("passwd"), std::string::npos) << text;
  DeleteMailWorkFiles(work);
}

// An m-send-req without a Date, as a handset's MMS a mail carries.
std::string AttachedSendReq() {
  std::string pdu = "\x8C\x80\x98T1";
  pdu += '\0';
  pdu += "\x8D\x90\x89\x01\x81\x97+447700900123/TYPE=PLMN";
  pdu += '\0';
  pdu +=
      "\x96"
      "Attached";
  pdu += '\0';
  pdu += "\x84\xA3\x01\x01\x05\x83hello";
  return pdu;
}

// A mail whose only attachment is a binary MMS: no SMIL, no gossen (which
// is not there in this test); the attachment is delivered as an
// m-retrieve-conf with a Date.
TEST_F(EMailToMms, AnAttachedMmsIsRepairedAndDeliveredWithoutGossen) {
  if (!TsharkAvailable()) SKIP_WITHOUT_PEER("tshark");
  SetOutsideProgramPathForTests(OutsideProgram::kGossen, HomeDir() + "no-gossen");
  ClaimedMail mail("3000ABCD",
                   "X-MIREL-RCPT-TO: +447700900123\r\nFrom: a@example.com\r\nSubject: mms\r\n"
                   "Content-Type: multipart/mixed; boundary=q\r\n\r\n--q\r\n"
                   "Content-Type: application/vnd.wap.mms-message; name=m.mms\r\n"
                   "Content-Transfer-Encoding: base64\r\n\r\n" +
                       Base64EncodeLines(AttachedSendReq(), 76) + "\r\n--q--\r\n");
  std::vector<std::string> mms = {"+447700900123/TYPE=PLMN"};
  MailWorkFiles work;
  const EMailToMmsResult r = ConvertInboundMail(mail.in, mms, {}, true, work);
  ASSERT_TRUE(r.delivered);
  const std::string stored = ReadFileText(GetMMSDataDir() + work.messageName + ".MMS");
  const std::vector<TsharkField> fields = TsharkMmsPdu(HomeDir() + "mms.pcap", stored);
  EXPECT_EQ(FieldShow(fields, "mmse.message_type"), "0x84");
  EXPECT_EQ(FieldShow(fields, "mmse.subject"), "Attached");
  EXPECT_NE(FieldShow(fields, "mmse.date"), "(none)");
  const std::vector<ShownPart> parts = TsharkParts(fields);
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(parts[0].data, "hello");
  EXPECT_TRUE(FilesBelow(GetMailDecodeDirectory()).empty());
}

// A compiler that writes nothing: the mail stays for another pass and so
// do its work files; the next pass, with gossen there, makes them anew and
// delivers.
TEST_F(EMailToMms, ACompilerThatWritesNothingKeepsTheMailForAnotherPass) {
  SetOutsideProgramPathForTests(OutsideProgram::kGossen, "/bin/true");
  const std::string text = "X-MIREL-RCPT-TO: +447700900123\r\nSubject: again\r\n\r\nBody\r\n";
  ClaimedMail mail("4000ABCD", text);
  std::vector<std::string> mms = {"+447700900123/TYPE=PLMN"};
  MailWorkFiles work;
  EMailToMmsResult r = ConvertInboundMail(mail.in, mms, {}, true, work);
  EXPECT_TRUE(r.anotherPass);
  EXPECT_TRUE(r.failed);
  EXPECT_FALSE(r.delivered);
  EXPECT_TRUE(fs::exists(work.headerPath));
  EXPECT_TRUE(fs::exists(work.partsDir + "body.txt"));

  SetOutsideProgramPathForTests(OutsideProgram::kGossen, std::string(QUOR_BIN_DIR) + "/gossen");
  mms = {"+447700900123/TYPE=PLMN"};
  r = ConvertInboundMail(mail.in, mms, {}, true, work);
  EXPECT_TRUE(r.delivered);
  EXPECT_FALSE(r.anotherPass);
  EXPECT_TRUE(FilesBelow(GetMailDecodeDirectory()).empty());
  EXPECT_TRUE(fs::exists(GetMMSDataDir() + work.messageName + ".MMS"));
}

// With the conversions on, a WAV part becomes AMR-NB through SoX and a BMP
// a JPEG through ImageMagick (each read back by its own tool), and the
// mail's own SMIL follows the new names.
TEST_F(EMailToMms, WavAndBmpPartsBecomeAmrAndJpegAndTheMailsSmilFollows) {
  if (!OutsideProgramPresent(OutsideProgram::kSox)) SKIP_WITHOUT_PEER("sox");
  if (!OutsideProgramPresent(OutsideProgram::kConvert)) SKIP_WITHOUT_PEER("ImageMagick");
  const std::string wav = HomeDir() + "tone.wav";
  const std::string bmp = HomeDir() + "dot.bmp";
  bool ok = false;
  RunCommand("sox -n -r 8000 -c 1 '" + wav + "' synth 0.3 sine 440", &ok);
  ASSERT_TRUE(ok);
  RunCommand("convert -size 4x4 xc:red 'bmp:" + bmp + "'", &ok);
  ASSERT_TRUE(ok);
  gRelaySettings.convertEMailWAVAMR = 1;
  gRelaySettings.convertEMailBMPJPG = 1;
  AllowAllTypes(true);  // audio/wav
  const std::string smil =
      "<smil><body><par dur=\"5s\"><audio src=\"tone.WAV\"/><text src=\"t.txt\"/></par>"
      "<par dur=\"5s\"><img src=\"dot.bmp\"/></par></body></smil>";
  ClaimedMail mail("5000ABCD",
                   "X-MIREL-RCPT-TO: +447700900123\r\nSubject: tone\r\n"
                   "Content-Type: multipart/related; boundary=r; type=application/smil\r\n\r\n"
                   "--r\r\nContent-Type: application/smil; name=p.smil\r\n\r\n" +
                       smil +
                       "\r\n--r\r\nContent-Type: audio/wav; name=tone.wav\r\n"
                       "Content-Transfer-Encoding: base64\r\n\r\n" +
                       Base64EncodeLines(ReadFileText(wav), 76) +
                       "\r\n--r\r\nContent-Type: text/plain; name=t.txt\r\n\r\nhi\r\n"
                       "--r\r\nContent-Type: image/bmp; name=dot.bmp\r\n"
                       "Content-Transfer-Encoding: base64\r\n\r\n" +
                       Base64EncodeLines(ReadFileText(bmp), 76) + "\r\n--r--\r\n");
  MailWorkFiles work;
  ASSERT_EQ(WriteMailHeaderFile(mail.in, {"+447700900123/TYPE=PLMN"}, work), 1);
  const MmsHeaderFile header = ReadHeader(work);
  ASSERT_EQ(header.parts.size(), 4u);  // no SMIL of our own
  EXPECT_EQ(header.parts[1].location, "5000ABCD\\tone.amr");
  EXPECT_EQ(header.parts[1].contentType, "audio/amr");
  EXPECT_FALSE(fs::exists(work.partsDir + "tone.wav"));
  const std::string info = RunCommand("sox --i '" + work.partsDir + "tone.amr' 2>&1", &ok);
  EXPECT_TRUE(ok) << info;
  EXPECT_NE(info.find("Sample Encoding: AMR-NB"), std::string::npos) << info;
  EXPECT_NE(info.find("Sample Rate    : 8000"), std::string::npos) << info;
  EXPECT_EQ(header.parts[3].location, "5000ABCD\\dot.jpg");
  EXPECT_EQ(header.parts[3].contentType, "image/jpeg");
  EXPECT_FALSE(fs::exists(work.partsDir + "dot.bmp"));
  EXPECT_EQ(RunCommand("identify -format '%m %wx%h' '" + work.partsDir + "dot.jpg'", &ok),
            "JPEG 4x4");
  const std::string rewritten = ReadFileText(work.partsDir + "p.smil");
  EXPECT_NE(rewritten.find("src=\"tone.amr\""), std::string::npos) << rewritten;
  EXPECT_NE(rewritten.find("src=\"dot.jpg\""), std::string::npos) << rewritten;
  DeleteMailWorkFiles(work);
}

}  // namespace

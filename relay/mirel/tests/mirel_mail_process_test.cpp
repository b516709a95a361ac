// An MMS to a handset and an e-mail address through the running relay:
// `mirel` on a temporary home takes curl's m-send-req (a SMIL that shows
// its parts by Content-ID, a JPEG, a text and an AMR recording); the
// handset's notification goes to the gateway's queue as ever, and
// "MIRELOUT" holds one mail, which python3's email package reads part by
// part: the SMIL pointing at the parts' file names, the image and the text
// as they were sent, and the recording as WAV that `sox --i` reads.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/mms/mms_compile.h"
#include "outside/halden/halden.h"
#include "platform/shared_file.h"
#include "relay/mirel/tests/mirel_run.h"
#include "testing/mime_mail_reader.h"
#include "testing/peers.h"
#include "testing/run_command.h"
#include "testing/test_files.h"
#include "testing/test_home.h"
#include "testing/wait_for.h"

namespace {

namespace fs = std::filesystem;

// Standard error is folded into the returned text and the `ok` flag is dropped, so callers judge a
// command by what it printed: an empty string means the tool had nothing to complain about.
std::string Shell(const std::string& command) {
  bool ok = false;
  return RunCommand(command + " 2>&1", &ok);
}

// SetUp only checks the tools and makes the home. The relay waits for Start, so a test can still
// skip on a missing sox format before anything runs.
class MirelMailProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* program :
         {"/usr/bin/curl", "/usr/bin/convert", "/usr/bin/identify", "/usr/bin/sox"})
      if (!fs::exists(program)) SKIP_WITHOUT_PEER(program);
    if (!PeerInstalled("python3")) SKIP_WITHOUT_PEER("python3");
    home_ = MakeTestHome("mailproc");
    ASSERT_FALSE(home_.empty());
    home_ += "/";
  }
  // The relay is stopped before its home is removed. This also runs after a skipped SetUp, when
  // `home_` is empty: `size() - 1` wraps round and `substr` yields an empty string.
  void TearDown() override {
    StopMirel(&mirel_);
    RemoveTestHome(home_.substr(0, home_.size() - 1));
  }

  // A failed ASSERT only returns from this function, so the caller wraps it in
  // ASSERT_NO_FATAL_FAILURE to end the test as well.
  void Start() {
    relayPort_ = FreeLoopbackPort();
    WriteWholeFile(home_ + "MIREL.INI",
                   "[MIREL]\r\nDebug=Yes\r\nHostName=mms.test\r\nDomainName=example.com\r\n"
                   "WebPort=" +
                       std::to_string(relayPort_) +
                       "\r\nEMailKeepSmil=Yes\r\nConvertEMailWAVAMR=Yes\r\n");
    // The subscribers are added from the test's own process, so it is pointed at the same
    // MIREL.INI first, and both are in place before the relay starts.
    MirelIniSetFilename((home_ + "MIREL.INI").c_str());
    for (const char* number : {"+447700900001", "+447700900123"})
      AddMirelSubscriber(number, "secret");
    bool answering = false;
    mirel_ = StartMirelAndWait(home_, relayPort_, &answering);
    ASSERT_GT(mirel_, 0);
    ASSERT_TRUE(answering) << ReadTextFile(home_ + "mirel.out");
  }

  std::string home_;
  int mirel_ = -1;
  uint16_t relayPort_ = 0;
};

TEST_F(MirelMailProcess, HandsetIsNotifiedAndTheEmailRecipientGetsTheMessageAsMime) {
  // AMR-NB support is optional in sox builds, so its help text is searched for the format.
  const std::string sox = Shell("sox -h");
  if (sox.find("amr-nb") == std::string::npos) SKIP_WITHOUT_PEER("sox with AMR-NB");
  ASSERT_NO_FATAL_FAILURE(Start());
  const std::string dir = home_ + "compose/";
  fs::create_directories(dir + "M1");
  EXPECT_EQ(Shell("convert -size 64x48 plasma:fractal -quality 90 " + dir + "M1/photo.jpg"), "");
  // One second of a 440 Hz tone from no input file, mono at 8000 Hz, the rate AMR-NB uses and the
  // one looked for in the WAV at the end.
  EXPECT_EQ(Shell("sox -n -r 8000 -c 1 -t amr-nb " + dir + "M1/hello.amr synth 1 sine 440"), "");
  // Image and text are named by Content-ID, the recording by file name, so both kinds of reference
  // have to be rewritten in the mail.
  const std::string smil =
      "<smil><body><par><img src=\"cid:img1\"/><text src=\"cid:txt1\"/>"
      "<audio src=\"hello.amr\"/></par></body></smil>";
  WriteWholeFile(dir + "M1/s.smil", smil);
  const std::string note = "Hello from the beach\r\nsee you";
  WriteWholeFile(dir + "M1/note.txt", note);
  // Each Content-ID line follows the Content-Location of its part. No From is given: the sender
  // expected in the mail is the login number at DomainName.
  WriteWholeFile(dir + "M1.hdr",
                 "X-MMS-Message-type: m-send-req\r\nX-MMS-Transaction-ID: M1\r\n"
                 "X-MMS-MMS-Version: 1.2\r\nTo: +447700900123\r\nTo: bob@example.com\r\n"
                 "Subject: Beach\r\n"
                 "X-Quormedia-Content-Location: M1\\s.smil;application/smil\r\n"
                 "X-Quormedia-Content-Location: M1\\photo.jpg;image/jpeg\r\n"
                 "X-Quormedia-Content-ID: <img1>\r\n"
                 "X-Quormedia-Content-Location: M1\\note.txt;text/plain;charset=utf-8\r\n"
                 "X-Quormedia-Content-ID: <txt1>\r\n"
                 "X-Quormedia-Content-Location: M1\\hello.amr;audio/amr\r\n");
  std::string error;
  ASSERT_EQ(CompileMmsHeaderFile(dir + "M1.hdr", {}, error), 1) << error;
  const CurlReply reply = PostMmsFile("http://127.0.0.1:" + std::to_string(relayPort_) + "/",
                                      dir + "M1.MMS", {"-u", "+447700900001:secret"}, 60);
  ASSERT_EQ(reply.status, 200) << reply.head << ReadTextFile(home_ + "mirel.out");

  // The handset's notification: its SMS files in the gateway's queue.
  std::vector<std::string> sms;
  // Only files naming the handset count, and their number is left open.
  for (const std::string& file : FilesBelow(home_, ".req"))
    if (ReadTextFile(file).find("PhoneNumber=+447700900123") != std::string::npos)
      sms.push_back(file);
  EXPECT_FALSE(sms.empty());

  // There is no wait here: the test relies on the mail being in the queue once the 200 has
  // arrived.
  const std::vector<std::string> mails = FilesBelow(home_ + "MIRELOUT", ".RFC");
  ASSERT_EQ(mails.size(), 1u);
  const MimeMail mail = ReadMimeMail(mails[0]);
  ASSERT_TRUE(mail.read);
  // `defects[0]` is evaluated only when the check fails, so an empty list is not indexed.
  EXPECT_TRUE(mail.defects.empty()) << mail.defects[0];
  EXPECT_EQ(mail.All("X-MIRELSMTP-RCPT-TO"), std::vector<std::string>{"bob@example.com"});
  EXPECT_EQ(mail.One("From"), "+447700900001@example.com");
  EXPECT_EQ(mail.One("Subject"), "Beach");
  // An empty text, the SMIL, then photo, note and recording in the order of the header file. The
  // ASSERT guards the indexing below.
  ASSERT_EQ(mail.parts.size(), 5u);
  EXPECT_EQ(mail.parts[0].type, "text/plain");
  EXPECT_EQ(mail.parts[0].bytes, "");
  EXPECT_EQ(mail.parts[1].type, "application/smil");
  EXPECT_EQ(mail.parts[1].bytes,
            "<smil><body><par><img src=\"photo.jpg\"/><text src=\"note.txt\"/>"
            "<audio src=\"hello.wav\"/></par></body></smil>");
  EXPECT_EQ(mail.parts[2].fileName, "photo.jpg");
  EXPECT_EQ(mail.parts[2].bytes, ReadTextFile(dir + "M1/photo.jpg"));
  EXPECT_EQ(mail.parts[3].fileName, "note.txt");
  EXPECT_EQ(mail.parts[3].bytes, "Hello from the beach\nsee you") << "as a mail reader shows it";
  EXPECT_EQ(mail.parts[4].type, "audio/wav");
  EXPECT_EQ(mail.parts[4].fileName, "hello.wav");
  // This file lies outside compose/, so the leftover check at the end has to exempt it by name.
  const std::string wav = home_ + "got.wav";
  WriteWholeFile(wav, mail.parts[4].bytes);
  const std::string info = Shell("sox --i " + wav);
  EXPECT_NE(info.find("Sample Rate    : 8000"), std::string::npos) << info;
  // The converter's working files are gone.
  for (const char* extension : {".amr", ".wav"})
    for (const std::string& file : FilesBelow(home_, extension))
      EXPECT_TRUE(file.find("/compose/") != std::string::npos || file == wav) << file;
}

}  // namespace

// "MMSBLOCK.TXT": types matched whole ignoring case, the part scan of a
// binary MMS, the e-mail rule, and the cache that reads the file again
// after a change.
#include "relay/content/blocked_content.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "outside/halden/halden.h"
#include "platform/shared_file.h"
#include "relay/content/blocked_content_testing.h"
#include "testing/test_home.h"

namespace {

const auto* const kHome = ::testing::AddGlobalTestEnvironment(new TestHomeEnvironment("mmsblock"));

void WriteBlockList(const std::string& text) {
  ASSERT_EQ(
      WriteWholeFile(HaldenDirectory(GetProgramDataDirectory) + kBlockedContentFileName, text), 1);
  ExpireBlockedContentCheckForTests();
}

using Bytes = std::vector<unsigned char>;

void AppendPart(Bytes& body, const Bytes& headers, const std::string& data) {
  body.push_back(static_cast<unsigned char>(headers.size()));
  body.push_back(static_cast<unsigned char>(data.size()));
  body.insert(body.end(), headers.begin(), headers.end());
  body.insert(body.end(), data.begin(), data.end());
}

Bytes Text(const std::string& text) {
  Bytes out(text.begin(), text.end());
  out.push_back(0);
  return out;
}

// An m-send-req, multipart/related, with a SMIL part as text, a JPEG by its
// well-known code, "video/3gpp" inside a Value-length and a GIF by code.
Bytes FourPartMms() {
  Bytes pdu = {0x8C, 0x80, 0x98, 'T', '1', 0, 0x8D, 0x90, 0x84, 0xB3};
  pdu.push_back(4);
  AppendPart(pdu, Text("application/smil"), "<smil/>");
  AppendPart(pdu, {0x9E}, "jpegdata");
  Bytes video = Text("video/3gpp");
  video.insert(video.begin(), static_cast<unsigned char>(video.size()));
  AppendPart(pdu, video, "3gp");
  AppendPart(pdu, {0x9D}, "GIF89a");
  return pdu;
}

int CheckExactCopy(const Bytes& pdu, size_t length) {
  // An exact-size heap copy, so that a read past the end is caught.
  std::unique_ptr<unsigned char[]> copy(new unsigned char[length ? length : 1]);
  std::copy(pdu.begin(), pdu.begin() + static_cast<long>(length), copy.get());
  return CheckMMSBlockedContent(copy.get(), length);
}

// First in the file: no list has been read in this process yet.
TEST(BlockedContent, AMissingFileIsLookedForOnlyOnceInAnInterval) {
  const std::string path = HaldenDirectory(GetProgramDataDirectory) + kBlockedContentFileName;
  EXPECT_EQ(IsContentTypeBlocked("audio/x-first"), 0);
  // The file appears just after the look: it waits for the next one.
  ASSERT_EQ(WriteWholeFile(path, "audio/x-first"), 1);
  EXPECT_EQ(IsContentTypeBlocked("audio/x-first"), 0);
  ExpireBlockedContentCheckForTests();
  EXPECT_EQ(IsContentTypeBlocked("audio/x-first"), 1);
}

TEST(BlockedContent, EntriesMatchWholeIgnoringCaseOnOneLineOrMany) {
  const std::vector<std::string> files = {"image/gif video/3gpp", "image/gif\r\nvideo/3gpp\r\n",
                                          "\timage/gif\n\n  video/3gpp",
                                          std::string("image/gif\0video/3gpp", 20)};
  for (const std::string& file : files) {
    WriteBlockList(file);
    EXPECT_EQ(IsContentTypeBlocked("image/gif"), 1) << file;
    EXPECT_EQ(IsContentTypeBlocked("IMAGE/GIF"), 1) << file;
    EXPECT_EQ(IsContentTypeBlocked("video/3gpp"), 1) << file;
    EXPECT_EQ(IsContentTypeBlocked("image/gif2"), 0) << file;
    EXPECT_EQ(IsContentTypeBlocked("video/*"), 0) << file;
    EXPECT_EQ(IsContentTypeBlocked("image"), 0) << file;
    EXPECT_EQ(IsContentTypeBlocked(""), 0) << file;
  }
}

TEST(BlockedContent, APartOfAListedTypeBlocksTheMessageButItsOwnTypeDoesNot) {
  const Bytes pdu = FourPartMms();
  WriteBlockList("video/3gpp");
  EXPECT_EQ(CheckExactCopy(pdu, pdu.size()), 1);
  WriteBlockList("IMAGE/JPEG");
  EXPECT_EQ(CheckExactCopy(pdu, pdu.size()), 1);
  WriteBlockList("application/vnd.wap.multipart.related audio/amr");
  EXPECT_EQ(CheckExactCopy(pdu, pdu.size()), 0);
  WriteBlockList("APPLICATION/SMIL");
  EXPECT_EQ(CheckExactCopy(pdu, pdu.size()), 1);
}

TEST(BlockedContent, ACutPduIsScannedUpToItsEndAndNoFurther) {
  const Bytes pdu = FourPartMms();
  WriteBlockList("image/gif");
  for (size_t length = 0; length < pdu.size(); ++length)
    EXPECT_EQ(CheckExactCopy(pdu, length), 0)
        << length;  // the GIF part is last and whole only at the end
  EXPECT_EQ(CheckExactCopy(pdu, pdu.size()), 1);
  // A part length that claims more than is there ends the scan.
  Bytes liar = {0x8C, 0x80, 0x84, 0xB3, 1, 1, 200, 0x9D};
  EXPECT_EQ(CheckExactCopy(liar, liar.size()), 0);
  // No Content-Type: no body.
  Bytes headless = {0x8C, 0x80, 0x98, 'T', 0};
  EXPECT_EQ(CheckExactCopy(headless, headless.size()), 0);
}

TEST(BlockedContent, TheListIsReadAgainOnlyAfterTheIntervalAndAChange) {
  WriteBlockList("audio/amr");
  EXPECT_EQ(IsContentTypeBlocked("audio/amr"), 1);
  // Changed, but the last look was just now: the old list holds.
  ASSERT_EQ(WriteWholeFile(HaldenDirectory(GetProgramDataDirectory) + kBlockedContentFileName,
                           "audio/wav"),
            1);
  EXPECT_EQ(IsContentTypeBlocked("audio/amr"), 1);
  EXPECT_EQ(IsContentTypeBlocked("audio/wav"), 0);
  ExpireBlockedContentCheckForTests();
  ReloadBlockedContentIfChanged();
  EXPECT_EQ(IsContentTypeBlocked("audio/wav"), 1);
  EXPECT_EQ(IsContentTypeBlocked("audio/amr"), 0);
  // A deleted file leaves the last list in force.
  ASSERT_EQ(DeleteSharedFile(HaldenDirectory(GetProgramDataDirectory) + kBlockedContentFileName),
            1);
  ExpireBlockedContentCheckForTests();
  EXPECT_EQ(IsContentTypeBlocked("audio/wav"), 1);
}

TEST(BlockedContent, EMailPartsNeedAKnownTypeOrTheSwitch) {
  WriteBlockList("image/gif");
  const std::string ini = HaldenDirectory(GetProgramDataDirectory) + "MIREL.INI";
  MirelIniSetFilename(ini.c_str());
  ASSERT_EQ(WriteWholeFile(ini, "[MIREL]\r\n"), 1);
  EXPECT_EQ(IsContentTypeAllowedForEMail("image/jpeg"), 1);
  EXPECT_EQ(IsContentTypeAllowedForEMail("TEXT/PLAIN"), 1);
  EXPECT_EQ(IsContentTypeAllowedForEMail("image/gif"), 0) << "listed";
  EXPECT_EQ(IsContentTypeAllowedForEMail(""), 0);
  EXPECT_EQ(IsContentTypeAllowedForEMail("application/x-unheard-of"), 0);
  ASSERT_EQ(MirelIniWriteProfileString("MIREL", "SMTPAllowAllContentTypes", "Yes"), 1);
  EXPECT_EQ(IsContentTypeAllowedForEMail("application/x-unheard-of"), 1);
  EXPECT_EQ(IsContentTypeAllowedForEMail("image/gif"), 0) << "the list still wins";
  WriteBlockList("image/jpeg");
  EXPECT_EQ(IsContentTypeAllowedForEMail("image/jpeg"), 0);
}

}  // namespace

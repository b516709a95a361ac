// The content preparation of web-submitted MMS: content types of names,
// DRM messages (the WBXML rights read back by libwbxml's wbxml2xml), the
// ready-MMS correction and the header-line list with its admission of
// request lines.
#include "gateway/wap/mms_content.h"

#include <filesystem>
#include <fstream>

#include "core/mms/mms_fields.h"
#include "core/wsp/wsp_header_scan.h"
#include "gateway/wap/tests/wbxml_test_support.h"

namespace {

class MmsContentTest : public WbxmlCompilerTest {
 protected:
  // A file that cannot be opened reads as an empty string, so a missing result fails the
  // comparisons that follow. Binary mode keeps CRLF pairs and WBXML bytes as they are on disk.
  std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }
};

// The lookup ignores letter case, and a dot before the last slash starts no extension, so
// a.b/noext gets the octet-stream default. An extension without a type of its own is put behind
// application/, as x.qqz shows.
TEST_F(MmsContentTest, ContentTypesOfNames) {
  struct Case {
    const char* name;
    const char* type;
  } const kCases[] = {
      {"PHOTO.JPEG", "image/jpeg"},
      {"a.b/noext", "application/octet-stream"},
      {"x.qqz", "application/qqz"},
      {"clip.smil", "application/smil"},
      {"m.MMS", "application/vnd.wap.mms-message"},
      {"page.wml", "text/vnd.wap.wml"},
      {"picture.png", "image/png"},
      {"noext", "application/octet-stream"},
  };
  for (const Case& c : kCases) EXPECT_EQ(GetContentTypeFromExtension(c.name), c.type) << c.name;
}

TEST_F(MmsContentTest, ForwardLockHoldsTheContentPartAlone) {
  const std::string path = WriteFile("photo.jpg", Str("JPEGBYTES"));
  DrmOptions o;
  o.forwardLock = true;
  ASSERT_EQ(WrapOMADRMMessage(path, o), 1);
  const std::string dm = Read(path + ".dm");
  // The first line is the boundary with its leading dashes. Its last eight characters are not
  // known in advance, so the expected text is built from the line that was read.
  const std::string boundary = dm.substr(0, dm.find("\r\n"));
  ASSERT_EQ(boundary.size(), std::string("--drm-boundary-").size() + 8) << boundary;
  EXPECT_EQ(dm, boundary +
                    "\r\nContent-type: image/jpeg\r\nContent-Transfer-Encoding: binary\r\n\r\n"
                    "JPEGBYTES\r\n" +
                    boundary + "--\r\n");
  // Text and SMIL are refused for forward lock: the result is 0 and no .dm file is left behind.
  for (const char* name : {"note.txt", "show.smil"}) {
    const std::string text = WriteFile(name, Str("x"));
    EXPECT_EQ(WrapOMADRMMessage(text, o), 0) << name;
    EXPECT_FALSE(std::filesystem::exists(text + ".dm")) << name;
  }
  EXPECT_EQ(WrapOMADRMMessage(home_ + "/missing.gif", o), 0);
}

TEST_F(MmsContentTest, RightsObjectNamesThePartAndItsConstraints) {
  DrmOptions o;
  o.restrict = true;
  o.play = true;
  o.count = 3;
  // The number is written as eight upper-case hex digits, so 0x1A2B becomes 00001A2B behind the
  // part's name.
  const std::string xml = BuildDrmRightsXml("tone.mid", 0x1A2B, o);
  EXPECT_NE(xml.find("<o-dd:uid>cid:tone.mid@00001A2B</o-dd:uid>"), std::string::npos);
  EXPECT_NE(xml.find("<o-ex:permission><o-dd:play><o-ex:constraint><o-dd:count>3</o-dd:count>"
                     "</o-ex:constraint></o-dd:play></o-ex:permission>"),
            std::string::npos)
      << xml;
  // These options hold no date, so there is no datetime element; setting start further down brings
  // one in.
  EXPECT_EQ(xml.find("datetime"), std::string::npos);

  // Wrapped with WBXML rights: libwbxml reads the rights part back, and the
  // content part's Content-ID is the uid the rights name.
  const std::string path = WriteFile("tone.mid", Str("MThd"));
  o.start = NormalizeDrmDateTime("2007/1/5 10:20:30");
  ASSERT_EQ(WrapOMADRMMessage(path, o), 1);
  const std::string dm = Read(path + ".dm");
  // The first blank line ends the rights part's headers, and + 4 steps over its two CRLFs. The
  // part ends before the CRLF in front of the next boundary, so the slice is the bare WBXML
  // document.
  const size_t rightsStart = dm.find("\r\n\r\n") + 4;
  const size_t rightsEnd = dm.find("\r\n--drm-boundary-", rightsStart);
  ASSERT_NE(rightsEnd, std::string::npos);
  // These eight characters serve twice: in the boundary and, behind the @, in the Content-ID and
  // the rights' uid.
  const std::string id = dm.substr(std::string("--drm-boundary-").size(), 8);
  EXPECT_NE(dm.find("Content-type: application/vnd.oma.drm.rights+wbxml\r\n"), std::string::npos);
  EXPECT_NE(dm.find("Content-ID: <tone.mid@" + id + ">\r\n"), std::string::npos);
  if (!Wbxml2xmlAvailable()) SKIP_WITHOUT_PEER("wbxml2xml (libwbxml2-utils)");
  const std::string back = DecodeWithLibwbxml(Str(dm.substr(rightsStart, rightsEnd - rightsStart)));
  EXPECT_NE(back.find("cid:tone.mid@" + id), std::string::npos) << back;
  EXPECT_NE(back.find("<o-dd:start>2007-01-05T10:20:30</o-dd:start>"), std::string::npos) << back;
  EXPECT_NE(back.find("<o-dd:count>3</o-dd:count>"), std::string::npos) << back;
}

TEST_F(MmsContentTest, DrmParametersAreNormalised) {
  // Slashes become dashes, and month and day are padded to two digits. A date without a time gets
  // midnight; one without a day gives an empty string.
  EXPECT_EQ(NormalizeDrmDateTime("2007/1/5 10:20:30"), "2007-01-05T10:20:30");
  EXPECT_EQ(NormalizeDrmDateTime("2007-03"), "");
  EXPECT_EQ(NormalizeDrmDateTime("2007-03-04"), "2007-03-04T00:00:00");
  // A bare number counts as days. Lower case is raised, and a missing P is put in front, so T2H
  // becomes PT2H.
  EXPECT_EQ(NormalizeDrmInterval("30"), "P30D");
  EXPECT_EQ(NormalizeDrmInterval("p1m"), "P1M");
  EXPECT_EQ(NormalizeDrmInterval("T2H"), "PT2H");
  EXPECT_EQ(NormalizeDrmInterval(""), "");
}

TEST_F(MmsContentTest, ReadyMmsGetsTheRequestsRecipients) {
  // m-send-req, To, Cc, Content-Type application/vnd.wap.multipart.mixed, no parts.
  const Bytes pdu = B({0x8C, 0x80, 0x98, 'T', 0, 0x8D, 0x90, 0x97, 'o', 'l', 'd', 0, 0x82, 'c', 'c',
                       0, 0x84, 0xA3, 0x00});
  const std::string path = WriteFile("ready.mms", pdu);
  const std::vector<std::string> recipients = {"+447700900123", "+447700900124"};
  // The file is rewritten in place: 0x84 replaces the message type value 0x80 in the second byte,
  // and the old To and Cc give way to the list.
  ASSERT_EQ(FixMMSHeader(path, 0x84, &recipients, true, false, "t1"), 1);
  const std::string fixed = Read(path);
  EXPECT_EQ(static_cast<unsigned char>(fixed[1]), 0x84);
  EXPECT_EQ(fixed.find("old"), std::string::npos);
  EXPECT_EQ(fixed.find("cc"), std::string::npos);
  const size_t first = fixed.find("+447700900123/TYPE=WAPP:t1");
  const size_t second = fixed.find("+447700900124/TYPE=WAPP:t1");
  ASSERT_NE(first, std::string::npos);
  ASSERT_NE(second, std::string::npos);
  EXPECT_LT(first, second);
  EXPECT_EQ(static_cast<unsigned char>(fixed[first - 1]), 0x97);
}

TEST_F(MmsContentTest, HeaderLinesAreAddedOncePerName) {
  std::string list = "x-mms-mms-version: 1.0";
  // Names match without regard to case, and the line already in the list wins; 0 reports that
  // nothing was added.
  EXPECT_EQ(AddMmsHeaderLine(list, "X-MMS-MMS-Version: 1.3", kMmsHeaderListSize), 0);
  EXPECT_EQ(list, "x-mms-mms-version: 1.0");
  EXPECT_EQ(AddMmsHeaderLine(list, "Subject: hi", kMmsHeaderListSize), 1);
  EXPECT_EQ(list, "x-mms-mms-version: 1.0\r\nSubject: hi");
  std::string small;
  // A limit of 8 keeps seven characters, as a C buffer with its terminator would.
  AppendHeaderLine(small, "Subject: a long one", 8);
  EXPECT_EQ(small, "Subject");
  // A value holding a line break stays one line.
  std::string broken = "Subject: hi";
  // CR and LF each turn into one space, so the pair leaves two. The ESC byte stays here, whereas
  // AdmitRequestHeaderLines refuses a line that holds one.
  AppendHeaderLine(broken, "From: a\r\nX-Quormedia-Content-Location: x\n\x1b", kMmsHeaderListSize);
  EXPECT_EQ(broken, "Subject: hi\r\nFrom: a  X-Quormedia-Content-Location: x \x1b");
}

TEST_F(MmsContentTest, RequestLinesNameOnlyMmsFieldsAndNeverRecipients) {
  std::vector<std::string> refused;
  // Lines may end in CRLF or in a bare LF, as the bcc line does. The false argument keeps
  // X-MMS-Message-Type out; the call with true admits it.
  const std::string admitted = AdmitRequestHeaderLines(
      "X-MMS-Priority: High\r\n"
      "To: +447700900999/TYPE=PLMN\r\n"
      "bcc: +447700900998\n"
      "Cc: x@example.com\r\n"
      "X-Quormedia-Content-Location: ../../etc/passwd\r\n"
      "Content-Type: text/plain\r\n"
      "X-MMS-Message-Type: m-retrieve-conf\r\n"
      "Subject: fine\r\n"
      "X-Anything: else\r\n"
      "no colon here\r\n"
      "\r\n"
      "X-Mms-Delivery-Report: Yes",
      false, &refused);
  EXPECT_EQ(admitted, "X-MMS-Priority: High\r\nSubject: fine\r\nX-Mms-Delivery-Report: Yes");
  // Refused are To, bcc, Cc, the content location, Content-Type, the message type, X-Anything and
  // the line without a colon. The blank line does not count.
  EXPECT_EQ(refused.size(), 8u);
  EXPECT_EQ(AdmitRequestHeaderLines("X-Mms-Message-Type: m-delivery-ind", true, nullptr),
            "X-Mms-Message-Type: m-delivery-ind");
  // A control byte inside a value (a bare ESC, say) refuses the line.
  EXPECT_EQ(AdmitRequestHeaderLines(std::string("Subject: a\x1b b"), false, nullptr), "");
}

}  // namespace

// The relay's decoder into a header file: the envelope lines, the
// recipient rule, the override sender, and a multipart/related
// m-retrieve-conf whose SMIL part's "cid:" references end up naming the
// part files on disk.
#include "relay/content/parse_mms_message.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/wsp/wsp_header_scan.h"
#include "testing/test_home.h"

namespace {

// An unreadable file gives an empty string, so callers that need content check for it.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

std::string Fixture() {
  return ReadFile(std::string(QUOR_SOURCE_DIR) +
                  "/core/mms/tests/data/m_retrieve_conf_related.bin");
}

// The parser takes a plain function pointer with no context argument, so the lines are gathered in
// a global, which SetUp empties before each test.
std::vector<std::string> DebugLines;
void CollectDebugLine(const char* realm, const char* text) {
  DebugLines.push_back(std::string(realm) + ": " + text);
}

class ParseMmsMessage : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = MakeTestHome("parsemms");
    ASSERT_FALSE(home_.empty());
    DebugLines.clear();
  }
  void TearDown() override { RemoveTestHome(home_); }

  // Runs the parser on a fixed header path and returns the file's text. Parts go into a directory
  // named like the header file without ".hdr". An empty recipient list is passed as null with a
  // count of 0, which keeps the PDU's own To and Cc.
  std::string Parse(const std::string& pdu, const char* account, const char* sender,
                    const std::vector<const char*>& recipients) {
    const std::string path = home_ + "/0001ABCDa.hdr";
    ParseMMSMessageToFile(reinterpret_cast<const unsigned char*>(pdu.data()), pdu.size(), account,
                          sender, recipients.empty() ? nullptr : recipients.data(),
                          static_cast<int>(recipients.size()), path.c_str(), CollectDebugLine);
    return ReadFile(path);
  }
  std::string home_;
};

TEST_F(ParseMmsMessage, EnvelopeLinesRecipientsAndSender) {
  // The length is given because the PDU contains zero bytes, at which the string would otherwise
  // end. It adds up as 2 for the message type, 4 each for To and Cc, 6 for From and 3 for Subject,
  // 19 in all.
  const std::string pdu("\x8c\x80\x97+1\x00\x82+2\x00\x89\x04\x80+3\x00\x96S\x00", 19);
  struct Case {
    const char* what;
    const char* account;
    const char* sender;
    std::vector<const char*> recipients;
    const char* lines;
  };
  // Lines from the caller come before those of the PDU, and the PDU's fields they replace are left
  // out: a list removes To and Cc, a sender removes From. Prefixes are recognised in any case and
  // kept as written. In the last row the CR and the LF each become a blank, so "Bcc: +666" cannot
  // start a header line of its own.
  const Case cases[] = {
      {"the PDU's own recipients and sender",
       nullptr,
       nullptr,
       {},
       "Message-type: m-send-req\r\nTo: +1\r\nCc: +2\r\nFrom: +3\r\nSubject: S\r\n"},
      {"a list replaces To and Cc; prefixes kept, bare entries get To",
       "vasp1",
       nullptr,
       {"CC: +5", "+6", "bcc:x@y", "D-TO: +7"},
       "X-Quormedia-Received-From-VASP: vasp1\r\nCC: +5\r\nTo: +6\r\nbcc:x@y\r\nD-TO: +7\r\n"
       "Message-type: m-send-req\r\nFrom: +3\r\nSubject: S\r\n"},
      {"a bare number as sender gets its type",
       nullptr,
       "+9",
       {},
       "From: +9/TYPE=PLMN\r\nMessage-type: m-send-req\r\nTo: +1\r\nCc: +2\r\nSubject: S\r\n"},
      {"an address or a typed number is kept",
       nullptr,
       "a@b",
       {},
       "From: a@b\r\nMessage-type: m-send-req\r\nTo: +1\r\nCc: +2\r\nSubject: S\r\n"},
      {"a typed number",
       nullptr,
       "+9/type=PLMN",
       {},
       "From: +9/type=PLMN\r\nMessage-type: m-send-req\r\nTo: +1\r\nCc: +2\r\nSubject: S\r\n"},
      {"a line break in an entry stays on its line",
       nullptr,
       nullptr,
       {"+1\r\nBcc: +666"},
       "To: +1  Bcc: +666\r\nMessage-type: m-send-req\r\nFrom: +3\r\nSubject: S\r\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Parse(pdu, c.account, c.sender, c.recipients), c.lines) << c.what;
    // This PDU has no parts, so no part directory may appear.
    EXPECT_FALSE(std::filesystem::exists(home_ + "/0001ABCDa")) << c.what;
  }
}

TEST_F(ParseMmsMessage, SmilReferencesNameThePartFiles) {
  const std::string pdu = Fixture();
  ASSERT_FALSE(pdu.empty());
  // Each part gives a location line with directory, file name and type, followed by its content
  // ID. That pairing is what lets "cid:img1" in the SMIL text be turned into "img1.gif".
  EXPECT_EQ(Parse(pdu, nullptr, nullptr, {}),
            "Message-type: m-retrieve-conf\r\n"
            "Transaction-id: T1\r\n"
            "MMS-version: 1.2\r\n"
            "From: +4512345678/TYPE=PLMN\r\n"
            "To: +4587654321/TYPE=PLMN\r\n"
            "Subject: H\xc3\xa9llo\r\n"
            "Date: Sun, 13 Sep 2020 12:26:40 GMT\r\n"
            "Content-Type: application/vnd.wap.multipart.related\r\n"
            "X-Quormedia-Content-Location: 0001ABCDa\\pres.smil;application/smil\r\n"
            "X-Quormedia-Content-ID: smil\r\n"
            "X-Quormedia-Content-Location: 0001ABCDa\\img1.gif;image/gif\r\n"
            "X-Quormedia-Content-ID: img1\r\n"
            "X-Quormedia-Content-Location: 0001ABCDa\\text.txt;text/plain;charset=utf-8\r\n"
            "X-Quormedia-Content-ID: txt1\r\n"
            "X-Quormedia-Content-Header: X-Custom: v1\r\n");
  const std::string dir = home_ + "/0001ABCDa/";
  // Both references now name files in the same directory, with the rest of the SMIL text
  // unchanged.
  EXPECT_EQ(ReadFile(dir + "pres.smil"),
            "<smil><body><par><img src=\"img1.gif\" region=\"Image\"/>"
            "<text src=\"text.txt\" region=\"Text\"/></par></body></smil>");
  EXPECT_EQ(ReadFile(dir + "text.txt"), "Hello w\xc3\xb6rld");
  // GIF87a and GIF89a files share these first four bytes.
  EXPECT_EQ(ReadFile(dir + "img1.gif").substr(0, 4), "GIF8");
  const std::vector<std::string> expected = {
      "ParseMMSMessageToFile: Replaced cid reference in SMIL file:  cid:img1=img1.gif",
      "ParseMMSMessageToFile: Replaced cid reference in SMIL file:  cid:txt1=text.txt",
  };
  // Searches for each line separately, so other debug lines and a different order do not matter.
  for (const std::string& line : expected)
    EXPECT_NE(std::find(DebugLines.begin(), DebugLines.end(), line), DebugLines.end()) << line;
}

TEST_F(ParseMmsMessage, AHeaderFileThatCannotBeMadeLeavesNothing) {
  const std::string pdu = Fixture();
  const std::string path = home_ + "/missing/0001ABCDa.hdr";
  ParseMMSMessageToFile(reinterpret_cast<const unsigned char*>(pdu.data()), pdu.size(), nullptr,
                        nullptr, nullptr, 0, path.c_str());
  // The parser does not create the missing parent directory, neither for the header file nor for
  // the parts.
  EXPECT_FALSE(std::filesystem::exists(home_ + "/missing"));
}

TEST(FindMMSHeaderFieldTest, CopiesTheWholeFieldWhenItFits) {
  const unsigned char pdu[] = {0x8C, 0x80, 0x98, 'i', 'd', 0x00, 0x84, 0xA3};
  unsigned char out[8] = {};
  size_t length = 0;
  EXPECT_EQ(FindMMSHeaderField(pdu, sizeof pdu, 0x8C, out, &length, sizeof out), 1);
  // The length includes the field code: 0x8C and its value make 2. For 0x98 below it is 4, made up
  // of the code, "id" and the closing zero.
  EXPECT_EQ(length, 2u);
  EXPECT_EQ(out[0], 0x8C);
  EXPECT_EQ(out[1], 0x80);
  // With room for 1 byte the 2-byte field is refused as a whole and not copied in part.
  EXPECT_EQ(FindMMSHeaderField(pdu, sizeof pdu, 0x8C, out, &length, 1), 0);
  EXPECT_EQ(FindMMSHeaderField(pdu, sizeof pdu, 0x98, out, &length, sizeof out), 1);
  EXPECT_EQ(length, 4u);
}

}  // namespace

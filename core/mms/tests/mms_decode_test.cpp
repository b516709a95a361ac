// The MMS decoder's two profiles, each pinned in one table of header
// blocks and the lines they give; the part storage on disk; encoded words
// read back by python3's email.header; an enumerated octet below 0x80 as
// tshark's mmse dissector reads it; and every cut of a PDU decoded from
// a buffer of its exact size, so that a read past the end is a sanitizer
// report.
#include "core/mms/mms_decode.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/base/text_utils.h"
#include "core/mms/part_names.h"
#include "core/wsp/wsp_header_scan.h"
#include "testing/pdu_layout.h"
#include "testing/peers.h"
#include "testing/run_command.h"
#include "testing/test_home.h"
#include "testing/tshark_capture.h"
#include "testing/udp_pcap.h"

namespace {

// Decodes from a heap copy of exactly the PDU's size.
std::string Lines(const MmsDecodeProfile& profile, const std::vector<unsigned char>& pdu,
                  MmsDecodeOptions options = {}) {
  // A vector may own more memory than its size, and a read just past the end could go unnoticed
  // there. An empty PDU still gets one octet, so the pointer is a real allocation while the size
  // passed stays 0.
  std::unique_ptr<unsigned char[]> exact(new unsigned char[pdu.size() ? pdu.size() : 1]);
  std::copy(pdu.begin(), pdu.end(), exact.get());
  std::string lines;
  DecodeMmsHeaderLines(profile, options, exact.get(), pdu.size(), lines);
  return lines;
}

// A missing file gives an empty string, so tests that load a fixture assert that the bytes are not
// empty.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

std::string DataPath(const char* name) {
  return std::string(QUOR_TEST_DATA) + "/" + name;
}

// One row of a profile's table. `pdu` is written in the layout notation of PduLayoutOctets, hex
// octets mixed with quoted text: 98'T1'00 is 98 54 31 00. `what` appears only in the failure
// message.
struct Case {
  const char* what;
  const char* pdu;
  const char* lines;
};

// The gateway's choices: lower-case "Content-type"/"Content-location",
// From in a charset as "?charset?text", every Content-Type parameter, codes
// named up to 0x46 only.
TEST(MmsDecode, GatewayProfileWritesItsOwnDialect) {
  // The row "95 05 8F82" shows why enumerated values are read as one octet: taken as a value
  // length, 05 would swallow the Priority field and more. Where no word fits the octet, Status
  // gives its number, but a class or report field gives no line. A Q of 07 is (7 - 1) / 100 =
  // 0.06. C8 is code 0x48, beyond this profile's 0x46, hence "application/unknown". A value length
  // of 9 with two octets left gives no line at all.
  const Case cases[] = {
      {"four fields, nothing read after Content-Type", "8C84 98'T1'00 8D92 84B3 97'x'00",
       "Message-type: m-retrieve-conf\r\nTransaction-id: T1\r\nMMS-version: 1.2\r\n"
       "Content-type: application/vnd.wap.multipart.related\r\n"},
      {"minor 15 is left out", "8D9F", "MMS-version: 1\r\n"},
      {"relative expiry, then the next field", "88 05 81 03 01 51 80 8F82",
       "Expiry: 86400\r\nPriority: high\r\n"},
      {"absolute expiry", "88 06 80 04 5F5E1000", "Expiry: Sun, 13 Sep 2020 12:26:40 GMT\r\n"},
      {"retrieve status then subject", "9980 96'Hi'00",
       "X-Mms-Retrieve-Status: Ok\r\nSubject: Hi\r\n"},
      {"unnamed status octet as its number", "92FF 95FE",
       "Response-status: 255\r\nStatus: 254\r\n"},
      {"utf-8 subject as its octets", "96 05 EA 'Hé' 00", "Subject: H\xc3\xa9\r\n"},
      {"latin-1 subject as an encoded word", "96 05 84 'a=b' 00",
       "Subject: =?iso-8859-1?Q?a=3Db?=\r\n"},
      {"retrieve text in utf-8 is an encoded word too", "9A 05 EA 7F 'é' 00",
       "X-Mms-Retrieve-Text: =?utf-8?Q?=C3=A9?=\r\n"},
      {"insert-address token", "89 01 81", "From: Insert-address-token\r\n"},
      {"From in a charset", "89 05 80 03 84 'a' 00", "From: ?iso-8859-1?a\r\n"},
      // Recipients are read as texts: a charset form is stepped over whole.
      {"recipients in a charset are stepped over",
       "97 05 84 'Zo' EB 00 82 03 EA 'a' 00 81 'b' 00 8C80",
       "Bcc: b\r\nMessage-type: m-send-req\r\n"},
      // An enumerated value is one octet, whatever it is; the class is the
      // one enumerated field whose value may be a text.
      {"enumerated octets below 0x80 are one octet each", "95 05 8F82 9001 8A03 8C80",
       "Status: 5\r\nPriority: high\r\nMessage-type: m-send-req\r\n"},
      {"a message class as a text", "8A 'Personal' 00 8F82", "Priority: high\r\n"},
      {"general content type keeps type and start",
       "84 19 B3 89 'application/smil' 00 8A '<s1>' 00",
       "Content-type: application/vnd.wap.multipart.related; type=application/smil; "
       "start=<s1>\r\n"},
      {"content type parameters of every kind",
       "84 1C 'text/x' 00 80 07 81 EA 82 92 83 81 85 'n' 00 90 00 8E 81 96 82 'u' 00 'v' 00",
       "Content-type: text/x; Q=0.06; charset=utf-8; version=1.2; type=1; name=n; secure; "
       "max-age=1; size=2; u=v\r\n"},
      {"a DRM type has no name in the gateway's reach", "84C8",
       "Content-type: application/unknown\r\n"},
      {"application header", "'X-App' 00 'val' 00 8C80",
       "X-App: val\r\nMessage-type: m-send-req\r\n"},
      {"application header with a binary value", "'X-App' 00 81 8C80",
       "X-App: \r\nMessage-type: m-send-req\r\n"},
      {"undecoded binary field stepped over", "B081 8C80", "Message-type: m-send-req\r\n"},
      {"enumerated octet without a word", "8A90 8CFF 9881", ""},
      {"Long-integer fields", "8E 02 0100 9F 01 05 AD 85 AF 01 FF B3 81",
       "Message-size: 256\r\nX-Mms-Reply-Charging-Size: 5\r\nX-Mms-Message-Count: 5\r\n"
       "X-Mms-Start: 255\r\nX-Mms-Limit: 1\r\n"},
      {"counted and token fields", "A0 03 81 'a' 00 A4 03 80 'f' 00 AA 02 81 83 AC 02 85 83",
       "X-Mms-Previously-Sent-By: 1,a\r\nX-Mms-MM-Flags: Add-token,f\r\n"
       "X-Mms-Mbox-Totals: Size-total-token,3\r\n"},
      {"content class does not end the fields", "BA84 8C80",
       "X-Mms-Content-Class: video-rich\r\nMessage-type: m-send-req\r\n"},
      {"cancel status and the two retrieval modes", "BF80 B480 B5'M'00",
       "X-Mms-Cancel-Status: Cancel Request Successfully received\r\n"
       "X-Mms-Recommended-Retrieval-Mode: Manual\r\nX-Mms-Recommended-Retrieval-Mode: M\r\n"},
      {"a value-length running past the end", "88 09 81 03", ""},
  };
  // EXPECT lets the remaining rows run after a mismatch, and `what` names the row that failed.
  for (const Case& c : cases)
    EXPECT_EQ(Lines(kGatewayMmsProfile, PduLayoutOctets(c.pdu)), c.lines) << c.what;
}

// The relay's choices: "Content-Type"/"Content-Location", From in a
// charset as an encoded word, only Q, charset and untyped parameters,
// codes named up to 0x4B, To/Cc/Bcc and From left to the caller.
TEST(MmsDecode, RelayProfileWritesItsOwnDialect) {
  // Several rows repeat the gateway's octets to pin the difference. In "95 02 8F82 8C80" the 02 is
  // a value length here, so the Priority field is skipped as its contents. Q as 83 31 is 3 * 128 +
  // 49 = 433, and above 100 the value is (433 - 100) / 1000 = 0.333, while 06 is (6 - 1) / 100 =
  // 0.05. C8 is code 0x48, within this profile's 0x4B, so it has a name.
  const Case cases[] = {
      {"four fields", "8C84 98'T1'00 8D92 84B3",
       "Message-type: m-retrieve-conf\r\nTransaction-id: T1\r\nMMS-version: 1.2\r\n"
       "Content-Type: application/vnd.wap.multipart.related\r\n"},
      {"content location", "83'http://x/1'00", "Content-Location: http://x/1\r\n"},
      {"type and start are dropped", "84 19 B3 89 'application/smil' 00 8A '<s1>' 00",
       "Content-Type: application/vnd.wap.multipart.related\r\n"},
      {"Q, charset and untyped are kept", "84 10 'text/x' 00 80 83 31 81 EA 'u' 00 'v' 00",
       "Content-Type: text/x; Q=0.333; charset=utf-8; u=v\r\n"},
      {"Q of 6", "84 06 83 80 06 85 'n' 00", "Content-Type: text/plain; Q=0.05\r\n"},
      {"a DRM type is named", "84C8", "Content-Type: application/vnd.oma.drm.message\r\n"},
      {"From in latin-1 is an encoded word", "89 07 80 05 84 7F 'é' 00",
       "From: =?iso-8859-1?Q?=C3=A9?=\r\n"},
      {"From in utf-8 as its octets", "89 07 80 05 EA 7F 'é' 00", "From: \xc3\xa9\r\n"},
      {"encoded response text is skipped", "93 03 EA 'a' 00 8C80", "Message-type: m-send-req\r\n"},
      {"To in a charset is an encoded word", "97 05 84 'Zo' EB 00",
       "To: =?iso-8859-1?Q?Zo=EB?=\r\n"},
      {"an enumerated value below 0x80 is stepped over as a WSP value", "95 02 8F82 8C80",
       "Message-type: m-send-req\r\n"},
      {"minor 15", "8D9F", "MMS-version: 1\r\n"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Lines(kRelayMmsProfile, PduLayoutOctets(c.pdu)), c.lines) << c.what;

  // With these options set, the caller writes the sender and recipient lines itself, and the
  // decoder must add no second set beside them.
  MmsDecodeOptions callerWritesEnvelope;
  callerWritesEnvelope.skipRecipients = true;
  callerWritesEnvelope.skipFrom = true;
  EXPECT_EQ(
      Lines(kRelayMmsProfile, PduLayoutOctets("97'a'00 82'b'00 81'c'00 89 03 80 'd' 00 96'S'00"),
            callerWritesEnvelope),
      "Subject: S\r\n");
  // Application headers named like those fields are left out too.
  EXPECT_EQ(Lines(kRelayMmsProfile,
                  PduLayoutOctets("'To' 00 '+666' 00 'bcc' 00 '+667' 00 'X-Mms-Cc' 00 '+668' 00 "
                                  "'FROM' 00 '+669' 00 'X-App' 00 'v' 00 96'S'00"),
                  callerWritesEnvelope),
            "X-App: v\r\nSubject: S\r\n");
}

// tshark's mmse dissector takes an enumerated value below 0x80 as one
// octet too, and reads the field after it.
TEST(MmsDecode, TsharkReadsTheFieldAfterAnEnumeratedOctetBelow0x80AsTheGatewayDoes) {
  if (!TsharkAvailable()) SKIP_WITHOUT_PEER("tshark");
  // The status octet 05 is followed by a complete Priority field. A reader that took 05 as a
  // length would lose that field, so finding the priority proves how 05 was read.
  const std::vector<unsigned char> pdu =
      PduLayoutOctets("8C80 98'T'00 8D90 95 05 8F82 84 83 'hello'");
  const std::string home = MakeTestHome("mmsdecode-tshark");
  ASSERT_FALSE(home.empty());
  const std::vector<TsharkField> fields =
      TsharkMmsPdu(home + "/enumerated.pcap",
                   std::string_view(reinterpret_cast<const char*>(pdu.data()), pdu.size()));
  // The fields are already copied into memory, so the home can go before the checks.
  RemoveTestHome(home);
  EXPECT_EQ(FieldShow(fields, "mmse.status"), "0x05");
  EXPECT_EQ(FieldShow(fields, "mmse.priority"), "0x82");
  EXPECT_NE(Lines(kGatewayMmsProfile, pdu).find("Status: 5\r\nPriority: high\r\n"),
            std::string::npos);
}

TEST(MmsDecode, ValuesNeverStartALineOfTheirOwn) {
  // A subject, an application header and a From holding line breaks, and
  // an application header named like the part lines that attach files.
  const auto pdu = PduLayoutOctets(
      "96 'a' 0D 0A 'To: +1' 00 'X-A' 0A 'b' 00 'c' 0D 0A 'd' 00 "
      "'X-Quormedia-Content-Location' 00 '../../etc/passwd' 00 89 05 80 'x' 0A 'y' 00 8C80");
  // Each CR and each LF becomes one blank, so a CRLF leaves two: "a  To: +1". The header named
  // like a part line is dropped altogether, because a reader of the header file would take it for
  // a stored part.
  for (const MmsDecodeProfile* profile : {&kGatewayMmsProfile, &kRelayMmsProfile}) {
    EXPECT_EQ(Lines(*profile, pdu),
              "Subject: a  To: +1\r\nX-A b: c  d\r\nFrom: x y\r\nMessage-type: m-send-req\r\n");
  }
}

// python3's email.header must read back every encoded word the decoder
// writes, octet for octet, with the blanks, "?", "_", ESC and "=" in it.
TEST(MmsDecode, EncodedWordsDecodeWithPythonEmailHeader) {
  if (!std::filesystem::exists("/usr/bin/python3")) SKIP_WITHOUT_PEER("python3");
  // The escape row gives its length, 11, explicitly. The last row is longer than the decoder keeps
  // and tests the cut.
  const std::string texts[] = {
      std::string("a b_c?=d=e"),
      std::string("x\x1b$B0\x1b(B ok", 11),
      std::string("caf\xe9 \xff"),
      std::string(120, 'x'),
  };
  for (const std::string& text : texts) {
    // 9A is the retrieve text's code, and 1F announces a length written as a uintvar, since the
    // short form ends at 30. The 84 is iso-8859-1, number 4 with the high bit set.
    std::vector<unsigned char> pdu = {0x9A, 0x1F, 0x00, 0x84};
    // The length covers the charset octet, the text and the NUL. The longest text gives 120 + 2 =
    // 122, which still fits a uintvar of one octet.
    pdu[2] = static_cast<unsigned char>(text.size() + 2);
    pdu.insert(pdu.end(), text.begin(), text.end());
    pdu.push_back(0);
    std::string line = Lines(kGatewayMmsProfile, pdu);
    const std::string prefix = "X-Mms-Retrieve-Text: ";
    ASSERT_EQ(line.compare(0, prefix.size(), prefix), 0) << line;
    // The 2 taken off at the end is the line's CRLF.
    const std::string word = line.substr(prefix.size(), line.size() - prefix.size() - 2);
    // An encoded word may hold no raw blank or control character; with one in it, a mail reader
    // would see plain text or two words.
    ASSERT_EQ(word.find_first_of(" \t\r\n\x1b"), std::string::npos) << word;
    bool ok = false;
    // The pattern [(b,c)] accepts exactly one decoded piece. If Python splits the word or finds
    // several, the command fails and `ok` reports it.
    const std::string decoded = RunCommand(
        "python3 -c 'import sys,email.header as h; [(b,c)]=h.decode_header(sys.argv[1]); "
        "print(c, b.hex())' '" +
            word + "'",
        &ok);
    ASSERT_TRUE(ok) << word;
    // The decoder keeps at most 99 octets of the text, so the row of 120 comes back as 99; the
    // shorter rows are unaffected.
    const std::string expected = text.substr(0, 99);
    EXPECT_EQ(decoded, "iso-8859-1 " + HexOctetsText(expected, true) + "\n") << word;
  }
}

// Tests that write part files share this fixture. Store runs only the body step of the decoder,
// and the files land under Dir(), in a fresh home for each test.
class MmsPartStorage : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = MakeTestHome("mmsdecode");
    ASSERT_FALSE(home_.empty());
  }
  void TearDown() override { RemoveTestHome(home_); }

  // Stores the body parts of `pdu` with the profile into home/0001ABCD.
  std::string Store(const MmsDecodeProfile& profile, const std::vector<unsigned char>& pdu,
                    std::vector<MmsContentIdPair>* ids = nullptr) {
    // FindMmsBody skips the header fields without writing them out, so the returned lines hold
    // only what the part storage adds.
    const size_t body = FindMmsBody(pdu.data(), pdu.size());
    std::string lines;
    std::vector<MmsStoredPart> parts;
    StoreMmsBodyParts(profile, {}, pdu.data() + body, pdu.data() + pdu.size(), Dir(), "0001ABCD",
                      lines, parts, ids);
    return lines;
  }
  // The folder's name is also the prefix of the stored names in the header lines, as in
  // "0001ABCD\pic.jpg".
  std::string Dir() const { return home_ + "/0001ABCD"; }

  std::string home_;
};

// Part headers: HeadersLen, DataLen, headers, data.
std::string PartLayout(const std::string& headersHex, const std::string& data) {
  // The result is layout text, not octets, so parts can be joined to a message head and converted
  // once. Both lengths are written as one octet and must stay below 128, where a uintvar takes a
  // second one. PartLayout("83", "ok") gives 01 02 83 6F 6B.
  const auto headers = PduLayoutOctets(headersHex);
  return HexOctet(static_cast<unsigned>(headers.size())) +
         HexOctet(static_cast<unsigned>(data.size())) +
         HexOctetsText(std::string(headers.begin(), headers.end())) + HexOctetsText(data);
}

TEST_F(MmsPartStorage, PartNamesComeFromLocationIdOrNumber) {
  // A3 is multipart/mixed and 04 the number of parts. The first and last name end in the same
  // "pic.jpg" once their folders are cut off, one with slashes and one with backslashes, so the
  // last becomes pic1.jpg.
  const std::string pdu = "84A3 04" + PartLayout("9E 8E 'images/pic.jpg' 00", "J1") +
                          PartLayout("9E C0 22 '<part1>' 00", "J2") + PartLayout("9D", "G") +
                          PartLayout("9E 8E 'C:\\x\\pic.jpg' 00", "J3");
  // The third part has neither location nor ID and is named by its position, with the extension of
  // its type. The second keeps the ID as it is; this profile adds no extension to it.
  EXPECT_EQ(Store(kGatewayMmsProfile, PduLayoutOctets(pdu)),
            "X-Quormedia-Content-Location: 0001ABCD\\pic.jpg;image/jpeg\r\n"
            "X-Quormedia-Content-Location: 0001ABCD\\part1;image/jpeg\r\n"
            "X-Quormedia-Content-Location: 0001ABCD\\unk3.gif;image/gif\r\n"
            "X-Quormedia-Content-Location: 0001ABCD\\pic1.jpg;image/jpeg\r\n");
  EXPECT_EQ(ReadFile(Dir() + "/pic.jpg"), "J1");
  EXPECT_EQ(ReadFile(Dir() + "/part1"), "J2");
  EXPECT_EQ(ReadFile(Dir() + "/unk3.gif"), "G");
  EXPECT_EQ(ReadFile(Dir() + "/pic1.jpg"), "J3");
}

TEST_F(MmsPartStorage, TheRelayAddsTheExtensionToAContentIdName) {
  std::vector<MmsContentIdPair> ids;
  // The same Content-ID form as in the gateway's test, but here the stored name gains ".jpg". As
  // the name then differs from the ID, a separate Content-ID line records the original.
  const std::string pdu = "84A3 03" + PartLayout("9E C0 22 '<img1>' 00", "J") +
                          PartLayout("9E", "K") + PartLayout("9E", "L");
  EXPECT_EQ(Store(kRelayMmsProfile, PduLayoutOctets(pdu), &ids),
            "X-Quormedia-Content-Location: 0001ABCD\\img1.jpg;image/jpeg\r\n"
            "X-Quormedia-Content-ID: img1\r\n"
            "X-Quormedia-Content-Location: 0001ABCD\\unk2.jpg;image/jpeg\r\n"
            "X-Quormedia-Content-Location: 0001ABCD\\unk3.jpg;image/jpeg\r\n");
  // Only a part with a Content-ID gives a pair. The key carries "cid:", the form in which a SMIL
  // document refers to a part.
  ASSERT_EQ(ids.size(), 1u);
  EXPECT_EQ(ids[0].key, "cid:img1");
  EXPECT_EQ(ids[0].fileName, "img1.jpg");
}

TEST_F(MmsPartStorage, SenderNamesStayInsideThePartDirectory) {
  struct Name {
    const char* location;
    const char* stored;
  };
  // Only the last component of a location counts, so "../../escape.txt" is stored as escape.txt.
  // Where that component is "..", no usable name is left and the part's position supplies one:
  // unk2 for the second part, unk3 for the third. A semicolon is replaced because it separates the
  // name from the type in the header line.
  const Name names[] = {
      {"../../escape.txt", "escape.txt"}, {"..", "unk2.txt"},          {"a\\..\\..", "unk3.txt"},
      {"<\"x|y?.txt\">", "x-y-.txt"},     {"a;b\x01.txt", "a-b-.txt"}, {"/etc/passwd", "passwd"},
  };
  std::string pdu = "84A3 06";
  // 83 is text/plain, which is why the names made from a position end in ".txt".
  for (const Name& n : names) pdu += PartLayout("83 8E '" + std::string(n.location) + "' 00", "t");
  const std::string lines = Store(kGatewayMmsProfile, PduLayoutOctets(pdu));
  for (const Name& n : names) {
    EXPECT_NE(lines.find(std::string("0001ABCD\\") + n.stored + ";text/plain"), std::string::npos)
        << n.location << "\n"
        << lines;
    // The line and the file are checked separately, as the line alone would not show where the
    // part was written.
    EXPECT_TRUE(std::filesystem::is_regular_file(Dir() + "/" + n.stored)) << n.stored;
  }
  EXPECT_FALSE(std::filesystem::exists(home_ + "/escape.txt"));
  // The home must hold exactly one entry, the part folder, which also catches a stray file under a
  // name the test did not foresee.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(home_),
                          std::filesystem::directory_iterator{}),
            1);
}

// A part the disk does not take whole is left out, not listed cut short,
// and the parts after it are still stored.  A file size limit stands in
// for a full disk.
TEST_F(MmsPartStorage, APartFileThatCannotBeWrittenWholeIsLeftOut) {
  // The first part is laid out by hand because its length needs two octets: 82 2C is 2 * 128 + 44
  // = 300. PartLayout writes only one.
  const std::string pdu =
      "84A3 02 01 822C 83" + HexOctetsText(std::string(300, 'x')) + PartLayout("83", "ok");
  struct rlimit unlimited {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &unlimited), 0);
  struct rlimit small = unlimited;
  // Only the soft limit is lowered; the hard limit stays, so the process can raise it back. The
  // 300 octets of the first part exceed 100, and the 2 of the second fit.
  small.rlim_cur = 100;
  // Going over the limit raises SIGXFSZ, which ends the process by default. With the signal
  // ignored, the write fails with an error that the decoder can handle.
  void (*handler)(int) = std::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  const std::string lines = Store(kGatewayMmsProfile, PduLayoutOctets(pdu));
  // The limit holds for the whole process, so it is lifted before any check, where gtest may need
  // to write its report.
  setrlimit(RLIMIT_FSIZE, &unlimited);
  std::signal(SIGXFSZ, handler);
  // The second part is still unk2: a name made from a position counts the parts of the message,
  // not the files stored.
  EXPECT_EQ(lines, "X-Quormedia-Content-Location: 0001ABCD\\unk2.txt;text/plain\r\n");
  EXPECT_FALSE(std::filesystem::exists(Dir() + "/unk1.txt"));
  EXPECT_EQ(ReadFile(Dir() + "/unk2.txt"), "ok");
}

// Once a name's 100 numbered forms are taken, a part is named by its
// number rather than written over an earlier part of the same name.
TEST_F(MmsPartStorage, ManyPartsOfOneNameEachKeepTheirOwnFile) {
  // 0x66 is 102, one part more than a.txt and its numbered forms a1.txt to a100.txt can hold.
  std::string pdu = "84A3 66";
  // Each part's data is its own number, so the checks below can tell which part ended up in which
  // file.
  for (int n = 1; n <= 102; ++n) pdu += PartLayout("83 8E 'a.txt' 00", "p" + std::to_string(n));
  const std::string lines = Store(kGatewayMmsProfile, PduLayoutOctets(pdu));
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 102);
  EXPECT_EQ(ReadFile(Dir() + "/a.txt"), "p1");
  // Part 1 takes the plain name and part n then takes the number n - 1, which puts part 101 in
  // a100.txt and leaves none for part 102.
  EXPECT_EQ(ReadFile(Dir() + "/a100.txt"), "p101");
  EXPECT_EQ(ReadFile(Dir() + "/unk102.txt"), "p102");
  EXPECT_NE(lines.find("0001ABCD\\unk102.txt;text/plain\r\n"), std::string::npos);
}

TEST_F(MmsPartStorage, CharsetAndPrivateHeadersOfATextPart) {
  // The type is in its general form: length 03, text/plain, the charset parameter 81 and EA for
  // utf-8. "Other" has no "X-" and is dropped, and the line break inside X-Note becomes two
  // blanks. The second part repeats the type without the headers, which shows that nothing carries
  // over from the first.
  const std::string pdu =
      "84A3 02" + PartLayout("03 83 81 EA 'X-Note' 00 'a' 0D 0A 'b' 00 'Other' 00 'z' 00", "hi") +
      PartLayout("03 83 81 EA", "x");
  EXPECT_EQ(Store(kGatewayMmsProfile, PduLayoutOctets(pdu)),
            "X-Quormedia-Content-Location: 0001ABCD\\unk1.txt;text/plain;charset=utf-8\r\n"
            "X-Quormedia-Content-Header: X-Note: a  b\r\n"
            "X-Quormedia-Content-Location: 0001ABCD\\unk2.txt;text/plain;charset=utf-8\r\n");
}

TEST_F(MmsPartStorage, GatewayStoresAReceivedMessageBesideItsHeaderFile) {
  const std::string bytes = ReadFile(DataPath("m_retrieve_conf_related.bin"));
  ASSERT_FALSE(bytes.empty());
  const std::vector<unsigned char> pdu(bytes.begin(), bytes.end());
  const std::string headerPath = home_ + "/0001ABCD.hdr";
  {
    // The inner block closes the header file before it is read back below.
    SharedFile header;
    ASSERT_TRUE(OpenShared(headerPath, kAccessRead | kAccessWrite, kShareRead,
                           Disposition::kCreateNew, header));
    // Both calls write to the same open file, so their order is the order of the lines: the
    // message's fields first, then the parts.
    DecodeMMSHeaders(pdu.data(), pdu.size(), header);
    // The result is the number of parts stored. They go into the folder named like the header file
    // without its extension, which is Dir().
    EXPECT_EQ(StoreInboundMmsParts(pdu.data(), pdu.size(), headerPath, header, nullptr), 3);
  }
  // The image's ID is the same as its file name, img1, and has no Content-ID line; the other two
  // parts have names that differ from their IDs and do have one.
  EXPECT_EQ(ReadFile(headerPath),
            "Message-type: m-retrieve-conf\r\n"
            "Transaction-id: T1\r\n"
            "MMS-version: 1.2\r\n"
            "From: +4512345678/TYPE=PLMN\r\n"
            "To: +4587654321/TYPE=PLMN\r\n"
            "Subject: H\xc3\xa9llo\r\n"
            "Date: Sun, 13 Sep 2020 12:26:40 GMT\r\n"
            "Content-type: application/vnd.wap.multipart.related; type=application/smil; "
            "start=<smil>\r\n"
            "X-Quormedia-Content-Location: 0001ABCD\\pres.smil;application/smil\r\n"
            "X-Quormedia-Content-ID: smil\r\n"
            "X-Quormedia-Content-Location: 0001ABCD\\img1;image/gif\r\n"
            "X-Quormedia-Content-Location: 0001ABCD\\text.txt;text/plain;charset=utf-8\r\n"
            "X-Quormedia-Content-ID: txt1\r\n"
            "X-Quormedia-Content-Header: X-Custom: v1\r\n");
  EXPECT_EQ(ReadFile(Dir() + "/text.txt"), "Hello w\xc3\xb6rld");
  EXPECT_NE(ReadFile(Dir() + "/pres.smil").find("cid:img1"), std::string::npos);  // no rewrite
}

// Every cut of the fixture, both profiles, headers and parts, from buffers
// of the cut's exact size: nothing is read past the end, and a cut never
// makes the decoder write more than the whole PDU gives.
TEST_F(MmsPartStorage, EveryCutOfAPduIsReadWithinItsEnd) {
  const std::string bytes = ReadFile(DataPath("m_retrieve_conf_related.bin"));
  ASSERT_FALSE(bytes.empty());
  for (const MmsDecodeProfile* profile : {&kGatewayMmsProfile, &kRelayMmsProfile}) {
    // Both ends are included: size 0 is an empty PDU, and the last round is the whole message.
    for (size_t size = 0; size <= bytes.size(); ++size) {
      std::unique_ptr<unsigned char[]> exact(new unsigned char[size ? size : 1]);
      std::copy(bytes.begin(), bytes.begin() + static_cast<long>(size), exact.get());
      std::string lines;
      const MmsHeaderDecoding decoded =
          DecodeMmsHeaderLines(*profile, {}, exact.get(), size, lines);
      // This has to be fatal, as a larger offset would make the body pointer below start beyond
      // the buffer.
      ASSERT_LE(decoded.bodyOffset, size);
      std::vector<MmsStoredPart> parts;
      std::vector<MmsContentIdPair> ids;
      // A folder for each size keeps the files of one cut from forcing numbered names on the next.
      StoreMmsBodyParts(*profile, {}, exact.get() + decoded.bodyOffset, exact.get() + size,
                        Dir() + std::to_string(size), "d", lines, parts, &ids);
      // The whole message has three parts, so a cut must not yield more.
      EXPECT_LE(parts.size(), 3u);
      for (size_t at = 0; at < lines.size(); ++at) {
        // A CR must be followed by LF, and an LF must come after a CR. A lone one would mean that
        // a cut value broke a header line in two.
        const bool breakPair = lines[at] == '\r'
                                   ? at + 1 < lines.size() && lines[at + 1] == '\n'
                                   : lines[at] != '\n' || (at > 0 && lines[at - 1] == '\r');
        ASSERT_TRUE(breakPair) << size << ": " << lines;
      }
    }
  }
}

// Every fixture, written from the field encodings by make_mms_fixtures.py
// and not by our encoder, is whole; every cut of it is not, except a cut
// that ends on a field boundary before the body (a PDU of fewer fields).
// Each from a buffer of the cut's exact size.
TEST(MmsWholePdu, FixturesAreWholeAndTheirCutsAreNot) {
  // Counts the fixtures that have a body, so that the loop cannot pass by finding too few files.
  size_t withBody = 0;
  for (const auto& entry : std::filesystem::directory_iterator(QUOR_TEST_DATA)) {
    const std::string ext = entry.path().extension().string();
    if (!entry.is_regular_file() || (ext != ".mms" && ext != ".bin")) continue;
    const std::string bytes = ReadFile(entry.path().string());
    SCOPED_TRACE(entry.path().filename().string());
    ASSERT_FALSE(bytes.empty());
    const auto* all = reinterpret_cast<const unsigned char*>(bytes.data());
    // Where a PDU of fewer fields may end: the field boundaries up to
    // Content-Type, as the header scanner steps over them.
    std::vector<size_t> boundaries{0};
    // The walk records the end of each field and stops at Content-Type. Offset 0 is in the list
    // from the start because a PDU without any field counts as whole.
    for (const unsigned char* p = all; p < all + bytes.size() && *p != 0x84;) {
      p = SkipWspField(p, all + bytes.size());
      boundaries.push_back(static_cast<size_t>(p - all));
    }
    // If the last boundary lies before the end, the walk stopped at Content-Type, and the
    // comparison adds 1.
    withBody += boundaries.back() < bytes.size();
    for (size_t size = 0; size <= bytes.size(); ++size) {
      std::unique_ptr<unsigned char[]> exact(new unsigned char[size ? size : 1]);
      std::copy(bytes.begin(), bytes.begin() + static_cast<long>(size), exact.get());
      const bool boundary =
          std::find(boundaries.begin(), boundaries.end(), size) != boundaries.end();
      // The conditional applies to the whole "or": 1 is expected for the full length or a field
      // boundary, and 0 for any other cut.
      EXPECT_EQ(CheckMmsPduWhole(exact.get(), size), size == bytes.size() || boundary ? 1 : 0)
          << "cut at " << size << " of " << bytes.size();
    }
  }
  EXPECT_GE(withBody, 3u) << "the multipart fixtures are missing";
}

// Bodies crafted to pass for whole: counts the body does not hold,
// uintvars too long or too large, headers that run past their run.
TEST(MmsWholePdu, CraftedBodiesAndFields) {
  using namespace std::string_literals;
  // The s suffix keeps the length of the literal, so the NUL that ends the transaction id stays in
  // the string; a plain literal would be cut there.
  const std::string head = "\x8C\x80\x98T\0\x8D\x92"s;
  const std::string type = "\x84\xA3"s;           // application/vnd.wap.multipart.mixed
  // HeadersLen 1 covers the type octet 83, and DataLen 5 covers "hello". The rows below alter one
  // of these numbers at a time.
  const std::string part = "\x01\x05\x83hello"s;  // text/plain, 5 octets
  // The largest count, 8F FF FF FF 7F, is exactly 2^32 - 1 and is refused for lack of entries,
  // while 9F in the first octet already goes past 32 bits. Padding up to five octets is accepted,
  // but a sixth is not. In "a part header past its run" the 3 header octets end after "z", before
  // any NUL closes the location. Octets left over after the declared parts make a body as bad as
  // missing ones. Only multipart bodies are examined; under text/plain the same kind of octets
  // pass.
  struct Crafted {
    const char* what;
    std::string pdu;
    int whole;
  } cases[] = {
      {"one part", head + type + "\x01"s + part, 1},
      {"no parts", head + type + "\x00"s, 1},
      {"a uintvar padded to five octets", head + type + "\x80\x80\x80\x80\x01"s + part, 1},
      {"another content type: its body as it stands", head + "\x84\x83\x1F\xFF"s, 1},
      {"no Content-Type", head + "\x97+447700900123\0"s, 1},
      {"no body after a multipart type", head + type, 0},
      {"2^32-1 entries declared", head + type + "\x8F\xFF\xFF\xFF\x7F"s + part, 0},
      {"two declared, one there", head + type + "\x02"s + part, 0},
      {"one declared, two there", head + type + "\x01"s + part + part, 0},
      {"a six-octet uintvar count", head + type + "\x80\x80\x80\x80\x80\x01"s + part, 0},
      {"a HeadersLen past 32 bits", head + type + "\x01\x9F\xFF\xFF\xFF\x7F\x05\x83hello"s, 0},
      {"data past the end", head + type + "\x01\x01\x06\x83hello"s, 0},
      {"a part header past its run", head + type + "\x01\x03\x05\x83\x8Ezhello"s, 0},
      {"a field length past 32 bits",
       head + "\x89\x1F\x9F\xFF\xFF\xFF\x7F\x80"s + type + "\x01"s + part, 0},
      {"a text without its NUL", "\x8C\x80\x98T-42"s, 0},
  };
  for (const Crafted& c : cases) {
    // As in the tests above, a buffer of the exact size lets a sanitizer report a read past the
    // end.
    std::unique_ptr<unsigned char[]> exact(new unsigned char[c.pdu.size()]);
    std::copy(c.pdu.begin(), c.pdu.end(), exact.get());
    EXPECT_EQ(CheckMmsPduWhole(exact.get(), c.pdu.size()), c.whole) << c.what;
  }
}

TEST(MmsPartNames, QuotesUniqueNamesAndTheSanitisers) {
  struct Quote {
    const char* in;
    const char* out;
  };
  // Only a matching pair around the text is removed, again and again until none is left: "'<a>'"
  // in double quotes loses three pairs. A lone quote or an unequal pair stays.
  for (const Quote& q : {Quote{"\"'<a>'\"", "a"}, Quote{"<a\"", "<a\""}, Quote{"\"", "\""},
                         Quote{"''", ""}, Quote{"<<x>>", "x"}}) {
    std::string text = q.in;
    StripQuotes(text);
    EXPECT_EQ(text, q.out) << q.in;
  }
  EXPECT_EQ(IsValidFileName("a.jpg"), 1);
  EXPECT_EQ(IsValidFileName("a|b"), 0);
  // By default six of the eight characters become a dash, and angle brackets stay. The extra
  // argument replaces those two as well.
  std::string six = "?*:/\\|<>";
  SanitizeFileName(six);
  EXPECT_EQ(six, "------<>");
  std::string eight = "?*:/\\|<>";
  SanitizeFileName(eight, true);
  EXPECT_EQ(eight, "--------");
  // The name is 305 characters long. The cut is taken from the stem, so the extension survives and
  // the file keeps its type.
  const std::string longName = std::string(300, 'n') + ".jpeg";
  const std::string cut = MakePartFileName(longName, false);
  EXPECT_EQ(cut.size(), kMaxPartFileNameLength);
  EXPECT_EQ(cut.substr(cut.size() - 5), ".jpeg");

  const std::string home = MakeTestHome("partnames");
  ASSERT_FALSE(home.empty());
  // The file on disk has a capital P, while the path asked for does not. It still counts as taken,
  // and the number goes before the extension.
  std::ofstream(home + "/Pic.jpg") << "x";
  std::ofstream(home + "/noext") << "x";
  std::string path = home + "/pic.jpg";  // found ignoring case
  MakeUniqueFileName(path);
  EXPECT_EQ(path, home + "/pic1.jpg");
  // Without an extension the number goes at the end of the name.
  path = home + "/noext";
  MakeUniqueFileName(path);
  EXPECT_EQ(path, home + "/noext1");
  // A free name comes back unchanged.
  path = home + "/free.txt";
  MakeUniqueFileName(path);
  EXPECT_EQ(path, home + "/free.txt");
  RemoveTestHome(home);
}

}  // namespace

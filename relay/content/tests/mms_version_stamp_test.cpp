// The version stamp of a retrieved MMS: the fields each version keeps, the
// version byte, a header cut by the end of the first block; tshark's mmse
// dissector reads the stamped PDU.
#include "relay/content/mms_version_stamp.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/wsp/wsp_header_scan.h"
#include "testing/peers.h"
#include "testing/test_home.h"
#include "testing/tshark_capture.h"
#include "testing/udp_pcap.h"

namespace {

using Strings = std::vector<std::string>;

// Takes ints because values above 0x7F would not fit a list of signed chars without narrowing.
// Zero bytes are kept, which a plain C string would end at.
std::string Bytes(std::initializer_list<int> bytes) {
  std::string out;
  for (int b : bytes) out += static_cast<char>(b);
  return out;
}
// A text value in the PDU ends with a zero byte, which the string has to contain as data.
std::string Text(const char* text) {
  return std::string(text) + '\0';
}

// An m-retrieve-conf of version 1.2 with fields of every version, an
// application header and fields no version keeps (Bcc, Expiry).
std::string StoredHeader() {
  // The pieces are joined at run time because a hex escape takes in all hex digits after it:
  // "\xB7app" would read the "a" as part of the number. Lengths must match their values: 0x04
  // after 0xA4 covers 0x80, "ab" and its zero.
  return Bytes({0x8C, 0x84}) + "\x98" + Text("T1") + Bytes({0x8D, 0x92}) +
         Bytes({0x85, 0x04, 0x5F, 0x00, 0x00, 0x00}) + "\x89" + Bytes({0x01, 0x81}) + "\x81" +
         Text("+447700900002/TYPE=PLMN") + "\x96" + Text("Hi") + Bytes({0x99, 0x80}) + "\xA4" +
         Bytes({0x04, 0x80}) + Text("ab") + "\xB7" + Text("app") + Text("X-Note") + Text("v") +
         Bytes({0x88, 0x05, 0x81, 0x03, 0x09, 0x3A, 0x80});
}
// The content type comes last in the header, so this starts the body part of the PDU. It is three
// bytes long, which the test below relies on when it compares the tail.
std::string Body() {
  return Bytes({0x84, 0xA3, 0x00});
}

// The field codes left, in order (application headers as "X").
std::string Codes(const std::string& pdu) {
  std::string codes;
  for (size_t at = 0; at < pdu.size();) {
    unsigned char c = static_cast<unsigned char>(pdu[at]);
    // The content type ends the header fields; what follows is body and must not be read as codes.
    if (c == 0x84) break;
    char hex[4];
    std::snprintf(hex, sizeof hex, "%02X", c);
    codes += c >= 0x80 ? std::string(hex) + " " : std::string("X ");
    const auto* base = reinterpret_cast<const unsigned char*>(pdu.data());
    // A field code takes one byte, while an application header has a name in text, so its value
    // starts after the name's zero. The PDU must therefore be whole: a name without its zero would
    // have no value to find.
    const unsigned char* value = c >= 0x80 ? base + at + 1 : base + pdu.find('\0', at) + 1;
    at = static_cast<size_t>(SkipWspValue(value, base + pdu.size()) - base);
  }
  return codes;
}

TEST(MmsVersionStamp, EachVersionKeepsTheFieldsItDefines) {
  struct Case {
    uint8_t version;
    const char* codes;
  };
  // The high bit marks a short integer, the next three bits are the major and the low four the
  // minor version, so 0x91 is 1.1. Each step up keeps one more field: 99 from 1.1, A4 from 1.2, B7
  // from 1.3. Version 0 strips like 1.3 but stamps nothing.
  const Case cases[] = {
      {0x90, "8C 98 8D 85 89 96 X "},          {0x91, "8C 98 8D 85 89 96 99 X "},
      {0x92, "8C 98 8D 85 89 96 99 A4 X "},    {0x93, "8C 98 8D 85 89 96 99 A4 B7 X "},
      {0x00, "8C 98 8D 85 89 96 99 A4 B7 X "},
  };
  for (const Case& c : cases) {
    std::string pdu = StoredHeader() + Body();
    const size_t before = pdu.size();
    const size_t removed = StripMmsFieldsForVersion(pdu, c.version);
    // The return value is the number of bytes taken out, not the number of fields.
    EXPECT_EQ(before - removed, pdu.size());
    EXPECT_EQ(Codes(pdu), c.codes) << MmsVersionText(c.version);
    EXPECT_EQ(pdu.substr(pdu.size() - 3), Body()) << "the body is untouched";
    EXPECT_EQ(StampMmsVersionField(pdu, c.version), c.version != 0 ? 1 : 0);
  }
}

TEST(MmsVersionStamp, AHeaderCutByTheBlockEndIsLeftAsItIs) {
  const std::string whole = StoredHeader() + Body();
  for (size_t cut = 0; cut < whole.size(); ++cut) {
    std::string block = whole.substr(0, cut);
    block.shrink_to_fit();  // ASan sees a read past the cut
    const size_t removed = StripMmsFieldsForVersion(block, 0x90);
    EXPECT_LE(removed, cut);
    // The result is not checked because it depends on the cut: the version field sits at offsets 6
    // and 7, so a block of 7 bytes or fewer lacks its value.
    StampMmsVersionField(block, 0x90);
  }
}

TEST(MmsVersionStamp, TsharkReadsTheStampedMessage) {
  if (!TsharkAvailable()) SKIP_WITHOUT_PEER("tshark");
  const std::string home = MakeTestHome("stamp");
  std::string pdu = StoredHeader() + Body();
  StripMmsFieldsForVersion(pdu, 0x90);
  ASSERT_EQ(StampMmsVersionField(pdu, 0x90), 1);
  const std::vector<TsharkField> fields = TsharkMmsPdu(home + "/m.pcap", pdu);
  ASSERT_FALSE(fields.empty());
  Strings names;
  std::string version;
  for (const TsharkField& f : fields) {
    // A match at position 0 means the name starts with "mmse."; fields of the other protocol
    // layers are left out.
    if (f.name.rfind("mmse.", 0) == 0) names.push_back(f.name);
    if (f.name == "mmse.mms_version") version = f.show;
  }
  // The stored header said 1.2, so "1.0" shows that the stamp replaced the byte.
  EXPECT_EQ(version, "1.0");
  EXPECT_EQ(names, (Strings{"mmse.message_type", "mmse.transaction_id", "mmse.mms_version",
                            "mmse.date", "mmse.from", "mmse.subject", "mmse.ffheader"}));
  RemoveTestHome(home);
}

}  // namespace

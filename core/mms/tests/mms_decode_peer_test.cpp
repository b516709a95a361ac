// tshark's MMS and WSP dissectors as the independent reader of the
// fixture PDU: the decoder's header values and parts (types, Content-IDs,
// locations) agree with what tshark reads field by field.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/base/text_utils.h"
#include "core/mms/mms_decode.h"
#include "core/mms/part_names.h"
#include "testing/peers.h"
#include "testing/test_home.h"
#include "testing/tshark_capture.h"
#include "testing/udp_pcap.h"

namespace {

// A file that cannot be read gives an empty string, which the test rejects before decoding.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

// The first match in the text wins, and the search is not tied to the start of a line. An absent
// name gives an empty value, and a last line without CRLF is taken to its end.
std::string LineValue(const std::string& lines, const std::string& name) {
  const size_t at = lines.find(name + ": ");
  if (at == std::string::npos) return {};
  const size_t start = at + name.size() + 2;
  return lines.substr(start, lines.find("\r\n", start) - start);
}

TEST(MmsDecodePeer, TsharkReadsTheFieldsAndPartsTheDecoderWrites) {
  if (!TsharkAvailable()) SKIP_WITHOUT_PEER("tshark");
  const std::string home = MakeTestHome("mms-peer");
  ASSERT_FALSE(home.empty());
  const std::string bytes = ReadFile(std::string(QUOR_TEST_DATA) + "/m_retrieve_conf_related.bin");
  ASSERT_FALSE(bytes.empty());
  const std::vector<TsharkField> fields = TsharkMmsPdu(home + "/mms.pcap", bytes);
  ASSERT_FALSE(fields.empty());

  const auto* pdu = reinterpret_cast<const unsigned char*>(bytes.data());
  // tshark reads the PDU once, and both profiles are held against that one reading. Each profile
  // stores its parts in a folder named by its logRealm, so their files do not meet.
  for (const MmsDecodeProfile* profile : {&kGatewayMmsProfile, &kRelayMmsProfile}) {
    std::string lines;
    const MmsHeaderDecoding decoded = DecodeMmsHeaderLines(*profile, {}, pdu, bytes.size(), lines);
    EXPECT_EQ(LineValue(lines, "Transaction-id"), FieldShow(fields, "mmse.transaction_id"));
    EXPECT_EQ(LineValue(lines, "MMS-version"), FieldShow(fields, "mmse.mms_version"));
    EXPECT_EQ(LineValue(lines, "From"), FieldShow(fields, "mmse.from"));
    EXPECT_EQ(LineValue(lines, "To"), FieldShow(fields, "mmse.to"));
    // tshark shows "Sep 13, 2020 12:26:40.000000000 UTC".
    const std::string date = FieldShow(fields, "mmse.date");
    // The two sides write dates differently, so each is compared with the same known instant
    // instead of with the other.
    EXPECT_NE(LineValue(lines, "Date").find("13 Sep 2020 12:26:40 GMT"), std::string::npos);
    EXPECT_EQ(date.substr(0, 22), "Sep 13, 2020 12:26:40.");

    std::vector<MmsStoredPart> parts;
    // bodyOffset links the two steps: the header decoder reports where the body starts, and the
    // part storage reads from there.
    StoreMmsBodyParts(*profile, {}, pdu + decoded.bodyOffset, pdu + bytes.size(),
                      home + "/" + profile->logRealm, "d", lines, parts, nullptr);
    const std::vector<TsharkField> types = FieldsNamed(fields, "wsp.header.content_type");
    const std::vector<TsharkField> ids = FieldsNamed(fields, "wsp.header.content_id");
    const std::vector<TsharkField> locations = FieldsNamed(fields, "wsp.header.content_location");
    // The first types are the push's and the message's own.
    ASSERT_EQ(types.size(), parts.size() + 2);
    // Equal counts allow pairing by index below; this holds because each part of the fixture has a
    // Content-ID.
    ASSERT_EQ(ids.size(), parts.size());
    for (size_t i = 0; i < parts.size(); ++i) {
      EXPECT_EQ(parts[i].contentType, types[i + 2].show) << i;
      // tshark shows the ID with its quotes and angle brackets, while the decoder stores it bare.
      std::string id = ids[i].show;
      StripQuotes(id);
      EXPECT_EQ(parts[i].contentId, id) << i;
    }
    // A part may lack a Content-Location, so locations cannot be paired by index and are looked up
    // among the stored names.
    for (const TsharkField& location : locations) {
      bool stored = false;
      for (const MmsStoredPart& part : parts) stored = stored || part.fileName == location.show;
      EXPECT_TRUE(stored) << location.show;
    }
  }
  RemoveTestHome(home);
}

}  // namespace

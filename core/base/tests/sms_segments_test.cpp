// Concatenated segments: how many septets or units each holds under each
// header, that no segment outgrows one SMS, that an extension character is
// never cut, and that the septets read back in order from every packing.
#include "core/base/sms_segments.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/base/sms_charsets.h"

namespace {

std::vector<char> Septets(const std::string& text) {
  std::vector<char> septets(kMaxGsmSeptets);
  int count = 0;
  Utf8ToGsm(text.c_str(), septets.data(), &count);
  septets.resize(static_cast<size_t>(count));
  return septets;
}

}  // namespace

TEST(SmsSegmentsTest, HeadersCarryReferenceTotalAndPart) {
  EXPECT_EQ(ConcatHeader(0x1AB, 3, 2, false), "050003AB0302");
  EXPECT_EQ(ConcatHeader(0x1AB, 3, 2, true), "06080401AB0302");
}

// Each packing: the septets per segment, the header the fill bits follow,
// at most 140 octets with the header, and the septets back in order (with
// AltLongText behind one carriage return).
TEST(SmsSegmentsTest, SeptetsAreCutAndPackedWithinOneSms) {
  struct Case {
    bool ref16;
    bool alt;
    std::string text;
    std::vector<size_t> septets;
  };
  const std::string euro = "\xE2\x82\xAC";  // escape pair
  const Case cases[] = {
      {false, false, std::string(161, 'a'), {153, 8}},
      {true, false, std::string(161, 'a'), {152, 9}},
      {false, true, std::string(161, 'a'), {152, 9}},
      {true, true, std::string(161, 'a'), {151, 10}},
      {false, false, std::string(152, 'a') + euro + "b", {152, 3}},
      {false, false, std::string(306, 'z'), {153, 153}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(n++);
    const std::vector<char> septets = Septets(c.text);
    const std::vector<SmsSegment> segments =
        SegmentSeptets(septets.data(), static_cast<int>(septets.size()), {0x42, c.ref16, c.alt});
    ASSERT_EQ(segments.size(), c.septets.size());
    const int headerOctets = c.ref16 ? 7 : 6;
    std::string joined;
    for (size_t i = 0; i < segments.size(); ++i) {
      EXPECT_EQ(segments[i].udh, ConcatHeader(0x42, static_cast<int>(segments.size()),
                                              static_cast<int>(i + 1), c.ref16));
      EXPECT_LE(segments[i].data.size() / 2 + static_cast<size_t>(headerOctets), 140u);
      char text[400];
      HexSeptetsToUtf8(segments[i].data.c_str(), text, sizeof text, headerOctets);
      std::string piece = text;
      if (c.alt) {
        ASSERT_EQ(piece.substr(0, 1), "\r");
        piece.erase(0, 1);
      }
      if (!piece.empty() && piece.back() == '@') piece.pop_back();  // spare bits
      EXPECT_EQ(static_cast<size_t>(CountGsmSeptets(piece.c_str())), c.septets[i]);
      joined += piece;
    }
    EXPECT_EQ(joined, c.text);
  }
}

TEST(SmsSegmentsTest, Ucs2UnitsAreCutAt67Or66) {
  std::vector<uint16_t> units(134);
  for (size_t i = 0; i < units.size(); ++i) units[i] = static_cast<uint16_t>(0x4E00 + i);
  for (bool ref16 : {false, true}) {
    SCOPED_TRACE(ref16);
    const std::vector<SmsSegment> segments = SegmentUcs2(units.data(), units.size(), {7, ref16});
    const std::vector<size_t> sizes =
        ref16 ? std::vector<size_t>{66, 66, 2} : std::vector<size_t>{67, 67};
    ASSERT_EQ(segments.size(), sizes.size());
    std::string joined;
    for (size_t i = 0; i < segments.size(); ++i) {
      EXPECT_EQ(segments[i].data.size(), sizes[i] * 4);
      EXPECT_EQ(segments[i].udh,
                ConcatHeader(7, static_cast<int>(sizes.size()), static_cast<int>(i + 1), ref16));
      joined += segments[i].data;
    }
    EXPECT_EQ(joined, Ucs2ToHex(units.data(), units.size()));
  }
  EXPECT_EQ(Ucs2ToHex(units.data(), 2), "4E004E01");
  EXPECT_TRUE(SegmentUcs2(units.data(), 0, {}).empty());
  EXPECT_TRUE(SegmentSeptets("", 0, {}).empty());
}

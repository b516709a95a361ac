// The SMS encodings of EMS formatted text, picture messages and message
// waiting indications, held to the byte values their kinds must give.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gateway/wap/ems_text.h"
#include "gateway/wap/picture_sms.h"
#include "gateway/wap/voice_mail_sms.h"

namespace {

// Holds the encoders for formatted text, voice mail indications and pictures to exact hex output.
// Text cases go from markup to segments and, in some tests, on through EmsSegmentQueueValues,
// which yields the header and data. Picture cases mostly start from a made-up bitmap whose bytes
// follow from their row and column, so an expected strip shows which part of the picture was cut.
// Two sweeps over text and reference size check the 140-octet limit instead of fixed values.
TEST(EmsText, TagsBecomeElementsAtTheirPositions) {
  // In the first case 0A is the element, 03 its length, 06 the start, 05 the number of characters
  // and 10 the bold flag. A colour adds a fourth value octet, and going back to plain after red
  // needs an element of its own, 0A0402060000. Sounds and animations carry a position and a
  // number: a number in the tag is taken as it stands, an unknown name gives nothing. Flags
  // combine, as 40 and 80 to C0, while small replaces big.
  struct Case {
    const char* markup;
    std::string elements;
    std::string text;
  } cases[] = {
      {"Hello <b>world</b>", "0A03060510", "Hello world"},
      {"plain text", "", "plain text"},
      {"<color=red>Hi</color> there", "0A040002000A0A0402060000", "Hi there"},
      {"<colour='blue'>x", "0A040001000E", "x"},
      {"<sound=ding>", "0B020002", ""},
      {"<sound=7>a", "0B020007", "a"},
      {"<sound=boom>a", "", "a"},
      {"<b><sound=ding></b>x", "0B020002", "x"},
      {"<animation=wink>;)", "0D020006", ";)"},
      // A tag that changes nothing opens nothing; unknown tags vanish.
      {"<i><i>ab</i><q>c", "0A03000220", "abc"},
      {"<big>a<small>b</small>", "0A030001040A03010108", "ab"},
      {"<u><strike>ab", "0A030002C0", "ab"},
      // Positions count septets: the euro sign takes two.
      {"\xE2\x82\xAC<b>x</b>", "0A03020110",
       "\xE2\x82\xAC"
       "x"},
  };
  for (const Case& c : cases) {
    const auto segments = BuildEmsTextSegments(c.markup, false, false);
    // ASSERT, not EXPECT: the lines below index segment 0 and must not run on an empty list.
    ASSERT_EQ(segments.size(), 1u) << c.markup;
    EXPECT_EQ(segments[0].elements, c.elements) << c.markup;
    EXPECT_EQ(segments[0].text, c.text) << c.markup;
  }
}

TEST(EmsText, QueueValuesPackTheTextAfterTheHeader) {
  const auto segments = BuildEmsTextSegments("Hello <b>world</b>", false, false);
  const EmsSegmentValues v = EmsSegmentQueueValues(segments[0], false, 0, 1, 1, false);
  // The leading 05 counts the element's five octets. With a total of 1 no concatenation element is
  // added.
  EXPECT_EQ(v.udh, "050A03060510");
  EXPECT_TRUE(v.binary);
  // 11 septets after one fill bit: "Hello world" packed at offset 1.
  EXPECT_EQ(v.data, "906536FB0DBABFE56C32");
  // Without tags and with a single segment there is no header, so the text stays readable
  // characters and is not marked binary.
  const auto plain = BuildEmsTextSegments("no tags", false, false);
  const EmsSegmentValues p = EmsSegmentQueueValues(plain[0], false, 0, 1, 1, false);
  EXPECT_EQ(p.udh, "");
  EXPECT_EQ(p.data, "no tags");
  EXPECT_FALSE(p.binary);
}

TEST(EmsText, LongTextFillsSegmentsAndKeepsFormattingAcrossThem) {
  const std::string text(400, 'a');
  auto segments = BuildEmsTextSegments(text, false, false);
  ASSERT_EQ(segments.size(), 3u);
  // 148 + 148 + 104 = 400, so no character is lost or repeated at the cuts.
  EXPECT_EQ(segments[0].text.size(), 148u);
  EXPECT_EQ(segments[1].text.size(), 148u);
  EXPECT_EQ(segments[2].text.size(), 104u);
  // Arguments after the UCS-2 flag are reference, total and part. Reference 42 gives element 00
  // with one reference octet; 1234 gives element 08 with two, and the length octet grows from 05
  // to 06.
  EXPECT_EQ(EmsSegmentQueueValues(segments[1], false, 0x42, 3, 2, false).udh, "050003420302");
  EXPECT_EQ(EmsSegmentQueueValues(segments[1], false, 0x1234, 3, 2, true).udh, "06080412340302");

  // Bold across the boundary: closed in the first, opened at 0 in the next.
  segments = BuildEmsTextSegments("<b>" + text, false, false);
  ASSERT_EQ(segments.size(), 3u);
  // The element's own room: 142 characters a segment.
  EXPECT_EQ(segments[0].elements, "0A03008E10");
  // 8E is 142, the whole segment. Positions start again at 0 in each segment, so the same element
  // appears twice.
  EXPECT_EQ(segments[1].elements, "0A03008E10");
  // UCS-2: 65 units a segment.
  segments = BuildEmsTextSegments(std::string(70, 'a') + "\xD0\x96", true, false);
  ASSERT_EQ(segments.size(), 2u);
  // UCS-2 segment text is already hex, four digits a unit. The 71 units split into 65 and 6: five
  // letters and the Cyrillic one.
  EXPECT_EQ(segments[0].text.size(), 65u * 4);
  EXPECT_EQ(segments[1].text,
            "00610061006100610061"
            "0416");
}

TEST(EmsText, ElementsOpenedAtTheEdgeOfASegmentStillFitIt) {
  // Elements and objects near the end of a segment: at every length of the
  // text before them, each segment stays within 140 octets.
  for (bool ref16 : {false, true}) {
    for (bool ucs2 : {false, true}) {
      // The range passes the segment limits seen above, 65 units for UCS-2 and 142 to 148
      // characters for septets, so the tags fall before, on and after a cut.
      for (int n = 50; n < 160; ++n) {
        const std::string markup = std::string(n, 'a') + "<b><color=red>b<sound=ding>c";
        const auto segments = BuildEmsTextSegments(markup, ucs2, ref16);
        const int total = static_cast<int>(segments.size());
        for (int part = 1; part <= total; ++part) {
          const EmsSegmentValues v =
              EmsSegmentQueueValues(segments[part - 1], ucs2, 1, total, part, ref16);
          // Both strings are hex, so 280 digits are 140 octets. The bound covers header and data
          // together.
          EXPECT_LE(v.udh.size() + v.data.size(), 280u) << n << ucs2 << ref16;
        }
      }
    }
  }
}

TEST(EmsText, TextBeyondTwentySegmentsIsDropped) {
  // 5000 characters would need 34 segments of 148; the first 20 hold 2960 and the rest is dropped.
  // The last one kept is still full.
  const auto segments = BuildEmsTextSegments(std::string(5000, 'z'), false, false);
  EXPECT_EQ(segments.size(), 20u);
  EXPECT_EQ(segments.back().text.size(), 148u);
}

TEST(VoiceMail, IndicationsGiveTheirCodingAndElement) {
  // The count is the last header octet: empty or "0" with an On value gives 01, 300 is capped at
  // FF, and an Off value gives 00 whatever the count. The coding octet has 08 set for On, and its
  // upper half is C without text, D with GSM text and E with UCS-2. Video and other share the low
  // bits 3 there, and only the header tells them apart, by 07 and 03.
  struct Case {
    const char* value;
    const char* count;
    const char* text;
    int dcs;
    const char* udh;
  } cases[] = {
      {"Yes", "", "", 0xC8, "0401020001"},         {"No", "7", "", 0xC0, "0401020000"},
      {"FaxOn", "300", "", 0xC9, "04010201FF"},    {"videooff", "3", "", 0xC3, "0401020700"},
      {"EMailOn", "2", "Hi", 0xDA, "0401020202"},  {"OtherOn", "0", "", 0xCB, "0401020301"},
      {"Yes", "", "\xD0\x96", 0xE8, "0401020001"},
  };
  for (const Case& c : cases) {
    const VoiceMailSms sms = BuildVoiceMailSms(c.value, c.count, c.text);
    EXPECT_EQ(sms.dcs, c.dcs) << c.value;
    EXPECT_EQ(sms.udh, c.udh) << c.value;
  }
  // Two fill bits after the five header octets: "Hi" is 48 bits in at 2.
  EXPECT_EQ(BuildVoiceMailSms("EMailOn", "", "Hi").data, "20D3");
  // The 71 units are cut to 60: 240 digits at four a unit.
  EXPECT_EQ(BuildVoiceMailSms("Yes", "", std::string(70, 'x') + "\xD0\x96").data.size(), 240u);
}

// An OTB of `w` x `h` whose byte at row r, column c is r * 16 + c.
std::string Otb(int w, int h) {
  std::string otb;
  // The same limit as in ParseOtbBitmap: one side above 255 gives both sides 16 bits, high octet
  // first.
  if (w > 255 || h > 255) {
    otb = {'\x10',
           static_cast<char>(w >> 8),
           static_cast<char>(w),
           static_cast<char>(h >> 8),
           static_cast<char>(h),
           '\x01'};
  } else {
    otb = {'\0', static_cast<char>(w), static_cast<char>(h), '\x01'};
  }
  // With up to 16 columns and rows each byte is unique. In wider pictures columns run into the
  // next row's values: row 0, column 18 is 12 hex, the same as row 1, column 2.
  for (int r = 0; r < h; ++r)
    for (int c = 0; c < w / 8; ++c) otb.push_back(static_cast<char>(r * 16 + c));
  return otb;
}

TEST(PictureSms, OtbIsReadOnlyWhenItHoldsTheMeasuredImage) {
  OtbBitmap b;
  EXPECT_EQ(ParseOtbBitmap(Otb(16, 4), 16, 4, b), 1);
  EXPECT_EQ(b.rows.size(), 8u);
  // 300 rows need the 6-byte header although the width is small.
  EXPECT_EQ(ParseOtbBitmap(Otb(16, 300), 16, 300, b), 1);
  EXPECT_EQ(b.headerSize, 6u);
  EXPECT_EQ(ParseOtbBitmap(Otb(16, 4), 16, 5, b), 0);                // another height
  EXPECT_EQ(ParseOtbBitmap(Otb(16, 4).substr(0, 11), 16, 4, b), 0);  // a row short
  EXPECT_EQ(ParseOtbBitmap(Otb(16, 4), 12, 4, b), 0);                // width no multiple of 8
  EXPECT_EQ(ParseOtbBitmap("", 8, 1, b), 0);
}

TEST(PictureSms, EmsPicturesAreCutIntoStrips) {
  OtbBitmap b;
  std::vector<PictureSegment> segments;
  std::string error;
  // 72 x 14 without text: one segment, 126 picture bytes, length octet 0x83.
  ASSERT_EQ(ParseOtbBitmap(Otb(72, 14), 72, 14, b), 1);
  ASSERT_EQ(BuildEmsPictureSegments(b, MakePictureText(""), 0, false, 6, segments, error), 1);
  ASSERT_EQ(segments.size(), 1u);
  EXPECT_EQ(segments[0].udh,
            "8312810009"
            "0E");
  EXPECT_EQ(segments[0].data.size(), 2u * 126);
  // Row 0, columns 0 and 1: the data is the bare strip, its element head being in the header.
  EXPECT_EQ(segments[0].data.substr(0, 4), "0001");

  // 16 x 16 with 20 characters: element and strip in the header, the text after.
  ASSERT_EQ(ParseOtbBitmap(Otb(16, 16), 16, 16, b), 1);
  ASSERT_EQ(BuildEmsPictureSegments(b, MakePictureText(std::string(20, 'a')), 0, false, 6, segments,
                                    error),
            1);
  ASSERT_EQ(segments.size(), 1u);
  // 25 is 37: the 5-octet element head plus 32 picture bytes. 23 is 35, the same bytes plus
  // position, columns and rows.
  EXPECT_EQ(segments[0].udh.substr(0, 12), "251223000210");
  // 38 octets are the length octet and the 37 it counts; the text is not among them.
  EXPECT_EQ(segments[0].udh.size(), 2u * 38);

  // 160 x 60: 2 columns first, 2 further, 10 segments: too many for 6.
  ASSERT_EQ(ParseOtbBitmap(Otb(160, 60), 160, 60, b), 1);
  EXPECT_EQ(BuildEmsPictureSegments(b, MakePictureText(""), 0, false, 6, segments, error), 0);
  EXPECT_EQ(error, "Picture is too large for selected output format");
  // The same picture passes once ten segments are allowed.
  ASSERT_EQ(BuildEmsPictureSegments(b, MakePictureText(""), 7, false, 10, segments, error), 1);
  ASSERT_EQ(segments.size(), 10u);
  // 85 is 133: 5 for concatenation, 3 for the indicator, 5 for the element head and 120 picture
  // bytes. 13010A announces ten strips, and 7B is 120 + 3. The strip then shows columns 0 and 1 of
  // rows 0, 1 and 2.
  EXPECT_EQ(segments[0].udh.substr(0, 40),
            "850003070A01"
            "13010A"
            "127B00023C"
            "000110112021");
  // The second strip: columns 2 and 3 of every row.
  EXPECT_EQ(segments[1].udh.substr(0, 30),
            "820003070A02"
            "127B00023C"
            "02031213");
  // The tenth strip holds columns 18 and 19: 18 is 12 hex in row 0, and 16 + 18 = 34 is 22 hex in
  // row 1.
  EXPECT_EQ(segments[9].udh.substr(0, 30),
            "820003070A0A"
            "127B00023C"
            "12132223");

  // Text with a picture taller than 126 rows.
  ASSERT_EQ(ParseOtbBitmap(Otb(8, 140), 8, 140, b), 1);
  EXPECT_EQ(BuildEmsPictureSegments(b, MakePictureText("x"), 0, false, 6, segments, error), 0);
  EXPECT_EQ(error, "Picture is too large (wide) for selected output format with included text");
  // Taller than 129 rows leaves no room for a strip at all.
  EXPECT_EQ(BuildEmsPictureSegments(b, MakePictureText(""), 0, false, 6, segments, error), 0);
  EXPECT_EQ(error, "Picture is too large (wide) for selected output format");
}

TEST(PictureSms, EveryEmsSegmentFitsOneMessage) {
  OtbBitmap b;
  std::vector<PictureSegment> segments;
  std::string error;
  // The three texts give the first segment different shares. The longest has 88 characters,
  // leaving 126 - 88 = 38 octets, one column of 28 rows; without text four columns fit.
  for (const char* text : {"", "short text",
                           "a text that takes up quite a lot of the room "
                           "that the first segment has for it, and more"}) {
    for (bool ref16 : {false, true}) {
      ASSERT_EQ(ParseOtbBitmap(Otb(72, 28), 72, 28, b), 1);
      ASSERT_EQ(BuildEmsPictureSegments(b, MakePictureText(text), 9, ref16, 20, segments, error), 1)
          << error;
      for (const PictureSegment& s : segments) {
        const size_t udhOctets = s.udh.size() / 2;
        // The length octet does not count itself, hence the + 1. Only a single segment without
        // text keeps counted bytes in its data; this picture of 252 bytes needs several segments,
        // so the extra term stays 0.
        EXPECT_EQ(static_cast<size_t>(std::stoi(s.udh.substr(0, 2), nullptr, 16)) + 1,
                  udhOctets + (text[0] == '\0' && segments.size() == 1 ? s.data.size() / 2 : 0));
        EXPECT_LE(udhOctets + s.data.size() / 2, 140u) << text << ref16;
      }
    }
  }
}

TEST(PictureSms, NokiaPictureMessageItemsAndSegments) {
  const std::string otb = Otb(72, 28);
  const std::string message = BuildNokiaPictureMessage("", otb);
  // 1 version octet, 3 for the empty text item, 3 for the image item's head and 256 for the OTB,
  // which is 4 of header and 252 of rows.
  ASSERT_EQ(message.size(), 263u);
  // The explicit length 7 is needed because the expected bytes contain zeros, which would end a
  // plain literal.
  EXPECT_EQ(message.substr(0, 7), std::string("0\0\0\0\x02\x01\x00", 7));
  std::vector<PictureSegment> segments;
  std::string error;
  ASSERT_EQ(SegmentNokiaPictureMessage(message, 0x21, false, 6, segments, error), 1);
  ASSERT_EQ(segments.size(), 3u);
  EXPECT_EQ(segments[0].udh, "0B0504158A158A0003210301");
  EXPECT_EQ(segments[2].udh, "0B0504158A158A0003210303");
  EXPECT_EQ(segments[0].data.size(), 256u);
  // 263 - 2 * 128 = 7 bytes, 14 digits.
  EXPECT_EQ(segments[2].data.size(), 14u);
  ASSERT_EQ(SegmentNokiaPictureMessage(message, 0x1234, true, 6, segments, error), 1);
  EXPECT_EQ(segments[0].udh, "0C0504158A158A080412340301");
  // Three segments are needed and two allowed, so the call is refused.
  EXPECT_EQ(SegmentNokiaPictureMessage(message, 1, false, 2, segments, error), 0);

  // Latin-1 text as it stands; other text as UCS-2.
  EXPECT_EQ(BuildNokiaPictureMessage("Caf\xC3\xA9", "").substr(0, 8), std::string("0\x00\x00\x04"
                                                                                  "Caf\xE9",
                                                                                  8));
  EXPECT_EQ(BuildNokiaPictureMessage("\xD0\x96", "").substr(0, 6),
            std::string("0\x01\x00\x02\x04\x16", 6));
  // 7 octets of items and a 12-byte OTB make 19, far below 133, so the header has the port element
  // only.
  const std::string small = BuildNokiaPictureMessage("", Otb(16, 4));
  ASSERT_EQ(SegmentNokiaPictureMessage(small, 0, false, 6, segments, error), 1);
  ASSERT_EQ(segments.size(), 1u);
  EXPECT_EQ(segments[0].udh, "060504158A158A");
}

TEST(PictureSms, InputIsRecognisedByItsFirstBytes) {
  EXPECT_EQ(DetectImageFormat("\xFF\xD8\xFF\xE0"), ImageFormat::kJpeg);
  EXPECT_EQ(DetectImageFormat("GIF89a"), ImageFormat::kGif);
  EXPECT_EQ(DetectImageFormat("\x89PNG\r\n"), ImageFormat::kPng);
  EXPECT_EQ(DetectImageFormat("BM\x36"), ImageFormat::kBmp);
  // One byte matches half of "BM" and must not count as a bitmap.
  EXPECT_EQ(DetectImageFormat("B"), ImageFormat::kUnknown);
  EXPECT_EQ(DetectImageFormat(""), ImageFormat::kUnknown);
  // Lower case digits are accepted, and the space and the colon between pairs are skipped.
  EXPECT_EQ(DecodePictureInputText("424d 36:0a"), std::string("BM\x36\x0a"));
  EXPECT_EQ(DecodePictureInputText("ffd8FF"), std::string("\xFF\xD8\xFF"));
  // Raw bytes that begin with "BM" do not begin with the digits 424D, so they come back unchanged.
  EXPECT_EQ(DecodePictureInputText("BMraw"), "BMraw");
}

}  // namespace

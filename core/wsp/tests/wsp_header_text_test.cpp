// EncodeHeaderTextAsWSPString: header texts with and without RFC 2047
// encoded words as Encoded-string-values, byte for byte; iconv agrees with
// the charset conversion an encoded word stands for.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/wsp/bounded_output.h"
#include "core/wsp/wsp_primitives.h"
#include "testing/peers.h"
#include "testing/run_command.h"

namespace {

using Bytes = std::vector<unsigned char>;

Bytes Encode(const std::string& text) {
  BoundedBuffer buffer(text.size() + 16);
  EXPECT_GT(EncodeHeaderTextAsWSPString(buffer.out(), text), 0u) << text;
  return buffer.Take();
}

Bytes With(Bytes prefix, const std::string& text) {
  prefix.insert(prefix.end(), text.begin(), text.end());
  prefix.push_back(0);
  return prefix;
}

TEST(HeaderTextAsWspString, EncodedWordsPlainTextAndControlBytes) {
  struct Case {
    std::string text;
    Bytes encoded;
  };
  const std::vector<Case> cases = {
      {"Plain subject", With({}, "Plain subject")},
      {"", With({}, "")},
      // 8-bit text without a word is UTF-8.
      {"Gr\xC3\xBC\xC3\x9F"
       "e",
       With({0x09, 0xEA},
            "Gr\xC3\xBC\xC3\x9F"
            "e")},
      // One base64 word in ISO-8859-1: the decoded bytes under MIBenum 4.
      {"=?ISO-8859-1?B?SGFsbPY=?=", With({0x07, 0x84}, "Hall\xF6")},
      {"=?iso-8859-1?q?Hall=F6_Welt?=", With({0x0C, 0x84}, "Hall\xF6 Welt")},
      // Text around a word stays; the last word's charset labels it all.
      {"Re: =?utf-8?Q?caf=C3=A9?= today", With({0x11, 0xEA}, "Re: caf\xC3\xA9 today")},
      // Words of two charsets, or a word beside 8-bit plain text, would be
      // mislabelled by either charset: all of it becomes UTF-8.
      {"=?iso-8859-1?Q?K=F6ln?= =?utf-8?Q?caf=C3=A9?=",
       With({0x0D, 0xEA}, "K\xC3\xB6ln caf\xC3\xA9")},
      {"Gr\xC3\xBC\xC3\x9F"
       "e =?iso-8859-1?Q?K=F6ln?=",
       With({0x0F, 0xEA},
            "Gr\xC3\xBC\xC3\x9F"
            "e K\xC3\xB6ln")},
      {"ASCII =?iso-8859-1?Q?K=F6ln?=", With({0x0C, 0x84}, "ASCII K\xF6ln")},
      // Text that begins with an octet of 0x80 or above is quoted by 0x7F.
      {"=?shift_JIS?Q?=82=B1=82=F1?=", With({0x07, 0x91, 0x7F}, "\x82\xB1\x82\xF1")},
      {"\xC3\xA9t\xC3\xA9", With({0x08, 0xEA, 0x7F}, "\xC3\xA9t\xC3\xA9")},
      // An unknown charset name goes out as UTF-8's number.
      {"=?x-unknown?Q?abc?=", With({0x05, 0xEA}, "abc")},
      // A letter other than B or Q is read as quoted-printable text.
      {"=?utf-8?X=41?=", With({0x04, 0xEA}, "XA")},
      // Base64 drops an incomplete last group.
      {"=?utf-8?B?SGk=SGk?=", With({0x04, 0xEA}, "Hi")},
      // A decoded "=?" is not decoded a second time.
      {"=?utf-8?Q?=3D=3Fx=3F=3D?=", With({0x07, 0xEA}, "=?x?=")},
      // "=?" without a charset end is plain text.
      {"a =? b", With({}, "a =? b")},
      // Line breaks and NULs, plain or decoded, become blanks; ESC stays.
      {"a\r\nb", With({}, "a  b")},
      {"=?utf-8?Q?x=0D=0AX-Mms-To:_y=00z?=", With({0x12, 0xEA}, "x  X-Mms-To: y z")},
      {"=?utf-8?Q?a=1Bb?=", With({0x05, 0xEA},
                                 "a\x1B"
                                 "b")},
  };
  for (const Case& c : cases) EXPECT_EQ(Encode(c.text), c.encoded) << c.text;
}

TEST(HeaderTextAsWspString, LongTextsTakeTheLengthQuote) {
  // 40 characters and a charset: the quote 31 and a uintvar of 42.
  const std::string text = "=?utf-8?Q?" + std::string(40, 'x') + "?=";
  EXPECT_EQ(Encode(text), With({0x1F, 0x2A, 0xEA}, std::string(40, 'x')));
  const std::string longer(200, 'y');
  // A text whose first octet is 0x80 or above takes the Quote, counted.
  EXPECT_EQ(Encode("\xC3\xA9" + longer), With({0x1F, 0x81, 0x4D, 0xEA, 0x7F}, "\xC3\xA9" + longer));
}

TEST(HeaderTextAsWspString, AnOutputTooSmallFailsWhole) {
  unsigned char buffer[5];
  BoundedOutput out(buffer, sizeof buffer);
  EXPECT_EQ(EncodeHeaderTextAsWSPString(out, "=?utf-8?Q?abcdef?="), 0u);
  EXPECT_TRUE(out.failed());
}

TEST(HeaderTextAsWspString, ConvertedWordsFitTheRoomTheContractNames) {
  // Base64 in ISO-8859-1 beside a UTF-8 word: every decoded byte doubles.
  const std::string text = "=?iso-8859-1?B?" + std::string(400, '/') + "?= =?utf-8?Q?x?=";
  std::vector<unsigned char> room(text.size() * kHeaderTextRoomFactor + 12);
  BoundedOutput out(room.data(), room.size());
  const uint32_t size = EncodeHeaderTextAsWSPString(out, text);
  // Length quote, uintvar, charset, Quote (the text begins 0xC3); text; NUL.
  EXPECT_EQ(size, 5u + 600u + 2u + 1u);
  EXPECT_EQ(room[3], 0xEA);
  EXPECT_EQ(room[4], 0x7F);
}

TEST(HeaderTextAsWspString, IconvReadsTheDecodedBytesInTheWordsCharset) {
  REQUIRE_PEER("iconv");
  const Bytes encoded = Encode("=?iso-8859-1?Q?K=F6ln_=E9t=E9?=");
  ASSERT_GT(encoded.size(), 3u);
  const std::string latin1(encoded.begin() + 2, encoded.end() - 1);
  EXPECT_EQ(encoded[1], 0x84);
  const std::string utf8 =
      RunCommand("printf '%s' '" + latin1 + "' | iconv -f ISO-8859-1 -t UTF-8");
  EXPECT_EQ(utf8, "K\xC3\xB6ln \xC3\xA9t\xC3\xA9");
}

}  // namespace

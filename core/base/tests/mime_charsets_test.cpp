// MMS and mail character sets to UTF-8, checked against independent
// readers where the machine has them: iconv for every charset conversion,
// python3's email.header for RFC 2047 encoded words.
#include "core/base/mime_charsets.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "core/base/sms_charsets.h"
#include "testing/run_command.h"
#include "testing/test_files.h"
#include "testing/test_home.h"

namespace {

// The scratch files for iconv go into a home of this program's own: test
// programs run side by side, and a shared "/tmp/iconv.in" gave one of them
// another's bytes.
const auto* const kHome =
    ::testing::AddGlobalTestEnvironment(new TestHomeEnvironment("mime-charsets"));

std::string ScratchFile(const std::string& name, const std::string& bytes) {
  const char* home = std::getenv("QUOR_HOME");
  const std::string path = std::string(home != nullptr ? home : "/tmp") + "/" + name;
  std::ofstream(path, std::ios::binary) << bytes;
  return path;
}

// What iconv makes of `bytes` in `charset`, as UTF-8 or another target.
std::string IconvToUtf8(const std::string& charset, const std::string& bytes,
                        const std::string& target = "UTF-8") {
  bool ok = false;
  const std::string out = RunCommand(
      "iconv -f " + charset + " -t " + target + " '" + ScratchFile("iconv.in", bytes) + "'", &ok);
  EXPECT_TRUE(ok) << "iconv -f " << charset << " -t " << target;
  return out;
}

std::string Septets(const char* text, int limit = 0) {
  std::string septets(kMaxGsmSeptets, '\0');
  int count = limit;
  ConvertUTF8ToGSM(text, septets.data(), &count);
  septets.resize(static_cast<size_t>(count));
  return septets;
}

std::string GsmText(const std::string& septets) {
  std::string text(3 * septets.size() + 1, '\0');
  char* end =
      ConvertGSMToUTF8(septets.data(), static_cast<int>(septets.size()), text.data(), text.size());
  text.resize(static_cast<size_t>(end - text.data()));
  return text;
}

}  // namespace

TEST(MimeCharsetsTest, GsmKeepsEscapePairsWholeAndRoundTrips) {
  const char* text = "\xCE\x94\xE2\x82\xAC[x]";  // capital delta, euro sign
  EXPECT_EQ(TextToHex(Septets(text)), "101B651B3C781B3E");
  EXPECT_EQ(GsmText(Septets(text)), text);
  // A character GSM lacks becomes "-", so the text needs UCS-2.
  EXPECT_EQ(Septets("a\xE4\xB8\xAD"
                    "b"),
            "a-b");
  EXPECT_EQ(UTF8StringRequiresUnicodeEncoding("a\xE4\xB8\xAD"
                                              "b"),
            1);
  // An escape pair that would pass the limit is left out whole.
  EXPECT_EQ(Septets((std::string(159, 'a') + "{").c_str(), 160).size(), 159u);
  EXPECT_EQ(GsmText(std::string("a\x1B\x0A"
                                "b")),
            "a-b");
}

TEST(MimeCharsetsTest, GsmSubstitutesLettersAndSignsItLacks) {
  struct Case {
    const char* utf8;
    const char* septetsHex;
  };
  const Case cases[] = {
      {"\xC3\x80", "41"},   {"\xC3\xA7", "09"}, {"\xC2\xA6", "1B40"}, {"\xC2\x80", "1B65"},
      {"\xC2\x98", "1B3D"}, {"`", "27"},        {"\xC2\xA0", "20"},   {"\t", "2D"},
      {"\xC2\xB1", "2D"},   {"\xC2\xAB", "22"}, {"\xC2\xBA", "30"},   {"\xC3\xBD", "79"},
      {"\xC2\xA9", "63"},   {"\xC2\x93", "22"}, {"\xCE\xA9", "15"},   {"\xC3\x9E", "2D"},
  };
  for (const Case& c : cases) EXPECT_EQ(TextToHex(Septets(c.utf8)), c.septetsHex) << c.utf8;
}

TEST(MimeCharsetsTest, Utf16BecomesRealUtf8AsIconvReadsIt) {
  // "é", a byte-order mark, U+1F600 as a surrogate pair and "€".
  const std::vector<uint16_t> units = {0xE9, 0xFEFF, 0xD83D, 0xDE00, 0x20AC, 0};
  std::string le;
  for (uint16_t u : units) {
    if (u == 0 || u == 0xFEFF) continue;
    le += static_cast<char>(u & 0xFF);
    le += static_cast<char>(u >> 8);
  }
  EXPECT_EQ(ConvertUTF16ToUTF8(units), IconvToUtf8("UTF-16LE", le));
  EXPECT_EQ(TextToHex(ConvertUTF16ToUTF8(units)), "C3A9F09F9880E282AC");

  struct Case {
    std::vector<uint16_t> units;
    const char* hex;
  };
  const Case lone[] = {
      {{'a', 0xD800, 'b'}, "61EFBFBD62"},  // a high half without its low one
      {{0xDC00}, "EFBFBD"},
      {{0xD83D}, "EFBFBD"},  // cut at the end of the span
      {{'a', 0, 'b'}, "61"},
  };
  for (const Case& c : lone) EXPECT_EQ(TextToHex(ConvertUTF16ToUTF8(c.units)), c.hex);

  // Exact buffers: whole characters only, always terminated.
  for (size_t size : {1u, 2u, 3u, 6u, 7u}) {
    auto buffer = std::make_unique<char[]>(size);
    const size_t length = ConvertUTF16ToUTF8(units, buffer.get(), size);
    EXPECT_EQ(length, size == 7 ? 6u : size >= 3 ? 2u : 0u) << size;
    EXPECT_EQ(buffer[length], '\0');
  }
}

TEST(MimeCharsetsTest, NamedCharsetsConvertAsIconvDoes) {
  struct Case {
    const char* charset;  // as a message names it
    const char* iconv;    // the same for iconv
    std::string bytes;
  };
  const Case cases[] = {
      {"ISO-8859-1", "ISO-8859-1",
       "M\xFCller Stra\xDF"
       "e \xE9"},
      {"windows-1252", "CP1252", "\x80 \x93quoted\x94"},
      // Read in their own code pages, not in the Windows ones the built-in
      // list gives them, which place other letters at the same bytes.
      {"iso-8859-5", "ISO-8859-5", "\xBF\xE0\xD8\xD2\xD5\xE2"},
      {"ISO-8859-2", "ISO-8859-2", "\xA1\xA9\xB1\xB9 \xE8"},
      {"iso-8859-7", "ISO-8859-7", "\xA1\xA2\xC1\xE1"},
      {"cp1251", "CP1251", "\xCF\xF0\xE8\xE2\xE5\xF2"},
      {"Shift_JIS", "SHIFT_JIS", "\x93\xFA\x96\x7B\x8C\xEA \xB1\xB2"},
      {"gb2312", "GBK", "\xD6\xD0\xCE\xC4"},
      {"big5", "BIG5", "\xA4\xA4\xA4\xE5"},
      {"ISO-2022-JP", "ISO-2022-JP", "a\x1B$BF|K\\\x1B(Bb"},
  };
  for (const Case& c : cases) {
    std::string charset = c.charset;
    std::string text = c.bytes;
    EXPECT_TRUE(ConvertCharsetToUTF8(charset, text)) << c.charset;
    EXPECT_EQ(text, IconvToUtf8(c.iconv, c.bytes)) << c.charset;
  }
  EXPECT_EQ(CharsetToCodePage("ISO-8859-1"), 1252u);
  EXPECT_EQ(CharsetToCodePage("x-cp1251"), 1251u);  // through the database's alias
  EXPECT_EQ(CharsetToCodePage("no-such-charset"), 0u);

  std::string charset = "ISO-2022-JP";
  std::string text = "\x1B$BF|K\\\x1B(B";
  EXPECT_TRUE(ConvertCharsetToUTF8(charset, text));
  EXPECT_EQ(charset, "shift-jis");
  for (const char* name : {"utf-8", "", "no-such-charset"}) {
    charset = name;
    text = "caf\xC3\xA9";
    EXPECT_FALSE(ConvertCharsetToUTF8(charset, text)) << name;
    EXPECT_EQ(text, "caf\xC3\xA9");
  }

  // The buffer form converts only what fits whole, and into an exact
  // buffer: "\xE9" needs three bytes as UTF-8 with its terminator.
  for (size_t size : {2u, 3u}) {
    auto buffer = std::make_unique<char[]>(size);
    std::memcpy(buffer.get(), "\xE9", 2);
    charset = "iso-8859-1";
    EXPECT_EQ(ConvertCharsetToUTF8(charset, buffer.get(), size), size == 3) << size;
    EXPECT_STREQ(buffer.get(), size == 3 ? "\xC3\xA9" : "\xE9");
  }
  std::string cp = "\xFC\xDF";
  EXPECT_EQ(ConvertCodePageToUTF8(cp, 1252), 1);
  EXPECT_EQ(cp, IconvToUtf8("CP1252", "\xFC\xDF"));
  EXPECT_EQ(ConvertCodePageToUTF8(cp, 4242), 0);
}

TEST(MimeCharsetsTest, Iso2022JpBecomesShiftJisByTheStandardArithmetic) {
  struct Case {
    std::string in;
    std::string out;
    bool found;
  };
  const Case cases[] = {
      {"\x1B$BF|K\\\x1B(B", "\x93\xFA\x96\x7B", true},
      {"\x1B$@F|\x1B(JA",
       "\x93\xFA"
       "A",
       true},
      {"\x1B$b%\"\x1B(b", "\x83\x41", true},  // escapes in either case
      // A line break in two-byte mode stays a line break.
      {"\x1B$BF|\r\nK\\", "\x93\xFA\r\n\x96\x7B", true},
      {"\x1B$BF", "F", true},  // a lone last byte is copied
      {"plain", "plain", false},
      {"\x1B(", "\x1B(", false},
  };
  for (const Case& c : cases) {
    std::string text = c.in;
    EXPECT_EQ(ConvertISO2022JPToShiftJIS(text), c.found) << TextToHex(c.in);
    EXPECT_EQ(TextToHex(text), TextToHex(c.out)) << TextToHex(c.in);
  }
  const std::string jis = "Tokyo \x1B$BEl5~\x1B(B!";
  std::string text = jis;
  ASSERT_TRUE(ConvertISO2022JPToShiftJIS(text));
  EXPECT_EQ(TextToHex(text), TextToHex(IconvToUtf8("ISO-2022-JP", jis, "SHIFT_JIS")));
}

TEST(MimeCharsetsTest, EncodedWordsDecodeAsPythonsEmailHeaderDoes) {
  const char* headers[] = {
      "=?ISO-8859-1?Q?M=FCller_Stra=DFe?=",
      "=?UTF-8?B?w6k=?=",
      "=?utf-8?b?w6k?=",
      "Re: =?utf-8?q?caf=C3=A9?= and =?iso-8859-1?b?4Q==?= too",
      "=?utf-8?Q?a?= =?utf-8?Q?b?=",
      "=?utf-8?Q?a?=  =?iso-8859-1?Q?=E9?=",
      "=?Shift_JIS?B?k/qWew==?=",
      "=?ISO-2022-JP?B?GyRCRnxLXBsoQg==?=",
      "=?utf-8?q?a_b=3F=3d?=",
      "=?utf-8?q?=3D=3Futf-8=3Fq=3Fx=3F=3D?=",
      "=?utf-8?x?abc?=",
      "=?utf-8?q?abc",
      "a =? b ?= c",
      "=?=?utf-8?q?x?=",
      "no words at all",
  };
  std::string lines;
  for (const char* h : headers) lines += std::string(h) + "\n";
  const std::string script =
      ScratchFile("rfc2047.py",
                  "import sys\n"
                  "from email.header import decode_header\n"
                  "for line in open(sys.argv[1], encoding='ascii').read().split('\\n')[:-1]:\n"
                  "    text = ''\n"
                  "    for part, charset in decode_header(line):\n"
                  "        if isinstance(part, str): text += part\n"
                  "        else: text += part.decode(charset or 'ascii')\n"
                  "    print(text.encode('utf-8').hex().upper())\n");
  bool ok = false;
  const std::string expected = RunCommand(
      "/usr/bin/python3 '" + script + "' '" + ScratchFile("headers.txt", lines) + "'", &ok);
  ASSERT_TRUE(ok);
  size_t at = 0;
  for (const char* h : headers) {
    const size_t end = expected.find('\n', at);
    ASSERT_NE(end, std::string::npos);
    std::string header = h;
    DecodeRFC2047ToUTF8(header);
    EXPECT_EQ(TextToHex(header), expected.substr(at, end - at)) << h;
    at = end + 1;
  }
}

TEST(MimeCharsetsTest, EncodedWordsStayOneLineWithinTheirBuffer) {
  std::string header = "=?utf-8?q?a=0D=0Ab=00c?=";
  DecodeRFC2047ToUTF8(header);
  EXPECT_EQ(header, "a  b c");

  // Raw ISO-2022-JP in a header is read as a whole.
  const std::string raw = "Re: \x1B$BF|K\\\x1B(B";
  header = raw;
  DecodeRFC2047ToUTF8(header);
  EXPECT_EQ(header, IconvToUtf8("ISO-2022-JP", raw));

  // Cut at a character's start; in a buffer of exactly the header's size.
  for (size_t maximum : {3u, 4u, 5u}) {
    header = "=?utf-8?q?ab=C3=A9?=";
    DecodeRFC2047ToUTF8(header, maximum);
    EXPECT_EQ(header, maximum == 5 ? "ab\xC3\xA9" : "ab") << maximum;
  }
  const char word[] = "=?iso-8859-1?q?=E9?=";
  auto buffer = std::make_unique<char[]>(sizeof word);
  std::memcpy(buffer.get(), word, sizeof word);
  DecodeRFC2047ToUTF8(buffer.get(), sizeof word);
  EXPECT_STREQ(buffer.get(), "\xC3\xA9");
}

TEST(MimeCharsetsTest, XmlReferencesAndEntitiesDecodeOnlyWhenWhole) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"&lt;b&gt; &amp; &#233;&#x20AC;", "<b> & \xC3\xA9\xE2\x82\xAC"},
      {"&QUOT;&Apos;&nbsp;&shy;", "\"'\xC2\xA0\xC2\xAD"},
      {"&#x1F600;", "\xF0\x9F\x98\x80"},
      {"&#xD800;&#1114112;&#99999999999999999999;", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"a&#0;b", "ab"},
      {"&amp;lt;", "&lt;"},  // decoded text is not read again
      {"&foo; &#233 &#X41; &#; &#x; &", "&foo; &#233 &#X41; &#; &#x; &"},
  };
  for (const Case& c : cases) {
    std::string text = c.in;
    DecodeXmlEntities(text);
    EXPECT_EQ(text, c.out) << c.in;
    std::vector<char> buffer(c.in, c.in + std::strlen(c.in) + 1);
    DecodeXmlEntities(buffer.data());
    EXPECT_STREQ(buffer.data(), c.out) << c.in;
  }
}

TEST(MimeCharsetsTest, XmlEscapingInPlaceTurnsWhatNoLongerFitsIntoAHyphen) {
  struct Case {
    const char* in;
    size_t size;
    const char* out;
  };
  const Case cases[] = {
      {"a&b", 4, "a-b"},  {"a&b", 7, "a-b"},     {"a&b", 8, "a&amp;b"},
      {"<>", 8, "&lt;-"}, {"<>", 9, "&lt;&gt;"}, {"", 1, ""},
  };
  for (const Case& c : cases) {
    auto buffer = std::make_unique<char[]>(c.size);
    std::memcpy(buffer.get(), c.in, std::strlen(c.in) + 1);
    EscapeXmlInPlace(buffer.get(), c.size);
    EXPECT_STREQ(buffer.get(), c.out) << c.in << " in " << c.size;
  }
}

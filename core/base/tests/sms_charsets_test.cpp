// SMS character sets: GSM 7-bit against TS 23.038 vectors and npm's gsm7
// packer, septet packing with every fill, the data coding classes, UCS-2
// hex, and the code-page conversions against the iconv program.
#include "core/base/sms_charsets.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/base/base_settings.h"
#include "core/base/debug_log.h"
#include "core/base/debug_log_testing.h"
#include "testing/peers.h"
#include "testing/run_command.h"
#include "testing/test_home.h"

namespace {

class QuorHomeEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    home_ = MakeTestHome("charsets");
    ASSERT_FALSE(home_.empty());
    SetDebugLogRolloverPauseMs(0);
  }
  void TearDown() override { RemoveTestHome(home_); }
  const std::string& Home() const { return home_; }

 private:
  std::string home_;
};

auto* const kHome =
    static_cast<QuorHomeEnvironment*>(::testing::AddGlobalTestEnvironment(new QuorHomeEnvironment));

std::string ToGsm(const std::string& text) {
  std::string septets(kMaxGsmSeptets, '\0');
  int count = 0;
  Utf8ToGsm(text.c_str(), septets.data(), &count);
  septets.resize(static_cast<size_t>(count));
  return septets;
}

std::string FromGsm(const std::string& septets) {
  std::string text(2 * septets.size() + 1, '\0');
  text.resize(static_cast<size_t>(
      GsmToUtf8(septets.data(), static_cast<int>(septets.size()), text.data(), text.size())));
  return text;
}

std::string Pack(const std::string& septets, int headerOffset) {
  std::string hex(2 * septets.size() + 4, '\0');
  const int octets = PackSeptetsToHex(septets.data(), static_cast<int>(septets.size()), hex.data(),
                                      hex.size(), headerOffset);
  EXPECT_GE(octets, 0);
  hex.resize(2 * static_cast<size_t>(octets));
  return hex;
}

std::string Unpack(const std::string& hex, int headerOffset, int room = kMaxUnpackedSeptets) {
  std::string septets(static_cast<size_t>(room) + 1, '\0');
  int count = room;
  UnpackHexSeptets(hex.c_str(), septets.data(), &count, headerOffset);
  septets.resize(static_cast<size_t>(count));
  return septets;
}

std::string Hex(const std::string& bytes) {
  std::string hex;
  char digits[3];
  for (unsigned char c : bytes) {
    std::snprintf(digits, sizeof digits, "%02X", c);
    hex += digits;
  }
  return hex;
}

std::string Unhex(const std::string& hex) {
  std::string bytes;
  for (const char* p = hex.c_str(); *p != 0 && p[1] != 0;)
    bytes.push_back(static_cast<char>(ReadHexByte(p)));
  return bytes;
}

// --- Data coding schemes -------------------------------------------------------

TEST(DataCoding, ClassesFollowTheCodingGroups) {
  struct Case {
    int dcs;
    int gsm;
    int ucs2;
  } const cases[] = {
      {0x00, 1, 0}, {0x04, 0, 0}, {0x08, 0, 1}, {0x0C, 1, 0}, {0x11, 1, 0},
      {0x18, 0, 1}, {0x3F, 1, 0}, {0x40, 0, 0}, {0x48, 0, 1}, {0x4C, 0, 0},
      {0xBF, 0, 0}, {0xC0, 1, 0}, {0xDF, 1, 0}, {0xE0, 0, 1}, {0xEF, 0, 1},
      {0xF0, 1, 0}, {0xF3, 1, 0}, {0xF4, 0, 0}, {0xF8, 1, 0}, {0xFF, 0, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsGsmAlphabetDcs(c.dcs), c.gsm) << std::hex << c.dcs;
    EXPECT_EQ(IsUcs2Dcs(c.dcs), c.ucs2) << std::hex << c.dcs;
  }
}

// --- UTF-8 decoding -----------------------------------------------------------

TEST(Utf8Decoding, BadSequencesBecomeDashWithoutSwallowingWhatFollows) {
  struct Case {
    const char* text;
    std::vector<uint16_t> units;
  } const cases[] = {
      {"Hi", {'H', 'i'}},
      {"\xC3\xA9", {0xE9}},
      {"\xE2\x82\xAC", {0x20AC}},
      {"\xF0\x9F\x98\x80", {0xF600}},  // a code point above U+FFFF keeps its low 16 bits
      {"\xE2\x82", {'-'}},             // cut short by the end of the text
      {"\xE9"
       "ab",
       {'-', 'a', 'b'}},           // a Latin-1 byte is no lead of what follows
      {"\xC0\x80x", {'-', 'x'}},   // decodes to 0
      {"\x80\xBF", {0x80, 0xBF}},  // stray continuation bytes stand for themselves
      {"\xED\xA0\x80", {0xD800}},  // a surrogate passes as one unit
  };
  for (const Case& c : cases) {
    std::vector<uint16_t> units(16, 0xFFFF);
    const char* end = Utf8ToUcs2(c.text, units.data(), 15);
    EXPECT_EQ(end, c.text + std::string(c.text).size()) << c.text;
    std::vector<uint16_t> got;
    for (size_t i = 0; units[i] != 0; ++i) got.push_back(units[i]);
    EXPECT_EQ(got, c.units) << c.text;
  }
}

TEST(Utf8Decoding, StopsAtTheMaximumAndSaysWhere) {
  const char* text =
      "a\xC3\xA9"
      "bc";
  uint16_t units[3];
  const char* end = Utf8ToUcs2(text, units, 2);
  EXPECT_EQ(end, text + 3);
  EXPECT_EQ(units[0], 'a');
  EXPECT_EQ(units[1], 0xE9);
  EXPECT_EQ(units[2], 0);
}

// --- UTF-8 to GSM ---------------------------------------------------------------

TEST(GsmAlphabet, TextConvertsToTheSeptetsOfTs23038) {
  struct Case {
    const char* text;
    std::string septets;
  } const cases[] = {
      {"@\xC2\xA3$\xC2\xA5", std::string("\x00\x01\x02\x03", 4)},
      {"\xCE\x94", "\x10"},              // Delta
      {"\xCE\xA9\xCE\xA3", "\x15\x18"},  // Omega, Sigma
      {"\xCE\x91", "-"},                 // Alpha has no GSM form of its own
      {"\xE2\x82\xAC", "\x1B\x65"},      // euro
      {"[\\]^{|}~", "\x1B\x3C\x1B\x2F\x1B\x3E\x1B\x14\x1B\x28\x1B\x40\x1B\x29\x1B\x3D"},
      {"\xCB\x9C\xC2\xA6", "-\x1B\x40"},         // small tilde U+02DC is above U+00FF...
      {"\xC2\x98\xC2\xA6", "\x1B\x3D\x1B\x40"},  // ...but U+0098 is looked up as 1252's 0x98
      {"_`", "\x11'"},
      {"\xC3\xA7\xC3\xAA\xC3\x80",
       "\x09"
       "eA"},                          // look-alikes
      {"\xC2\x92\xE2\x80\x99", "'-"},  // U+0092 as 1252's right quote; U+2019 itself is not
      {"\xC2\xA0\xC2\xB0\xC3\x97", " ox"},
      {"\x01\x0C\x1B\x7F\xC2\xB1", "-----"},
      {"a\r\nb", "a\r\nb"},
  };
  for (const Case& c : cases) EXPECT_EQ(Hex(ToGsm(c.text)), Hex(c.septets)) << c.text;
}

TEST(GsmAlphabet, EscapePairsCountTwoAndNeverPassTheRoom) {
  EXPECT_EQ(CountGsmSeptets("\xE2\x82\xAC["), 4);
  EXPECT_EQ(CountGsmSeptets("abc\xCE\x94"), 4);
  EXPECT_EQ(CountGsmSeptets(std::string(kMaxGsmCharacters + 10, '{').c_str()), kMaxGsmSeptets);

  char septets[4] = {'x', 'x', 'x', 'x'};
  int count = 3;
  EXPECT_EQ(Utf8ToGsm("ab\xE2\x82\xAC", septets, &count), 2);  // the euro pair does not fit whole
  EXPECT_EQ(count, 2);
  EXPECT_EQ(septets[2], 'x');
  count = 3;
  EXPECT_EQ(Utf8ToGsm("abcdef", septets, &count), 3);
  EXPECT_EQ(septets[3], 'x');
}

TEST(GsmAlphabet, SeptetsConvertBackToUtf8) {
  struct Case {
    std::string septets;
    const char* text;
  } const cases[] = {
      {"\x10\x13\x1A", "\xCE\x94\xCE\x93\xCE\x9E"},
      {"\x1B\x65\x1B\x3C", "\xE2\x82\xAC["},
      {"\x1B\x0A", "-"},  // form feed of the extension table
      {"\x1B\x41", "-"},  // a code the extension table lacks
      {"ab\x1B", "ab"},   // an escape at the end
      {"a\x80\xFF"
       "b",
       "ab"},  // bytes of 0x80 and more are skipped
      {"\x1B\x80", "-"},
      {std::string("\x00\x7F\x5F", 3), "@\xC3\xA0\xC2\xA7"},
  };
  for (const Case& c : cases) EXPECT_EQ(FromGsm(c.septets), c.text) << Hex(c.septets);
}

TEST(GsmAlphabet, TextThatDoesNotFitEndsOnACharacterBoundary) {
  char text[4];
  EXPECT_EQ(GsmToUtf8("a\x10"
                      "b",
                      3, text, sizeof text),
            3);  // "a" + Delta, no room for "b"
  EXPECT_STREQ(text, "a\xCE\x94");
  EXPECT_EQ(GsmToUtf8("\x10\x10", 2, text, 2), 0);
  EXPECT_STREQ(text, "");
}

TEST(GsmAlphabet, UnicodeIsNeededExactlyWhenTheRoundTripLoses) {
  struct Case {
    const char* text;
    int needsUnicode;
  } const cases[] = {
      {"", 0},
      {"Hello world", 0},
      {"caf\xC3\xA9 \xE2\x82\xAC 5 [x]", 0},
      {"\xCE\x94\xCE\xA9", 0},
      {"\xC3\xAA", 1},  // comes back as "e"
      {"\xCE\x91", 1},  // Alpha comes back as "-"
      {"\xE2\x80\x99", 1},
      {"\xF0\x9F\x98\x80", 1},
      {"\xE9", 1},  // not UTF-8 at all
      {"a\x0C"
       "b",
       1},
  };
  for (const Case& c : cases)
    EXPECT_EQ(UTF8StringRequiresUnicodeEncoding(c.text), c.needsUnicode) << c.text;
}

TEST(GsmAlphabet, LossIsReportedInTheDebugLog) {
  gBaseSettings.debug = 1;
  testing::internal::CaptureStderr();
  EXPECT_EQ(UTF8StringRequiresUnicodeEncoding("t\xC3\xAAte"), 1);
  const std::string err = testing::internal::GetCapturedStderr();
  gBaseSettings.debug = 0;
  EXPECT_EQ(
      err,
      "UTF8StringRequiresUnicodeEncoding: Translate to/from GSM string results in loss of data\n"
      "UTF8StringRequiresUnicodeEncoding: t\xC3\xAAte\n"
      "UTF8StringRequiresUnicodeEncoding: tete\n");
}

TEST(GsmAlphabet, FoldedGreekCapitalsGoAsLatinLetters) {
  char text[64] =
      "\xCE\x91\xCE\x92\xCE\x93 \xCE\xA4\xF0\x9F\x98\x80";  // Alpha Beta Gamma Tau emoji
  EXPECT_EQ(FoldGreekCapitals(text, sizeof text), 3);
  EXPECT_STREQ(text,
               "AB\xCE\x93 T\xF0\x9F\x98\x80");  // Gamma has its own GSM code; the emoji stays
  EXPECT_EQ(Hex(ToGsm(text).substr(0, 4)), "41421320");

  char untouched[] = "\xCE\x94 \xCE";  // Delta and a cut-off lead byte
  EXPECT_EQ(FoldGreekCapitals(untouched, sizeof untouched), 0);
  EXPECT_STREQ(untouched, "\xCE\x94 \xCE");
}

// Folding is for texts that then fit GSM 7-bit; one that goes as UCS-2
// anyway keeps its letters.
TEST(GsmAlphabet, GreekCapitalsFoldOnlyWhenTheTextThenFitsGsm) {
  const std::string greek =  // "Ellinika" in Greek, its first capital a Latin look-alike
      "\xCE\x95\xCE\xBB\xCE\xBB\xCE\xB7\xCE\xBD\xCE\xB9\xCE\xBA\xCE\xAC";
  struct Case {
    const char* what;
    std::string text;
    int folded;
    std::string after;
    int ucs2;  // the text as left still needs UCS-2
  };
  const Case cases[] = {
      {"fits GSM once folded", "\xCE\x9A\xCE\x91\xCE\x9B\xCE\x97 \xCE\xA4\xCE\x91", 1,
       "KA\xCE\x9BH TA", 0},
      {"lower-case Greek", greek, 0, greek, 1},
      {"an emoji", "\xCE\x91 \xF0\x9F\x98\x80", 0, "\xCE\x91 \xF0\x9F\x98\x80", 1},
      {"nothing to fold", "\xCE\x94 ok", 0, "\xCE\x94 ok", 0},
      {"empty", "", 0, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string text = c.text;
    EXPECT_EQ(FoldGreekCapitalsForGsm(text), c.folded);
    EXPECT_EQ(text, c.after);
    EXPECT_EQ(UTF8StringRequiresUnicodeEncoding(text.c_str()), c.ucs2);
  }
}

// --- Packing --------------------------------------------------------------------

TEST(SeptetPacking, PublishedVectorsPackAndUnpack) {
  struct Case {
    std::string text;
    int headerOffset;
    const char* hex;
  } const cases[] = {
      {"hellohello", 0, "E8329BFD4697D9EC37"},  // the GSM 03.38 example
      {"A", 0, "41"},
      {"AB", 0, "4121"},
      {"A", 6, "82"},  // one fill bit below the A
      {"A", 1,
       "40"
       "10"},  // six fill bits: the septet straddles two octets
      {"", 6, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Pack(c.text, c.headerOffset), c.hex) << c.text << " / " << c.headerOffset;
    EXPECT_EQ(Unpack(c.hex, c.headerOffset), c.text) << c.hex;
  }
}

TEST(SeptetPacking, EveryFillRoundTrips) {
  std::string all;
  for (int c = 0; c < 128; ++c) all.push_back(static_cast<char>(c));
  all += "\x7F\x41";
  for (int headerOffset = 0; headerOffset <= 13; ++headerOffset) {
    for (size_t length = 1; length <= all.size(); length += 3) {
      std::string septets = all.substr(all.size() - length);  // ends in non-zero septets
      const std::string hex = Pack(septets, headerOffset);
      ASSERT_EQ(static_cast<int>(hex.size()),
                2 * PackedSeptetOctets(static_cast<int>(length), headerOffset));
      EXPECT_EQ(Unpack(hex, headerOffset), septets)
          << "offset " << headerOffset << " length " << length;
    }
  }
}

TEST(SeptetPacking, SevenSpareBitsCarryASpaceAfterEveryHeaderLength) {
  // "hello" is 35 bits: after the 6 fill bits of a one-octet header the
  // last octet has 7 spare bits, as have 7 septets without a header.
  const struct {
    const char* septets;
    int headerOffset;
    const char* hex;
  } cases[] = {
      {"hello", 0, "E8329BFD06"},
      {"hello", 6, "D06536FB0D"},         // 1 fill bit
      {"hello", 1, "00BACC66BF41"},       // 6 fill bits: a space in the 7 spare ones
      {"hello", 8, "00BACC66BF41"},       // only the offset modulo 7 counts
      {"abcdefg", 0, "61F1985C369F41"},   // 49 bits, 7 spare: the space is 0x40
      {"abcdefgh", 0, "61F1985C369FD1"},  // 56 bits: no spare bits, nothing added
      {"", 0, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PackGsm7BitHex(c.septets, static_cast<int>(std::strlen(c.septets)), c.headerOffset),
              c.hex)
        << c.septets << " " << c.headerOffset;
  }
  // The receiver reads the space, never an "@".
  const std::string hex = PackGsm7BitHex("abcdefg", 7, 0);
  EXPECT_EQ(Unpack(hex, 0), "abcdefg ");
}

TEST(SeptetPacking, HundredSixtySeptetsFillAHundredFortyOctets) {
  const std::string text(160, 'a');
  const std::string septets = ToGsm(text);
  EXPECT_EQ(Pack(septets, 0).size(), 280u);
  const std::string withHeader = Pack(septets, 6);
  EXPECT_EQ(withHeader.substr(0, 2), "C2");  // 'a' << 1: the lowest bit is the fill bit
  EXPECT_EQ(Unpack(withHeader, 6), septets);

  char small[10];
  EXPECT_EQ(PackSeptetsToHex(septets.data(), 160, small, sizeof small, 0), -1);
  EXPECT_STREQ(small, "");
}

TEST(SeptetPacking, SpareZeroSeptetIsDroppedOnlyAtTheEnd) {
  // Seven octets hold eight septets; a packer pads seven spare bits with 0.
  EXPECT_EQ(Unpack(Pack("abcdefg", 0), 0), "abcdefg");
  EXPECT_EQ(Unpack(Pack("abcdefgh", 0), 0), "abcdefgh");
  EXPECT_EQ(Unpack(Pack("abcdefg", 0), 0, 7), "abcdefg");
  // A zero the maximum cuts at is a real '@'.
  EXPECT_EQ(Unpack(Pack(std::string("abcdefg\0", 8), 0), 0, 8), std::string("abcdefg\0", 8));
}

TEST(SeptetPacking, OddHexTextsStayInsideTheirBounds) {
  struct Case {
    const char* hex;
    int room;
    std::string septets;
  } const cases[] = {
      {"E8329BFD4697D9EC37", 4, "hell"},        // a maximum below the data
      {"E8329BFD4697D9EC3", 100, "hellohell"},  // a lone last digit is half an octet
      {"4", 100, ""},
      {"", 100, ""},
      {"41ZZ", 100, std::string("A\0", 2)},  // a non-digit counts as 0
  };
  for (const Case& c : cases) EXPECT_EQ(Hex(Unpack(c.hex, 0, c.room)), Hex(c.septets)) << c.hex;

  const char* p = "4G";
  EXPECT_EQ(ReadHexByte(p), 0x40);
  EXPECT_EQ(*p, 0);
  p = "A";
  EXPECT_EQ(ReadHexByte(p), 0xA0);
  EXPECT_EQ(*p, 0);
  EXPECT_EQ(ParseHexNumber("1fZ"), 0x1Fu);
  EXPECT_EQ(ParseHexNumber("x1"), 0u);
}

TEST(SeptetPacking, HexSeptetsConvertToUtf8AndLatin) {
  const std::string hex = Pack(ToGsm("\xCE\x94\xE2\x82\xAC"
                                     "a\xC3\xA9"),
                               3);
  char text[32];
  EXPECT_EQ(HexSeptetsToUtf8(hex.c_str(), text, sizeof text, 3), 8);
  EXPECT_STREQ(text,
               "\xCE\x94\xE2\x82\xAC"
               "a\xC3\xA9");
  EXPECT_EQ(HexSeptetsToLatin(hex.c_str(), text, sizeof text, 3), 4);
  EXPECT_STREQ(text,
               "-\x80"
               "a\xE9");
}

// --- npm's gsm7 as an independent packer ------------------------------------------

class Gsm7Peer : public ::testing::Test {
 protected:
  void SetUp() override {
    module_ = std::string(QUOR_SOURCE_DIR) + "/tools/peers/node_modules/gsm7";
    REQUIRE_PEER("node");
    if (!std::ifstream(module_ + "/index.js")) SKIP_WITHOUT_PEER("npm peer gsm7 (tools/peers)");
    script_ = kHome->Home() + "/gsm7.js";
    // Arguments and results travel as hex, one result a line, so that no
    // character meets the shell.
    std::ofstream(script_)
        << "const g = require(process.argv[2]);\n"
           "for (const a of process.argv.slice(4)) {\n"
           "  const arg = Buffer.from(a, 'hex');\n"
           "  const out = process.argv[3] === 'encode' ? g.encode(arg.toString('utf8'))\n"
           "                                           : Buffer.from(g.decode(arg), 'utf8');\n"
           "  process.stdout.write(out.toString('hex').toUpperCase() + '\\n');\n"
           "}\n";
  }
  // gsm7's encode (texts in, packed hex out) or decode (packed octets in,
  // UTF-8 out) of each argument.
  std::vector<std::string> Node(const char* mode, const std::vector<std::string>& arguments) {
    std::string command = "node '" + script_ + "' '" + module_ + "' " + mode;
    for (const std::string& a : arguments) command += " " + Hex(a);
    bool ok = false;
    const std::string out = RunCommand(command, &ok);
    EXPECT_TRUE(ok);
    std::vector<std::string> results;
    for (size_t start = 0, end; (end = out.find('\n', start)) != std::string::npos;
         start = end + 1) {
      results.push_back(out.substr(start, end - start));
    }
    EXPECT_EQ(results.size(), arguments.size());
    results.resize(arguments.size());
    if (std::string(mode) == "decode") {
      for (std::string& r : results) r = Unhex(r);
    }
    return results;
  }

  std::string module_;
  std::string script_;
};

TEST_F(Gsm7Peer, PacksTextsAsWeDo) {
  const char* texts[] = {
      "hellohello",
      "This ~is a ^test for GSM7 {decoder}.",
      "Pay \xE2\x82\xAC"
      "12 [ref \\4|5]!",
      "\xC3\x85"
      "ngstr\xC3\xB6m @ \xC2\xA3"
      "5 \xC2\xA7"
      "1 \xC3\x9C"
      "ber \xC2\xBF"
      "Qu\xC3\xA9?",
      "\xCE\x94\xCE\xA6\xCE\x93\xCE\x9B\xCE\xA9\xCE\xA0\xCE\xA8\xCE\xA3\xCE\x98\xCE\x9E _",
  };
  const std::vector<std::string> packed =
      Node("encode", std::vector<std::string>(std::begin(texts), std::end(texts)));
  for (size_t i = 0; i < std::size(texts); ++i) {
    const std::string septets = ToGsm(texts[i]);
    // gsm7 pads seven spare bits with CR where we write 0; keep clear of that case.
    ASSERT_NE(septets.size() % 8, 7u) << texts[i];
    EXPECT_EQ(Pack(septets, 0), packed[i]) << texts[i];
  }
}

TEST_F(Gsm7Peer, FillBitsMatchAHeaderOfZeroOctets) {
  // A header of k zero octets and its fill bits read as ceil(8k/7) '@'
  // septets, so gsm7's packing of those '@'s and the text must equal the k
  // zero octets followed by our packing with header offset k.
  std::vector<std::string> texts;
  std::vector<std::string> oracle;
  for (int k = 1; k <= 6; ++k) {
    const int ats = (8 * k + 6) / 7;
    std::string text = "fill test";
    if ((ats + text.size()) % 8 == 7) text += ".";
    texts.push_back(text);
    oracle.push_back(std::string(static_cast<size_t>(ats), '@') + text);
  }
  const std::vector<std::string> expected = Node("encode", oracle);
  for (int k = 1; k <= 6; ++k) {
    EXPECT_EQ(std::string(2 * static_cast<size_t>(k), '0') + Pack(ToGsm(texts[k - 1]), k),
              expected[k - 1])
        << "k=" << k;
  }
}

TEST_F(Gsm7Peer, DecodesEveryCodeAsWeDo) {
  // The whole default alphabet but the escape, then the extension table
  // without its form feed; 128 + 16 septets so no spare bits are left.
  std::string septets;
  for (int c = 0; c < 128; ++c) {
    if (c != 0x1B) septets.push_back(static_cast<char>(c));
  }
  septets += "A";
  for (char e : std::string("\x14\x28\x29\x2F\x3C\x3D\x3E\x40")) septets += std::string("\x1B") + e;
  ASSERT_EQ(septets.size() % 8, 0u);
  EXPECT_EQ(Node("decode", {Unhex(Pack(septets, 0))})[0], FromGsm(septets));
}

// --- UCS-2 hex --------------------------------------------------------------------

TEST(Ucs2Hex, UnitsConvertUntilTheFirstNonDigit) {
  struct Case {
    const char* hex;
    const char* text;
  } const cases[] = {
      {"00480069", "Hi"},
      {"0048x069", "H"},
      {"0048 0069", "H"},
      {"004800690021000", "Hi!"},  // an odd last group is an incomplete unit
      {"00480", "H"},
      {"20ac00e90394", "\xE2\x82\xAC\xC3\xA9\xCE\x94"},
      {"0041000000420043", "A"},         // a 0 unit ends the text
      {"D83DDE00", "\xF0\x9F\x98\x80"},  // a surrogate pair is one character
      {"0041D83DDE000042",
       "A\xF0\x9F\x98\x80"
       "B"},
      {"DBFFDFFF", "\xF4\x8F\xBF\xBF"},  // the last code point
      {"D83D0041",
       "\xEF\xBF\xBD"
       "A"},                                     // a lone high half
      {"DE00D83D", "\xEF\xBF\xBD\xEF\xBF\xBD"},  // a low half first, a high one last
      {"D83D0000DE00", "\xEF\xBF\xBD"},          // a 0 unit ends the text after the high half
      {"D83DDE0", "\xEF\xBF\xBD"},               // the low half is incomplete
      {"D83DD83DDE00", "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
      {"", ""},
  };
  char text[64];
  for (const Case& c : cases) {
    Ucs2HexToUtf8(c.hex, text, sizeof text);
    EXPECT_STREQ(text, c.text) << c.hex;
  }
  EXPECT_EQ(Ucs2HexToUtf8("004120AC", text, 4), 1);  // the euro does not fit after the A
  EXPECT_STREQ(text, "A");
  EXPECT_EQ(Ucs2HexToUtf8("0041D83DDE00", text, 5), 1);  // nor a pair half written
  EXPECT_STREQ(text, "A");
  std::string cut;  // a pair whose low half lies past the last unit read
  for (int i = 0; i < kMaxUcs2HexUnits - 1; ++i) cut += "0041";
  cut += "D83DDE00";
  std::vector<char> out(kMaxUcs2HexUnits + 100);
  EXPECT_EQ(Ucs2HexToUtf8(cut.c_str(), out.data(), out.size()), kMaxUcs2HexUnits - 1 + 3);
  EXPECT_STREQ(out.data() + kMaxUcs2HexUnits - 1, "\xEF\xBF\xBD");
  std::string many;
  for (int i = 0; i < kMaxUcs2HexUnits + 5; ++i) many += "0041";
  std::vector<char> big(kMaxUcs2HexUnits + 100);
  EXPECT_EQ(Ucs2HexToUtf8(many.c_str(), big.data(), big.size()), kMaxUcs2HexUnits);
}

// --- Code pages against the iconv program ------------------------------------------

std::string IconvFromUtf8(const std::string& text, const char* to) {
  const std::string path = kHome->Home() + "/iconv.in";
  std::ofstream(path, std::ios::binary) << text;
  bool ok = false;
  std::string out = RunCommand(std::string("iconv -f UTF-8 -t ") + to + " '" + path + "'", &ok);
  EXPECT_TRUE(ok) << to;
  return out;
}

TEST(CodePages, ConversionsAgreeWithIconv) {
  struct Case {
    const char* text;
    unsigned codePage;
    const char* iconvName;
  } const cases[] = {
      {"caf\xC3\xA9 \xE2\x82\xAC \xE2\x80\x9Cquoted\xE2\x80\x9D", 1252, "CP1252"},
      {"\xC5\xBB\xC3\xB3\xC5\x82w \xC4\x85", 1250, "CP1250"},
      {"\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82", 1251, "CP1251"},
      {"\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82", 20866, "KOI8-R"},
      {"\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82", 28595, "ISO-8859-5"},
      {"\xCE\x9A\xCE\xB1\xCE\xBB\xCE\xB7\xCE\xBC\xCE\xAD\xCF\x81\xCE\xB1", 1253, "CP1253"},
      {"G\xC3\xBC\xC3\xA7l\xC3\xBC \xC4\x9F", 1254, "CP1254"},
      {"\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D", 1255, "CP1255"},
      {"\xD9\x85\xD8\xB1\xD8\xAD\xD8\xA8\xD8\xA7", 1256, "CP1256"},
      {"\xC4\x81\xC4\x8D", 1257, "CP1257"},
      {"Vi\xE1\xBB\x87t", 1258, "CP1258"},
      {"\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E \xEF\xBD\xB1", 932, "CP932"},
      {"\xE4\xB8\xAD\xE6\x96\x87", 936, "CP936"},
      {"\xE4\xB8\xAD\xE6\x96\x87", 950, "CP950"},
      {"\xED\x95\x9C\xEA\xB5\xAD\xEC\x96\xB4", 949, "CP949"},
      {"caf\xC3\xA9", 28591, "ISO-8859-1"},
      {"\xE6\x97\xA5\xE6\x9C\xAC", 50220, "ISO-2022-JP"},  // ends with the return to ASCII
  };
  for (const Case& c : cases) {
    char text[256];
    std::snprintf(text, sizeof text, "%s", c.text);
    ASSERT_EQ(UTF8ToLocalString(text, sizeof text, c.codePage), 1) << c.iconvName;
    EXPECT_EQ(Hex(text), Hex(IconvFromUtf8(c.text, c.iconvName))) << c.iconvName;
    CodePageToUtf8(text, sizeof text, c.codePage);
    EXPECT_STREQ(text, c.text) << c.iconvName;
  }
}

TEST(CodePages, Windows1252InPlace) {
  char text[64] =
      "\xE2\x82\xAC"
      "5 caf\xC3\xA9 \xE2\x80\x94 \xCE\x94";  // Delta is no 1252 character
  EXPECT_EQ(Utf8ToLatin(text, sizeof text), 11);
  EXPECT_STREQ(text,
               "\x80"
               "5 caf\xE9 \x97 ?");
  EXPECT_EQ(HasHighBitChars(text), 1);
  EXPECT_EQ(LatinToUtf8(text, sizeof text), 16);
  EXPECT_STREQ(text,
               "\xE2\x82\xAC"
               "5 caf\xC3\xA9 \xE2\x80\x94 ?");
  EXPECT_EQ(HasHighBitChars("plain"), 0);
}

TEST(CodePages, GrowingTextStopsEightBytesBeforeTheEnd) {
  char text[16];
  std::memset(text, '\xE9', 12);
  text[12] = 0;
  EXPECT_EQ(LatinToUtf8(text, sizeof text), 10);  // five e-acutes, then fewer than 8 bytes remain
  EXPECT_STREQ(text, "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9");
}

TEST(CodePages, ArabicIndicDigitsGoAsAsciiFor1256) {
  char text[32] = "\xD9\xA1\xD9\xA2\xD9\xA9 \xD9\x85";
  ASSERT_EQ(UTF8ToLocalString(text, sizeof text, 1256), 1);
  EXPECT_STREQ(text, "129 \xE3");
}

TEST(CodePages, FailuresLeaveTheTextAndAreLogged) {
  gBaseSettings.debug = 1;
  testing::internal::CaptureStderr();
  char unknown[16] = "caf\xC3\xA9";
  EXPECT_EQ(UTF8ToLocalString(unknown, sizeof unknown, 12345), 0);
  EXPECT_STREQ(unknown, "caf\xC3\xA9");
  char tight[3] = "ab";  // four bytes in UTF-16
  EXPECT_EQ(UTF8ToLocalString(tight, sizeof tight, 1200), 0);
  EXPECT_STREQ(tight, "ab");
  const std::string err = testing::internal::GetCapturedStderr();
  gBaseSettings.debug = 0;
  EXPECT_EQ(err,
            "UTF8ToLocalString: Error 87 from WideCharToMultiByte\n"
            "UTF8ToLocalString: Error 122 from WideCharToMultiByte\n");

  char latin[16] = "caf\xE9";
  EXPECT_EQ(CodePageToUtf8(latin, sizeof latin, 12345), -1);
  EXPECT_STREQ(latin, "caf\xE9");
}

// --- Charset names ------------------------------------------------------------------

TEST(CharsetNames, BuiltInListFirstThenTheSystemDatabase) {
  struct Case {
    const char* name;
    unsigned codePage;
  } const cases[] = {
      {"ISO-8859-1", 1252},
      {"us-ascii", 1252},
      {"Shift_JIS", 932},
      {"shift-jis", 932},
      {"BIG-5", 950},
      {"gbk", 936},
      {"iso-8859-9", 1254},
      {"utf-8", 65001},
      {"UTF-16", 1200},
      {"koi8-r", 20866},
      {"latin1", 28591},
      {"windows-1252", 1252},
      {"iso-8859-15", 28605},
      {"8859-1", 0},
      {"iso-8859-1=1252", 0},
      {"x-unknown", 0},
      {"", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(GetCodePageForCharset(c.name), c.codePage) << c.name;
  EXPECT_EQ(GetCodePageForCharset(nullptr), 0u);
}

}  // namespace

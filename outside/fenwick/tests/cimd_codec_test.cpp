// The packet codec and the text form of user data, against packets whose
// bytes come from Kannel's test_cimd2 (an independent CIMD2 SMSC) or were
// summed by hand.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "outside/fenwick/cimd_packet.h"
#include "outside/fenwick/cimd_session.h"
#include "outside/fenwick/cimd_text.h"

namespace {

// Runs the packet codec and the text form as plain functions, with no socket. Make builds packets
// that are encoded, compared with literal bytes and decoded again; further tests hand the decoder
// broken frames and the reader a dirty stream. The text tests send tables through Utf8ToCimdText
// and CimdTextToUtf8. The tests share no state, so their order doesn't matter.
CimdPacket Make(int operation, int number, std::vector<std::pair<int, std::string>> parameters) {
  CimdPacket p;
  p.operation = operation;
  p.number = number;
  p.parameters = std::move(parameters);
  return p;
}

TEST(CimdCodecTest, EncodesPacketsByteForByteAsAnIndependentSmscDoes) {
  struct Case {
    CimdPacket packet;
    std::string wire;
  };
  // STX is a literal of its own because a hex escape would swallow the digits after it. The two
  // digits before ETX are the low byte of the sum from STX through the last tab. For "90:009" that
  // is 2 + 57 + 48 + 58 + 48 + 48 + 57 + 9 = 327, or 0x147, written 47.
  const std::vector<Case> cases = {
      // Answers test_cimd2 sent: login accepted, submit accepted, bad
      // login, alive.
      {Make(51, 1, {}),
       "\x02"
       "51:001\t3C\x03"},
      {Make(53, 3, {{21, "12345"}, {60, "261217114135"}}),
       "\x02"
       "53:003\t021:12345\t060:261217114135\t50\x03"},
      {Make(51, 11, {{900, "100"}, {901, "invalid login"}}),
       "\x02"
       "51:011\t900:100\t901:invalid login\tA7\x03"},
      {Make(90, 9, {}),
       "\x02"
       "90:009\t47\x03"},
      // Summed by hand: 0x02 + "01:001" TAB + "010:foo" TAB + "011:bar" TAB.
      {Make(1, 1, {{10, "foo"}, {11, "bar"}}),
       "\x02"
       "01:001\t010:foo\t011:bar\t59\x03"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EncodeCimdPacket(c.packet), c.wire);
    const CimdDecodeResult back = DecodeCimdFrame(c.wire);
    ASSERT_EQ(back.status, CimdDecodeStatus::kOk) << back.problem;
    EXPECT_EQ(back.packet.operation, c.packet.operation);
    EXPECT_EQ(back.packet.number, c.packet.number);
    EXPECT_EQ(back.packet.parameters, c.packet.parameters);
  }
}

TEST(CimdCodecTest, DecoderJudgesEveryFrame) {
  struct Case {
    std::string frame;
    CimdDecodeStatus status;
    bool headerRead;
  };
  // headerRead tells whether operation and number could be read, which an error answer repeats.
  // "90:300" counts as read although its number is out of range; "90:009" with no tab after it
  // doesn't. The checksum 48 is one off the right 47.
  const std::vector<Case> cases = {
      {"\x02"
       "90:009\t\x03",
       CimdDecodeStatus::kOk, true},  // no checksum is allowed
      {"\x02"
       "90:009\t48\x03",
       CimdDecodeStatus::kBadChecksum, true},
      {"\x02"
       "90:009\t4\x03",
       CimdDecodeStatus::kBadSyntax, true},
      {"\x02"
       "90:009\tZZ\x03",
       CimdDecodeStatus::kBadSyntax, true},
      {"\x02"
       "9X:009\t47\x03",
       CimdDecodeStatus::kBadSyntax, false},
      {"\x02"
       "90-009\t47\x03",
       CimdDecodeStatus::kBadSyntax, false},
      {"\x02"
       "90:009\x03",
       CimdDecodeStatus::kBadSyntax, false},
      {"\x02"
       "90:300\t\x03",
       CimdDecodeStatus::kBadSyntax, true},  // numbers end at 255
      {"\x02"
       "20:002\t21:555\t\x03",
       CimdDecodeStatus::kBadSyntax, true},
      {"\x02"
       "20:002\t021555\t\x03",
       CimdDecodeStatus::kBadSyntax, true},
      {"\x02"
       "20:002\t033:" +
           std::string(kMaxParameterValue + 1, 'a') + "\t\x03",
       CimdDecodeStatus::kBadSyntax, true},
      {"\x02\x03", CimdDecodeStatus::kBadSyntax, false},
  };
  for (const Case& c : cases) {
    const CimdDecodeResult r = DecodeCimdFrame(c.frame);
    EXPECT_EQ(r.status, c.status) << c.frame;
    EXPECT_EQ(r.headerRead, c.headerRead) << c.frame;
  }
  // Only the first colon splits code from value, so user data may hold colons. Number returns the
  // caller's default, here -1, when the value isn't numeric.
  const CimdDecodeResult r = DecodeCimdFrame(
      "\x02"
      "20:002\t021:555\t033:a:b\t\x03");
  ASSERT_EQ(r.status, CimdDecodeStatus::kOk);
  EXPECT_EQ(r.packet.Text(kParUserData), "a:b");
  EXPECT_EQ(r.packet.Number(kParDestination, -1), 555);
  EXPECT_EQ(r.packet.Number(kParUserData, -1), -1);
}

TEST(CimdCodecTest, ReaderResumesAtTheNextStxAfterGunkCutAndOverlongFrames) {
  CimdFrameReader reader;
  const std::string alive =
      "\x02"
      "40:002\t46\x03";
  std::string stream = "junk\x03\xff";  // no STX: given up
  stream +=
      "\x02"
      "20:004\t033:cut";  // cut short by the next STX
  stream += alive;
  // STX and kMaxPacketBytes more bytes are one over the limit before any ETX, so the reader must
  // give the frame up and look for the next STX.
  stream += "\x02" + std::string(kMaxPacketBytes, 'x');  // overlong
  stream += alive;
  // Fed a byte at a time, as the slowest reads would bring it.
  for (char c : stream) reader.Feed(std::string_view(&c, 1));
  std::string frame;
  ASSERT_TRUE(reader.Next(frame));
  EXPECT_EQ(frame, alive);
  ASSERT_TRUE(reader.Next(frame));
  EXPECT_EQ(frame, alive);
  EXPECT_FALSE(reader.Next(frame));
  // Six bytes of junk, fifteen of the cut frame with its STX, then the overlong frame's STX and
  // its kMaxPacketBytes bytes.
  EXPECT_EQ(reader.TakeDiscarded(), 6 + 15 + 1 + kMaxPacketBytes);
  EXPECT_FALSE(reader.HasPartial());
}

TEST(CimdCodecTest, TraceMasksThePassword) {
  // The mask has eight stars for a password of six letters, so the trace doesn't give its length
  // away.
  const std::string line = DescribeCimdPacket(Make(1, 1, {{10, "user"}, {11, "secret"}}));
  EXPECT_EQ(line, "01:001 010:user 011:********");
}

// Every character of the GSM default alphabet and its extension table, in
// the CIMD2 form.
TEST(CimdTextTest, WritesTheGsmAlphabetInItsSpecialCombinations) {
  struct Case {
    const char* utf8;
    const char* cimd;
  };
  // Each row is checked both ways, so it must hold the form the encoder writes. An extension
  // character is "_XX" and then the base character of the same code: "|" shares its code with "¡",
  // itself a combination, hence "_XX_!!".
  const std::vector<Case> cases = {
      {"Hello, World 123!", "Hello, World 123!"},
      {"@", "_Oa"},
      {"£", "_L-"},
      {"$", "$"},
      {"¥", "_Y-"},
      {"è", "_e`"},
      {"é", "_e'"},
      {"ù", "_u`"},
      {"ì", "_i`"},
      {"ò", "_o`"},
      {"Ç", "_C,"},
      {"Ø", "_O/"},
      {"ø", "_o/"},
      {"Å", "_A*"},
      {"å", "_a*"},
      {"Δ", "_gd"},
      {"_", "_--"},
      {"Φ", "_gf"},
      {"Γ", "_gg"},
      {"Λ", "_gl"},
      {"Ω", "_go"},
      {"Π", "_gp"},
      {"Ψ", "_gi"},
      {"Σ", "_gs"},
      {"Θ", "_gt"},
      {"Ξ", "_gx"},
      {"Æ", "_AE"},
      {"æ", "_ae"},
      {"ß", "_ss"},
      {"É", "_E'"},
      {"¤", "_ox"},
      {"¡", "_!!"},
      {"Ä", "_A\""},
      {"Ö", "_O\""},
      {"Ñ", "_N~"},
      {"Ü", "_U\""},
      {"§", "_so"},
      {"¿", "_??"},
      {"ä", "_a\""},
      {"ö", "_o\""},
      {"ñ", "_n~"},
      {"ü", "_u\""},
      {"à", "_a`"},
      {"{", "_XX("},
      {"}", "_XX)"},
      {"\\", "_XX/"},
      {"[", "_XX<"},
      {"~", "_XX="},
      {"]", "_XX>"},
      {"|", "_XX_!!"},
      {"^", "_XX_gl"},
      {"€", "_XXe"},
      {"\"#%&'()*+-./:;<=>?", "\"#%&'()*+-./:;<=>?"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Utf8ToCimdText(c.utf8), c.cimd) << c.utf8;
    EXPECT_EQ(CimdTextToUtf8(c.cimd), c.utf8) << c.cimd;
  }
}

TEST(CimdTextTest, ReadsTheLenientFormsPeersSend) {
  struct Case {
    const char* cimd;
    const char* utf8;
  };
  // Read in one direction only, as the encoder may write the same text otherwise: "@" is read as
  // it stands but written "_Oa".
  const std::vector<Case> cases = {
      {"_qq", "\""},         // the double quote's combination
      {"@$", "@$"},          // written as themselves
      {"[x]", "[x]"},        // ASCII the alphabet lacks
      {"\xE9t\xE9", "été"},  // Latin-1 octets
      {"_zz!", "_zz!"},      // no combination: kept
      {"a_", "a_"},          // "_" at the end
      {"_XX", ""},           // an escape with nothing after it
  };
  for (const Case& c : cases) EXPECT_EQ(CimdTextToUtf8(c.cimd), c.utf8) << c.cimd;
}

TEST(CimdTextTest, NeverSplitsAnEscapePairAtTheLimit) {
  // The limit counts septets, not bytes of the result. "ab" takes two and "€" two more, the escape
  // and "e", so 3 leaves the euro sign out whole and 4 admits all of "ab_XXe".
  EXPECT_EQ(Utf8ToCimdText("ab€", 3), "ab");
  EXPECT_EQ(Utf8ToCimdText("ab€", 4), "ab_XXe");
}

}  // namespace

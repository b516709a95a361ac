// Text helpers: the boolean rule, searches, IPv4 tests, the CR/LF escapes of
// queue files, path pieces and MD5.

#include "core/base/text_utils.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/base/base64.h"
#include "core/base/string_list.h"

// Checks the text helpers, mostly by running a table of inputs and expected answers through one
// helper at a time. The tests share no state and can run in any order. Many rows sit on a
// boundary: null or empty text, a view that ends before its text does, an output one byte too
// small, or a character cut in half. Where a helper comes in a pointer form and a string form,
// some tests run both and expect the same result. Several expected values record lenient behaviour
// that a stricter parser would reject, so a change there alters what is accepted.
TEST(TextUtilsTest, BooleanRuleAcceptsOnlyTheDocumentedForms) {
  // A first letter "y" or a first digit "1" is enough, so "Yellow" and "10" count as true, while
  // "true" and "on" have to match as whole words. No leading blank is skipped.
  struct Case {
    const char* text;
    int expected;
  } cases[] = {{"yes", 1}, {"Yes", 1},    {"1", 1},   {"true", 1},  {"TRUE", 1}, {"ON", 1},
               {"on", 1},  {"Yellow", 1}, {"10", 1},  {"No", 0},    {"0", 0},    {"false", 0},
               {"", 0},    {" Yes", 0},   {"Onx", 0}, {"TRUEx", 0}, {"nope", 0}};
  for (const Case& c : cases)
    EXPECT_EQ(ParseBoolSetting(c.text), c.expected) << '"' << c.text << '"';
  EXPECT_EQ(ParseBoolSetting(nullptr), 0);
}

TEST(TextUtilsTest, YesTestIsTheBooleanRuleWithoutOn) {
  // Only "on" separates this from ParseBoolSetting: "Y" and "10" still pass on their first
  // character, and "truest" still fails because "true" has to be the whole text.
  struct Case {
    const char* text;
    int expected;
  } cases[] = {{"yes", 1},  {"Y", 1},    {"1", 1},     {"10", 1},  {"true", 1},
               {"TRUE", 1}, {"On", 0},   {"ON", 0},    {"", 0},    {"No", 0},
               {"0", 0},    {" Yes", 0}, {"TRUEx", 0}, {"tru", 0}, {"truest", 0}};
  for (const Case& c : cases) EXPECT_EQ(IsYesText(c.text), c.expected) << '"' << c.text << '"';
  // A text that is not ended where the view ends is judged on the view.
  EXPECT_EQ(IsYesText(std::string_view("TRUEx", 4)), 1);
}

TEST(TextUtilsTest, FindTextIgnoresCaseAndTakesTheLastTwoAtSignsOfARun) {
  const char* text = "x@@@TEXT@@";
  // The run starts at offset 1, but a match from there fails on its third "@". The search has to
  // try again at offset 2 and not after the whole run.
  EXPECT_EQ(FindText(text, "@@TEXT@@"), text + 2);
  const char* lower = "say @@name@@ and @@Name@@";
  // The first match wins, so the later "@@Name@@" is not reached.
  EXPECT_EQ(FindText(lower, "@@NAME@@"), lower + 4);
  const char* miss = "@@OTHER@@ then @@@@NAME@@";
  EXPECT_EQ(FindText(miss, "@@NAME@@"), miss + 17);
  EXPECT_EQ(FindText("@@A@", "@@A@@"), nullptr);

  const char* header = "Content-Type: text/plain\r\ncontent-length: 12\r\n";
  EXPECT_EQ(FindText(header, "CONTENT-LENGTH:"), header + 26);
  // The result points just behind the searched text, so the blank before the value stays and the
  // rest of the header follows.
  EXPECT_STREQ(FindTextAfter(header, "content-LENGTH:"), " 12\r\n");
  EXPECT_EQ(FindTextAfter(header, "Host:"), nullptr);
  EXPECT_EQ(FindText(static_cast<const char*>(nullptr), "a"), nullptr);
}

TEST(TextUtilsTest, FindInBufferMatchesCaseAndStaysWithinTheLength) {
  // The NUL at offset 1 must not stop the search, and no terminator closes the array, so only the
  // length passed in bounds it.
  const char buffer[] = {'a', '\0', 'B', 'o', 'd', 'y', 'x', 'y', 'z'};
  EXPECT_EQ(FindInBuffer(buffer, "Body", sizeof buffer), buffer + 2);
  EXPECT_EQ(FindInBuffer(buffer, "body", sizeof buffer), nullptr);
  EXPECT_EQ(FindInBuffer(buffer, "xyz", sizeof buffer - 1), nullptr);  // runs past the length
}

TEST(TextUtilsTest, BlanksAreSkippedCutAndTrimmed) {
  // SkipSpaces stops at the tab, whereas SkipBlanks below also passes tabs and line ends.
  EXPECT_STREQ(SkipSpaces("  \tx"), "\tx");
  EXPECT_STREQ(SkipBlanks(" \t\r\nx "), "x ");
  EXPECT_EQ(SkipSpaces(static_cast<const char*>(nullptr)), nullptr);

  char line[] = "first second";
  CutAtBlank(line);
  EXPECT_STREQ(line, "first");
  char trailing[] = "value \t\r\n";
  TrimTrailingBlanks(trailing);
  EXPECT_STREQ(trailing, "value");
  // The control character 0x01 is cut along with the blank before it, and the leading blanks stay.
  std::string text = "  keep leading \x01";
  TrimTrailingBlanks(text);
  EXPECT_EQ(text, "  keep leading");
  EXPECT_EQ(ToUpperChar('q'), 'Q');
  EXPECT_EQ(ToLowerChar('Q'), 'q');
  EXPECT_EQ(ToLowerChar(0xC3), 0xC3);  // a UTF-8 lead byte stays as it is
}

TEST(TextUtilsTest, LinesSplitAtLineFeedsWithoutTheirEnds) {
  using Lines = std::vector<std::string_view>;
  // An empty text has no lines, not one empty line.
  EXPECT_EQ(SplitLines(""), Lines{});
  EXPECT_EQ(SplitLines("a\r\nb\nc"), (Lines{"a", "b", "c"}));
  EXPECT_EQ(SplitLines("a\r\n\r\n"), (Lines{"a", ""}));  // the last line end ends a line
  // The CR that closes the text is still taken off the last line, though no line feed follows it.
  EXPECT_EQ(SplitLines("a\rb\r"), Lines{"a\rb"});        // a lone CR splits nothing
}

TEST(TextUtilsTest, SplitHostPortSetsThePortOnlyWhenAColonIsThere) {
  struct Case {
    const char* text;
    const char* host;
    int port;
  } cases[] = {
      {"example:2775", "example", 2775}, {"example:", "example", 0}, {"example", "example", 99},
      {"example:80x", "example", 80},    {":8080", "", 8080},        {"host:abc", "host", 0}};
  for (const Case& c : cases) {
    std::string host;
    // 99 marks a port that was left alone: "example" keeps it, while "example:" and "host:abc"
    // have a colon without digits and set 0. In "example:80x" the number ends at the first
    // character that is no digit.
    int port = 99;
    SplitHostPort(c.text, host, port);
    EXPECT_EQ(host, c.host) << c.text;
    EXPECT_EQ(port, c.port) << c.text;
  }
}

TEST(TextUtilsTest, HostOfAUrlKeepsItsPort) {
  // The scheme is dropped whatever its case, and the host ends at the first slash or backslash.
  // Its own case is kept, and a text without a scheme is taken as starting with the host.
  struct Case {
    const char* url;
    const char* host;
  } cases[] = {{"http://smsc.example.com:8080/send?x=1", "smsc.example.com:8080"},
               {"HTTPS://Secure.example/path", "Secure.example"},
               {"host\\share/x", "host"},
               {"plain.example", "plain.example"},
               {"", ""}};
  for (const Case& c : cases) EXPECT_EQ(GetHostFromURL(c.url), c.host) << c.url;
}

TEST(TextUtilsTest, DottedAddressesNeedFourNumbersAndANonZeroStart) {
  // An empty piece is accepted, so "1..2.3" passes on its three dots, but a fifth piece, a value
  // above 255 or a stray letter fails. Blanks around the address do not matter.
  struct Case {
    const char* text;
    int expected;
  } cases[] = {{"10.0.0.1", 1},  {"  10.0.0.1  ", 1}, {"255.255.255.255", 1},
               {"1..2.3", 1},    {"0.1.2.3", 0},      {"1.2.3", 0},
               {"1.2.3.4.5", 0}, {"256.1.1.1", 0},    {"1.2.3.4a", 0},
               {"", 0},          {"1.2.3.99999", 0},  {"-1.2.3.4", 0}};
  for (const Case& c : cases) {
    EXPECT_EQ(IsDottedIPAddress(std::string_view(c.text)), c.expected) << c.text;
  }
  // The form taking a char array also trims the caller's text in place, as the second check shows.
  char withBlanks[] = "192.168.0.1 \r\n";
  EXPECT_EQ(IsDottedIPAddress(withBlanks), 1);
  EXPECT_STREQ(withBlanks, "192.168.0.1");
}

TEST(TextUtilsTest, AddressPatternsAndLists) {
  struct Case {
    const char* pattern;
    const char* address;
    int expected;
  } patterns[] = {{"10.*.*.*", "10.1.2.3", 1},
                  {"10.*.*.*", "11.1.2.3", 0},
                  {" 192.168.1.5 ", "192.168.1.5", 1},
                  {"192.168.1.5", "192.168.1.6", 0},
                  {"10", "10.0.0.0", 1},
                  {"10.*.*.*", "10.1.2.300", 0},
                  {"10.a.*.*", "10.1.2.3", 0},
                  {"1.2.3.4.5", "1.2.3.4", 0},
                  {"*.*.*.*", "1.2.3.4", 1},
                  {"1.2.3.4", "*.2.3.4", 0}};
  for (const Case& c : patterns) {
    EXPECT_EQ(MatchIPPattern(c.pattern, c.address), c.expected) << c.pattern << " " << c.address;
  }

  // An empty or blank list means no restriction, so every address matches.
  EXPECT_EQ(MatchIPAddressList("1.2.3.4", ""), 1);
  EXPECT_EQ(MatchIPAddressList("1.2.3.4", "   "), 1);
  // Entries may be patterns, and a semicolon separates them as well as a comma does.
  const char* list = "10.*.*.*; 192.168.1.5";
  EXPECT_EQ(MatchIPAddressList("10.1.2.3", list), 1);
  EXPECT_EQ(MatchIPAddressList("192.168.1.5", list), 1);
  EXPECT_EQ(MatchIPAddressList("192.168.1.6", list), 0);
  // The match is expected despite the empty entry in the middle and the blank inside the address.
  EXPECT_EQ(MatchIPAddressList("172.16.0.1", "1.1.1.1,,172.16. 0.1"), 1);
  // Only the first 499 characters of a list count.
  std::string longList(498, ' ');
  // After 498 blanks only the "1" falls within the limit. What remains is not the address, and it
  // is not blank either, which would have matched everything.
  longList += "1.2.3.4";
  EXPECT_EQ(MatchIPAddressList("1.2.3.4", longList.c_str()), 0);
}

TEST(TextUtilsTest, CommaListEntriesMatchWholeAndIgnoringCase) {
  // The blank after a comma is skipped, so " Beta" compares as "Beta".
  EXPECT_EQ(IsInCommaList("beta", "alpha, Beta,gamma"), 1);
  EXPECT_EQ(IsInCommaList("gamma", "alpha, Beta,gamma"), 1);
  EXPECT_EQ(IsInCommaList("bet", "alpha, Beta,gamma"), 0);
  EXPECT_EQ(IsInCommaList("alpha", "alpha ,beta"), 0);  // trailing blanks count
  EXPECT_EQ(IsInCommaList("x", ""), 0);
}

TEST(TextUtilsTest, NamesInAStringListCompareByTheirFirstWord) {
  StringList list;
  StringListAdd(list, "alice Alice Smith");
  StringListAdd(list, "Bob");
  EXPECT_EQ(FindNameInList(&list, "ALICE"), 1);
  // Both sides are cut at the first blank: "bob the builder" is looked up as "bob". A mere prefix
  // such as "bo" is not enough.
  EXPECT_EQ(FindNameInList(&list, "bob the builder"), 1);
  EXPECT_EQ(FindNameInList(&list, "Smith"), 0);
  EXPECT_EQ(FindNameInList(&list, "bo"), 0);
  EXPECT_EQ(FindNameInList(nullptr, "bob"), 0);
  // Only the first 249 characters of the name count.
  StringListAdd(list, std::string(249, 'n'));
  // The 260 characters are cut to 249 and so equal the entry just added.
  EXPECT_EQ(FindNameInList(&list, std::string(260, 'n').c_str()), 1);
  StringListClear(list);
}

TEST(TextUtilsTest, Utf8CutsFallBetweenCharacters) {
  // The limit counts bytes. With two three-byte characters and limit 5, the first byte left out is
  // 0xAC, a continuation byte, so the cut moves back to 3, where the second character starts. When
  // stepping back finds no lead byte, the limit itself is used.
  const struct {
    const char* text;
    size_t limit;
    const char* kept;
  } cases[] = {
      {"abc", 5, "abc"},
      {"abc", 2, "ab"},
      {"a\xC3\xA9", 2, "a"},  // inside a two-byte character
      {"a\xC3\xA9", 3, "a\xC3\xA9"},
      {"\xE2\x82\xAC\xE2\x82\xAC", 5, "\xE2\x82\xAC"},  // inside a three-byte one
      {"\xF0\x9F\x98\x80z", 3, ""},                     // inside a four-byte one
      {"\xF0\x9F\x98\x80z", 4, "\xF0\x9F\x98\x80"},
      {"\x80\x80\x80\x80\x80", 4, "\x80\x80\x80\x80"},  // no UTF-8: cut at the limit
      {"\xE9t\xE9", 2, "\xE9t"},                        // Latin-1 bytes are no continuation
  };
  for (const auto& c : cases)
    EXPECT_EQ(CutUtf8(c.text, c.limit), c.kept) << c.text << " " << c.limit;
}

TEST(TextUtilsTest, LineBreakEscapesRoundTripAndHaveNoBackslashEscape) {
  std::string text = "one\r\ntwo\nthree\r";
  EscapeLineBreaks(text);
  EXPECT_EQ(text, "one\\r\\ntwo\\nthree\\r");
  UnescapeLineBreaks(text);
  EXPECT_EQ(text, "one\r\ntwo\nthree\r");

  // A text that already held "\n" comes back with a line break: the stored
  // form is shared with other programs and has no escape for "\".
  std::string path = "C:\\new\\data";
  EscapeLineBreaks(path);
  UnescapeLineBreaks(path);
  // The "\n" of "\new" has become a line feed, while "\d" is no escape and stays as it was.
  EXPECT_EQ(path, "C:\new\\data");

  // The four characters become six, which with the terminator take 7 of the 16 bytes.
  char buffer[16] = "a\r\nb";
  EXPECT_EQ(EscapeLineBreaks(buffer, sizeof buffer), 1);
  EXPECT_STREQ(buffer, "a\\r\\nb");
  // One byte short of the 7 needed: the call reports 0 and leaves the text whole instead of
  // escaping part of it.
  char tight[6] = "a\r\nb";
  EXPECT_EQ(EscapeLineBreaks(tight, sizeof tight), 0);
  EXPECT_STREQ(tight, "a\r\nb");
}

TEST(TextUtilsTest, UnescapeNeverReadsPastTheEnd) {
  // Exactly sized heap copies, so that the sanitizer sees any read beyond.
  const char* cases[][2] = {
      {"ends\\", "ends\\"}, {"\\", "\\"}, {"\\\\r", "\\\r"}, {"x\\r\\", "x\r\\"}, {"", ""}};
  for (auto& c : cases) {
    // The terminator is counted in, so a read past it leaves the allocation. In the row "\\\\r"
    // the first backslash stays and the second one joins the "r" to give a CR.
    size_t size = std::strlen(c[0]) + 1;
    auto copy = std::make_unique<char[]>(size);
    std::memcpy(copy.get(), c[0], size);
    UnescapeLineBreaks(copy.get());
    EXPECT_STREQ(copy.get(), c[1]);
    std::string text = c[0];
    UnescapeLineBreaks(text);
    EXPECT_EQ(text, c[1]);
  }
}

TEST(TextUtilsTest, HexDigitsAndBase64Characters) {
  struct Case {
    char c;
    int value;
  } digits[] = {{'0', 0}, {'9', 9}, {'a', 10}, {'F', 15}, {'g', 0}, {' ', 0}};
  // A character that is no digit gives 0, the same as '0', so a caller who has to tell them apart
  // must ask IsHexDigit first.
  for (const Case& d : digits) EXPECT_EQ(HexDigitValue(d.c), d.value) << d.c;
  EXPECT_EQ(HexDigitChar(0), '0');
  EXPECT_EQ(HexDigitChar(11), 'B');
  // Values outside 0 to 15 give '0' and do not index past the digits.
  EXPECT_EQ(HexDigitChar(16), '0');
  EXPECT_EQ(HexDigitChar(-1), '0');
  // "Man" is "TWFu" in base64 (RFC 4648 example): 19, 22, 5, 46.
  std::string man{Base64EncodeChar(19), Base64EncodeChar(22), Base64EncodeChar(5),
                  Base64EncodeChar(46)};
  EXPECT_EQ(man, "TWFu");
  EXPECT_EQ(Base64EncodeChar(62), '+');
  EXPECT_EQ(Base64EncodeChar(63), '/');
  // RFC 4648 section 10 test vectors.
  const std::pair<const char*, const char*> vectors[] = {{"", ""},
                                                         {"f", "Zg=="},
                                                         {"fo", "Zm8="},
                                                         {"foo", "Zm9v"},
                                                         {"foob", "Zm9vYg=="},
                                                         {"fooba", "Zm9vYmE="},
                                                         {"foobar", "Zm9vYmFy"}};
  for (const auto& [text, encoded] : vectors) EXPECT_EQ(Base64Encode(text), encoded);
}

TEST(TextUtilsTest, PastedHexDecodesAcrossBlanksAndLineBreaks) {
  const struct {
    const char* text;
    const char* octets;  // as upper-case hex
  } cases[] = {
      {"4D 54\r\n68-64", "4D546864"},  // pairs may be split by what is no digit
      {"ab c", "AB"},                  // a lone last digit is dropped
      {"g\xC3\xA9", ""},               // nothing that is a digit
  };
  // The octets are turned back into hex so that a failed row prints legibly.
  for (const auto& c : cases)
    EXPECT_EQ(HexOctetsText(DecodeHexSkippingOthers(c.text)), c.octets) << c.text;
}

TEST(TextUtilsTest, HexTextsDecodeWholePairsAndStopAtTheFirstBadOne) {
  // The used count is in hex characters and grows in steps of two. It is independent of the last
  // column, which looks at every character: "ABC" is hex text although only "AB" decodes.
  const struct {
    const char* hex;
    size_t used;
    const char* octets;  // as upper-case hex, to print
    int hexText;
  } cases[] = {
      {"", 0, "", 1},              // nothing to decode
      {"00fF7a", 6, "00FF7A", 1},  // either case
      {"ABC", 2, "AB", 1},         // a lone last digit is half an octet
      {"AB G1", 2, "AB", 0},       // a blank is no digit
      {"ABCG", 2, "AB", 0},        // nor is "G": the whole pair is left
      {"xAB", 0, "", 0},           // a bad first pair decodes nothing
      {"\xC3\xA9", 0, "", 0},      // bytes above 0x7F are no digits
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> octets{0x55};  // replaced, not appended to
    EXPECT_EQ(DecodeHexOctets(c.hex, octets), c.used) << c.hex;
    EXPECT_EQ(HexOctetsText(
                  std::string_view(reinterpret_cast<const char*>(octets.data()), octets.size())),
              c.octets)
        << c.hex;
    EXPECT_EQ(IsHexText(c.hex), c.hexText) << c.hex;
  }
  std::string out = "x";
  // The length is given because the leading NUL would otherwise end the text at once. Both calls
  // append, so the "x" stays in front, and the third argument of the second call selects lower
  // case.
  AppendHexOctets(out, std::string("\x00\x9F\xFA", 3));
  AppendHexOctets(out, std::string("\xAB\x0C", 2), true);
  EXPECT_EQ(out, "x009FFAab0c");
  // Runs through every byte value, so those above 0x7F have to be refused too.
  for (int c = 0; c < 256; ++c) {
    const bool digit = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    EXPECT_EQ(IsHexDigit(c), digit ? 1 : 0) << c;
  }
}

TEST(TextUtilsTest, AppendBoundedKeepsTheTerminatorInside) {
  char buffer[8] = "abc";
  // Eight bytes hold seven characters and the NUL, so after "abc" only "defg" fits. The next call
  // finds the buffer full and changes nothing.
  AppendBounded(buffer, "defghij", sizeof buffer);
  EXPECT_STREQ(buffer, "abcdefg");
  AppendBounded(buffer, "x", sizeof buffer);
  EXPECT_STREQ(buffer, "abcdefg");
  char room[8] = "";
  AppendBounded(room, "xy", sizeof room);
  EXPECT_STREQ(room, "xy");
}

TEST(TextUtilsTest, PathPieces) {
  char name[] = "SMPP - smsc.example:2775/a\\b";
  ReplacePathChars(name);
  // Colon, slash and backslash each become "-", so the length stays the same and the change can be
  // made in place.
  EXPECT_STREQ(name, "SMPP - smsc.example-2775-a-b");
  EXPECT_EQ(GetFileNamePart("C:\\Quor\\Q\\0001.req"), "0001.req");
  // GetFileNamePart cuts at backslashes only, unlike GetLastPathComponent, which takes either
  // separator.
  EXPECT_EQ(GetFileNamePart("dir/file.req"), "dir/file.req");
  EXPECT_EQ(GetLastPathComponent("dir/sub\\file.req"), "file.req");
  // A path that ends in a separator has an empty last component.
  EXPECT_EQ(GetLastPathComponent("dir\\sub/"), "");
  EXPECT_EQ(GetLastPathComponent("caf\xc3\xa9.txt"), "caf\xc3\xa9.txt");
}

TEST(TextUtilsTest, MD5HexMatchesTheRfc1321Vectors) {
  struct Case {
    const char* text;
    const char* digest;
  } cases[] = {{"", "d41d8cd98f00b204e9800998ecf8427e"},
               {"a", "0cc175b9c0f1b6a831c399e269772661"},
               {"abc", "900150983cd24fb0d6963f7d28e17f72"},
               {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
               {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
               {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
                "d174ab98d277d9f5a5611c2c9f419d9f"},
               {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
                "57edf4a22be3c955ac49da2e2107b67a"}};
  for (const Case& c : cases) {
    // Has to hold the 32 hex digits and the terminator that the comparison below relies on.
    char out[kMD5HexSize];
    ComputeMD5Hex(c.text, out);
    EXPECT_STREQ(out, c.digest) << c.text;
    EXPECT_EQ(ComputeMD5Hex(std::string_view(c.text)), c.digest);
  }
}

TEST(TextUtilsTest, Base64DecodeLengthFollowsTheGroupRules) {
  // The length is an upper bound: a NUL ends the input earlier, which is why 100 is allowed for a
  // shorter text and why "REVG" behind the NUL is ignored. A group that yields nothing does not
  // stop the decoding, so "Q===QUJD" still gives "ABC".
  struct Case {
    const char* text;
    size_t length;
    std::string expected;
  } const cases[] = {
      {"QUJD", 4, "ABC"},
      {"QU JD\r\nREVG", 100, "ABCDEF"},  // blanks anywhere
      {"QUI=", 4, "AB"},                 // fourth outside the alphabet: two
      {"QQ==", 4, "A"},                  // third outside: one
      {"Q===QUJD", 8, "ABC"},            // second outside: none, and on
      {"=QUJ", 4, ""},
      {"QUJDREVG", 4, "ABC"},  // the length counts
      {"QUJD\0REVG", 9, "ABC"},
      {"QUJ", 3, "AB"},  // a short last group
      {"", 0, ""},
  };
  for (const Case& c : cases) {
    unsigned char out[16];
    // 99 shows that the count is written even when nothing is decoded.
    size_t count = 99;
    EXPECT_EQ(Base64DecodeLength(c.text, c.length, out, sizeof out, &count), 1) << c.text;
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), count), c.expected) << c.text;
    EXPECT_EQ(out[count], 0);
  }
}

TEST(TextUtilsTest, Base64DecodeLengthNeverWritesPastItsOutput) {
  unsigned char out[8];
  // The fill pattern makes any byte written beyond the given size visible.
  std::memset(out, 0x55, sizeof out);
  size_t count = 0;
  // Six octets and the terminator need 7 bytes: they fit in 7, not in 6.
  EXPECT_EQ(Base64DecodeLength("QUJDREVG", 8, out, 7, &count), 1);
  EXPECT_EQ(count, 6u);
  EXPECT_EQ(out[6], 0);
  EXPECT_EQ(out[7], 0x55);
  // One octet has to give way to the terminator: the call reports failure but still leaves five
  // octets and a NUL.
  EXPECT_EQ(Base64DecodeLength("QUJDREVG", 8, out, 6, &count), 0);
  EXPECT_EQ(count, 5u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out)), "ABCDE");
  EXPECT_EQ(out[6], 0);  // untouched since the first call
  // With size 0 not even the terminator has room.
  EXPECT_EQ(Base64DecodeLength("QUJD", 4, out, 0, &count), 0);
  EXPECT_EQ(count, 0u);
}

/*
 * Checks how a mail part's transfer encoding is chosen, written and read back. The encoders and
 * decoders that work in memory are compared with tables of input and expected octets, many of them
 * placed just at a limit. The part readers work on files in a test home: they share one open mail
 * and its read position, so each must stop where the next can go on. The last test sets python3
 * against both directions, because an encoder and a decoder that share a mistake would still agree
 * with each other.
 */
#include "core/mms/transfer_encoding.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/base/file_utils.h"
#include "testing/peers.h"
#include "testing/python_peer.h"
#include "testing/test_home.h"

namespace {

// Gives the choice as a word, so that a failed comparison prints text. Two values without a case
// would both give "?" and compare equal, so a new encoding needs its own case here.
const char* Name(TransferEncoding how) {
  switch (how) {
    case TransferEncoding::kNone:
      return "none";
    case TransferEncoding::kQuotedPrintable:
      return "quoted-printable";
    case TransferEncoding::kBase64:
      return "base64";
  }
  return "?";
}

std::string ReadFile(const std::string& path) {
  // Binary mode keeps CR LF as it is on disk. A file that cannot be opened gives an empty string,
  // which the caller's comparison then reports.
  std::ifstream in(path, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

void WriteFile(const std::string& path, const std::string& data) {
  // Replaces what the file held, and the temporary stream is closed at the end of the statement,
  // so the path can be opened again on the next line.
  std::ofstream(path, std::ios::binary) << data;
}

SharedFile OpenFile(const std::string& path, Disposition disposition) {
  SharedFile file;
  // The result of the open is not passed on; a caller learns of a failure through IsOpen() on the
  // returned file.
  OpenShared(path, kAccessRead | kAccessWrite, kShareRead, disposition, file);
  return file;
}

// The octets of `text` in a buffer of exactly their size, so that a read
// past the end is a sanitizer report.
std::unique_ptr<char[]> Exact(const std::string& text) {
  std::unique_ptr<char[]> copy(new char[text.size() ? text.size() : 1]);
  // std::string::copy adds no terminating NUL, so a decoder given this buffer has to stop by the
  // length it is passed.
  text.copy(copy.get(), text.size());
  return copy;
}

std::string AllOctets() {
  std::string all;
  // The counter is an int because an 8-bit one would wrap before 256 and the loop would not end.
  for (int c = 0; c < 256; ++c) all += static_cast<char>(c);
  return all;
}

// Every octet but CR and LF, in lines ended by CR LF as a text part has
// them, with lines that end in a blank, begin with "." or run long.
std::string CanonicalText() {
  // The first line is 254 octets long, so encoders must break it. The text ends in a blank with no
  // line break after it, the case where a blank closes the data and not just a line.
  std::string text;
  for (int c = 0; c < 256; ++c)
    if (c != '\r' && c != '\n') text += static_cast<char>(c);
  text += "\r\nends in a blank \r\n.starts with a dot\r\n \r\n";
  text += std::string(200, 'x') + "\r\nlast blank ";
  return text;
}

}  // namespace

TEST(TransferEncoding, ChoiceFollowsTheMarksOfTheText) {
  // The 80 letters fix the limit: followed by CR LF they still pass as they are, so the break is
  // not counted, while one letter more calls for quoted-printable.
  const std::string line80(80, 'a');
  const std::string high(1, '\xE9');
  std::string twentyHigh = "text ";
  for (int i = 0; i < 20; ++i) twentyHigh += '\xE9';
  const struct {
    const char* what;
    std::string text;
    // The three rows with "caf" hold the same text, so the flags alone decide: quoted-printable
    // without the rule, none with the rule alone, quoted-printable again with both. Twenty 8-bit
    // octets give base64 with or without the rule.
    bool mm7Rule;
    bool mm7QuotedPrintableOK;
    TransferEncoding expected;
  } cases[] = {
      {"short ASCII lines", "Hello\r\n" + line80 + "\r\nbye", false, false,
       TransferEncoding::kNone},
      {"an 81-character line", line80 + "b\r\n", false, false, TransferEncoding::kQuotedPrintable},
      {"one 8-bit octet", "caf" + high, false, false, TransferEncoding::kQuotedPrintable},
      {"one 8-bit octet, MM7 rule, setting off", "caf" + high, true, false,
       TransferEncoding::kNone},
      {"one 8-bit octet, MM7 rule, setting on", "caf" + high, true, true,
       TransferEncoding::kQuotedPrintable},
      {"20 8-bit octets", twentyHigh, false, false, TransferEncoding::kBase64},
      {"20 8-bit octets, MM7 rule", twentyHigh, true, false, TransferEncoding::kBase64},
      {"a NUL", std::string("ab\0c", 4), false, false, TransferEncoding::kBase64},
      {"a dot opening the text", ".hidden", false, false, TransferEncoding::kBase64},
      {"a dot opening a later line", "a\r\n.b", false, false, TransferEncoding::kBase64},
      {"a dot inside a line", "a.b", false, false, TransferEncoding::kNone},
      {"a lone LF", "a\nb", false, false, TransferEncoding::kQuotedPrintable},
      {"a lone CR", "a\rb", false, false, TransferEncoding::kQuotedPrintable},
      {"a TAB", "a\tb", false, false, TransferEncoding::kQuotedPrintable},
      {"DEL is no mark", "a\x7f", false, false, TransferEncoding::kNone},
  };
  for (const auto& c : cases) {
    EXPECT_STREQ(Name(ChooseTransferEncoding(c.text.data(), c.text.size(), c.mm7Rule,
                                             c.mm7QuotedPrintableOK)),
                 Name(c.expected))
        << c.what;
  }
}

// A line takes 79 source octets and then the "=" of the soft break, so 100 letters split into 79
// and 21. Of several blanks ending a line the last one is escaped, which is enough to keep the
// line from ending in a blank. The dot rule looks at output lines: a dot moved to the front by a
// soft break is escaped too.
TEST(TransferEncoding, QuotedPrintableEscapesBreaksAndDots) {
  const std::string letters(100, 'q');
  const struct {
    const char* what;
    std::string data;
    bool dotRule;
    std::string expected;
  } cases[] = {
      {"a 100-letter line", letters, false, std::string(79, 'q') + "=\r\n" + std::string(21, 'q')},
      {"lone LF and lone CR", "a\nb\rc\r\nd", false, "a\r\nb\r\nc\r\nd"},
      {"equals, TAB, ESC", "a=b\tc\x1b", false, "a=3Db=09c\x1b"},
      {"8-bit and controls", "\xE9\x01\x7f", false, "=E9=01\x7f"},
      {"dot rule opening a line", ".a\r\n.b", true, "=2Ea\r\n=2Eb"},
      {"dot without the rule", ".a\r\n.b", false, ".a\r\n.b"},
      {"dot rule after a soft break", std::string(79, 'x') + ".", true,
       std::string(79, 'x') + "=\r\n=2E"},
      {"blanks ending lines", "a \r\nb \nc  ", false, "a=20\r\nb=20\r\nc =20"},
      {"no soft break before a line break", std::string(79, 'x') + "\r\ny", false,
       std::string(79, 'x') + "\r\ny"},
      {"escapes count one octet each", std::string(80, '\xFF'), false,
       [] {
         // The limit counts source octets, not characters written: 79 escapes make a line of 237
         // characters before the soft break, and the 80th octet opens the next line.
         std::string s;
         for (int i = 0; i < 79; ++i) s += "=FF";
         return s + "=\r\n=FF";
       }()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EncodeQuotedPrintable(c.data, c.dotRule), c.expected) << c.what;
  }
}

TEST(TransferEncoding, InPlaceEncodersCutAtWholeUnitsWithinTheCapacity) {
  // "=E9" needs three characters: a capacity that would split one drops it whole.
  char buffer[8] = "a\xE9\xE9";
  // The full result, a=E9=E9, is 7 characters and needs an eighth for its terminator. With a
  // capacity of 7 the second escape is left out and 4 characters remain.
  EXPECT_EQ(EncodeQuotedPrintableInPlace(buffer, 3, 7), 4u);
  EXPECT_STREQ(buffer, "a=E9");

  std::string big = ".x" + std::string(100, 'y');
  std::vector<char> room(300);
  big.copy(room.data(), big.size());
  // The 102 octets grow to 105 through one soft break, so the encoder must move text it has not
  // read yet without overwriting it. The result equals the form without the dot rule, and the
  // opening dot stays.
  const size_t length = EncodeQuotedPrintableInPlace(room.data(), big.size(), room.size());
  EXPECT_EQ(std::string(room.data(), length), EncodeQuotedPrintable(big, false));
  EXPECT_EQ(room[0], '.');

  char tags[16] = "<a><b>\r\n<c>";
  // The 11 characters gain a break after <a> and after <c>; <b> already has one. That makes 15,
  // and with the terminator the array is exactly full.
  EXPECT_EQ(BreakLinesAfterTags(tags, 11, sizeof tags), 15u);
  EXPECT_STREQ(tags, "<a>\r\n<b>\r\n<c>\r\n");
  char cut[10] = "<a><b>";
  // Both breaks would need 10 characters and a terminator. A lone CR would still fit in the array,
  // but the second break is dropped whole, leaving 8.
  EXPECT_EQ(BreakLinesAfterTags(cut, 6, sizeof cut), 8u);  // no CR without its LF
  EXPECT_STREQ(cut, "<a>\r\n<b>");
  // A lone CR or LF after a tag becomes CR LF instead of getting a second break, and text that is
  // no tag gets none.
  EXPECT_EQ(BreakLinesAfterTags("<a>\r<b>\nc"), "<a>\r\n<b>\r\nc");
}

// 60 octets make 20 groups of 4, a line of 80 characters. A full line ends in CR LF even when it
// is the last; a shorter last line has no break, as 61 octets show.
TEST(TransferEncoding, Base64LinesOfEightyCharacters) {
  std::string twentyGroups;  // 60 times "a"
  for (int i = 0; i < 20; ++i) twentyGroups += "YWFh";
  const struct {
    std::string data;
    std::string expected;
  } cases[] = {
      {"abc", "YWJj"},
      {"ab", "YWI="},
      {std::string(60, 'a'), twentyGroups + "\r\n"},
      {std::string(61, 'a'), twentyGroups + "\r\nYQ=="},
      {std::string(120, 'a'), twentyGroups + "\r\n" + twentyGroups + "\r\n"},
      {"", ""},
  };
  for (const auto& c : cases) {
    // Room as the callers size it: 4 per 3 octets, 2 per line, 1.
    std::vector<char> out((c.data.size() + 2) / 3 * 4 + (c.data.size() + 59) / 60 * 2 + 1);
    const size_t n = EncodeBase64Lines(reinterpret_cast<const unsigned char*>(c.data.data()),
                                       out.data(), c.data.size());
    EXPECT_EQ(std::string(out.data(), n), c.expected) << c.data.size();
    // For 60 octets the room is 80 + 2 + 1 = 83 and the result 82 characters, so this terminator
    // is the very last octet of the buffer. An encoder writing one more would run past it.
    EXPECT_EQ(out[n], '\0');
  }
}

TEST(TransferEncoding, DecodersTakeEscapesAndSoftBreaks) {
  // There are two expected results because the decoders differ on a broken escape: for "=4G" the
  // one in place keeps the equals sign and the one with a buffer drops it. On well-formed input
  // they agree.
  const struct {
    const char* what;
    std::string text;
    std::string inPlace;  // DecodeQuotedPrintable
    std::string buffer;   // DecodeQuotedPrintableToBuffer
  } cases[] = {
      {"escapes in either case", "=41=e9=C3", "A\xE9\xC3", "A\xE9\xC3"},
      {"soft breaks of each kind", "a=\r\nb=\rc=\nd", "abcd", "abcd"},
      {"only one line break goes with a soft break", "a=\r\n\r\nb", "a\r\nb", "a\r\nb"},
      {"one digit at the end", "x=4", "x=4", "x4"},
      {"equals before a non-digit", "=4G", "=4G", "4G"},
      {"equals at the end", "x=", "x=", "x"},
      {"a decoded NUL does not end the data", "a=00b", std::string("a\0b", 3),
       std::string("a\0b", 3)},
  };
  for (const auto& c : cases) {
    // The in-place decoder gets no length and relies on the string's terminator. It overwrites its
    // input, so it works on a copy and leaves c.text for the second decoder.
    std::string copy = c.text;
    const size_t n = DecodeQuotedPrintable(copy.data());
    EXPECT_EQ(copy.substr(0, n), c.inPlace) << c.what;

    const auto exact = Exact(c.text);
    // The filling of 0xAA makes the check of out[m] meaningful: a zero there can only have been
    // written by the decoder.
    std::vector<unsigned char> out(c.text.size() + 1, 0xAA);
    const size_t m =
        DecodeQuotedPrintableToBuffer(exact.get(), c.text.size(), out.data(), out.size());
    // Built with its length, since the decoded data may hold a NUL that would end a C string
    // early.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out.data()), m), c.buffer) << c.what;
    EXPECT_EQ(out[m], 0) << c.what;
  }
  // The buffer form stops at its capacity, terminator included.
  unsigned char small[3];
  // Decoding all three escapes would take 3 octets and a terminator, 4 in all. With room for 3,
  // two letters are kept.
  EXPECT_EQ(DecodeQuotedPrintableToBuffer("=41=42=43", 9, small, sizeof small), 2u);
  EXPECT_STREQ(reinterpret_cast<char*>(small), "AB");
}

TEST(TransferEncoding, BoundaryLines) {
  const std::string marker = "--Next_Part";
  // The two answers are independent. A closing line normally counts as a boundary too, but words
  // after the closing dashes take away the first answer and not the second. Case and trailing
  // blanks do not matter.
  const struct {
    const char* line;
    bool boundary;
    bool closing;
  } cases[] = {
      {"--Next_Part", true, false},
      {"--next_part  ", true, false},
      {"--Next_Part--", true, true},
      {"--Next_Part--  ", true, true},
      {"--Next_Part-- trailing words", false, true},
      {"--Next_PartX", false, false},
      {"--Next_Par", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsBoundaryLine(c.line, marker), c.boundary) << c.line;
    EXPECT_EQ(IsClosingBoundaryLine(c.line, marker), c.closing) << c.line;
  }
  // An empty marker must match nothing, not even a line of bare dashes. The part readers can
  // therefore be given one to read through to the end of the file.
  EXPECT_FALSE(IsBoundaryLine("--", ""));
  EXPECT_FALSE(IsClosingBoundaryLine("----", ""));
}

// One mail holding a base64, a quoted-printable and a plain part, each read
// by its reader from the line after its headers.
TEST(TransferEncoding, PartReadersStopAtTheBoundaryLineAndLeaveItUnread) {
  const std::string home = MakeTestHome("transfer");
  ASSERT_FALSE(home.empty());
  // In the quoted-printable part the soft break joins two lines, =3D becomes an equals sign, and
  // one of the two dots opening a line is removed. The line break before a boundary line stays in
  // the part, as the expected texts show.
  const std::string mail =
      "YWJj\r\nZGVm\r\n\r\nZ2g\r\n"  // "abc" "def" then "gh" across a short group
      "--b1\r\n"
      "soft=\r\nbreak=3D\r\n..dot\r\n"
      "--B1\r\n"  // case ignored
      "plain line\r\n\r\n"
      "--b1--\r\n"
      "epilogue\r\n";
  WriteFile(home + "/mail.txt", mail);
  SharedFile in = OpenFile(home + "/mail.txt", Disposition::kOpenExisting);
  ASSERT_TRUE(in.IsOpen());
  char line[100];

  // The order must follow the parts in the mail, because all the readers draw on the one file
  // position of `in`.
  const struct {
    int (*reader)(SharedFile&, SharedFile&, std::string_view);
    std::string part;
  } steps[] = {
      {DecodeBase64PartToFile, "abcdefgh"},
      {DecodeQuotedPrintablePartToFile, "softbreak=\r\n.dot\r\n"},
      {CopyPartToFile, "plain line\r\n\r\n"},
  };
  int n = 0;
  for (const auto& step : steps) {
    const std::string path = home + "/part" + std::to_string(n++);
    SharedFile out = OpenFile(path, Disposition::kCreateAlways);
    ASSERT_TRUE(out.IsOpen());
    // 0 means that the reader stopped at a boundary line; the end of the file gives 1, as checked
    // further down.
    EXPECT_EQ(step.reader(in, out, "--b1"), 0) << n;
    out.Close();
    EXPECT_EQ(ReadFile(path), step.part) << n;
    // Takes the boundary line the reader left behind. If it stayed unread, the next reader would
    // meet it at once and write an empty part.
    ASSERT_EQ(ReadFileLine(in, line, sizeof line), 1);
    EXPECT_TRUE(IsBoundaryLine(line, "--b1")) << line;
  }
  EXPECT_TRUE(IsClosingBoundaryLine(line, "--b1"));

  // Without a boundary (or an empty marker) each reads to the end: 1.
  const std::string tail = home + "/tail";
  // The closing line has already been read, so what is left of the mail is the epilogue, with no
  // boundary in it.
  SharedFile out = OpenFile(tail, Disposition::kCreateAlways);
  EXPECT_EQ(CopyPartToFile(in, out, "--b1"), 1);
  out.Close();
  EXPECT_EQ(ReadFile(tail), "epilogue\r\n");

  // ZA is a group of two characters without padding. The end of the file has to complete it to
  // "d", just as a boundary completes "gh" in the mail above.
  WriteFile(home + "/b64.txt", "YWJj\r\nZA\r\n");
  SharedFile b64 = OpenFile(home + "/b64.txt", Disposition::kOpenExisting);
  SharedFile decoded = OpenFile(home + "/b64.out", Disposition::kCreateAlways);
  EXPECT_EQ(DecodeBase64PartToFile(b64, decoded, ""), 1);
  decoded.Close();
  EXPECT_EQ(ReadFile(home + "/b64.out"), "abcd");
  RemoveTestHome(home);
}

// python3's quopri and base64 read what the encoders write, and the
// decoders read what python3 writes, for every octet value.
TEST(TransferEncoding, EveryOctetRoundTripsThroughPython) {
  if (!PythonAvailable()) SKIP_WITHOUT_PEER("python3");
  const std::string home = MakeTestHome("transfer-py");
  ASSERT_FALSE(home.empty());
  const std::string script = std::string(QUOR_TEST_DATA) + "/transfer_peer.py";
  const auto python = [&](const char* mode, const std::string& data) {
    WriteFile(home + "/in", data);
    // EXPECT and not ASSERT: the lambda returns a value, and a failed ASSERT returns without one,
    // which does not compile here.
    EXPECT_EQ(PythonOutput(script, {mode, home + "/in", home + "/out"}), "ok\n") << mode;
    return ReadFile(home + "/out");
  };

  // Our encoders, python's decoders.  A text part has CR LF line breaks.
  const std::string text = CanonicalText();
  {
    SharedFile file = OpenFile(home + "/qp", Disposition::kCreateAlways);
    // The data is CanonicalText and not every octet, because the encoder turns a lone CR or LF
    // into CR LF and such text would not come back the same.
    ASSERT_EQ(WriteQuotedPrintable(text.data(), text.size(), file), 1);
    file.Close();
    EXPECT_EQ(python("qp-decode", ReadFile(home + "/qp")), text);
    EXPECT_EQ(python("qp-decode", EncodeQuotedPrintable(text, false)), text);
  }
  // 512 octets are 8 full lines of 60 and 32 more, so the last group is short and needs padding.
  // As 256 is no multiple of 3, the second copy puts each octet at another place in its group.
  const std::string all = AllOctets() + AllOctets();
  {
    SharedFile file = OpenFile(home + "/b64", Disposition::kCreateAlways);
    ASSERT_EQ(WriteBase64(all.data(), all.size(), file), 1);
    file.Close();
    EXPECT_EQ(python("b64-decode", ReadFile(home + "/b64")), all);
  }

  // Python's encoders, our decoders: every octet, lone CR and LF included,
  // through the buffer decoders.
  const std::string pythonQp = python("qp-encode", all);
  std::vector<unsigned char> out(pythonQp.size() + 1);
  // The buffer made by Exact lives until the end of this statement, so it outlasts the decoder's
  // call. The decoded data is no longer than its source, and the one extra octet of `out` takes
  // the terminator.
  const size_t n =
      DecodeQuotedPrintableToBuffer(Exact(pythonQp).get(), pythonQp.size(), out.data(), out.size());
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out.data()), n), all);
  std::string inPlace = pythonQp;
  // The decoder runs while the argument is worked out, before substr copies anything, so the copy
  // already holds decoded octets.
  EXPECT_EQ(inPlace.substr(0, DecodeQuotedPrintable(inPlace.data())), all);

  // And through the part readers, from a mail whose lines end in CR LF
  // (python writes LF; a mail on disk has CR LF, and so does the part).
  std::string lines;
  // CR is left out because on disk it belongs to a line break. The LF among the octets stays and
  // makes a break in the middle of the data.
  for (int c = 0; c < 256; ++c)
    if (c != '\r') lines += static_cast<char>(c);
  lines += "\nlast line \n";
  std::string crlf;
  // The text expected from the quoted-printable reader: the same octets with each LF as the CR LF
  // that the mail holds.
  for (char c : lines) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  // Puts python's output into mail form and adds a boundary line. The body has to end in a line
  // break, or "--b" would join its last line and not be found.
  const auto asMail = [](std::string body) {
    std::string mail;
    for (char c : body) mail += c == '\n' ? std::string("\r\n") : std::string(1, c);
    return mail + "--b\r\nnext\r\n";
  };
  // Line breaks are part of quoted-printable data, so that reader returns them as CR LF. In base64
  // they only separate the lines, so the octets come back unchanged.
  const struct {
    const char* mode;
    int (*reader)(SharedFile&, SharedFile&, std::string_view);
    std::string data;
    std::string expected;
  } reads[] = {
      {"qp-encode", DecodeQuotedPrintablePartToFile, lines, crlf},
      {"b64-encode", DecodeBase64PartToFile, all, all},
  };
  for (const auto& r : reads) {
    WriteFile(home + "/mail", asMail(python(r.mode, r.data)));
    SharedFile mail = OpenFile(home + "/mail", Disposition::kOpenExisting);
    SharedFile part = OpenFile(home + "/part", Disposition::kCreateAlways);
    EXPECT_EQ(r.reader(mail, part, "--b"), 0) << r.mode;
    part.Close();
    EXPECT_EQ(ReadFile(home + "/part"), r.expected) << r.mode;
  }
  RemoveTestHome(home);
}

// The built-in charset database (names, aliases, code pages) and the UCS-2
// conversions to and from code pages, checked against the iconv program.
#include "platform/registry.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

// Names are matched whole and without regard to case, and 0 is the answer for a name the table
// lacks. "utf8x" and "iso-8859-1 " with its trailing space both give 0, so the look-up neither
// trims nor takes a prefix for a match.
TEST(CharsetDatabase, NamesAndAliasesGiveTheirCodePages) {
  struct Case {
    const char* name;
    unsigned codePage;
  } const cases[] = {
      {"iso-8859-1", 28591},
      {"ISO-8859-1", 28591},
      {"Latin1", 28591},
      {"windows-1252", 1252},
      {"x-ansi", 1252},
      {"utf-8", 65001},
      {"UTF-8", 65001},
      {"unicode-2-0-utf-8", 65001},
      {"shift_jis", 932},
      {"shift-jis", 932},
      {"ms_kanji", 932},
      {"big5", 950},
      {"cn-big5", 950},
      {"gb2312", 936},
      {"gbk", 936},
      {"koi8-r", 20866},
      {"us-ascii", 20127},
      {"ascii", 20127},
      {"utf-16", 1200},
      {"unicodeFFFE", 1201},
      {"euc-kr", 51949},
      {"ks_c_5601-1987", 949},
      {"iso-2022-jp", 50220},
      {"windows-1256", 1256},
      {"iso-8859-15", 28605},
      {"latin-9", 28605},
      {"", 0},
      {"utf8x", 0},
      {"iso-8859-1 ", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(LookUpCharsetCodePage(c.name), c.codePage) << c.name;
}

// Walks the whole built-in table, so an alias that leads nowhere or a code page the converter does
// not know shows up here under its entry's name.
TEST(CharsetDatabase, EveryEntryLeadsToACodePageTheSystemConverts) {
  for (const CharsetEntry& entry : GetCharsetDatabase()) {
    const unsigned codePage = LookUpCharsetCodePage(entry.name);
    ASSERT_NE(codePage, 0u) << entry.name;
    EXPECT_EQ(IsCodePageValid(codePage), 1) << entry.name << " -> " << codePage;
  }
}

// The limit is tested on hand-made tables through LookUpCharsetCodePageIn, the form of the look-up
// that takes its table as an argument.
TEST(CharsetDatabase, TenAliasesAreFollowedAndAnEleventhIsNot) {
  // a0 -> a1 -> ... -> a10 holds the code page: ten aliases from a0.
  std::vector<std::string> names;
  // The names are all in place before c_str() is taken from them: a later push_back could
  // reallocate the vector and leave those pointers dangling.
  for (int i = 0; i <= 11; ++i) names.push_back("a" + std::to_string(i));
  std::vector<CharsetEntry> table;
  // Ten entries, a0 to a9, each naming the next one and holding no code page of its own.
  for (int i = 0; i < 10; ++i) table.push_back({names[i].c_str(), names[i + 1].c_str(), 0});
  table.push_back({names[10].c_str(), nullptr, 1252});
  EXPECT_EQ(LookUpCharsetCodePageIn(table, "a0"), 1252u);
  EXPECT_EQ(LookUpCharsetCodePageIn(table, "A5"), 1252u);

  // From b the aliases are b and a0 to a9, one more than is followed, so a10 with its 1252 is not
  // reached.
  table.insert(table.begin(), {"b", "a0", 0});  // eleven aliases
  EXPECT_EQ(LookUpCharsetCodePageIn(table, "b"), 0u);

  // Two names pointing at each other must end in 0 and not in an endless loop.
  const std::vector<CharsetEntry> loop = {{"x", "y", 0}, {"y", "x", 0}};
  EXPECT_EQ(LookUpCharsetCodePageIn(loop, "x"), 0u);
  const std::vector<CharsetEntry> dangling = {{"x", "nowhere", 0}};
  EXPECT_EQ(LookUpCharsetCodePageIn(dangling, "x"), 0u);
}

// Converts input with the iconv program and returns what it prints. The input goes through a
// temporary file because a popen stream carries data one way only.
std::string RunIconv(const std::string& input, const char* from, const char* to) {
  char path[] = "/tmp/quor-registry-XXXXXX";
  const int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  FILE* file = fdopen(fd, "wb");
  fwrite(input.data(), 1, input.size(), file);
  // Closing writes out what stdio still buffers; iconv must not start before that or it could read
  // a short file.
  fclose(file);
  std::string out;
  FILE* pipe = popen((std::string("iconv -f ") + from + " -t " + to + " " + path).c_str(), "r");
  char buffer[1024];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  // iconv exits with an error on input it cannot convert, so a wrongly kept character fails here
  // too.
  EXPECT_EQ(pclose(pipe), 0);
  std::remove(path);
  return out;
}

// Lays the units out low byte first whatever the host's byte order, as "UTF-16LE" asks: 0x20AC
// becomes AC 20.
std::string Utf16Bytes(const std::vector<uint16_t>& units) {
  std::string bytes;
  for (uint16_t u : units) {
    bytes.push_back(static_cast<char>(u & 0xFF));
    bytes.push_back(static_cast<char>(u >> 8));
  }
  return bytes;
}

// For each code page the text is cut down to what that page can hold, converted, compared with
// iconv's bytes, and converted back to the same units.
TEST(CodePageConversion, BothDirectionsAgreeWithIconv) {
  const std::vector<uint16_t> text = {'A', 0x00E9, 0x20AC, 0x0416, 0x65E5, 0x672C, 0x0391};
  const unsigned codePages[] = {1250,  1251,  1252,  1253,  1257,  932,   936,   950, 949,
                                20866, 28591, 28595, 51932, 50220, 54936, 65001, 1201};
  for (unsigned codePage : codePages) {
    const char* name = GetIconvNameForCodePage(codePage);
    ASSERT_NE(name, nullptr) << codePage;
    // Keep the units the code page holds, so iconv has nothing to refuse.
    std::vector<uint16_t> held;
    // Units are tried one at a time so that a lone "?" tells which one was replaced. For 1252,
    // 0x20AC stays and 0x0416 is dropped.
    for (uint16_t u : text) {
      std::string out;
      unsigned error = 0;
      ASSERT_EQ(WideCharToCodePage(codePage, std::vector<uint16_t>{u}, out, error), 1);
      if (out != "?" || u == '?') held.push_back(u);
    }
    std::string bytes;
    unsigned error = 0;
    // The kept units are converted again in one go, not joined from the single results: 50220
    // switches character sets with escape sequences, so the pieces would differ from the whole.
    ASSERT_EQ(WideCharToCodePage(codePage, held, bytes, error), 1) << codePage;
    EXPECT_EQ(bytes, RunIconv(Utf16Bytes(held), "UTF-16LE", name)) << codePage;
    std::vector<uint16_t> back;
    ASSERT_EQ(CodePageToWideChar(codePage, bytes, back, error), 1) << codePage;
    EXPECT_EQ(back, held) << codePage;
  }
}

// These conversions succeed with 1 even when something is lost: "?" stands in on the way to bytes,
// 0xFFFD on the way to units.
TEST(CodePageConversion, WhatACodePageLacksIsReplaced) {
  std::string out;
  unsigned error = 0;
  // Delta is no Windows-1252 character; a lone surrogate is no character.
  ASSERT_EQ(WideCharToCodePage(1252, std::vector<uint16_t>{'a', 0x0394, 0xD800, 'b'}, out, error),
            1);
  // Four units give four bytes, since 0x0394 and 0xD800 are each replaced by a "?" of their own.
  EXPECT_EQ(out, "a??b");
  // The default character takes the target's own form.
  ASSERT_EQ(WideCharToCodePage(1200, std::vector<uint16_t>{0xDC00}, out, error), 1);
  // The length is given because the second byte is a zero, at which a plain literal would end.
  EXPECT_EQ(out, std::string("?\0", 2));

  std::vector<uint16_t> units;
  // The literal is split because a hex escape takes in every hex digit after it, and "b" is one.
  ASSERT_EQ(CodePageToWideChar(1252,
                               "a\x81"
                               "b",
                               units, error),
            1);  // 0x81 is undefined in 1252
  EXPECT_EQ(units, (std::vector<uint16_t>{'a', 0xFFFD, 'b'}));
  ASSERT_EQ(CodePageToWideChar(932, "a\x93", units, error), 1);  // a lead byte cut off
  EXPECT_EQ(units, (std::vector<uint16_t>{'a', 0xFFFD}));
  ASSERT_EQ(CodePageToWideChar(65001,
                               "\xE2\x82"
                               "x",
                               units, error),
            1);
  // Only the last unit is checked: how many replacements the cut-off sequence gives is left open,
  // but the "x" after it must not be swallowed.
  EXPECT_EQ(units.back(), 'x');
  ASSERT_EQ(CodePageToWideChar(1200, std::string("A\0B", 3), units, error), 1);  // odd length
  EXPECT_EQ(units, (std::vector<uint16_t>{'A', 0xFFFD}));
}

TEST(CodePageConversion, UnknownCodePagesAreRefused) {
  std::string out;
  std::vector<uint16_t> units;
  unsigned error = 0;
  EXPECT_EQ(WideCharToCodePage(4242, std::vector<uint16_t>{'a'}, out, error), 0);
  EXPECT_EQ(error, kErrorInvalidParameter);
  // Reset so that the next check cannot pass on the value the first refusal left.
  error = 0;
  EXPECT_EQ(CodePageToWideChar(0, "a", units, error), 0);
  EXPECT_EQ(error, kErrorInvalidParameter);
  EXPECT_EQ(IsCodePageValid(4242), 0);
  EXPECT_EQ(GetIconvNameForCodePage(4242), nullptr);
}

// The strict variants return 0 where the others would replace, for undefined bytes, cut-off
// characters and lone surrogates alike.
TEST(CodePageConversion, WithoutADefaultCharacterAnythingTheCodePageLacksFails) {
  std::string out;
  std::vector<uint16_t> units;
  EXPECT_EQ(WideCharToCodePageNoDefault(1252, std::vector<uint16_t>{'a', 0x20AC}, out), 1);
  EXPECT_EQ(out, "a\x80");
  EXPECT_EQ(WideCharToCodePageNoDefault(1252, std::vector<uint16_t>{'a', 0x0100}, out), 0);
  // The "a" converted before the failure is not handed out: a failed call leaves the output empty.
  EXPECT_EQ(out, "");
  EXPECT_EQ(WideCharToCodePageNoDefault(1252, std::vector<uint16_t>{0xD800}, out), 0);

  EXPECT_EQ(CodePageToWideCharNoDefault(1252, "\xE9", units), 1);
  EXPECT_EQ(units, (std::vector<uint16_t>{0xE9}));
  EXPECT_EQ(CodePageToWideCharNoDefault(1252, "\x81", units), 0);  // undefined in 1252
  EXPECT_EQ(CodePageToWideCharNoDefault(932, "\x93", units), 0);   // lead byte alone
  EXPECT_EQ(CodePageToWideCharNoDefault(932, "\x93\xFA", units), 1);
  // Two bytes make one unit here, while the same lead byte alone was refused.
  EXPECT_EQ(units.size(), 1u);
  EXPECT_EQ(CodePageToWideCharNoDefault(4242, "a", units), 0);
}

// A caller stepping through bytes may skip two only where this returns 1. UTF-8 has sequences of
// several bytes but no lead bytes in this sense, so 0xC3 gives 0.
TEST(CodePageConversion, LeadBytesAreThoseOfDoubleByteCodePagesOnly) {
  EXPECT_EQ(IsCodePageLeadByte(932, 0x93), 1);
  EXPECT_EQ(IsCodePageLeadByte(932, 0xE0), 1);
  EXPECT_EQ(IsCodePageLeadByte(932, 0xA1), 0);  // a half-width katakana, one byte
  EXPECT_EQ(IsCodePageLeadByte(932, 'a'), 0);
  EXPECT_EQ(IsCodePageLeadByte(936, 0xB0), 1);
  EXPECT_EQ(IsCodePageLeadByte(1252, 0xE9), 0);
  EXPECT_EQ(IsCodePageLeadByte(65001, 0xC3), 0);
  EXPECT_EQ(IsCodePageLeadByte(4242, 0x93), 0);
  EXPECT_EQ(GetAnsiCodePage(), 1252u);
}

}  // namespace

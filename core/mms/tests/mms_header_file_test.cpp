// The header-file reader over every dialect the services write: lines kept
// in order, part lines with their ids and headers, folded mail lines, and
// no control byte in any value.
#include "core/mms/mms_header_file.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "core/mms/mms_fields.h"
#include "testing/test_home.h"

namespace {

using Lines = std::vector<std::pair<std::string, std::string>>;

// Flattens the lines to name and value pairs, so one comparison covers names as spelled, values
// and order.
Lines LinesOf(const MmsHeaderFile& file) {
  Lines lines;
  for (const MmsHeaderLine& line : file.lines) lines.emplace_back(line.name, line.value);
  return lines;
}

TEST(MmsHeaderFileReader, TheWebFormsLinesAndPartsInOrder) {
  MmsHeaderFile file;
  std::string error;
  // The limit of 1 << 20 bytes comes with true, which makes a longer file an error instead of
  // cutting it.
  ASSERT_EQ(ReadMmsHeaderFile(std::string(QUOR_TEST_DATA) + "/web/WEB0002A.hdr", 1 << 20, true,
                              file, error),
            1)
      << error;
  ASSERT_EQ(file.lines.size(), 12u);
  EXPECT_EQ(LinesOf(file)[0],
            (std::pair<std::string, std::string>{"X-MMS-Message-type", "m-send-req"}));
  // The value holds a colon of its own, so a line is split at its first colon.
  EXPECT_EQ(LinesOf(file)[2].second, "+447700900002/TYPE=WAPP:Promo");
  ASSERT_EQ(file.parts.size(), 3u);
  EXPECT_EQ(file.parts[0].location, "WEB0002A.txt");
  EXPECT_EQ(file.parts[0].contentType, "text/plain");
  EXPECT_EQ(file.parts[0].charset, "utf-8");
  // A line without a type.
  EXPECT_EQ(file.parts[1].location, "WEB0002A\\photo.gif");
  EXPECT_EQ(file.parts[1].contentType, "");
  EXPECT_EQ(file.parts[2].contentType, "application/smil");
}

TEST(MmsHeaderFileReader, EveryDialectNamesItsField) {
  // One name of each dialect for the same fields.
  const std::vector<std::pair<std::string, uint8_t>> names = {
      {"Message-type", 0x8C},     {"X-Mms-Message-Type", 0x8C},   {"X-MMS-Message-type", 0x8C},
      {"MMS-version", 0x8D},      {"X-Mms-MMS-Version", 0x8D},    {"X-Mms-Mms-Version", 0x8D},
      {"Transaction-id", 0x98},   {"X-MMS-Transaction-ID", 0x98}, {"Read-reply", 0x90},
      {"X-MMS-Read-Reply", 0x90}, {"X-Mms-Read-Report", 0x90},    {"X-Mms-Message-ID", 0x8B},
      {"Expiry", 0x88},           {"X-Mms-Expiry", 0x88},
  };
  for (const auto& [name, code] : names) {
    MmsHeaderFile file;
    // The parser keeps the name as the dialect spells it; the field lookup below is what brings
    // the spellings together.
    ParseMmsHeaderText(name + ": v\r\n", file);
    ASSERT_EQ(file.lines.size(), 1u) << name;
    const MmsField* field = FindMmsFieldByName(file.lines[0].name);
    ASSERT_NE(field, nullptr) << name;
    EXPECT_EQ(field->code, code) << name;
  }
}

TEST(MmsHeaderFileReader, PartLinesIdsHeadersAndFoldedLines) {
  MmsHeaderFile file;
  // Each odd line has its own outcome. The Content-ID ahead of any part line has no part to belong
  // to and is dropped, as are the line without a colon and the one without a name. The empty line
  // does not end the headers, since Subject is still read after it. The last line counts although
  // it has no line end.
  ParseMmsHeaderText(
      "X-Quormedia-Content-ID: before any part\n"
      "Received: from a\r\n  by b\r\n\tid c\r\n"
      "no colon here\r\n\r\n: no name\r\n"
      "Subject:   padded   \r\n"
      "x-quormedia-content-location:  0001ABCD\\a b.jpg ; image/jpeg ; charset=\"iso-8859-1\" ; "
      "q=1\r\n"
      "X-Quormedia-Content-ID: <img1@host>\r\n"
      "X-Quormedia-Content-Header: X-Note: one: two\r\n"
      "X-Quormedia-Content-Header: broken\r\n"
      "X-Quormedia-Content-Location: plain.txt;;charset=utf-8\r\n"
      "X-Quormedia-Content-ID: \"quoted\"\r\n"
      "Subject: last",
      file);
  // A folded line joins the one before it with a single blank, whether it begins with two blanks
  // or a tab. Part lines do not appear among the ordinary lines.
  EXPECT_EQ(LinesOf(file),
            (Lines{{"Received", "from a by b id c"}, {"Subject", "padded"}, {"Subject", "last"}}));
  ASSERT_EQ(file.parts.size(), 2u);
  // The part line's name matches in any case. The location keeps its inner blank, while blanks
  // around the semicolons and the quotes around the charset go.
  EXPECT_EQ(file.parts[0].location, "0001ABCD\\a b.jpg");
  EXPECT_EQ(file.parts[0].contentType, "image/jpeg");
  EXPECT_EQ(file.parts[0].charset, "iso-8859-1");
  EXPECT_EQ(file.parts[0].contentId, "img1@host");
  // A part header needs a colon of its own: "X-Note: one: two" splits at the first one, and
  // "broken" is dropped.
  ASSERT_EQ(file.parts[0].headers.size(), 1u);
  EXPECT_EQ(file.parts[0].headers[0].name, "X-Note");
  EXPECT_EQ(file.parts[0].headers[0].value, "one: two");
  // In "plain.txt;;charset=utf-8" the empty second field leaves the type empty, and the charset is
  // still found after it.
  EXPECT_EQ(file.parts[1].contentType, "");
  EXPECT_EQ(file.parts[1].charset, "utf-8");
  EXPECT_EQ(file.parts[1].contentId, "quoted");
  ASSERT_NE(FindLastMmsHeaderLine(file, "SUBJECT"), nullptr);
  // Of the two Subject lines the later one wins, and the name is matched without regard to case.
  EXPECT_EQ(*FindLastMmsHeaderLine(file, "SUBJECT"), "last");
  EXPECT_EQ(FindLastMmsHeaderLine(file, "From"), nullptr);
}

TEST(MmsHeaderFileReader, ControlBytesNeverReachAValue) {
  MmsHeaderFile file;
  // The literal holds a NUL, so its length of 22 is given by hand; without it the string would end
  // at the NUL. It has to change with the text.
  const std::string text =
      std::string("Subject: a\x01z\x7F\x1B$B\0end\r\n", 22) + "To: +44\rBcc: +45\r\n";
  ParseMmsHeaderText(text, file);
  ASSERT_EQ(file.lines.size(), 2u);
  // 0x01, 0x7F and NUL each become a blank. ESC stays, as it opens the "$B" charset switch that a
  // value in ISO-2022-JP needs.
  EXPECT_EQ(file.lines[0].value, "a z \x1B$B end");
  // A lone CR is no line end: the "Bcc:" stays inside the To value.
  EXPECT_EQ(file.lines[1].value, "+44 Bcc: +45");
}

TEST(MmsHeaderFileReader, ALimitCutsOrRefuses) {
  const std::string home = MakeTestHome("mms-header-file");
  const std::string path = home + "/x.hdr";
  std::ofstream(path) << "Subject: one\r\nFrom: two\r\n";
  MmsHeaderFile file;
  std::string error;
  // "Subject: one" with its CR LF is exactly 14 bytes, so the cut falls between the two lines and
  // the first is read whole.
  EXPECT_EQ(ReadMmsHeaderFile(path, 14, false, file, error), 1);
  EXPECT_EQ(LinesOf(file), (Lines{{"Subject", "one"}}));
  EXPECT_EQ(ReadMmsHeaderFile(path, 14, true, file, error), 0);
  EXPECT_NE(error.find("longer than 14 bytes"), std::string::npos);
  // A missing file returns 0 just like one that is too long; the error text tells them apart.
  EXPECT_EQ(ReadMmsHeaderFile(home + "/none.hdr", 14, true, file, error), 0);
  EXPECT_NE(error.find("cannot open"), std::string::npos);
  RemoveTestHome(home);
}

}  // namespace

/*
 * Checks the conversion of WSP multipart entries to MIME and to multipart form data. Small
 * builders assemble entries octet by octet, ToMime and ToForm hand them to the converters, and the
 * tests compare the resulting content type, headers and body with exact text. The first tests
 * cover parameter formatting, the choice of transfer encoding, boundaries, limits, corrupt input
 * and form file names. The peer tests at the end write the converted message to a file and let
 * python3 parse it, so that the result is also judged by a reader that shares no code with the
 * converter.
 */
#include "core/mms/mime_convert.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/base/text_utils.h"
#include "core/mms/mms_reader.h"
#include "core/mms/transfer_encoding.h"
#include "core/wsp/wsp_header_scan.h"
#include "testing/peers.h"
#include "testing/python_peer.h"
#include "testing/test_home.h"

namespace {

// The default argument of ToMime and ToForm. Tests that need an option switched on or a fixed
// random number build their own copy, so this one stays unchanged.
const MimeSettings kSettings;

// Gives an empty string when the file can't be opened, which the caller has to check.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

// Takes ints because octets above 127 would be a narrowing error in a list of char. It also keeps
// a hexadecimal escape from swallowing the letters that follow it in a literal.
std::string Bytes(std::initializer_list<int> octets) {
  std::string s;
  for (int o : octets) s += static_cast<char>(o);
  return s;
}

// A NUL-terminated WSP text.
std::string T(std::string_view text) {
  return std::string(text) + '\0';
}

// A content-type value of the general form: Value-length, media, params.
std::string General(const std::string& inner) {
  // Lengths up to 30 fit in the octet itself. From 31 on the octet is 0x1F and the length follows
  // as a uintvar, which is a single octet below 128.
  if (inner.size() <= 30) return static_cast<char>(inner.size()) + inner;
  EXPECT_LT(inner.size(), 128u);  // a one-octet uintvar
  return "\x1f" + std::string(1, static_cast<char>(inner.size())) + inner;
}

// Without a boundary a single part comes back bare, its headers and body kept apart; with one, the
// part is wrapped between delimiters.
int ToMime(const std::string& entry, MimeEntity& out, std::string_view boundary = {},
           bool mm7Rule = false, const MimeSettings& settings = kSettings) {
  return ConvertMultipartToMIME(reinterpret_cast<const unsigned char*>(entry.data()), entry.size(),
                                out, boundary, mm7Rule, settings);
}

int ToForm(const std::string& entry, MimeEntity& out, std::string_view boundary = {},
           const MimeSettings& settings = kSettings) {
  return ConvertMultipartToFormData(reinterpret_cast<const unsigned char*>(entry.data()),
                                    entry.size(), out, boundary, settings);
}

// The WSP multipart body of `entries`, each (headers, data).
std::string MultipartBody(const std::vector<std::pair<std::string, std::string>>& entries) {
  // The leading octet is the entry count, written as 0 when it doesn't fit in one octet. The limit
  // test below also writes 0 before 1000 entries and still has them converted.
  std::string body(1, static_cast<char>(entries.size() < 128 ? entries.size() : 0));
  for (const auto& [headers, data] : entries) body += MakeMultipartEntry(headers, data);
  return body;
}

// The inner value is 27 octets: two codes, 17 for the type text with its zero, one code and 7 for
// the start. That is under 31, so General writes a single length octet.
const std::string kRelatedType =
    General(Bytes({0xB3, 0x89}) + T("application/smil") + Bytes({0x8A}) + T("<smil>"));
const std::string kMixedType = Bytes({0xA3});  // application/vnd.wap.multipart.mixed

}  // namespace

TEST(MimeConvert, ContentTypeValueWithEveryParameterItNames) {
  // Short integers carry their value in the low seven bits: 0xEA is 106, utf-8. Q is stored as
  // hundredths plus one, so 0x33 or 51 gives 0.50. A version octet holds the major number in three
  // bits and the minor in four, 15 meaning none: 0x9F is 1 and 0x92 is 1.2. The date 0x5F5E1000 is
  // 1600000000 seconds.
  const struct {
    const char* what;
    std::string field;  // the field code and its value
    std::string expected;
  } cases[] = {
      {"well-known code", Bytes({0x84, 0x9E}), "image/jpeg"},
      {"text", Bytes({0x84}) + T("audio/amr"), "audio/amr"},
      {"related with type and start", Bytes({0x84}) + kRelatedType,
       "application/vnd.wap.multipart.related; type=application/smil; start=<smil>"},
      {"charset 106", Bytes({0x84}) + General(Bytes({0x83, 0x81, 0xEA})),
       "text/plain; charset=utf-8"},
      {"charset not in the table", Bytes({0x84}) + General(Bytes({0x83, 0x81, 0x82})),
       "text/plain; charset=unknown"},
      {"Q, level, secure, size",
       Bytes({0x84}) + General(Bytes({0x83, 0x80, 0x33, 0x82, 0x9F, 0x90, 0x00, 0x96, 0x8A})),
       "text/plain; Q=0.50; version=1; secure; size=10"},
      {"level with a minor", Bytes({0x84}) + General(Bytes({0x83, 0x82, 0x92})),
       "text/plain; version=1.2"},
      {"1.4 name and filename",
       Bytes({0x84}) + General(Bytes({0x9E, 0x97}) + T("a b") + Bytes({0x98}) + T("x.jpg")),
       "image/jpeg; name=a b; filename=x.jpg"},
      {"untyped text and number",
       Bytes({0x84}) + General(Bytes({0x83}) + T("foo") + T("bar") + T("n") + Bytes({0x85})),
       "text/plain; foo=bar; n=5"},
      {"creation date", Bytes({0x84}) + General(Bytes({0x83, 0x93, 0x04, 0x5F, 0x5E, 0x10, 0x00})),
       "text/plain; creation-date=Sun, 13 Sep 2020 12:26:40 GMT"},
      {"an unknown code stepped over",
       Bytes({0x84}) + General(Bytes({0x83, 0xFE, 0x81, 0x81, 0xEA})), "text/plain; charset=utf-8"},
      {"a control octet ends the list",
       Bytes({0x84}) + General(Bytes({0x83, 0x81, 0xEA, 0x05, 0x81, 0xEA})),
       "text/plain; charset=utf-8"},
      {"line breaks in a value made blanks",
       Bytes({0x84}) + General(Bytes({0x83, 0x85}) + T("a\r\nb")), "text/plain; name=a  b"},
      {"a length past the end", Bytes({0x84, 0x10, 0x83}), ""},
  };
  for (const auto& c : cases) {
    const auto* p = reinterpret_cast<const unsigned char*>(c.field.data());
    // The range starts at the field code 0x84, not at the value. An empty result stands for a
    // value that can't be read, such as a length of 16 with one octet left.
    EXPECT_EQ(FormatContentTypeValue(p, p + c.field.size()), c.expected) << c.what;
  }
  const std::string field = Bytes({0x84}) + kRelatedType;
  const auto* p = reinterpret_cast<const unsigned char*>(field.data());
  // Room for 11 characters and the closing zero, which is exactly "application": the text is cut
  // to the buffer and still terminated.
  char small[12];
  FormatContentTypeValue(p, p + field.size(), small, sizeof small);
  EXPECT_STREQ(small, "application");
}

TEST(MimeConvert, SinglePartsTakeTheEncodingTheirDataNeeds) {
  // 104 octets, many above 127, become 140 base64 characters. That is enough to make the body
  // wrap, which the line length check at the end of this test needs.
  std::string jpeg = "\xFF\xD8\xFF\xE0";
  for (int i = 0; i < 100; ++i) jpeg += static_cast<char>(i * 7);
  // The tags sit on one line to show that breaks are added after them. The run of 100 blanks is
  // longer than a quoted-printable line may be, yet stays whole when that encoding is off.
  const std::string smil =
      "<smil><body><par><img src=\"a.jpg\"/></par></body></smil>" + std::string(100, ' ') + "<x/>";
  // The two settings are switched on separately: the first decides the SMIL rows, the second the
  // 8-bit text rows under the MM7 rule. Plain 8-bit text outside that rule is quoted even with
  // both off.
  MimeSettings mm4On;
  mm4On.mm4QuotedPrintableOK = true;
  MimeSettings mm7On;
  mm7On.mm7QuotedPrintableOK = true;
  // The last row is the subtle one. The image has a single octet above 127, but its bare line feed
  // and carriage return must survive, so it goes as base64: the seven octets 61 62 0A 63 64 0D 80
  // become "YWIKY2QNgA==".
  const struct {
    const char* what;
    std::string type;
    std::string data;
    bool mm7Rule;
    MimeSettings settings;
    std::string encodingLine;  // "" when none
    std::string body;          // "" when not pinned
  } cases[] = {
      {"jpeg", Bytes({0x9E}), jpeg, false, kSettings, "Content-Transfer-Encoding: base64\r\n", ""},
      {"SMIL, quoted-printable off", T("application/smil"), smil, false, kSettings, "",
       "<smil>\r\n<body>\r\n<par>\r\n<img src=\"a.jpg\"/>\r\n</par>\r\n</body>\r\n</smil>\r\n" +
           std::string(100, ' ') + "<x/>\r\n"},
      {"SMIL, quoted-printable on", T("application/smil"), smil, false, mm4On,
       "Content-Transfer-Encoding: quoted-printable\r\n", ""},
      {"8-bit text, MM7 rule, setting off", Bytes({0x83}), "caf\xE9 ol\xE9", true, kSettings, "",
       "caf\xE9 ol\xE9"},
      {"8-bit text, MM7 rule, setting on", Bytes({0x83}), "caf\xE9", true, mm7On,
       "Content-Transfer-Encoding: quoted-printable\r\n", "caf=E9"},
      {"8-bit text", Bytes({0x83}), "caf\xE9", false, kSettings,
       "Content-Transfer-Encoding: quoted-printable\r\n", "caf=E9"},
      {"an image with few marks keeps its line breaks", Bytes({0xA0}), "ab\ncd\r\x80", false,
       kSettings, "Content-Transfer-Encoding: base64\r\n", "YWIKY2QNgA==\r\n"},
  };
  for (const auto& c : cases) {
    MimeEntity mime;
    // The boundary is left empty, so the encoding line is found in the headers and the body is the
    // encoded data alone.
    ASSERT_EQ(ToMime(MakeMultipartEntry(c.type, c.data), mime, {}, c.mm7Rule, c.settings),
              kMimeConverted)
        << c.what;
    if (c.encodingLine.empty()) {
      EXPECT_EQ(mime.headers.find("Content-Transfer-Encoding"), std::string::npos) << c.what;
    } else {
      EXPECT_NE(mime.headers.find(c.encodingLine), std::string::npos) << c.what;
    }
    if (!c.body.empty()) {
      EXPECT_EQ(mime.body, c.body) << c.what;
    }
  }
  // Base64 lines of 80 characters.
  MimeEntity mime;
  // The first line break stands after 80 characters; the remaining 60 of the 140 go on the second
  // line.
  ASSERT_EQ(ToMime(MakeMultipartEntry(Bytes({0x9E}), jpeg), mime), kMimeConverted);
  EXPECT_EQ(mime.body.find("\r\n"), 80u);
  EXPECT_EQ(mime.contentType, "image/jpeg");
}

TEST(MimeConvert, OneTextPartGivenABoundaryIsAWholeOnePartBody) {
  MimeEntity mime;
  ASSERT_EQ(ToMime(MakeMultipartEntry(Bytes({0x83}), "Hello there"), mime, "b0"), kMimeConverted);
  EXPECT_EQ(mime.contentType, "text/plain");
  // With a boundary the part's header lines move into the body, between the delimiter and the
  // blank line, so none are left to send outside it.
  EXPECT_EQ(mime.headers, "");
  EXPECT_EQ(mime.body, "--b0\r\nContent-Type: text/plain\r\n\r\nHello there\r\n--b0--\r\n");
}

TEST(MimeConvert, NestingAndEntryCountsBeyondTheLimitsAreRefused) {
  // The text leaf isn't counted as a level: nested(8) is eight multiparts around one leaf, each
  // holding a count octet of 1 and the next entry.
  const auto nested = [](int levels) {
    std::string entry = MakeMultipartEntry(Bytes({0x83}), "leaf");
    for (int i = 0; i < levels; ++i)
      entry = MakeMultipartEntry(kMixedType, std::string(1, '\x01') + entry);
    return entry;
  };
  // The count octet is 0 whatever the number of entries, so the limit has to be applied to the
  // entries actually found.
  const auto wide = [](size_t entries) {
    std::string body(1, '\0');
    for (size_t i = 0; i < entries; ++i) body += MakeMultipartEntry(Bytes({0x83}), "x");
    return MakeMultipartEntry(kMixedType, body);
  };
  const struct {
    const char* what;
    std::string entry;
    int expected;
  } cases[] = {
      {"8 levels", nested(8), kMimeConverted},
      {"9 levels", nested(9), kMimeRefused},
      {"1000 entries", wide(1000), kMimeConverted},
      {"1001 entries", wide(1001), kMimeRefused},
  };
  for (const auto& c : cases) {
    MimeEntity mime;
    MimeEntity form;
    EXPECT_EQ(ToMime(c.entry, mime), c.expected) << c.what;
    EXPECT_EQ(ToForm(c.entry, form), c.expected) << c.what;
    if (c.expected == kMimeRefused) {
      // A refusal leaves the outputs empty, so a caller can't send half a message by mistake.
      EXPECT_TRUE(mime.body.empty() && mime.contentType.empty()) << c.what;
      EXPECT_TRUE(form.body.empty() && form.contentType.empty()) << c.what;
    }
  }
}

TEST(MimeConvert, CorruptEntriesLeaveNothingOrAnEmptyPart) {
  MimeEntity mime;
  // Data longer than the entry.
  std::string cut = MakeMultipartEntry(Bytes({0x83}), "hello");
  // The length octets still announce five octets of data while four are left.
  cut.pop_back();
  // Text from an earlier conversion has to be cleared by a failing one.
  mime.body = "stale";
  EXPECT_EQ(ToMime(cut, mime), kMimeCorrupt);
  EXPECT_TRUE(mime.body.empty() && mime.headers.empty() && mime.contentType.empty());
  EXPECT_EQ(ToMime("", mime), kMimeCorrupt);

  // The second entry runs past the data: the first is kept, the body closed.
  std::string body = MultipartBody({{Bytes({0x83}), "one"}}) + Bytes({0x01, 0x7F, 0x83});
  // The added octets announce one octet of headers and 127 of data, with no data behind them.
  // Damage inside a multipart only ends its list, whereas a damaged outer entry is reported as
  // corrupt.
  ASSERT_EQ(ToMime(MakeMultipartEntry(kMixedType, body), mime, "b"), kMimeConverted);
  EXPECT_EQ(mime.body, "--b\r\nContent-Type: text/plain\r\n\r\none\r\n--b--\r\n");

  // An entry without a content type is an empty part between its boundaries.
  body = MultipartBody({{"", "nothing"}, {Bytes({0x83}), "two"}});
  // The data "nothing" is dropped along with its entry, but the entry's delimiter is still
  // written, so the second part keeps its position.
  ASSERT_EQ(ToMime(MakeMultipartEntry(kMixedType, body), mime, "b"), kMimeConverted);
  EXPECT_EQ(mime.body, "--b\r\n--b\r\nContent-Type: text/plain\r\n\r\ntwo\r\n--b--\r\n");
}

TEST(MimeConvert, FormDataNamesEveryPartAndCountsUtf8Octets) {
  MimeSettings fixed;
  // A fixed number makes the names given to unnamed parts predictable: 0x1234ABCD becomes
  // "1234ABCD" plus the extension of the type.
  fixed.nextRandom = [] { return 0x1234ABCDu; };
  // The name comes from Filename (0x86), then Name (0x85), then Content-Location (0x8E), then the
  // random number; marks inside it are escaped. Text is turned into UTF-8 before it is counted:
  // four latin-1 octets become five, and four UCS-2 octets for two characters become three. The
  // UCS-2 charset number is the two-octet integer 0x03E8, or 1000.
  const struct {
    const char* what;
    std::string type;
    std::string headers;
    std::string data;
    std::string contentType;
    std::string disposition;
    std::string body;
  } cases[] = {
      {"no name at all", Bytes({0x9D}), "", "GIF89a", "image/gif", "filename=\"1234ABCD.gif\"",
       "GIF89a"},
      {"Filename before Name before location",
       General(Bytes({0x9E, 0x85}) + T("n.jpg") + Bytes({0x86}) + T("f.jpg")),
       Bytes({0x8E}) + T("l.jpg"), "x", "image/jpeg", "filename=\"f.jpg\"", "x"},
      {"Name before location", General(Bytes({0x9E, 0x85}) + T("n.jpg")),
       Bytes({0x8E}) + T("l.jpg"), "x", "image/jpeg", "filename=\"n.jpg\"", "x"},
      {"location", Bytes({0x9E}), Bytes({0x8E}) + T("l \"q\".jpg"), "x", "image/jpeg",
       "filename=\"l \\\"q\\\".jpg\"", "x"},
      {"latin-1 text", General(Bytes({0x83, 0x81, 0x84})), "", "caf\xE9", "text/plain",
       "filename=\"1234ABCD.txt\"\r\nContent-Length: 5\r\n", "caf\xC3\xA9"},
      {"UCS-2 text", General(Bytes({0x83, 0x81, 0x02, 0x03, 0xE8})), "",
       std::string("\0h\0\xE9", 4), "text/plain", "Content-Length: 3\r\n", "h\xC3\xA9"},
  };
  for (const auto& c : cases) {
    MimeEntity form;
    ASSERT_EQ(ToForm(MakeMultipartEntry(c.type + c.headers, c.data), form, {}, fixed),
              kMimeConverted)
        << c.what;
    EXPECT_EQ(form.contentType, c.contentType) << c.what;
    EXPECT_NE(form.headers.find("Content-Disposition: form-data; name=\"MMSFile[]\"; "),
              std::string::npos)
        << c.what;
    EXPECT_NE(form.headers.find(c.disposition), std::string::npos) << c.what << form.headers;
    EXPECT_EQ(form.body, c.body) << c.what;
  }
  MimeEntity form;
  ASSERT_EQ(ToForm(MakeMultipartEntry(Bytes({0x83}), "hi"), form, "f"), kMimeConverted);
  // No fixed random number is passed here, so the file name isn't pinned; the expected body is
  // built from the headers the converter returned.
  EXPECT_EQ(form.body,
            "--f\r\nContent-Type: text/plain\r\n" + form.headers + "\r\nhi\r\n--f--\r\n");
  // A multipart keeps only its boundary; each part is named.
  ASSERT_EQ(ToForm(MakeMultipartEntry(kRelatedType, MultipartBody({{Bytes({0x83}), "a"}})), form,
                   "f", fixed),
            kMimeConverted);
  // The type and start parameters of kRelatedType are gone, unlike in the MIME conversion, where
  // they are kept.
  EXPECT_EQ(form.contentType, "multipart/related; boundary=\"f\"");
  EXPECT_EQ(form.body,
            "--f\r\nContent-Type: text/plain\r\nContent-Disposition: form-data; "
            "name=\"MMSFile[]\"; filename=\"1234ABCD.txt\"\r\nContent-Length: 1\r\n\r\na\r\n"
            "--f--\r\n");
}

// python3's email package reads the converted message part by part, and
// each part's bytes are the WSP part's.
class MimeConvertPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!PythonModuleInstalled("email")) SKIP_WITHOUT_PEER("python3 email");
    home_ = MakeTestHome("mime-peer");
    ASSERT_FALSE(home_.empty());
  }
  void TearDown() override { RemoveTestHome(home_); }

  // The lines python prints for `mime`, each split at its TABs.
  std::vector<std::vector<std::string>> Parse(const MimeEntity& mime) {
    const std::string path = home_ + "/mail.eml";
    // The header lines already end in CRLF, so the one added after them makes the blank line
    // before the body. The stream closes with the statement, before python opens the file.
    std::ofstream(path, std::ios::binary) << "Content-Type: " << mime.contentType << "\r\n"
                                          << mime.headers << "\r\n"
                                          << mime.body;
    const std::string out = PythonOutput(std::string(QUOR_TEST_DATA) + "/parse_mime.py", {path});
    std::vector<std::vector<std::string>> rows;
    // Each printed line becomes a row whose first field names its kind, such as "multipart",
    // "part" or "defect".
    for (std::string_view line : SplitLines(out)) {
      if (line.empty()) continue;
      std::vector<std::string> fields;
      size_t start = 0;
      // The loop takes the fields that end at a TAB; the rest of the line, possibly empty, is the
      // last field and is added after it.
      for (size_t tab; (tab = line.find('\t', start)) != std::string_view::npos; start = tab + 1)
        fields.emplace_back(line.substr(start, tab - start));
      fields.emplace_back(line.substr(start));
      rows.push_back(fields);
    }
    return rows;
  }

  std::string home_;
};

TEST_F(MimeConvertPeer, EmailPackageReadsEachPartOfTheRelatedFixture) {
  const std::string pdu = ReadFile(std::string(QUOR_TEST_DATA) + "/m_retrieve_conf_related.bin");
  ASSERT_FALSE(pdu.empty());
  const auto* p = reinterpret_cast<const unsigned char*>(pdu.data());
  unsigned char field[256];
  size_t fieldLength = 0;
  ASSERT_EQ(FindMmsHeaderField(p, pdu.size(), 0x84, field, &fieldLength, sizeof field), 1);
  const size_t bodyAt = FindMmsBody(p, pdu.size());
  // The copied field begins with its code, which is dropped. The content type then serves as the
  // entry's headers and the whole PDU body as its data, so the converter sees the message as one
  // multipart entry.
  const std::string entry = MakeMultipartEntry(
      std::string(reinterpret_cast<char*>(field) + 1, fieldLength - 1), pdu.substr(bodyAt));

  // The WSP parts as the codec's reader sees them.
  std::vector<std::string> data;
  // The expected data is read with MmsReader instead of the converter under test. The count is
  // read only to move past it to the first entry.
  MmsReader body{p + bodyAt, p + pdu.size()};
  uint32_t count = 0;
  ASSERT_TRUE(body.ReadUintvar(count));
  for (MmsReader h{}, d{}; body.ReadPartEntry(h, d);)
    data.emplace_back(reinterpret_cast<const char*>(d.pos), d.Left());
  ASSERT_EQ(data.size(), 3u);

  MimeEntity mime;
  ASSERT_EQ(ToMime(entry, mime), kMimeConverted);
  const auto rows = Parse(mime);
  // One row for the multipart itself and one for each of its three parts, in document order.
  ASSERT_EQ(rows.size(), 4u);
  ASSERT_EQ(rows[0].size(), 5u);
  EXPECT_EQ(rows[0][0], "multipart");
  EXPECT_EQ(rows[0][1], "multipart/related");
  EXPECT_EQ(rows[0][3], "application/smil");
  EXPECT_EQ(rows[0][4], "<smil>");
  const char* types[] = {"application/smil", "image/gif", "text/plain"};
  const char* ids[] = {"<smil>", "<img1>", "<txt1>"};
  const char* locations[] = {"pres.smil", "-", "text.txt"};
  for (size_t i = 0; i < 3; ++i) {
    const auto& row = rows[i + 1];
    ASSERT_EQ(row.size(), 6u) << i;
    EXPECT_EQ(row[1], types[i]) << i;
    EXPECT_EQ(row[2], ids[i]) << i;
    EXPECT_EQ(row[3], locations[i]) << i;
    std::string expected = data[i];
    // With the default settings SMIL isn't encoded but gets line breaks after its tags, so the
    // same step is applied to the expected data.
    if (i == 0) expected = BreakLinesAfterTags(expected);  // SMIL sent as it is
    EXPECT_EQ(row[5], HexOctetsText(expected, true)) << i;
  }
  EXPECT_NE(rows[3][4].find("X-Custom"), std::string::npos);
}

TEST_F(MimeConvertPeer, EveryOctetSurvivesAndNoHeaderLineIsInjected) {
  std::string all;
  // The counter is an int because an unsigned char would wrap at 255 and never reach the end of
  // the loop.
  for (int c = 0; c < 256; ++c) all += static_cast<char>(c);
  // A blank before a line break and octets above 127 are what a careless text encoding loses or
  // alters.
  std::string text = "line one\r\nline two caf\xC3\xA9 \r\n";
  // A line break inside a value would start a header line of its own if it were copied as it
  // stands.
  const std::string evil = "x\r\nX-MIRELSMTP-RCPT-TO: victim@example.net";
  // The value goes into the part's name, its location and the value of an application header; the
  // outer multipart adds it as a Content-ID, so four ways into the header lines are tried.
  const std::string inner = MultipartBody({
      {General(Bytes({0x9E, 0x85}) + T(evil)) + Bytes({0x8E}) + T(evil) + T("X-Note") + T(evil),
       all},
      {General(Bytes({0x83, 0x81, 0xEA})), text},
  });
  const std::string outer = MultipartBody(
      {{kMixedType, inner}, {Bytes({0x83}) + Bytes({0xC0}) + T("\"<" + evil + ">"), "t"}});
  MimeEntity mime;
  ASSERT_EQ(ToMime(MakeMultipartEntry(kRelatedType, outer), mime), kMimeConverted);
  // The text may still appear inside a value; what must not appear is the name at the start of a
  // line.
  EXPECT_EQ(mime.body.find("\r\nX-MIRELSMTP"), std::string::npos);
  EXPECT_EQ(mime.headers.find("\r\nX-MIRELSMTP"), std::string::npos);

  const auto rows = Parse(mime);
  std::vector<std::vector<std::string>> parts;
  // Multipart rows are passed over, which leaves the two inner parts and then the outer text part,
  // in document order.
  for (const auto& row : rows) {
    EXPECT_NE(row[0], "defect") << row[1];
    if (row[0] == "part") parts.push_back(row);
  }
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0][1], "image/jpeg");
  // The full list of header names is compared, so an injected line would also show up as one name
  // too many.
  EXPECT_EQ(parts[0][4], "Content-Type,Content-location,X-Note,Content-Transfer-Encoding");
  EXPECT_EQ(parts[0][5], HexOctetsText(all, true));
  EXPECT_EQ(parts[1][5], HexOctetsText(text, true));
  EXPECT_EQ(parts[2][4], "Content-Type,Content-ID");
}

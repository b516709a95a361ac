// The MM7 readers: elements by path with and without namespace prefixes,
// nested elements and empty ones, never past the text's end; recipients
// with their display-only marks; line-break removal; id escaping both ways.
#include "relay/core/mm7_xml.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Hands literal XML to the MM7 readers and compares what comes back. Find turns a result other
// than 1 from FindXmlElement into "(none)", so that a missing element can be told from an empty
// one, whose content is "". The recipient tests work one level higher: ParseMM7Recipients adds its
// entries to a list, which is why the list is cleared between calls.
std::string Find(const char* path, size_t index, std::string_view text) {
  std::string_view content;
  return FindXmlElement(path, index, text, content) == 1 ? std::string(content) : "(none)";
}

TEST(Mm7Xml, ElementsAreFoundByPathIgnoringCaseAndPrefixes) {
  // The quoted attributes of TransactionID hold "/>" and ">", which must not be taken for the end
  // of the tag. The spaces around T-1 are there to be trimmed.
  const std::string doc =
      "<env:Envelope><env:Body><mm7:SubmitReq xmlns:mm7=\"urn:x\">\r\n"
      "  <mm7:TransactionID a=\"/>\" b='>'> T-1 </mm7:TransactionID>\r\n"
      "  <SenderAddress><Number>+4477</Number></SenderAddress>\r\n"
      "  <Subject/><Priority>High</Priority>\r\n"
      "  <Recipients><To><Number>1</Number></To><To><Number>2</Number></To></Recipients>\r\n"
      "  <SubmitReqX>no</SubmitReqX>\r\n"
      "</mm7:SubmitReq></env:Body></env:Envelope>";
  struct Case {
    const char* path;
    size_t index;
    const char* content;
  };
  // The index counts matches from 0: with two To elements, 1 gives the second and 2 gives nothing.
  // A path may start at any depth, as "transactionid" does.
  const Case cases[] = {
      {"transactionid", 0, "T-1"},
      {"Envelope/Body/SubmitReq/Priority", 0, "High"},
      {"SenderAddress", 0, "<Number>+4477</Number>"},
      {"Subject", 0, ""},
      {"Recipients/To", 1, "<Number>2</Number>"},
      {"Recipients/To", 2, "(none)"},
      {"SubmitReqX", 0, "no"},
      {"Submit", 0, "(none)"},  // the character after the name is a letter
      {"Missing", 0, "(none)"},
      {"", 0, "(none)"},
  };
  for (const Case& c : cases) EXPECT_EQ(Find(c.path, c.index, doc), c.content) << c.path;
  // The outer element of the same name holds the inner one.
  EXPECT_EQ(Find("a", 0, "<a>x<a>y</a>z</a>"), "x<a>y</a>z");
  // An element never closed is not found.
  EXPECT_EQ(Find("a", 0, "<a>x<b>y"), "(none)");

  std::string text;
  // With true the text of the nested Number comes back without its tags, where Find above gave the
  // tags too.
  EXPECT_EQ(GetXmlElementText("SenderAddress", true, doc, text, 250), 1);
  EXPECT_EQ(text, "+4477");
  // The limit leaves room for one character less than its number: 3 cuts "T-1" to "T-".
  EXPECT_EQ(GetXmlElementText("TransactionID", false, doc, text, 3), 1);
  EXPECT_EQ(text, "T-");
  // The text still holds "T-" from the call before, so this also shows that a failed search
  // empties it.
  EXPECT_EQ(GetXmlElementText("Nothing", false, doc, text, 250), 0);
  EXPECT_EQ(text, "");
}

TEST(Mm7Xml, ReadersStopAtTheEndOfTheirText) {
  // Exact-size heap copies: the sanitizer catches any read past the end.
  for (const std::string doc :
       {"<a", "<a x=\"", "<a>", "<a></", "<a><b", "<Recipients><To>+4", "<a x='1'/", "<ns:"}) {
    // A std::string keeps a null after its last character, which would hide a read of one byte too
    // many; the vector has no such spare byte.
    const std::vector<char> copy(doc.begin(), doc.end());
    const std::string_view view(copy.data(), copy.size());
    std::string_view content;
    FindXmlElement("a", 0, view, content);
    FindXmlElement("Recipients/To", 0, view, content);
    MmsRecipientList table;
    ParseMM7Recipients(view, table);
    std::string text;
    GetXmlElementText("a", true, view, text, 100);
    // A recipient cut off in the middle, like "+4", must not be taken for an address.
    EXPECT_TRUE(table.empty()) << doc;
  }
}

TEST(Mm7Xml, RecipientsCarryTheirKindAndDisplayMark) {
  const std::string doc =
      "<Recipients>"
      "<To><Number>+447700900001</Number><RFC2822Address>a&amp;b@example.com</RFC2822Address>"
      "<Number displayOnly=\"true\">+447700900002</Number></To>"
      "<Cc><Number displayOnly='TRUE'>+447700900003</Number><ShortCode>12345</ShortCode></Cc>"
      "<Bcc><Number displayOnly = true>+447700900004</Number><Number>+447700900005</Number></Bcc>"
      "</Recipients>";
  MmsRecipientList table;
  ParseMM7Recipients(doc, table);
  // The display-only Bcc number ending in 0004 gives no entry, while display-only To and Cc
  // numbers are kept as D-TO and D-CC. Addresses with an @ get no /TYPE=PLMN; a short code does.
  const MmsRecipientList expected = {
      "TO: +447700900001/TYPE=PLMN",   "TO: a&b@example.com", "D-TO: +447700900002/TYPE=PLMN",
      "D-CC: +447700900003/TYPE=PLMN", "CC: 12345/TYPE=PLMN", "BCC: +447700900005/TYPE=PLMN"};
  EXPECT_EQ(table, expected);

  // The early forms: bare Recipient elements, only when no To/Cc/Bcc.
  table.clear();
  ParseMM7Recipients("<Recipient>+447700900009</Recipient><Recipient>x@y.z</Recipient>", table);
  EXPECT_EQ(table, (MmsRecipientList{"TO: +447700900009/TYPE=PLMN", "TO: x@y.z"}));
  table.clear();
  ParseMM7Recipients("<Recipient>+1</Recipient><Recipients><To>+2</To></Recipients>", table);
  EXPECT_EQ(table, (MmsRecipientList{"TO: +2/TYPE=PLMN"}));
  // An address is cut at 999 characters.
  table.clear();
  // The suffix is added after the cut, so it stays whole behind the 999 digits.
  ParseMM7Recipients("<Recipients><To>" + std::string(1200, '7') + "</To></Recipients>", table);
  ASSERT_EQ(table.size(), 1u);
  EXPECT_EQ(table[0], "TO: " + std::string(999, '7') + "/TYPE=PLMN");
}

TEST(Mm7Xml, LineBreaksAndIdsAndDeclarations) {
  // The indentation after a line break goes with it, but the space before y follows no break and
  // stays.
  std::string text = "<a>\r\n  <b>x</b>\n\t<c/> y\r\n";
  RemoveCRLF(text);
  EXPECT_EQ(text, "<a><b>x</b><c/> y");

  const std::string id = "20261219/13/0A1B2C3D@mms";
  EXPECT_EQ(EscapeIDChars(id), "20261219-x2Fx-13-x2Fx-0A1B2C3D-x40x-mms");
  EXPECT_EQ(UnescapeIDChars(EscapeIDChars(id)), id);
  // Bytes outside ASCII are escaped one by one, so the two bytes of one UTF-8 letter give two
  // escapes.
  EXPECT_EQ(EscapeIDChars("a b<\xC3\xA9"), "a-x20x-b-x3Cx--xC3x--xA9x-");
  // 4G is not hexadecimal and the second sequence lacks its closing hyphen, so both stay as they
  // are; the third is complete and gives A.
  EXPECT_EQ(UnescapeIDChars("-x4Gx- -x41x -x41x-"), "-x4Gx- -x41x A");

  EXPECT_TRUE(HasXmlDeclarations("<?xml?><!DOCTYPE x [<!ENTITY a \"b\">]><x/>"));
  EXPECT_TRUE(HasXmlDeclarations("<x><!entity a 'b'></x>"));
  // The word inside a comment does not count, since it does not directly follow "<!".
  EXPECT_FALSE(HasXmlDeclarations("<x><!-- DOCTYPE --></x>"));
}

}  // namespace

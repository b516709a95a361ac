// The tolerant XML scanners: their own rules, and a PAP control document
// read as python3's xml.etree reads it.
#include "core/wsp/xml_scan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/peers.h"
#include "testing/python_peer.h"
#include "testing/wait_for.h"

namespace {

// The position that one call returns is where the next search starts, and nullptr ends the walk.
// The same string is refilled on each round, so its content is copied into the vector.
std::vector<std::string> TagNames(const char* text) {
  std::vector<std::string> names;
  std::string name;
  for (const char* p = XmlFindNextTag(text, name); p != nullptr; p = XmlFindNextTag(p, name))
    names.push_back(name);
  return names;
}

TEST(XmlFindNextTag, NamesEachTagAndSkipsDeclarations) {
  EXPECT_EQ(TagNames("<?xml version=\"1.0\"?><!DOCTYPE pap><pap><push-message push-id=\"a\">"),
            (std::vector<std::string>{"?xml", "pap", "push-message"}));
  // An end tag keeps its slash in the name, blanks before a name are skipped, and "<>" has no name
  // and is passed over.
  EXPECT_EQ(TagNames("<a/><b></b>< c ><>"), (std::vector<std::string>{"a", "b", "/b", "c"}));
  // Tags inside a comment are not reported. A CDATA section shows up once under its opening
  // marker, and the <w> within it is not taken for a tag.
  EXPECT_EQ(TagNames("<!-- <x> <y> --><z><![CDATA[<w>]]><v>"),
            (std::vector<std::string>{"z", "![CDATA[", "v"}));
  EXPECT_EQ(TagNames("text <"), std::vector<std::string>{});
  EXPECT_EQ(TagNames(""), std::vector<std::string>{});
  // A name is cut at 100 characters, so the 150 here come back as 100.
  const std::string longName = "<" + std::string(150, 'n') + ">";
  EXPECT_EQ(TagNames(longName.c_str()), std::vector<std::string>{std::string(100, 'n')});
}

// One call and its expected outcome: n counts attributes from 1, and name and value are compared
// only where found is 1.
struct AttributeCase {
  const char* tag;
  int n;
  int found;
  const char* name;
  const char* value;
};

TEST(XmlGetAttribute, ReadsQuotedBareAndOddAttributes) {
  // The odd cases fix the tolerant rules: a word without "=" joins the next name ("x y"), a bare
  // value ends at a slash ("b/c" gives "b"), the other kind of quote may stand inside a quoted
  // value, and a last name without a value counts with an empty one.
  const AttributeCase cases[] = {
      {"address address-value='wappush=123/type=user'/>", 1, 1, "address-value",
       "wappush=123/type=user"},
      {"address address-value='wappush=123/type=user'/>", 2, 0, "", ""},
      {"a x=1 y=2>", 2, 1, "y", "2"},
      {"a x y=2>", 1, 1, "x y", "2"},
      {"a x = \"it's\" >", 1, 1, "x", "it's"},
      {"a x=b/c>", 1, 1, "x", "b"},
      {"a x=\"v \" y>", 2, 1, "y", ""},
      {"a x=1>", 0, 0, "", ""},
      {"/a>", 1, 0, "", ""},
      {"![CDATA[ x=1 ]]>", 1, 0, "", ""},
  };
  for (const AttributeCase& c : cases) {
    // Both outputs start out filled, so a scanner that reports an attribute but leaves an output
    // untouched fails the comparison, above all where the expected value is empty.
    std::string name = "stale";
    std::string value = "stale";
    EXPECT_EQ(XmlGetAttribute(c.tag, c.n, name, value), c.found) << c.tag << " " << c.n;
    if (c.found == 1) {
      EXPECT_EQ(name, c.name) << c.tag;
      EXPECT_EQ(value, c.value) << c.tag;
    }
  }
}

TEST(XmlScanners, FindTheTagsAndAttributesPythonFindsInAPapDocument) {
  if (!PythonAvailable()) SKIP_WITHOUT_PEER("python3");
  const std::string path = std::string(QUOR_TEST_DATA) + "/pap_push.xml";
  const std::string text = ReadTextFile(path);
  // An unreadable or empty document would leave nothing to compare, so the test stops here.
  ASSERT_FALSE(text.empty());
  std::string ours;
  std::string tag;
  // The position of a tag serves twice: XmlGetAttribute reads the attributes from it, and the next
  // search goes on from it.
  for (const char* p = XmlFindNextTag(text.c_str(), tag); p != nullptr;
       p = XmlFindNextTag(p, tag)) {
    if (tag[0] == '/' || tag[0] == '?' || tag[0] == '!')
      continue;  // elements only, as python lists them
    ours += tag + "\n";
    std::string name;
    std::string value;
    // Attributes are asked for by number until the result is no longer 1, so they are listed in
    // document order, which the text comparison with python depends on.
    for (int n = 1; XmlGetAttribute(p, n, name, value) == 1; ++n)
      ours += "  " + name + "=" + value + "\n";
  }
  const std::string python = PythonOutput(std::string(QUOR_TEST_DATA) + "/xml_tags.py", {path});
  ASSERT_FALSE(python.empty());
  EXPECT_EQ(ours, python);
}

}  // namespace

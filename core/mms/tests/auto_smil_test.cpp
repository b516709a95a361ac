// The generated SMIL: par grouping, the par tags, the regions, and python3's
// xml.etree reading the result as XML.
#include "core/mms/auto_smil.h"

#include <fstream>

#include "testing/peers.h"
#include "testing/run_command.h"
#include "testing/test_home.h"

namespace {

// The text gets a par of its own instead of joining the image before it. "d.amr" joins "c.gif",
// whose par has no sound yet; "e.amr" finds that place taken and gets its own par.
TEST(AutoSmil, ImageTextImageMakeThreeParsAndAudioJoinsTheImage) {
  const std::vector<AutoSmilPart> parts = {{"a.jpg", "image/jpeg"},
                                           {"b.txt", "text/plain"},
                                           {"c.gif", "image/gif"},
                                           {"d.amr", "audio/amr"},
                                           {"e.amr", "audio/amr"}};
  AutoSmilSettings s;
  EXPECT_EQ(BuildAutoSmil(parts, s),
            "<smil>\r\n<head>\r\n<layout>\r\n"
            "<region id=\"Image\" height=\"100%\" width=\"100%\" fit=\"meet\"/>\r\n"
            "<region id=\"Text\" height=\"100%\" width=\"100%\" fit=\"scroll\"/>\r\n"
            "</layout>\r\n</head>\r\n<body>\r\n"
            "<par dur=\"5s\">\r\n<img src=\"a.jpg\" region=\"Image\"/>\r\n</par>\r\n"
            "<par dur=\"3s\">\r\n<text src=\"b.txt\" region=\"Text\"/>\r\n</par>\r\n"
            "<par dur=\"5s\">\r\n<img src=\"c.gif\" region=\"Image\"/>\r\n"
            "<audio src=\"d.amr\"/>\r\n</par>\r\n"
            "<par dur=\"5s\">\r\n<audio src=\"e.amr\"/>\r\n</par>\r\n"
            "</body>\r\n</smil>\r\n");
}

// Covers the other kinds too: a video lasts 11 seconds by default, and a type that is neither
// text, image, audio nor video becomes a "ref" of 5 seconds.
TEST(AutoSmil, OldFormatHasNoHeadAndNoRegions) {
  AutoSmilSettings s;
  s.oldFormat = true;
  EXPECT_EQ(BuildAutoSmil(
                {{"t.txt", "text/plain"}, {"v.3gp", "video/3gpp"}, {"x.bin", "application/x"}}, s),
            "<smil>\r\n<body>\r\n"
            "<par dur=\"3s\">\r\n<text src=\"t.txt\"/>\r\n</par>\r\n"
            "<par dur=\"11s\">\r\n<video src=\"v.3gp\"/>\r\n</par>\r\n"
            "<par dur=\"5s\">\r\n<ref src=\"x.bin\"/>\r\n</par>\r\n"
            "</body>\r\n</smil>\r\n");
  // The capitals check that the content type is compared without regard to case.
  EXPECT_EQ(HasSmilPart({{"p.smil", "Application/SMIL"}}), 1);
  EXPECT_EQ(HasSmilPart({{"p.txt", "text/plain"}}), 0);
}

// Unescaped, the quote would end the attribute early. A real XML parser reads the name back, so
// the test does not depend on which escapes are written.
TEST(AutoSmil, ANameWithQuotesStaysOneAttribute) {
  const std::string home = MakeTestHome("smil");
  const std::string path = home + "/p.smil";
  // The unnamed stream closes at the end of this statement, so the file is complete before python3
  // opens it.
  std::ofstream(path) << BuildAutoSmil({{"a\"b<c>.jpg", "image/jpeg"}}, AutoSmilSettings{});
  bool ok = false;
  // Python's error output is captured too: the skip below searches it, and a failure prints it.
  const std::string src = RunCommand(
      "python3 -c \"import sys,xml.etree.ElementTree as E; "
      "print(E.parse(sys.argv[1]).getroot().find('body/par/img').get('src'))\" " +
          path + " 2>&1",
      &ok);
  // Comes before the skip and the checks, so the directory is removed whichever way the test ends.
  RemoveTestHome(home);
  if (!ok && src.find("No such file") != std::string::npos) SKIP_WITHOUT_PEER("python3");
  EXPECT_TRUE(ok) << src;
  EXPECT_EQ(src, "a\"b<c>.jpg\n");
}

}  // namespace

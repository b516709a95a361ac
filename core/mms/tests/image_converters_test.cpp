// identify and convert as the gateway and the relay run them.  The images
// are made by Debian's ImageMagick itself outside the policy; the sizes are
// read back by identify outside our code.
#include "core/mms/image_converters.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "core/mms/outside_programs_testing.h"
#include "testing/peers.h"
#include "testing/run_command.h"
#include "testing/test_home.h"

namespace {

// Blanks around the size and a capital X are accepted. A zero or a missing number makes both
// results 0, and reading stops after the second number, so "8x88x8" gives 8 and 88.
TEST(ParseImageSize, ReadsWidthAndHeightOrNothing) {
  struct Case {
    const char* text;
    int32_t width, height;
  } const kCases[] = {
      {"120x90", 120, 90}, {"  640X480\n", 640, 480}, {"0x90", 0, 0}, {"", 0, 0}, {"120", 0, 0},
      {"x90", 0, 0},       {"8x88x8", 8, 88},
  };
  for (const Case& c : kCases) {
    // Starting at -1 shows that ParseImageSize writes zeros itself when it finds no size, rather
    // than leaving the caller's values.
    int32_t w = -1, h = -1;
    ParseImageSize(c.text, &w, &h);
    EXPECT_EQ(w, c.width) << c.text;
    EXPECT_EQ(h, c.height) << c.text;
  }
}

// The flag appends "[0]", ImageMagick's selector for the first frame. The extension is matched
// without regard to case and only in the last path component: the dot in "/t.d/a" belongs to a
// directory. An extension without a known coder, such as svg, gets no prefix.
TEST(MagickFileArgument, NamesTheCoderOfKnownExtensionsOnly) {
  EXPECT_EQ(MagickFileArgument("/t/a.JPG", true), "jpeg:/t/a.JPG[0]");
  EXPECT_EQ(MagickFileArgument("/t/a.otb", false), "otb:/t/a.otb");
  EXPECT_EQ(MagickFileArgument("/t.d/a", true), "/t.d/a[0]");
  EXPECT_EQ(MagickFileArgument("/t/a.svg", false), "/t/a.svg");
}

class ImageConvertersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A blank in the path: it travels in one argument.
    home_ = MakeTestHome("image conv");
    ASSERT_FALSE(home_.empty());
    // Points ImageMagick at the policy in the source tree, so the tests run under the project's
    // own limits and not the machine's.
    SetMagickPolicyDirectoryForTests(std::string(QUOR_SOURCE_DIR) + "/core/mms/ImageMagick");
  }
  void TearDown() override {
    // The overrides are set through free functions and outlive the fixture object. Clearing them
    // here keeps a script set by one test from serving the next, even after a failed assertion.
    SetOutsideProgramPathForTests(OutsideProgram::kConvert, "");
    SetOutsideProgramPathForTests(OutsideProgram::kIdentify, "");
    SetMagickPolicyDirectoryForTests("");
    RemoveTestHome(home_);
  }
  bool HaveMagick() {
    return std::filesystem::exists("/usr/bin/identify") &&
           std::filesystem::exists("/usr/bin/convert");
  }
  // An image made by ImageMagick outside our code.
  std::string Make(const std::string& name, const std::string& how) {
    const std::string path = home_ + "/" + name;
    bool ok = false;
    // The path is quoted because the home has a blank in its name; the options are not, since the
    // shell must split them into arguments.
    RunCommand("/usr/bin/convert " + how + " '" + path + "' 2>&1", &ok);
    EXPECT_TRUE(ok) << how;
    return path;
  }
  std::string IdentifyOutside(const std::string& path) {
    // The semicolon ends each frame's size, so a two-frame file reads "8x8;8x8;" and the frames
    // can be counted.
    return RunCommand("/usr/bin/identify -format '%wx%h;' '" + path + "' 2>&1");
  }
  std::string home_;
};

TEST_F(ImageConvertersTest, SizeIsTheFirstFramesOnly) {
  if (!HaveMagick()) SKIP_WITHOUT_PEER("ImageMagick (Debian's imagemagick)");
  const std::string jpeg = Make("photo.jpg", "-size 640x480 gradient:blue-yellow");
  const std::string gif = Make("two.gif", "-size 8x8 xc:red -size 8x8 xc:blue");
  ASSERT_EQ(IdentifyOutside(gif), "8x8;8x8;");  // two frames
  int32_t w = 0, h = 0;
  GetImageAttributes(jpeg, &w, &h, home_);
  EXPECT_EQ(w, 640);
  EXPECT_EQ(h, 480);
  // Frame sizes printed without a separator would run together as "8x88x8", which ParseImageSize
  // reads as 8 by 88. The height of 8 below rules that out.
  GetImageAttributes(gif, &w, &h, home_);
  EXPECT_EQ(w, 8);
  EXPECT_EQ(h, 8);
  // The capture file is gone again.
  for (const auto& entry : std::filesystem::directory_iterator(home_))
    EXPECT_NE(entry.path().extension(), ".tmp") << entry.path();
  // Both variables still hold 8 from the GIF, so the zeros show that a failed read overwrites
  // them.
  GetImageAttributes(home_ + "/missing.jpg", &w, &h, home_);
  EXPECT_EQ(w, 0);
  EXPECT_EQ(h, 0);
}

TEST_F(ImageConvertersTest, ConversionResizesAndKeepsOneFrame) {
  if (!HaveMagick()) SKIP_WITHOUT_PEER("ImageMagick (Debian's imagemagick)");
  const std::string jpeg = Make("photo.jpg", "-size 640x480 gradient:blue-yellow");
  const std::string small = home_ + "/small.jpg";
  // The box is 160 by 160 and the proportions are kept: 640x480 shrinks by four to 160x120.
  ASSERT_EQ(ConvertImage(jpeg, small, true, 160, 160), 1);
  EXPECT_EQ(IdentifyOutside(small), "160x120;");

  // A width without a height: no resize.
  const std::string same = home_ + "/same.png";
  ASSERT_EQ(ConvertImage(jpeg, same, true, 160, 0), 1);
  EXPECT_EQ(IdentifyOutside(same), "640x480;");

  // An animated source leaves exactly the target, one frame.
  const std::string gif = Make("two.gif", "-size 16x8 xc:red -size 16x8 xc:blue");
  const std::string otb = home_ + "/pic.otb";
  ASSERT_EQ(ConvertImage(gif, otb, false, 0, 0), 1);
  // ImageMagick writes numbered files, one for each frame, when a target format holds a single
  // image. A second frame let through would therefore show as extra files here.
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(home_)) {
    (void)entry;
    ++files;
  }
  EXPECT_EQ(files, 5);  // photo.jpg, small.jpg, same.png, two.gif, pic.otb
  std::ifstream in(otb, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), {});
  // OTA bitmap: info, width, height, depth, then 16/8 x 8 bytes.
  ASSERT_EQ(bytes.size(), 4u + 2 * 8);
  // The casts matter where char is signed; the indexes are covered by the size of 20 asserted just
  // above.
  EXPECT_EQ(static_cast<unsigned char>(bytes[1]), 16);
  EXPECT_EQ(static_cast<unsigned char>(bytes[2]), 8);
}

// The scripts stand in for convert: one writes nothing, one leaves an empty file, one writes data
// but exits with 1. Each must count as a failure with no target left. "${2#*:}" strips the coder
// prefix, as in "jpeg:/path", from the second argument to get the bare path.
TEST_F(ImageConvertersTest, AConverterThatWritesNothingOrFailsLeavesNoTarget) {
  struct Case {
    const char* body;
  } const kCases[] = {
      {"exit 0\n"}, {": > \"${2#*:}\"; exit 0\n"}, {"echo x > \"${2#*:}\"; exit 1\n"}};
  for (const Case& c : kCases) {
    const std::string script = home_ + "/convert.sh";
    // The stream closes at the end of this statement. Linux refuses to execute a file that is
    // still open for writing.
    std::ofstream(script) << "#!/bin/sh\n" << c.body;
    chmod(script.c_str(), 0755);
    SetOutsideProgramPathForTests(OutsideProgram::kConvert, script);
    const std::string target = home_ + "/out.jpg";
    EXPECT_EQ(ConvertImage(home_ + "/in.jpg", target, true, 0, 0), 0) << c.body;
    EXPECT_FALSE(std::filesystem::exists(target)) << c.body;
  }
  // A program that can't be started must give the same zeros as an unreadable image.
  SetOutsideProgramPathForTests(OutsideProgram::kIdentify, home_ + "/none");
  int32_t w = 1, h = 1;
  GetImageAttributes(home_ + "/in.jpg", &w, &h, home_);
  EXPECT_EQ(w + h, 0);
}

}  // namespace

// ConvertRingtone's run of the ring-tone converter, on a stand-in script
// in Harrow's place: the command line, the extensions that tell it the
// conversion, the reserved target, the read-back and the clean-up.
#include "gateway/wap/ringtone_convert.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "core/mms/outside_programs_testing.h"
#include "outside/halden/halden.h"
#include "testing/test_home.h"

namespace {

class ConvertRingtoneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = MakeTestHome("ringtone");
    ASSERT_FALSE(home_.empty());
  }
  void TearDown() override {
    SetOutsideProgramPathForTests(OutsideProgram::kHarrow, "");
    RemoveTestHome(home_);
  }
  void StandIn(const std::string& body) {
    const std::string path = home_ + "/harrow.sh";
    std::ofstream(path) << "#!/bin/sh\n" << body;
    chmod(path.c_str(), 0755);
    SetOutsideProgramPathForTests(OutsideProgram::kHarrow, path);
  }
  std::string TempDir() { return HaldenDirectory(GetPrivateDataDirectory) + "TEMP"; }
  std::string home_;
};

TEST_F(ConvertRingtoneTest, HarrowIsToldTheConversionByExtensionsAndItsTargetIsReadBack) {
  // The stand-in refuses a call without the guard word or with a target
  // that is not reserved empty, and answers with what it was given.
  StandIn("[ \"$1\" = " + std::string(kHarrowGuardWord) +
          " ] || exit 2\n"
          "[ -f \"$3\" ] && [ ! -s \"$3\" ] || exit 3\n"
          "printf '%s>%s:' \"${2##*.}\" \"${3##*.}\" > \"$3\"; cat \"$2\" >> \"$3\"\n");
  struct Case {
    int source, target;
    const char* answer;
  } const kCases[] = {
      {kRingtoneRtttl, kRingtoneMidi, "rtl>mid:tone"},
      {kRingtoneImelody, kRingtoneMidi, "imy>mid:tone"},
      {kRingtoneRtttl, kRingtoneImelody, "rtl>imy:tone"},
      {kRingtoneMidi, kRingtoneImelody, "mid>imy:tone"},
      {kRingtoneMidi, kRingtoneNokia, "mid>nok:tone"},
      {kRingtoneRtttl, kRingtoneNokiaText, "rtl>nok:tone"},
  };
  for (const Case& c : kCases) {
    std::string data = "tone";
    EXPECT_EQ(ConvertRingtone(data, c.source, c.target), 1);
    EXPECT_EQ(data, c.answer);
  }
  EXPECT_TRUE(std::filesystem::is_empty(TempDir()));
}

TEST_F(ConvertRingtoneTest, NothingWrittenOrAFailedRunLeavesTheToneAsItWas) {
  for (const char* body : {"exit 0\n", "echo half > \"$3\"; exit 1\n", "kill -9 $$\n"}) {
    StandIn(body);
    std::string data = "a:d=4:c";
    EXPECT_EQ(ConvertRingtone(data, kRingtoneRtttl, kRingtoneMidi), 0) << body;
    EXPECT_EQ(data, "a:d=4:c");
    EXPECT_TRUE(std::filesystem::is_empty(TempDir())) << body;
  }
  SetOutsideProgramPathForTests(OutsideProgram::kHarrow, home_ + "/none");
  std::string data = "x";
  EXPECT_EQ(ConvertRingtone(data, kRingtoneRtttl, kRingtoneMidi), 0);
}

}  // namespace

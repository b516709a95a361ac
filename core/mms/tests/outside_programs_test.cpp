// The outside-program runner: what counts as a run, the process group
// killed at the time limit, the policy handed to ImageMagick.  Stand-in
// programs are shell scripts the tests write; the policy is also put to
// the real identify where Debian's imagemagick is installed.
#include "core/mms/outside_programs.h"

#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "core/mms/outside_programs_testing.h"
#include "platform/shared_file.h"
#include "testing/peers.h"
#include "testing/run_command.h"
#include "testing/test_home.h"
#include "testing/wait_for.h"

namespace {

// Holds the home directory of one test and the helpers that put a script in a program's place. The
// script paths and the policy directory are set outside this object and would outlast it, which is
// why TearDown sets them again.
class OutsideProgramsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = MakeTestHome("outside-programs");
    ASSERT_FALSE(home_.empty());
  }
  void TearDown() override {
    // A test that calls Script for a program absent from this list, such as kSox, must add it
    // here, or its script path stays set for the tests after it.
    for (OutsideProgram p : {OutsideProgram::kIdentify, OutsideProgram::kConvert,
                             OutsideProgram::kHarrow, OutsideProgram::kGossen})
      SetOutsideProgramPathForTests(p, "");
    SetMagickPolicyDirectoryForTests("");
    RemoveTestHome(home_);
  }
  // Writes an executable script and points `program` at it.
  std::string Script(OutsideProgram program, const std::string& body) {
    const std::string path = home_ + "/" + OutsideProgramName(program) + ".sh";
    // The stream is a temporary, closed at the end of this statement, so the script is complete on
    // disk before it can be run. The file is named after the program: a second call for the same
    // program replaces the first script.
    std::ofstream(path) << "#!/bin/sh\n" << body;
    chmod(path.c_str(), 0755);
    SetOutsideProgramPathForTests(program, path);
    return path;
  }
  std::string Read(const std::string& path) {
    std::string text;
    ReadWholeFile(path, text);
    return text;
  }
  std::string home_;
};

TEST_F(OutsideProgramsTest, OnlyAnExitZeroWithAWrittenOutputIsARun) {
  // In the scripts $1 is in.rtl and $2 the output path. The exit 3 row does write its output, so
  // the exit code alone makes it fail. The last row's shell kills itself with signal 9, reported
  // as 128 + 9 = 137.
  struct Case {
    const char* body;
    int result;
    const char* why;  // a word the error must hold
  } const kCases[] = {
      {"printf converted > \"$2\"\n", 1, ""}, {"exit 0\n", 0, "wrote no"},
      {": > \"$2\"\n", 0, "empty"},           {"printf half > \"$2\"; exit 3\n", 0, "exit code 3"},
      {"kill -9 $$\n", 0, "exit code 137"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.body);
    Script(OutsideProgram::kHarrow, c.body);
    const std::string out = home_ + "/out.mid";
    // Without this the file left by the first row would still be there for the exit 0 row, which
    // must find no output.
    std::filesystem::remove(out);
    OutsideRun run;
    run.arguments = {"in.rtl", out};
    run.outputPath = out;
    std::string error;
    EXPECT_EQ(RunOutsideProgram(OutsideProgram::kHarrow, run, &error), c.result);
    EXPECT_NE(error.find(c.why), std::string::npos) << error;
  }
}

TEST_F(OutsideProgramsTest, ArgumentsArriveWholeWithoutAShell) {
  // Each argument is printed in brackets on a line of its own, so one that was split, joined or
  // expanded on the way changes the captured text.
  Script(OutsideProgram::kGossen, "for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done\n");
  OutsideRun run;
  // A shell between runner and program would split the first argument, run the touch in the
  // second, end the command at the semicolon in the third and strip the quotes from the fourth.
  run.arguments = {"a b", "$(touch " + home_ + "/pwned)", "-x;y", "\"q\""};
  run.capturePath = home_ + "/capture.txt";
  ASSERT_EQ(RunOutsideProgram(OutsideProgram::kGossen, run), 1);
  EXPECT_EQ(Read(run.capturePath), "[a b]\n[$(touch " + home_ + "/pwned)]\n[-x;y]\n[\"q\"]\n");
  EXPECT_FALSE(std::filesystem::exists(home_ + "/pwned"));
}

TEST_F(OutsideProgramsTest, CaptureTakesBothStreamsAndInputIsEmpty) {
  // The bare cat copies standard input until its end. With empty input it returns at once and adds
  // nothing between err and end; an input left open could hold the script there until the time
  // limit.
  Script(OutsideProgram::kGossen, "echo out; echo err >&2; cat; echo end\n");
  OutsideRun run;
  run.capturePath = home_ + "/capture.txt";
  ASSERT_EQ(RunOutsideProgram(OutsideProgram::kGossen, run), 1);
  EXPECT_EQ(Read(run.capturePath), "out\nerr\nend\n");
}

TEST_F(OutsideProgramsTest, AChildPastItsTimeIsKilledWithItsWholeGroup) {
  // The script leaves a grandchild behind that would write a file later.
  const std::string late = home_ + "/late";
  // The subshell in the background is the grandchild and $! its process id. The script itself
  // sleeps 30 seconds, far past the limit.
  Script(OutsideProgram::kHarrow,
         "(sleep 2; touch " + late + ") &\necho $! > " + home_ + "/grandchild\nsleep 30\n");
  OutsideRun run;
  // Long enough for the script to note the process id, and well short of the 2 seconds after which
  // the grandchild would touch its file.
  run.milliseconds = 300;
  run.outputPath = home_ + "/out.mid";
  std::string error;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(RunOutsideProgram(OutsideProgram::kHarrow, run, &error), 0);
  // A runner that waited for the script to end by itself would take 30 seconds and fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_NE(error.find("killed"), std::string::npos) << error;
  const int grandchild = std::atoi(Read(home_ + "/grandchild").c_str());
  // atoi gives 0 for a missing or blank file, and process id 0 in the kill below would mean the
  // test's own process group.
  ASSERT_GT(grandchild, 0);
  // Signal 0 only asks whether the process exists. A killed process still counts as existing until
  // it is reaped, hence the polling.
  EXPECT_TRUE(WaitFor([&] { return kill(grandchild, 0) != 0; }, 2000));
  // Waits past the moment when a surviving subshell would have created the file, so that its
  // absence means something.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_FALSE(std::filesystem::exists(late));
}

TEST_F(OutsideProgramsTest, AMissingProgramIsNotRun) {
  SetOutsideProgramPathForTests(OutsideProgram::kHarrow, home_ + "/no-such-harrow");
  EXPECT_EQ(OutsideProgramPresent(OutsideProgram::kHarrow), 0);
  std::string error;
  EXPECT_EQ(RunOutsideProgram(OutsideProgram::kHarrow, OutsideRun{}, &error), 0);
  // The result 0 is the same as for a program that ran and failed; the error text tells the two
  // apart.
  EXPECT_NE(error.find("not present"), std::string::npos);
}

TEST_F(OutsideProgramsTest, TheTableNamesAbsolutePaths) {
  for (OutsideProgram p :
       {OutsideProgram::kIdentify, OutsideProgram::kConvert, OutsideProgram::kSox,
        OutsideProgram::kAmrConverter, OutsideProgram::kHarrow, OutsideProgram::kGossen}) {
    EXPECT_EQ(OutsideProgramPath(p).front(), '/') << OutsideProgramName(p);
  }
  EXPECT_EQ(OutsideProgramPath(OutsideProgram::kConvert), "/usr/bin/convert");
}

TEST_F(OutsideProgramsTest, ImageMagickRunsUnderTheShippedPolicy) {
  // The stand-in shows the environment it was given.
  Script(OutsideProgram::kIdentify, "printf '%s' \"$MAGICK_CONFIGURE_PATH\"\n");
  SetMagickPolicyDirectoryForTests(std::string(QUOR_SOURCE_DIR) + "/core/mms/ImageMagick");
  OutsideRun run;
  run.capturePath = home_ + "/capture.txt";
  ASSERT_EQ(RunOutsideProgram(OutsideProgram::kIdentify, run), 1);
  EXPECT_EQ(Read(run.capturePath), std::string(QUOR_SOURCE_DIR) + "/core/mms/ImageMagick/");
}

TEST_F(OutsideProgramsTest, ThePolicyRefusesWhatTheGatewayNeverConverts) {
  if (!std::filesystem::exists("/usr/bin/identify") || !std::filesystem::exists("/usr/bin/convert"))
    SKIP_WITHOUT_PEER("ImageMagick (Debian's imagemagick)");
  SetMagickPolicyDirectoryForTests(std::string(QUOR_SOURCE_DIR) + "/core/mms/ImageMagick");
  const std::string gif = home_ + "/small.gif";
  // Made by ImageMagick outside the policy: a 3x2 GIF.
  bool ok = false;
  RunCommand("/usr/bin/convert -size 3x2 xc:red gif:" + gif, &ok);
  ASSERT_TRUE(ok);

  // The first row is the control: the same GIF under a permitted coder, with [0] choosing its
  // first frame. The three rows after it name that same file, so their refusal comes from the
  // prefix and not from the picture.
  struct Case {
    std::string input;
    int result;
  } const kCases[] = {
      {"gif:" + gif + "[0]", 1},
      {"@" + gif, 0},      // a file list
      {"text:" + gif, 0},  // a coder outside the list
      {"msl:" + gif, 0},   // a scripting coder
      {"https://127.0.0.1:9/x.gif", 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.input);
    OutsideRun run;
    run.arguments = {"-format", "%wx%h", c.input};
    // The capture takes standard error too, so what ImageMagick said is printed when a row fails.
    run.capturePath = home_ + "/capture.txt";
    EXPECT_EQ(RunOutsideProgram(OutsideProgram::kIdentify, run), c.result) << Read(run.capturePath);
    if (c.result == 1) {
      EXPECT_EQ(Read(run.capturePath), "3x2");
    }
  }
}

}  // namespace

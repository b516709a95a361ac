// SoX conversions between WAV and AMR, judged by `sox --i`, what a failed
// one leaves, and the preview size settings.
#include "relay/content/audio_converters.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/base/data_dirs.h"
#include "outside/halden/halden.h"
#include "platform/shared_file.h"
#include "testing/peers.h"
#include "testing/run_command.h"
#include "testing/test_home.h"

namespace {

// Standard error is folded into the returned text, so a comparison with "" also proves that the
// command printed no warning. The success flag is dropped, which leaves callers to judge a command
// by its text alone.
std::string Shell(const std::string& command) {
  bool ok = false;
  return RunCommand(command + " 2>&1", &ok);
}

class AudioConverters : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = MakeTestHome("audio");
    ASSERT_FALSE(home_.empty());
  }
  void TearDown() override { RemoveTestHome(home_); }
  std::string home_;
};

TEST_F(AudioConverters, WavBecomesAmrNbAndBackAndTheIntermediateGoes) {
  if (!std::filesystem::exists("/usr/bin/sox")) SKIP_WITHOUT_PEER("sox");
  const std::string wav = home_ + "/in.wav";
  // The source is stereo at 44100 Hz, so the 8000 Hz and single channel read back below can come
  // only from the conversion.
  ASSERT_EQ(Shell("/usr/bin/sox -n -r 44100 -c 2 -b 16 " + wav + " synth 1 sine 440"), "");
  const std::string amr = home_ + "/out.amr";
  ASSERT_EQ(ConvertWAVtoAMR(wav, amr), 1);
  const std::string info = Shell("/usr/bin/sox --i " + amr);
  EXPECT_NE(info.find("AMR-NB"), std::string::npos) << info;
  EXPECT_NE(info.find("Sample Rate    : 8000"), std::string::npos) << info;
  EXPECT_NE(info.find("Channels       : 1"), std::string::npos) << info;
  // The output lies in the home directory, so an empty temporary directory here means that the
  // intermediate file was removed.
  EXPECT_TRUE(std::filesystem::is_empty(GetPrivateTempDir()));

  const std::string back = home_ + "/back.wav";
  ASSERT_EQ(ConvertAMRtoWAV(amr, back), 1);
  EXPECT_NE(Shell("/usr/bin/sox --i " + back).find("Signed Integer PCM"), std::string::npos);

  // Input that is no sound leaves no output.
  const std::string junk = home_ + "/junk.wav";
  ASSERT_EQ(WriteWholeFile(junk, "not a sound"), 1);
  // Both directions get the same junk file, and each must return 0 and leave nothing under the
  // target name.
  EXPECT_EQ(ConvertWAVtoAMR(junk, home_ + "/none.amr"), 0);
  EXPECT_FALSE(std::filesystem::exists(home_ + "/none.amr"));
  EXPECT_EQ(ConvertAMRtoWAV(junk, home_ + "/none.wav"), 0);
  EXPECT_FALSE(std::filesystem::exists(home_ + "/none.wav"));
  EXPECT_TRUE(std::filesystem::is_empty(GetPrivateTempDir()));
}

TEST_F(AudioConverters, PreviewSizesDefaultTo80) {
  struct Case {
    const char* value;
    uint32_t size;
  };
  // Both keys are rewritten in each round, so no case sees the value of the one before. "0" and
  // "wide" give no usable size and fall back to 80, while "64px" counts by its leading digits and
  // gives 64.
  for (const Case& c :
       {Case{nullptr, 80}, Case{"120", 120}, Case{"0", 80}, Case{"wide", 80}, Case{"64px", 64}}) {
    ASSERT_EQ(MirelIniWriteProfileString("MIREL", "ImagePreviewWidth", c.value), 1);
    ASSERT_EQ(MirelIniWriteProfileString("MIREL", "ImagePreviewHeight", c.value), 1);
    EXPECT_EQ(GetImagePreviewWidth(), c.size) << (c.value ? c.value : "absent");
    EXPECT_EQ(GetImagePreviewHeight(), c.size) << (c.value ? c.value : "absent");
  }
}

}  // namespace

// The data directories: found under QUOR_HOME, made when missing, ending in
// "/", and never longer than their 260-byte buffers.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "outside/halden/halden.h"
#include "testing/test_home.h"

namespace {

namespace fs = std::filesystem;

// Checks the directory getters against a temporary home, which SetUp makes anew for each test. One
// test compares the returned paths and looks for the directories on disk; the other points
// QUOR_HOME at an overlong path and watches the bytes behind the buffer limit.
class DirectoriesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = MakeTestHome("dirs");
    ASSERT_FALSE(home_.empty());
  }
  void TearDown() override { RemoveTestHome(home_); }
  std::string home_;
};

TEST_F(DirectoriesTest, EachDirectoryLiesUnderTheHomeAndIsMade) {
  const struct {
    void (*get)(char*);
    const char* expected;
  } cases[] = {
      {GetProgramDataDirectory, "/"},        {GetPrivateDataDirectory, "/PRIVATE/"},
      {GetLogDirectory, "/LOGS/"},           {GetDebugLogDirectory, "/LOGS/"},
      {GetMirelLogDirectory, "/MIRELLOGS/"}, {GetMirelDebugLogDirectory, "/MIRELLOGS/"},
  };
  for (const auto& c : cases) {
    char buffer[260];
    c.get(buffer);
    EXPECT_EQ(std::string(buffer), home_ + c.expected);
    EXPECT_TRUE(fs::is_directory(buffer)) << buffer;
  }
  char program[260];
  // The program directory follows the running executable, not the home, so the expected path comes
  // from /proc/self/exe.
  GetRealProgramDirectory(program);
  EXPECT_EQ(std::string(program), fs::canonical("/proc/self/exe").parent_path().string() + "/");
}

TEST_F(DirectoriesTest, LongHomeIsCutWithinTheBuffer) {
  // Two parts of 150 characters take the path past 260, while each stays within the usual 255-byte
  // limit for one file name.
  std::string deep = home_ + "/" + std::string(150, 'a') + "/" + std::string(150, 'b');
  setenv("QUOR_HOME", deep.c_str(), 1);
  char buffer[300];
  std::memset(buffer, '#', sizeof buffer);
  GetPrivateDataDirectory(buffer);
  // 259 characters and the NUL fill indexes 0 to 259; index 260 must still hold the '#' filler.
  EXPECT_EQ(std::strlen(buffer), 259u);
  EXPECT_EQ(buffer[260], '#');
}

}  // namespace

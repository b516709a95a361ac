// Status block names: one per program-data directory, the same for every
// spelling of that directory, and the form other programs rebuild.
#include "core/base/status_block.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "testing/test_home.h"

namespace {

class StatusBlockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = MakeTestHome("block");
    ASSERT_FALSE(home_.empty());
  }
  void TearDown() override { RemoveTestHome(home_); }
  std::string home_;
};

TEST_F(StatusBlockTest, EverySpellingOfAHomeGivesItsName) {
  const std::string dir = home_ + "/Data";
  ASSERT_TRUE(std::filesystem::create_directory(dir));
  ASSERT_EQ(symlink(dir.c_str(), (home_ + "/link").c_str()), 0);
  const std::string name = GetStatusBlockNameFor(kGatewayStatusBlockBase, dir);
  // The base, "_" and 16 hexadecimal digits.
  ASSERT_EQ(name.size(), sizeof kGatewayStatusBlockBase - 1 + 17) << name;
  EXPECT_EQ(name.rfind(std::string(kGatewayStatusBlockBase) + "_", 0), 0u) << name;
  EXPECT_EQ(name.find_first_not_of("0123456789ABCDEF", sizeof kGatewayStatusBlockBase),
            std::string::npos)
      << name;

  const std::string same[] = {
      dir + "/",       dir + "/.", dir + "//", home_ + "/link", home_ + "/link/../Data",
      home_ + "/DATA/"};  // found ignoring case
  for (const std::string& spelling : same) {
    EXPECT_EQ(GetStatusBlockNameFor(kGatewayStatusBlockBase, spelling), name) << spelling;
  }
  // A relative spelling is taken from the working directory.
  const std::string before = std::filesystem::current_path();
  std::filesystem::current_path(home_);
  EXPECT_EQ(GetStatusBlockNameFor(kGatewayStatusBlockBase, "Data"), name);
  std::filesystem::current_path(before);

  const std::string different[] = {home_, home_ + "/Data/sub", home_ + "/missing"};
  for (const std::string& other : different) {
    EXPECT_NE(GetStatusBlockNameFor(kGatewayStatusBlockBase, other), name) << other;
  }
  const std::string relay = GetStatusBlockNameFor(kRelayStatusBlockBase, dir);
  EXPECT_EQ(relay.substr(relay.size() - 16), name.substr(name.size() - 16));  // same digest
  // A directory not made yet keeps its name once it is made.
  const std::string later = home_ + "/later";
  const std::string unmade = GetStatusBlockNameFor(kGatewayStatusBlockBase, later + "/");
  ASSERT_TRUE(std::filesystem::create_directory(later));
  EXPECT_EQ(GetStatusBlockNameFor(kGatewayStatusBlockBase, later), unmade);
}

TEST_F(StatusBlockTest, TheProcessNameFollowsQuorHome) {
  EXPECT_EQ(GetStatusBlockName(kGatewayStatusBlockBase),
            GetStatusBlockNameFor(kGatewayStatusBlockBase, home_));
}

}  // namespace

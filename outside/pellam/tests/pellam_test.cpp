// pellam run as the gateway's USB hook runs it, on a fake sysfs tree: it
// finds the device by its tty or, once the tty is gone, by its ids, writes
// `authorized`, and says by its exit code what it did.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/process.h"
#include "testing/fake_sysfs.h"
#include "testing/test_home.h"

namespace {

namespace fs = std::filesystem;

class Pellam : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = MakeTestHome("pellam");
    ASSERT_FALSE(home_.empty());
    tree_ = MakeFakeUsbTty(home_ + "/sys", "ttyUSB3", "1e0e", "9001");
    fs::create_directories(home_ + "/dev");
    std::ofstream(home_ + "/dev/ttyUSB3") << "";
  }
  void TearDown() override { RemoveTestHome(home_); }

  int Run(const std::vector<std::string>& args, bool option = true) {
    std::vector<std::string> argv = {std::string(QUOR_BIN_DIR) + "/pellam"};
    if (option) {
      argv.push_back("--sysfs-root");
      argv.push_back(tree_.root);
    }
    argv.insert(argv.end(), args.begin(), args.end());
    std::string output;
    int code = -1;
    EXPECT_EQ(RunProcessCapture(argv, "", output, 10000, &code), 1) << output;
    return code;
  }

  std::string home_;
  FakeUsbTty tree_;
};

TEST_F(Pellam, SwitchesTheDeviceOfItsTtyOffAndBackOnByItsIds) {
  const std::string tty = home_ + "/dev/ttyUSB3";
  EXPECT_EQ(Run({"DISABLE", "1e0e", "9001", tty}), 0);
  EXPECT_EQ(FakeAuthorized(tree_), "0");
  EXPECT_EQ(Run({"DISABLE", "1E0E", "9001", tty}), 1);  // already off
  // Switched off, the tty is gone: the ids find the device.
  fs::remove(tty);
  EXPECT_EQ(Run({"ENABLE", "1e0e", "9001", tty}), 0);
  EXPECT_EQ(FakeAuthorized(tree_), "1");
  EXPECT_EQ(Run({"enable", "1e0e", "9001"}), 1);
}

TEST_F(Pellam, TakesItsRootFromTheEnvironmentAndRefusesWhatItCannotDo) {
  setenv("QUOR_SYSFS_ROOT", tree_.root.c_str(), 1);
  EXPECT_EQ(Run({"DISABLE", "1e0e", "9001"}, false), 0);
  EXPECT_EQ(FakeAuthorized(tree_), "0");
  unsetenv("QUOR_SYSFS_ROOT");
  EXPECT_EQ(Run({"ENABLE", "1e0e", "9999"}), 2);  // no such device
  fs::remove(tree_.device + "/authorized");
  EXPECT_EQ(Run({"ENABLE", "1e0e", "9001"}), 3);  // nothing made up
  EXPECT_FALSE(fs::exists(tree_.device + "/authorized"));
  EXPECT_EQ(Run({"RESET", "1e0e", "9001"}), 64);
  EXPECT_EQ(Run({"ENABLE"}), 64);
}

}  // namespace

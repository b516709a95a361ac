// Lock files as the liveness of a worker: held, a file cannot be deleted
// or taken by a second holder, in this process or another; let go, it is
// gone; left behind by a holder killed with -9, the first look clears it.
#include "platform/lock_file.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "testing/test_home.h"

namespace {

class LockFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = MakeTestHome("lockfile");
    ASSERT_FALSE(home_.empty());
    path_ = home_ + "/conn/VASPQ1.LCK";  // its directory is made on the way
  }
  void TearDown() override { RemoveTestHome(home_); }
  std::string home_;
  std::string path_;
};

TEST_F(LockFileTest, AHeldLockCannotBeDeletedOrTakenAndGoesWithItsHolder) {
  {
    LockFile lock;
    ASSERT_EQ(lock.Create(path_), 1);
    LockFile second;
    int error = 0;
    EXPECT_EQ(second.Create(path_, &error), 0);
    EXPECT_EQ(error, kErrSharingViolation);
    EXPECT_EQ(TryDeleteIfUnheld(path_, &error), 0);
    EXPECT_EQ(error, kErrSharingViolation);
    EXPECT_TRUE(std::filesystem::exists(path_));
  }
  EXPECT_FALSE(std::filesystem::exists(path_));
  int error = 0;
  EXPECT_EQ(TryDeleteIfUnheld(path_, &error), 0);
  EXPECT_EQ(error, kErrFileNotFound);
}

TEST_F(LockFileTest, AnotherProcessesLockHoldsUntilItIsKilled) {
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    LockFile lock;
    const char ok = lock.Create(path_) == 1 ? '1' : '0';
    if (write(ready[1], &ok, 1) != 1) _exit(1);
    pause();
    _exit(0);
  }
  char ok = 0;
  ASSERT_EQ(read(ready[0], &ok, 1), 1);
  ASSERT_EQ(ok, '1');
  int error = 0;
  EXPECT_EQ(TryDeleteIfUnheld(path_, &error), 0);
  EXPECT_EQ(error, kErrSharingViolation);
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  // Killed, its file stays behind held by nobody: the first look clears it.
  EXPECT_TRUE(std::filesystem::exists(path_));
  EXPECT_EQ(TryDeleteIfUnheld(path_), 1);
  EXPECT_FALSE(std::filesystem::exists(path_));
  close(ready[0]);
  close(ready[1]);
}

}  // namespace

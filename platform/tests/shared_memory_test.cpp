// Status blocks: one live owner at a time; a dead owner's block is free.
#include "platform/shared_memory.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

std::string BlockName(const char* what) {
  return "QUOR_TEST_" + std::string(what) + "_" + std::to_string(getpid());
}

// A child that creates the block, writes into it and waits to be killed.
pid_t StartOwner(const std::string& name) {
  int ready[2];
  if (pipe(ready) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    close(ready[0]);
    SharedBlock block;
    char ok = CreateSharedBlock(name, 512, block) == kBlockCreated ? '1' : '0';
    if (block.IsOpen()) block.Bytes()[1] = 1;
    (void)!write(ready[1], &ok, 1);
    for (;;) pause();
  }
  close(ready[1]);
  char ok = 0;
  bool started = read(ready[0], &ok, 1) == 1 && ok == '1';
  close(ready[0]);
  return started ? pid : -1;
}

void Kill(pid_t pid) {
  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
}

TEST(SharedBlock, LiveOwnerElsewhereKeepsTheNameAndKilledOwnerFreesIt) {
  std::string name = BlockName("LIVE");
  pid_t owner = StartOwner(name);
  ASSERT_GT(owner, 0);
  SharedBlock mine;
  EXPECT_EQ(CreateSharedBlock(name, 512, mine), kBlockExists);
  EXPECT_FALSE(mine.IsOpen());

  SharedBlock reader;
  ASSERT_EQ(OpenSharedBlock(name, 512, reader), 1);
  EXPECT_EQ(reader.Bytes()[1], 1);
  reader.Bytes()[0] = 1;  // another program asks for a stop
  reader.Close();

  Kill(owner);
  int error = 0;
  EXPECT_EQ(OpenSharedBlock(name, 512, reader, &error), 0);  // the owner is gone
  ASSERT_EQ(CreateSharedBlock(name, 512, mine), kBlockCreated);
  for (size_t i = 0; i < 512; ++i) ASSERT_EQ(mine.Bytes()[i], 0) << i;
  mine.Close();
  EXPECT_EQ(OpenSharedBlock(name, 512, reader), 0);  // Close took the name away
}

TEST(SharedBlock, SecondCreateInTheSameProcessIsRefused) {
  std::string name = BlockName("SAME");
  SharedBlock first, second;
  ASSERT_EQ(CreateSharedBlock(name, 512, first), kBlockCreated);
  EXPECT_EQ(CreateSharedBlock(name, 512, second), kBlockExists);
  SharedBlock moved = std::move(first);
  EXPECT_EQ(CreateSharedBlock(name, 512, second), kBlockExists);
  moved.Close();
  EXPECT_EQ(CreateSharedBlock(name, 512, second), kBlockCreated);
}

}  // namespace

// Outside programs: argument vectors, redirected output, captured output,
// time-outs, and a clean signal state in the child.
#include "platform/process.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/quor-process-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_;
};

TEST_F(ProcessTest, StartedProgramWritesToTheRedirectedOutput) {
  ProcessOptions options;
  options.stdoutPath = dir_ + "/OUT.TXT";
  options.stderrToStdout = true;
  options.workingDirectory = dir_;
  // Arguments travel as they are: no shell sees the quote or the semicolon.
  int pid = StartProcess(
      {"sh", "-c", "printf '%s|' \"$1\" \"$(pwd)\"; echo err >&2", "sh", "a b'; rm -rf x"},
      options);
  ASSERT_GT(pid, 0);
  int code = -1;
  ASSERT_EQ(WaitProcess(pid, 10000, &code), 1);
  EXPECT_EQ(code, 0);
  std::ifstream in(dir_ + "/OUT.TXT");
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), "a b'; rm -rf x|" + dir_ + "|err\n");
}

// Entries of `environment` come on top of the parent's: one of a name the
// parent has replaces it (the child sees one entry of it), the others are
// added, and the rest of the parent's environment stays.
TEST_F(ProcessTest, ExtraEnvironmentReplacesOrAddsOverTheParents) {
  setenv("QUOR_PROCESS_TEST_KEPT", "kept", 1);
  setenv("QUOR_PROCESS_TEST", "parent", 1);
  setenv("QUOR_PROCESS_TEST_LONGER", "longer", 1);
  ProcessOptions options;
  options.stdoutPath = dir_ + "/ENV.TXT";
  options.environment = {"QUOR_PROCESS_TEST=child", "QUOR_PROCESS_TEST_NEW=new"};
  const int pid = StartProcess({"sh", "-c", "env | grep '^QUOR_PROCESS_TEST' | sort"}, options);
  ASSERT_GT(pid, 0);
  int code = -1;
  ASSERT_EQ(WaitProcess(pid, 10000, &code), 1);
  std::ifstream in(dir_ + "/ENV.TXT");
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(),
            "QUOR_PROCESS_TEST=child\nQUOR_PROCESS_TEST_KEPT=kept\n"
            "QUOR_PROCESS_TEST_LONGER=longer\nQUOR_PROCESS_TEST_NEW=new\n");
  unsetenv("QUOR_PROCESS_TEST_KEPT");
  unsetenv("QUOR_PROCESS_TEST");
  unsetenv("QUOR_PROCESS_TEST_LONGER");
}

TEST_F(ProcessTest, MissingProgramDoesNotStart) {
  EXPECT_EQ(StartProcess({dir_ + "/no-such-program"}, {}), -1);
  EXPECT_EQ(StartProcess({}, {}), -1);
  std::string output;
  int code = 0;
  EXPECT_EQ(RunProcessCapture({"no-such-program-quor"}, "", output, 1000, &code), 0);
}

TEST_F(ProcessTest, ChildGetsDefaultSignalsEvenWhenTheParentBlocksThem) {
  sigset_t set, old;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, &old);
  int pid = StartProcess({"sleep", "10"}, {});
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ASSERT_GT(pid, 0);
  kill(pid, SIGTERM);
  int code = 0;
  ASSERT_EQ(WaitProcess(pid, 5000, &code), 1);
  EXPECT_EQ(code, 128 + SIGTERM);
}

TEST_F(ProcessTest, CaptureFeedsInputAndCollectsOutputAndExitCode) {
  std::string big(300000, 'x');  // more than a pipe holds, both ways
  std::string output;
  int code = -1;
  ASSERT_EQ(
      RunProcessCapture({"sh", "-c", "cat; echo done >&2; exit 3"}, big, output, 10000, &code), 1);
  EXPECT_EQ(code, 3);
  EXPECT_EQ(output, big + "done\n");
  // A child that never reads its input still finishes.
  ASSERT_EQ(RunProcessCapture({"true"}, big, output, 10000, &code), 1);
  EXPECT_EQ(code, 0);
}

TEST_F(ProcessTest, CaptureGivesUpAtTheTimeOut) {
  std::string output;
  int code = -1;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(RunProcessCapture({"sleep", "10"}, "", output, 200, &code), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  int pid = StartProcess({"sleep", "10"}, {});
  ASSERT_GT(pid, 0);
  EXPECT_EQ(WaitProcess(pid, 50, &code), 0);
  KillProcess(pid);
  EXPECT_EQ(WaitProcess(pid, 50, &code), -1);  // already reaped
}

}  // namespace

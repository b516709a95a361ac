// A fault on a worker thread: the "EXCEPT.LOG" record naming the thread, the
// debug line, and the exit code -- in a forked child, since the handler ends
// the process.
#include "core/base/crash_handler.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <latch>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/base/base_settings.h"
#include "core/base/debug_log.h"
#include "core/base/debug_log_testing.h"
#include "core/base/thread_table.h"
#include "core/base/time_utils.h"
#include "outside/halden/halden.h"
#include "platform/console.h"
#include "platform/file_names.h"
#include "testing/test_home.h"

namespace {

const auto* const kHome = ::testing::AddGlobalTestEnvironment(new TestHomeEnvironment("crash"));

std::string PrivatePath(const char* name) {
  char directory[260] = {};
  GetPrivateDataDirectory(directory);
  return std::string(directory) + name;
}

std::string DebugLogPath() {
  char directory[260] = {};
  GetDebugLogDirectory(directory);
  return std::string(directory) + "SMSDEBUG.LOG";
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

// A real fault: a read of a page that allows no access.
void Fault() {
  void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  volatile int* target = static_cast<volatile int*>(page);
  (void)*target;
}

// Runs a child whose worker thread registers after `fillers` other slots and
// then faults (or, with a null name, an unregistered thread faults).  Result
// the child's exit status as waitpid reports it.
int CrashInChild(int fillers, const char* name) {
  pid_t child = fork();
  if (child == 0) {
    gBaseSettings.debug = 1;
    SetDebugLogRolloverPauseMs(1);
    ClearThreadTable();
    InstallCrashHandler();
    for (int i = 0; i < fillers; ++i) AssignThreadNumber("Filler");
    std::thread worker([name] {
      if (name) {
        BeginWorkerThread(name);
      } else {
        PrepareThreadForCrashes();
      }
      Fault();
    });
    worker.join();
    _exit(1);  // not reached: the handler ends the process
  }
  int status = 0;
  waitpid(child, &status, 0);
  return status;
}

// Two registered threads fault at the same moment.
int TwoCrashesInChild() {
  pid_t child = fork();
  if (child == 0) {
    gBaseSettings.debug = 1;
    SetDebugLogRolloverPauseMs(1);
    ClearThreadTable();
    InstallCrashHandler();
    std::latch ready(2);
    std::vector<std::thread> workers;
    for (const char* name : {"ThreadProcessBulkQ", "ThreadProcessDelayQ"}) {
      workers.emplace_back([name, &ready] {
        BeginWorkerThread(name);
        ready.arrive_and_wait();
        Fault();
      });
    }
    for (std::thread& worker : workers) worker.join();
    _exit(1);
  }
  int status = 0;
  waitpid(child, &status, 0);
  return status;
}

std::string WhenNow() {
  const LocalTime now = GetLocalTimeNow();
  return FormatLongDate(now) + " @ " + FormatShortTime(now);
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2) {
    lines.push_back(text.substr(start, end - start));
  }
  EXPECT_EQ(start, text.size()) << "last line lacks CRLF";
  return lines;
}

}  // namespace

TEST(CrashHandler, FaultWritesARecordNamingTheThreadAndEndsWith45233) {
  std::remove(PrivatePath("EXCEPT.LOG").c_str());
  const std::string whenBefore = WhenNow();
  int status = CrashInChild(4, "ThreadProcessModem");
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), kCrashExitCode & 0xFF);

  std::vector<std::string> lines = Lines(ReadAll(PrivatePath("EXCEPT.LOG")));
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "Exception occurred in thread #5");
  EXPECT_EQ(lines[1], "Thread Description:  ThreadProcessModem");
  // The long date and the short time the gateway writes everywhere else,
  // "Wednesday, December 16, 2026 @ 6:05 PM"; the clock may pass a minute
  // while the child runs.
  EXPECT_TRUE(lines[2] == whenBefore || lines[2] == WhenNow()) << lines[2];
  EXPECT_EQ(lines[3], "-------");
  EXPECT_NE(ReadAll(DebugLogPath())
                .find("[5] UnhandledExceptionFilter:  Exception occurred in thread #5\r\n"),
            std::string::npos);
}

TEST(CrashHandler, UnregisteredThreadIsNumberZeroAndRecordsAppend) {
  std::remove(PrivatePath("EXCEPT.LOG").c_str());
  CrashInChild(0, "ThreadFlushCounters");
  int status = CrashInChild(0, nullptr);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), kCrashExitCode & 0xFF);
  std::vector<std::string> lines = Lines(ReadAll(PrivatePath("EXCEPT.LOG")));
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_EQ(lines[0], "Exception occurred in thread #1");
  EXPECT_EQ(lines[1], "Thread Description:  ThreadFlushCounters");
  EXPECT_EQ(lines[4], "Exception occurred in thread #0");
  EXPECT_EQ(lines[5], "Thread Description:  ");
}

TEST(CrashHandler, SecondFaultingThreadLetsTheFirstFinishItsOneRecord) {
  std::remove(PrivatePath("EXCEPT.LOG").c_str());
  int status = TwoCrashesInChild();
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), kCrashExitCode & 0xFF);
  std::vector<std::string> lines = Lines(ReadAll(PrivatePath("EXCEPT.LOG")));
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[3], "-------");
}

TEST(CrashHandler, ExitCodeStandsWhenTheRecordCannotBeWritten) {
  std::remove(PrivatePath("EXCEPT.LOG").c_str());
  ASSERT_TRUE(CreateDirectoryShared(PrivatePath("EXCEPT.LOG")));  // a directory: no open
  int status = CrashInChild(0, "ThreadScanAlerts");
  RemoveDirectoryShared(PrivatePath("EXCEPT.LOG"));
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), kCrashExitCode & 0xFF);
}

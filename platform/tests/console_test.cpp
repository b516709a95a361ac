// Console signals reach the handler as control events; faults reach the
// crash filter and end the process with the crash exit code.
#include "platform/console.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/clock.h"

namespace {

int gReportFd = -1;

int ReportEvent(unsigned event) {
  char c = static_cast<char>('0' + event);
  (void)!write(gReportFd, &c, 1);
  return 1;
}

TEST(ConsoleHandler, SignalsArriveAsControlEvents) {
  struct Case {
    int signal;
    char event;
  } cases[] = {{SIGINT, '0'}, {SIGTERM, '2'}, {SIGHUP, '5'}};
  for (const Case& c : cases) {
    int report[2], ready[2];
    ASSERT_EQ(pipe(report), 0);
    ASSERT_EQ(pipe(ready), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      gReportFd = report[1];
      SetConsoleHandler(ReportEvent);
      (void)!write(ready[1], "r", 1);
      SleepMs(5000);
      _exit(0);
    }
    close(report[1]);
    close(ready[1]);
    char byte = 0;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    kill(pid, c.signal);
    ASSERT_EQ(read(report[0], &byte, 1), 1);
    EXPECT_EQ(byte, c.event) << c.signal;
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the handled signal ended the child";
    close(report[0]);
    close(ready[0]);
  }
}

int RefuseEvent(unsigned) { return 0; }

TEST(ConsoleHandler, AnUnhandledCtrlCEndsTheProcess) {
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    SetConsoleHandler(RefuseEvent);
    raise(SIGINT);
    SleepMs(5000);
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT);
}

int gCrashFd = -1;

void WriteCrashRecord() {
  (void)!write(gCrashFd, "crash", 5);
  EndProcessNow(kCrashExitCode);
}

volatile int* gNowhere = nullptr;

int Recurse(int depth) {
  volatile char pad[1024];
  pad[0] = static_cast<char>(depth);
  return Recurse(depth + 1) + pad[0];
}

TEST(CrashFilter, FaultsRunTheFilterAndEndWithTheCrashCode) {
  enum Fault { kNullWrite, kStackOverflow, kAbort };
  for (Fault fault : {kNullWrite, kStackOverflow, kAbort}) {
    int record[2];
    ASSERT_EQ(pipe(record), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(record[0]);
      gCrashFd = record[1];
      SetCrashFilter(WriteCrashRecord);
      if (fault == kNullWrite) *gNowhere = 1;
      if (fault == kStackOverflow) Recurse(0);
      if (fault == kAbort) abort();
      _exit(0);
    }
    close(record[1]);
    char text[8] = {};
    EXPECT_EQ(read(record[0], text, 5), 5) << fault;
    EXPECT_STREQ(text, "crash");
    close(record[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status)) << fault;
    EXPECT_EQ(WEXITSTATUS(status), 45233 & 0xFF) << fault;
  }
}

}  // namespace

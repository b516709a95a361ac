// Console signals reach the handler as control events; faults reach the
// crash filter and end the process with the crash exit code.
#include "platform/console.h"

#include <gtest/gtest.h>
#include <malloc.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "platform/clock.h"

namespace {

int gReportFd = -1;

// GCC says it builds with AddressSanitizer one way, clang another.
#if defined(__SANITIZE_ADDRESS__)
#define QUOR_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QUOR_TEST_ASAN 1
#endif
#endif

#if defined(QUOR_TEST_ASAN)
// The sanitizer's allocator (its sanitizer/allocator_interface.h, which GCC
// does not install).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

// The bytes of the heap now allocated, as the sanitizer's allocator or
// glibc's counts them.
size_t HeapBytesInUse() {
#if defined(QUOR_TEST_ASAN)
  return __sanitizer_get_current_allocated_bytes();
#else
  return mallinfo2().uordblks;
#endif
}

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
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
        << "the handled signal ended the child";
    close(report[0]);
    close(ready[0]);
  }
}

int RefuseEvent(unsigned) {
  return 0;
}

TEST(ConsoleHandler, AnUnhandledCtrlCEndsTheProcess) {
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    SetConsoleHandler(RefuseEvent);
    kill(getpid(), SIGINT);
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

volatile int gDeeper = 1;

int Recurse(int depth) {
  volatile char pad[1024];
  pad[0] = static_cast<char>(depth);
  return (gDeeper ? Recurse(depth + 1) : 0) + pad[0];
}

// A page that faults on every touch; the sanitizers do not see it coming.
volatile int* ForbiddenPage() {
  void* p = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return static_cast<volatile int*>(p);
}

TEST(CrashFilter, FaultsRunTheFilterAndEndWithTheCrashCode) {
  enum Fault { kBadWrite, kStackOverflow, kAbort, kWorkerOverflow };
  for (Fault fault : {kBadWrite, kStackOverflow, kAbort, kWorkerOverflow}) {
    int record[2];
    ASSERT_EQ(pipe(record), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(record[0]);
      gCrashFd = record[1];
      SetCrashFilter(WriteCrashRecord);
      if (fault == kBadWrite) *ForbiddenPage() = 1;
      if (fault == kStackOverflow) Recurse(0);
      if (fault == kAbort) abort();
      if (fault == kWorkerOverflow) {
        std::thread worker([] {
          PrepareThreadForCrashes();
          Recurse(0);
        });
        worker.join();
      }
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

// A worker that prepared for crashes and ends normally gives its stack back.
TEST(CrashFilter, PreparedWorkersEndCleanly) {
  const size_t before = HeapBytesInUse();
  size_t stackBytes = 0;
  for (int i = 0; i < 3; ++i) {
    stack_t prepared = {};
    prepared.ss_flags = SS_DISABLE;
    std::thread worker([&prepared] {
      PrepareThreadForCrashes();
      sigaltstack(nullptr, &prepared);
    });
    worker.join();
    EXPECT_EQ(prepared.ss_flags & SS_DISABLE, 0) << i;
    EXPECT_GE(prepared.ss_size, static_cast<size_t>(MINSIGSTKSZ)) << i;
    stackBytes = prepared.ss_size;
  }
  // The three stacks are back: less than one is still held.
  EXPECT_LT(HeapBytesInUse(), before + stackBytes);
}

}  // namespace

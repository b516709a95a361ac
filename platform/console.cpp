// Console control events and the crash filter.  The three control signals
// are blocked everywhere and collected by one thread with sigwait, so the
// handler runs as ordinary code; faults run the crash filter on the
// faulting thread's alternate stack.
#include "platform/console.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <memory>

namespace {

std::atomic<ConsoleHandler> gConsoleHandler{nullptr};
std::atomic<CrashFilter> gCrashFilter{nullptr};
std::atomic<bool> gSignalThreadStarted{false};

constexpr int kControlSignals[] = {SIGINT, SIGTERM, SIGHUP};
constexpr int kFaultSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
constexpr size_t kAltStackBytes = 256 * 1024;

sigset_t ControlSignalSet() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : kControlSignals) sigaddset(&set, s);
  return set;
}

unsigned EventForSignal(int signal) {
  switch (signal) {
    case SIGINT:
      return kCtrlCEvent;
    case SIGTERM:
      return kCtrlCloseEvent;
    default:
      return kCtrlLogoffEvent;
  }
}

void* SignalThread(void*) {
  sigset_t set = ControlSignalSet();
  for (;;) {
    int signal = 0;
    if (sigwait(&set, &signal) != 0) continue;
    ConsoleHandler handler = gConsoleHandler.load();
    if (handler && handler(EventForSignal(signal))) continue;
    // Not handled: the default action, which for these three ends the
    // process, as the system's own handler would.
    struct sigaction action = {};
    action.sa_handler = SIG_DFL;
    sigaction(signal, &action, nullptr);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, signal);
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    raise(signal);
  }
  return nullptr;
}

void OnFault(int, siginfo_t*, void*) {
  CrashFilter filter = gCrashFilter.load();
  if (filter) filter();
  EndProcessNow(kCrashExitCode);
}

// The alternate stack of one thread; disabled before its memory goes.
struct AltStack {
  std::unique_ptr<char[]> memory;
  ~AltStack() {
    if (!memory) return;
    stack_t off = {};
    off.ss_flags = SS_DISABLE;
    sigaltstack(&off, nullptr);
  }
};

}  // namespace

int SetConsoleHandler(ConsoleHandler handler) {
  gConsoleHandler.store(handler);
  if (gSignalThreadStarted.exchange(true)) return 1;
  // A write to a closed pipe or socket is an error result on Windows, not
  // the end of the process.
  signal(SIGPIPE, SIG_IGN);
  sigset_t set = ControlSignalSet();
  if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) return 0;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, SignalThread, nullptr);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    gSignalThreadStarted.store(false);
    return 0;
  }
  return 1;
}

void SetCrashFilter(CrashFilter filter) {
  // The handlers are the process's; each thread only needs its own stack.
  // Connection threads call this once each, so the handlers go in once.
  const CrashFilter before = gCrashFilter.exchange(filter);
  static std::atomic<bool> installed{false};
  if (before == filter && installed.load()) {
    PrepareThreadForCrashes();
    return;
  }
  installed.store(true);
  struct sigaction action = {};
  action.sa_sigaction = OnFault;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  for (int s : kFaultSignals) sigaction(s, &action, nullptr);
  PrepareThreadForCrashes();
}

void PrepareThreadForCrashes() {
  thread_local AltStack altStack;
  if (altStack.memory) return;
  // Not zeroed: the stack is only written by a fault handler.
  altStack.memory = std::make_unique_for_overwrite<char[]>(kAltStackBytes);
  stack_t stack = {};
  stack.ss_sp = altStack.memory.get();
  stack.ss_size = kAltStackBytes;
  if (sigaltstack(&stack, nullptr) != 0) altStack.memory.reset();
}

void EndProcessNow(int exitCode) {
  _exit(exitCode);
}

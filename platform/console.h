// Console control and crash handling.  SIGINT reaches the handler as Ctrl-C
// (event 0), SIGTERM as close (2) and SIGHUP as log-off (5); the handler runs
// on a thread of its own, never inside a signal handler.  Faults (SIGSEGV,
// SIGBUS, SIGFPE, SIGILL, SIGABRT) go to the crash filter, which ends the
// process.
#pragma once

inline constexpr unsigned kCtrlCEvent = 0;
inline constexpr unsigned kCtrlBreakEvent = 1;
inline constexpr unsigned kCtrlCloseEvent = 2;
inline constexpr unsigned kCtrlLogoffEvent = 5;
inline constexpr unsigned kCtrlShutdownEvent = 6;

using ConsoleHandler = int (*)(unsigned event);
// Registers the handler.  Call before any other thread starts: the signals
// are blocked in every thread and taken by one waiting thread.  A handler
// result of 0 leaves the event unhandled, which ends the process.  SIGPIPE
// is ignored from then on (writes to a closed pipe fail with EPIPE).
// Programs started through process.h get default signals.  Result 1 or 0.
int SetConsoleHandler(ConsoleHandler handler);

// The crash filter runs once on the faulting thread, on an alternate stack,
// and must end the process itself (EndProcessNow).
using CrashFilter = void (*)();
// The exit code of a crashed service; a filter that returns ends with it.
inline constexpr int kCrashExitCode = 45233;
void SetCrashFilter(CrashFilter filter);
// Makes the calling thread's faults reach the filter even on stack overflow
// (an alternate signal stack per thread).  Every worker calls it at start.
void PrepareThreadForCrashes();

// Ends the process at once with the exit code (only its low 8 bits reach
// the parent on Linux), flushing nothing.
[[noreturn]] void EndProcessNow(int exitCode);

// The gateway's crash handler, and the choice of another: a fault on any thread appends a record
// naming the thread to "EXCEPT.LOG" in the private data directory, closes the SQL message-id stores
// and ends the process with exit code 45233.
#pragma once

#include "platform/console.h"  // kCrashExitCode: the parent sees 45233 & 0xFF on Linux

// The crash filter; never returns.  Only the first call in the process writes
// the record; a second faulting thread waits for the first to end the process.
[[noreturn]] void UnhandledExceptionFilter();

// Registers the process's crash filter: UnhandledExceptionFilter, or the one
// a program chose with ChooseCrashFilter.  Every worker calls it (through
// BeginWorkerThread); calling it again is harmless.
void InstallCrashHandler();
// Makes `filter` the one InstallCrashHandler registers from now on (the
// relay's writes its own line and no "EXCEPT.LOG"), and registers it.  Call
// once at start, before any worker starts.
void ChooseCrashFilter(CrashFilter filter);

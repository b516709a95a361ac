// The gateway's crash handler: a fault on any thread appends a record naming
// the thread to "EXCEPT.LOG" in the private data directory, closes the SQL
// message-id stores and ends the process with exit code 45233.
#pragma once

#include "platform/console.h"  // kCrashExitCode: the parent sees 45233 & 0xFF on Linux

// The crash filter; never returns.  Only the first call in the process writes
// the record; a second faulting thread waits for the first to end the process.
[[noreturn]] void UnhandledExceptionFilter();

// Registers UnhandledExceptionFilter as the process's crash filter.  Every
// worker calls it (through BeginWorkerThread); calling it again is harmless.
void InstallCrashHandler();

// The relay's threads: the stop flag every loop tests, thread numbers (the
// shared thread table of core/base, whose slot number the debug log prints),
// the running-thread count the stop waits on, the life every relay thread
// follows, and the relay's crash filter.
//
//   void ThreadProcessSomething(void*) {
//     BeginRelayThread("ThreadProcessSomething");     // "Thread started"
//     while (SleepUnlessRelayStopping(1000) == 0) { ... }
//     EndRelayThread("ThreadProcessSomething");       // "Thread ended"
//   }
#pragma once

#include <atomic>
#include <cstdint>
#include <string_view>

#include "platform/sockets.h"

// 0 while the relay runs; set to 1 once (console handler, status byte 0,
// restart key, main routine) and never cleared.
extern std::atomic<int> gRelayStopFlag;
inline int IsRelayStopping() {
  return gRelayStopFlag.load() != 0 ? 1 : 0;
}

// The calling thread's number in the thread table: assigned (0 when all
// 4096 slots are taken: the thread runs unnumbered), looked up (0 when not
// registered), released (the former number).
int AssignRelayThreadNumber();
int GetRelayThreadNumber();
int ReleaseRelayThreadNumber();

// The frame of every relay thread: counts it running, numbers it (with
// `tag` as its description), makes its faults reach the relay's crash
// filter and writes "Thread started" under `tag`; EndRelayThread writes
// "Thread ended" and undoes the rest.  Result the thread number.
int BeginRelayThread(const char* tag);
void EndRelayThread(const char* tag);

// Sleeps `totalMs` in steps of 100 ms, returning early at the stop.  Result
// 1 when the relay is stopping.
int SleepUnlessRelayStopping(uint32_t totalMs);

// Waits until no relay thread runs, or `limitMs` has passed.  Result the
// threads still running (0: all ended).
int WaitForRelayThreads(uint32_t limitMs);

// The relay's crash filter: on its first call in the process writes
// "Exception occurred in thread #%u" under "UnhandledExceptionFilter"; every
// call ends the process at once with kCrashExitCode (45233, seen as 177 by
// the parent), without the stop sequence.  `main` chooses it for the whole
// process (ChooseCrashFilter).
[[noreturn]] void RelayUnhandledExceptionFilter();

// Stops sending on `s`, drains what the peer still sends for up to 60
// seconds (less at the stop), and closes it.  The relay closes its listening
// and connection sockets this way.
void CloseSocketAfterDrain(Socket s);

// The text and CR LF in one send, through `tls` when it is a session.  The
// debug log gets the text under "SendCommand" unless `noLog` (a line that
// carries a user name or a password in any form).  Result 1 when every byte
// went out.
int SendCommand(Socket s, void* tls, std::string_view text, bool noLog = false);

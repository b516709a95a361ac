// The thread table: every worker thread of the gateway takes a numbered slot
// (1 to 4096) with a description, which the debug log prints with each line
// and the crash record names; beside it the count of running workers, which
// the main thread waits on at stop.  Also the frame every worker thread runs
// in (BeginWorkerThread / EndWorkerThread).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "platform/threads.h"

inline constexpr int kThreadTableSlots = 4096;
inline constexpr size_t kThreadDescriptionMax = 99;  // longer names are cut

// Claims the first free slot for the calling thread with `name` as its
// description.  Result the thread number, or 0 when all slots are taken (the
// thread then runs unnumbered).
int AssignThreadNumber(const char* name);
// Frees the calling thread's slot.  Result the old number, or 0 when it had none.
int ReleaseThreadNumber();
// The calling thread's number, 0 when it holds no slot.  Takes no lock.
int GetThreadNumber();
// Copies the description of thread `number` into `buffer` ("" when the
// number is 0 or the slot is free).  Meant for the calling thread's own
// number: only the owner writes its description.
void GetThreadDescription(int number, char* buffer, size_t size);

void IncrementActiveThreads();
void DecrementActiveThreads();  // stops at 0
int GetActiveThreadCount();

// Frees every slot and zeroes the running count; start-up calls it once
// before any worker starts.
void ClearThreadTable();

// The frame of every worker thread: call BeginWorkerThread first thing with
// the thread procedure's name ("ThreadFlushCounters") and EndWorkerThread
// last.  Begin counts the thread as running, registers it and makes its
// faults reach the crash handler.  Result the thread number (0 when the table
// is full).
int BeginWorkerThread(const char* name);
void EndWorkerThread();

// Starts `proc(argument)` on a new thread that is counted as running from
// before this call returns until its frame ends (or the procedure returns),
// so that a stop that comes while threads are still starting waits for them
// too.  Result 1 when started, 0 when the thread could not be made.
int StartWorkerThread(ThreadProc proc, void* argument);

// Sleeps `totalMs` in steps of 100 ms, returning early once `stop` (the
// program's stop flag) is set.  Result 1 when the program is stopping.
int SleepUnlessStopping(uint32_t totalMs, const std::atomic<int>& stop);
// A worker that registers as `name` and does nothing but wait for the stop,
// waking every `passMs`: the form of a thread whose work is not built yet,
// so that the stop order (wait until the running-thread count is 0) counts
// it like a real one.
void RunIdleWorker(const char* name, uint32_t passMs, const std::atomic<int>& stop);

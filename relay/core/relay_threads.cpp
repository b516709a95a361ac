// The relay's thread frame over the shared thread table.
#include "relay/core/relay_threads.h"

#include <atomic>
#include <string>

#include "core/base/crash_handler.h"
#include "core/base/socket_utils.h"
#include "core/base/thread_table.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/shared_memory.h"
#include "relay/core/relay_listeners.h"
#include "relay/core/relay_logs.h"

// Gives relay threads a common life over the worker-thread table and feeds the stop flag into
// their sleeps and socket drains. A thread begins, works while the flag is 0, and ends.
// WaitForRelayThreads only counts, so the flag has to be set before it or looping threads use up
// the whole limit.
std::atomic<int> gRelayStopFlag{0};

namespace {
std::atomic<int> gCrashLogged{0};
}  // namespace

int AssignRelayThreadNumber() {
  return AssignThreadNumber("");
}
int GetRelayThreadNumber() {
  return GetThreadNumber();
}
int ReleaseRelayThreadNumber() {
  return ReleaseThreadNumber();
}

int BeginRelayThread(const char* tag) {
  const int number = BeginWorkerThread(tag);
  WriteRelayDebugLog(tag, "Thread started");
  return number;
}

void EndRelayThread(const char* tag) {
  // Logged while the thread still holds its number, which EndWorkerThread gives up.
  WriteRelayDebugLog(tag, "Thread ended");
  EndWorkerThread();
}

int SleepUnlessRelayStopping(uint32_t totalMs) {
  return SleepUnlessStopping(totalMs, gRelayStopFlag);
}

int WaitForRelayThreads(uint32_t limitMs) {
  const uint32_t start = GetTickCount32();
  int running = GetActiveThreadCount();
  // The limit is tested between sleeps, so the wait can overrun it by about one 100 ms step.
  while (running > 0 && TicksSince(start) < limitMs) {
    SleepMs(100);
    running = GetActiveThreadCount();
  }
  return running;
}

void RelayUnhandledExceptionFilter() {
  // Of several threads faulting together, only the one that gets the old 0 logs; a fault during
  // that logging goes straight to the exit.
  if (gCrashLogged.exchange(1) == 0) {
    RelayDebugLog("UnhandledExceptionFilter", "Exception occurred in thread #%u",
                  static_cast<unsigned>(GetRelayThreadNumber()));
  }
  EndProcessNow(kCrashExitCode);
}

void CloseSocketAfterDrain(Socket s) {
  CloseSocketGracefully(s, gRelayStopFlag);
}

RelayListeners gRelayListeners;

namespace {
std::atomic<SharedBlock*> gStatusBlock{nullptr};
}  // namespace

void UseRelayStatusBlock(SharedBlock* block) {
  gStatusBlock.store(block);
}

void SetRelayStatusByte(size_t index, uint8_t value) {
  // Loaded once, so the null test and the write use the same block.
  SharedBlock* block = gStatusBlock.load();
  if (block != nullptr && block->IsOpen() && index < block->Size()) block->Bytes()[index] = value;
}

int SendCommand(Socket s, void* tls, std::string_view text, bool noLog) {
  std::string line(text);
  line += "\r\n";
  if (!noLog) WriteRelayDebugLog("SendCommand", std::string(text).c_str());
  return SendData(s, tls, line.data(), line.size());
}

// Stand-in tasks and threads.
#include "relay/core/stand_in.h"

#include <mutex>
#include <set>
#include <string>

#include "relay/core/relay_logs.h"
#include "relay/core/relay_threads.h"

namespace {
// Lets a task without work log its tag once per process, and lets its thread idle until the stop.
constexpr uint32_t kStandInPassMs = 1000;
}  // namespace

void NoteStandIn(const char* tag) {
  static std::mutex lock;
  static std::set<std::string> noted;
  {
    std::lock_guard<std::mutex> hold(lock);
    // insert gives false for a tag already noted; the lock is released before the log is written.
    if (!noted.insert(tag).second) return;
  }
  WriteRelayDebugLog(tag, "Not built yet: nothing done");
}

void RunStandInThread(const char* tag) {
  BeginRelayThread(tag);
  NoteStandIn(tag);
  while (SleepUnlessRelayStopping(kStandInPassMs) == 0) {
  }
  EndRelayThread(tag);
}

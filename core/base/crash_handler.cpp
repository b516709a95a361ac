// The crash handler of the gateway.  It runs on the faulting thread (on its
// alternate signal stack) while other threads may still run, so it writes
// the record from fixed buffers and ends the process itself.
//
// "EXCEPT.LOG" only grows; each crash appends four CRLF lines:
//   Exception occurred in thread #5
//   Thread Description:  ThreadProcessModem
//   Wednesday, December 16, 2026 @ 6:05 PM
//   -------
#include "core/base/crash_handler.h"

#include <atomic>
#include <cstdio>
#include <string>

#include "core/base/debug_log.h"
#include "core/base/file_retry.h"
#include "core/base/library_binding.h"
#include "core/base/thread_table.h"
#include "core/base/time_utils.h"
#include "outside/halden/halden.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/shared_file.h"

namespace {

constexpr const char* kExceptLogName = "EXCEPT.LOG";
// How long a second faulting thread waits for the first to finish its record.
constexpr int kSecondCrashWaitMs = 10000;

std::atomic<int> gCrashEntered{0};
std::atomic<CrashFilter> gChosenFilter{nullptr};

// The long local date and the time without seconds, as every other date the
// gateway writes: "Wednesday, December 16, 2026 @ 6:05 PM".
void FormatCrashTime(char* buffer, size_t size) {
  const LocalTime now = GetLocalTimeNow();
  std::snprintf(buffer, size, "%s @ %s", FormatLongDate(now).c_str(), FormatShortTime(now).c_str());
}

void AppendCrashRecord(int number, const char* description) {
  char directory[260] = {};
  GetPrivateDataDirectory(directory);
  SharedFile file;
  if (!OpenShared(std::string(directory) + kExceptLogName, kAccessRead | kAccessWrite,
                  kShareRead | kShareWrite, Disposition::kOpenAlways, file)) {
    return;
  }
  SeekShared(file, 0, 2);
  char line[256];
  std::snprintf(line, sizeof line, "Exception occurred in thread #%u\r\n",
                static_cast<unsigned>(number));
  WriteFileString(file, line);
  std::snprintf(line, sizeof line, "Thread Description:  %s\r\n", description);
  WriteFileString(file, line);
  char when[128];
  FormatCrashTime(when, sizeof when);
  std::snprintf(line, sizeof line, "%s\r\n", when);
  WriteFileString(file, line);
  WriteFileString(file, "-------\r\n");
}

}  // namespace

void UnhandledExceptionFilter() {
  if (gCrashEntered.exchange(1) == 0) {
    const int number = GetThreadNumber();
    char description[kThreadDescriptionMax + 1];
    GetThreadDescription(number, description, sizeof description);
    AppendCrashRecord(number, description);
    DebugLog("UnhandledExceptionFilter", "Exception occurred in thread #%u",
             static_cast<unsigned>(number));
  } else {
    // The first faulting thread is writing its record and will end the
    // process; ending it from here would cut that record short.
    SleepMs(kSecondCrashWaitMs);
  }
  CloseSQLMessageIds();
  EndProcessNow(kCrashExitCode);
}

void InstallCrashHandler() {
  const CrashFilter chosen = gChosenFilter.load();
  SetCrashFilter(chosen != nullptr ? chosen : UnhandledExceptionFilter);
}

void ChooseCrashFilter(CrashFilter filter) {
  gChosenFilter.store(filter);
  InstallCrashHandler();
}

// The program's debug log ("SMSDEBUG.LOG" of the gateway, "MIRELDEBUG.LOG"
// of the relay: gBaseSettings names it) in the debug-log directory, with its
// roll-over to the same name with ".BAK": on the first line after start, on
// the first line of a new day of the month, and once the file has grown past
// `DebugMaxSize` bytes.  Only one backup generation is kept.
#include "core/base/debug_log.h"

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>

#include "core/base/base_settings.h"
#include "core/base/file_retry.h"
#include "core/base/text_utils.h"
#include "core/base/thread_table.h"
#include "outside/halden/halden.h"
#include "platform/clock.h"
#include "platform/file_names.h"
#include "platform/shared_file.h"
#include "platform/threads.h"

namespace {

constexpr const char* kBackupExtension = ".BAK";

struct DebugLogState {
  CriticalSection lock;  // guards the roll-over, the open file and every line written
  SharedFile file;
  int day = -1;  // day of the month of the open file; -1 forces a roll-over
};

DebugLogState& State() {
  static DebugLogState state;
  return state;
}

// A roll-over pauses 1 second after deleting the backup and again after the
// rename; tests shorten the pauses.
std::atomic<uint32_t> gRolloverPauseMs{1000};

std::string DebugLogPath() {
  char directory[260] = {};
  void (*getDirectory)(char*) = gBaseSettings.debugLogDirectory;
  (getDirectory != nullptr ? getDirectory : GetDebugLogDirectory)(directory);
  return std::string(directory) + gBaseSettings.debugLogName;
}

std::string BackupPathOf(const std::string& path) {
  const size_t dot = path.rfind('.');
  const size_t slash = path.rfind('/');
  const size_t stem =
      dot != std::string::npos && (slash == std::string::npos || dot > slash) ? dot : path.size();
  return path.substr(0, stem) + kBackupExtension;
}

// Delete the old backup, move the log to it (delete the log when that fails).
void MoveLogToBackup(const std::string& path) {
  const std::string backup = BackupPathOf(path);
  DeleteSharedFile(backup);
  SleepMs(gRolloverPauseMs.load());
  if (!RenameSharedFile(path, backup, true)) DeleteSharedFile(path);
  SleepMs(gRolloverPauseMs.load());
}

// Caller holds the lock.
int OpenLocked(DebugLogState& state) {
  if (state.file.IsOpen()) return 1;
  const std::string path = DebugLogPath();
  const LocalTime now = GetLocalTimeNow();

  // The file's day is told by its modification time, the only file time
  // Linux keeps that we can set: it is set to now whenever the file is
  // created or rolled, and every line moves it on.  So a file last written on
  // an earlier day is rolled, as is one begun on an earlier day; one begun
  // yesterday and written today is kept here, but the first line after start
  // and the first line of each day roll it anyway.
  bool rolled = false;
  time_t created = 0;
  time_t modified = 0;
  if (GetFileTimes(path, created, modified)) {
    const LocalTime fileTime = ToLocalTime(created);
    if (fileTime.year != now.year || fileTime.month != now.month || fileTime.day != now.day) {
      MoveLogToBackup(path);
      rolled = true;
    }
  }
  const bool existed = PathExists(path) != 0;

  // The day is remembered even when the open fails, so the next attempt
  // comes with the first line of the next day, not with every line.
  state.day = now.day;
  if (!OpenShared(path, kAccessRead | kAccessWrite, kShareRead | kShareWrite,
                  Disposition::kOpenAlways, state.file)) {
    return 0;
  }
  if (!existed || rolled) SetFileTimes(path, time(nullptr));
  SeekShared(state.file, 0, 2);
  return 1;
}

}  // namespace

void SetDebugLogRolloverPauseMs(uint32_t milliseconds) {
  gRolloverPauseMs.store(milliseconds);
}

void ResetDebugLogState() {
  DebugLogState& state = State();
  SectionLock hold(state.lock);
  state.file.Close();
  state.day = -1;
}

int OpenDebugLog() {
  DebugLogState& state = State();
  SectionLock hold(state.lock);
  return OpenLocked(state);
}

void CloseDebugLog() {
  DebugLogState& state = State();
  SectionLock hold(state.lock);
  state.file.Close();
}

void WriteDebugLog(const char* realm, const char* text) {
  if (realm == nullptr) realm = "";
  if (text == nullptr) text = "";
  if (!gBaseSettings.debug) {
    if (gBaseSettings.debugEchoAlways) std::fprintf(stderr, "%s: %s\n", realm, text);
    return;
  }
  DebugLogState& state = State();
  const LocalTime now = GetLocalTimeNow();
  {
    SectionLock hold(state.lock);
    if (state.file.IsOpen() && gBaseSettings.debugMaxSize != 0) {
      int64_t size = SizeShared(state.file);
      if (size >= 0 && static_cast<uint64_t>(size) > gBaseSettings.debugMaxSize) state.day = -1;
    }
    if (now.day != state.day) {
      state.file.Close();
      MoveLogToBackup(DebugLogPath());
      OpenLocked(state);
    }
  }

  char prefix[64];
  std::snprintf(prefix, sizeof prefix, "%02u:%02u:%02u:%03u [%u] ", unsigned{now.hour},
                unsigned{now.minute}, unsigned{now.second}, unsigned{now.milliseconds},
                static_cast<unsigned>(GetThreadNumber()));
  {
    SectionLock hold(state.lock);
    if (state.file.IsOpen()) {
      WriteFileString(state.file, prefix);
      WriteFileString(state.file, realm);
      WriteFileString(state.file, ":  ");
      WriteFileString(state.file, text);
      WriteFileString(state.file, "\r\n");
    }
  }
  std::fprintf(stderr, "%s: %s\n", realm, text);
}

void DebugLog(const char* realm, const char* format, ...) {
  if (!gBaseSettings.debug && !gBaseSettings.debugEchoAlways) return;
  va_list args;
  va_start(args, format);
  va_list copy;
  va_copy(copy, args);
  int length = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string text;
  if (length > 0) {
    text.resize(static_cast<size_t>(length));
    std::vsnprintf(text.data(), text.size() + 1, format, args);
  }
  va_end(args);
  WriteDebugLog(realm, text.c_str());
}

void DebugHexDump(const char* realm, const void* data, size_t length) {
  if (!gBaseSettings.debug) return;
  DebugLog(realm, "Packet Length is %u bytes", static_cast<unsigned>(length));
  constexpr size_t kLineWidth = 78;
  constexpr size_t kTextColumn = 60;
  const unsigned char* bytes = static_cast<const unsigned char*>(data);
  for (size_t offset = 0; offset < length; offset += 16) {
    std::string line(kLineWidth, ' ');
    for (size_t i = 0; i < 16 && offset + i < length; ++i) {
      const unsigned char byte = bytes[offset + i];
      const size_t column = i * 3 + (i >= 8 ? 2 : 0);
      line[column] = HexDigitChar(byte >> 4);
      line[column + 1] = HexDigitChar(byte & 0x0F);
      line[kTextColumn + i] = (byte < 0x20 || byte > 0x7E) ? ' ' : static_cast<char>(byte);
    }
    WriteDebugLog(realm, line.c_str());
  }
}

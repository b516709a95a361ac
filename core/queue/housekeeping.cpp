// Housekeeping: the alert scan thread, and the repair of message-id
// databases at start.
//
// The repair works on copies: the damaged database is copied to its kept
// name, the shell dumps the copy (read-only) into "<path>.tmp", and the dump
// is loaded into a fresh "<path>.rebuilt".  Only when both runs ended with
// status 0 and the rebuilt file passes the integrity check is it renamed over
// the damaged one, in one step.  So a crash, a missing shell or a failed run
// leaves the old database where the store looks for it.
//
// A crash of a writer mid-transaction leaves a hot journal ("<db>-journal",
// or a "-wal" beside a WAL database) that holds what the database needs to
// be whole again.  Before the test the database is opened read-write and
// read once, which rolls the journal back (and checkpoints a WAL); a copy
// taken without its journal would be the torn file, and a rebuilt file put
// under a name whose journal is still there would be "rolled back" with
// pages of the old one.  So a database with a journal still beside it is
// left as it is.
#include "core/queue/housekeeping.h"

#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/base/debug_log.h"
#include "core/base/library_binding.h"
#include "core/base/settings_keys.h"
#include "core/base/thread_table.h"
#include "core/queue/alerts.h"
#include "core/queue/queue_count.h"
#include "core/queue/queue_dirs.h"
#include "core/queue/unique_names.h"
#include "outside/halden/halden.h"
#include "outside/halden/sqlite_db.h"
#include "platform/clock.h"
#include "platform/file_names.h"
#include "platform/process.h"
#include "platform/shared_file.h"

namespace {

constexpr const char* kIPNotifySection = "IPNotify";

constexpr const char* kScanRealm = "ThreadScanAlerts";
constexpr time_t kAlertRepeatSeconds = 3600;
constexpr uint32_t kScanPeriodMs = 60000;
constexpr uint32_t kScanSleepMs = 2000;

bool Stopping(const std::atomic<int>* stop) {
  return stop != nullptr && stop->load() != 0;
}

}  // namespace

int HasIPNotifySettings() {
  char section[4096] = "";
  return MirelIniGetProfileSection(kIPNotifySection, section, sizeof section) > 0 &&
                 section[0] != '\0'
             ? 1
             : 0;
}

uint32_t ScanAlertsOnce(QueueSizeAlertState& state) {
  if (state.ipNotifyConfigured != nullptr && HasIPNotifySettings())
    state.ipNotifyConfigured->store(1);
  // Every message waiting, the relay's among them: the alert is about the
  // queue's size, whoever filled it.
  const uint32_t count =
      CountOutboundQueueFiles(GetQueueRootDir(), RelayQueueFiles::kIncluded, state.stop);
  const uint32_t limit = ParseLeadingNumber(ReadTolvaKey("AlertEMailQueueSize").c_str());
  char text[160];
  if (limit != 0 && count > limit) {
    const time_t now = GetClockSeconds();
    // A clock set back counts as an hour gone rather than silencing the
    // alert until it catches up.
    if (state.lastAlert == 0 || now < state.lastAlert ||
        now - state.lastAlert >= kAlertRepeatSeconds) {
      state.lastAlert = now;
      snprintf(text, sizeof text,
               "Message Queue Size Alert:  %u messages are in the outbound SMS queue", count);
      WriteDebugLog(kScanRealm, text);
      SendAlertEMail(kAlertWarning, text);
    }
  } else if (state.lastAlert != 0) {
    state.lastAlert = 0;
    snprintf(text, sizeof text,
             "Resolved:  Message Queue Size no longer exceeds threshold (%u messages in outbound "
             "SMS queue)",
             count);
    WriteDebugLog(kScanRealm, text);
    SendAlertEMail(kAlertInformation, text);
  }
  return count;
}

void ThreadScanAlerts(void* alertState) {
  QueueSizeAlertState& state = *static_cast<QueueSizeAlertState*>(alertState);
  BeginWorkerThread(kScanRealm);
  while (!Stopping(state.stop)) {
    ScanAlertsOnce(state);
    bool stopping = false;
    for (uint32_t waited = 0; waited < kScanPeriodMs && !stopping; waited += kScanSleepMs) {
      SleepMs(kScanSleepMs);
      stopping = Stopping(state.stop);
    }
    if (!stopping) SaveUniqueId();
  }
  EndWorkerThread();
}

namespace {

constexpr const char* kRealm = "DatabaseIsCorrupt";
constexpr const char* kDatabasePattern = "*.DB";
constexpr const char* kShellName = "sqlite3";
constexpr const char* kDumpSuffix = ".tmp";
constexpr const char* kRebuiltSuffix = ".rebuilt";
constexpr const char* kDamagedSuffix = ".damaged";
constexpr uint32_t kShellWaitMs = 300000;
// What the shell's `.dump` writes last instead of "COMMIT;" when it could
// not read every row.  Loaded as it stands it would throw away the rows it
// did read, which are the point of the repair.
constexpr std::string_view kDumpRollback = "ROLLBACK; -- due to errors";

// The shell on PATH, "" when there is none.
std::string FindShell() {
  const char* path = getenv("PATH");
  if (path == nullptr) return std::string();
  std::istringstream dirs(path);
  for (std::string dir; std::getline(dirs, dir, ':');) {
    if (dir.empty()) continue;
    const std::string candidate = dir + "/" + kShellName;
    struct stat st {};
    if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0)
      return candidate;
  }
  return std::string();
}

// Sound when SQLite opens it read-only and its full integrity check answers
// "ok" alone.
bool DatabaseIsSound(const std::string& path) {
  sqlite3* raw = nullptr;
  const int opened = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
  SqliteDb db(raw);
  if (opened != SQLITE_OK) return false;
  SqliteStatement check(db.get(), "PRAGMA integrity_check");
  if (!check.Ok() || check.Step() != SQLITE_ROW || check.ColumnText(0) != "ok") return false;
  return check.Step() == SQLITE_DONE;
}

// SQLite's own files beside a database that may hold part of it.
constexpr const char* kJournalSuffixes[] = {"-journal", "-wal"};

// A journal with content beside `path`.  An empty one (a truncated journal)
// holds nothing the database needs.
bool HasJournal(const std::string& path) {
  for (const char* suffix : kJournalSuffixes) {
    if (GetFileSizeByName(path + suffix) > 0) return true;
  }
  return false;
}

// Lets SQLite finish what a crash left: the first read of a read-write
// connection rolls a hot journal back, and the close of the last
// connection checkpoints a WAL into the database.  A sound database
// without a journal is only read.
void FinishInterruptedWrites(const std::string& path) {
  if (!HasJournal(path)) return;
  sqlite3* raw = nullptr;
  const int opened = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr);
  SqliteDb db(raw);
  if (opened != SQLITE_OK) return;
  SqliteStatement read(db.get(), "SELECT count(*) FROM sqlite_master");
  if (read.Ok()) read.Step();
}

// Daltry's test when it is bound and has one, else our own.
bool TestDatabase(const std::string& path) {
  const DaltryLibrary* daltry = GetDaltryLibrary();
  if (daltry != nullptr && daltry->sqlTestDatabaseOK != nullptr)
    return daltry->sqlTestDatabaseOK(path.c_str()) != 0;
  return DatabaseIsSound(path);
}

std::string DamagedName(const std::string& path) {
  const LocalTime t = GetLocalTimeNow();
  char stamp[32];
  snprintf(stamp, sizeof stamp, "%04u%02u%02u%02u%02u%02u", t.year, t.month, t.day, t.hour,
           t.minute, t.second);
  return path + stamp + kDamagedSuffix;
}

// Runs the shell to its end.  A run that outlives its wait is killed and
// counts as failed: a half-written dump or database is no rebuild.
bool RunShell(const std::vector<std::string>& argv, const ProcessOptions& options) {
  const int pid = StartProcess(argv, options);
  if (pid < 0) {
    DebugLog(kRealm, "Could not start %s", argv[0].c_str());
    return false;
  }
  int exitCode = -1;
  const int waited = WaitProcess(pid, kShellWaitMs, &exitCode);
  if (waited != 1) {
    KillProcess(pid);
    DebugLog(kRealm, "%s did not end in time and was stopped", argv[0].c_str());
    return false;
  }
  if (exitCode != 0) {
    DebugLog(kRealm, "%s ended with status %d", JoinCommandLine(argv).c_str(), exitCode);
    return false;
  }
  return true;
}

// Turns a closing ROLLBACK of a partial dump into COMMIT, so that the rows
// the shell could read are kept.
bool KeepPartialDump(const std::string& dumpPath) {
  // Only the tail is read: a store's dump can be large.
  std::error_code error;
  const uintmax_t size = std::filesystem::file_size(dumpPath, error);
  if (error) return false;
  const uintmax_t tailSize = size < 64 ? size : 64;
  std::string tail(tailSize, '\0');
  {
    std::ifstream in(dumpPath, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(size - tailSize));
    if (!in.read(tail.data(), static_cast<std::streamsize>(tailSize))) return false;
  }
  while (!tail.empty() && (tail.back() == '\n' || tail.back() == '\r')) tail.pop_back();
  if (!tail.ends_with(kDumpRollback)) return true;
  DebugLog(kRealm, "%s holds only the rows that could be read", dumpPath.c_str());
  const uintmax_t keep = size - tailSize + tail.size() - kDumpRollback.size();
  std::filesystem::resize_file(dumpPath, keep, error);
  if (error) return false;
  std::ofstream out(dumpPath, std::ios::binary | std::ios::app);
  out << "COMMIT;\n";
  return static_cast<bool>(out.flush());
}

void RemoveQuietly(const std::string& path) {
  std::remove(path.c_str());
}

enum class RepairResult { kRepaired, kFailed, kNoShell };

// Rebuilds one damaged database.  The files it made on the way are removed
// unless the rebuild took the old name; the kept damaged copy then stays.
RepairResult RepairDatabase(const std::string& path) {
  DebugLog(kRealm, "%s", path.c_str());
  const std::string shell = FindShell();
  if (shell.empty()) {
    DebugLog(kRealm, "No %s program on PATH: %s stays as it is", kShellName, path.c_str());
    return RepairResult::kNoShell;
  }
  const std::string damaged = DamagedName(path);
  const std::string dump = path + kDumpSuffix;
  const std::string rebuilt = path + kRebuiltSuffix;
  RemoveQuietly(rebuilt);
  bool done = CopyFileShared(path, damaged, true) == 1;
  if (!done) DebugLog(kRealm, "Could not copy %s to %s", path.c_str(), damaged.c_str());

  if (done) {
    // The shell's complaints go to our standard error, never into the dump.
    ProcessOptions dumpOptions;
    dumpOptions.stdoutPath = dump;
    const std::vector<std::string> dumpArgs = {shell, "-readonly", damaged, ".dump"};
    DebugLog(kRealm, "%s", JoinCommandLine(dumpArgs).c_str());
    done = RunShell(dumpArgs, dumpOptions) && KeepPartialDump(dump);
  }
  if (done) {
    // -bail: a statement that fails ends the load with a non-zero status
    // instead of leaving a database with part of the dump in it.
    ProcessOptions loadOptions;
    loadOptions.stdinPath = dump;
    loadOptions.stdoutPath = "/dev/null";
    const std::vector<std::string> loadArgs = {shell, "-bail", rebuilt};
    DebugLog(kRealm, "%s", JoinCommandLine(loadArgs).c_str());
    done = RunShell(loadArgs, loadOptions);
  }
  if (done && !DatabaseIsSound(rebuilt)) {
    DebugLog(kRealm, "The rebuilt %s fails the integrity check", rebuilt.c_str());
    done = false;
  }
  if (done && HasJournal(path)) {
    DebugLog(kRealm, "A journal appeared beside %s", path.c_str());
    done = false;
  }
  if (done && std::rename(rebuilt.c_str(), path.c_str()) != 0) {
    DebugLog(kRealm, "Could not put %s in place of %s", rebuilt.c_str(), path.c_str());
    done = false;
  }
  RemoveQuietly(dump);
  if (!done) {
    RemoveQuietly(rebuilt);
    RemoveQuietly(damaged);
    DebugLog(kRealm, "%s could not be rebuilt and stays as it is", path.c_str());
    return RepairResult::kFailed;
  }
  DebugLog(kRealm, "%s rebuilt; the damaged file is kept as %s", path.c_str(), damaged.c_str());
  return RepairResult::kRepaired;
}

// Result false when the repair must end: no shell, or `stop`.
bool RepairDirectory(const std::string& dir, const std::atomic<int>& stop) {
  std::vector<FoundFile> files;
  FindFiles(dir, kDatabasePattern, files);
  for (const FoundFile& file : files) {
    if (file.isDirectory) continue;
    const std::string path = dir + file.name;
    FinishInterruptedWrites(path);
    if (HasJournal(path)) {
      DebugLog(kRealm, "%s still has its journal beside it and stays as it is", path.c_str());
    } else if (!TestDatabase(path) && RepairDatabase(path) == RepairResult::kNoShell) {
      return false;
    }
    if (stop.load()) return false;
  }
  return stop.load() == 0;
}

}  // namespace

std::string GetMessageIdTrackingDir() {
  return HaldenDirectory(GetMessageIdTrackingDirectory);
}

void RepairMessageIdDatabases(const std::atomic<int>& stop) {
  const std::string top = GetMessageIdTrackingDir();
  if (!RepairDirectory(top, stop)) return;
  // Only the immediate subdirectories: deeper ones are not the store's.
  std::vector<FoundFile> entries;
  FindFiles(top, "*", entries);
  for (const FoundFile& entry : entries) {
    if (!entry.isDirectory) continue;
    if (!RepairDirectory(top + entry.name + "/", stop)) return;
  }
}

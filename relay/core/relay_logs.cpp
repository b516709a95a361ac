// The relay's logs, counters, route error files and event reports.
#include "relay/core/relay_logs.h"

#include <cstdarg>
#include <cstdio>

#include "core/base/activity_logs.h"
#include "core/base/base_settings.h"
#include "core/base/day_counters.h"
#include "core/base/debug_log.h"
#include "core/base/file_retry.h"
#include "core/base/text_utils.h"
#include "core/queue/alerts.h"
#include "outside/halden/halden.h"
#include "platform/clock.h"
#include "platform/file_names.h"
#include "platform/shared_file.h"
#include "platform/threads.h"

namespace {

// Carries what the relay reports about its work: debug lines, transaction records, counters, route
// errors and alerts. Much of it only adds the relay's names to services of core/base and
// core/queue. The transaction log has state of its own, one object whose lock guards the file, its
// day and the echo choice. A record has its fields cleaned and joined, then goes to
// AppendRelayLog, which changes files with the local day and echoes the line after releasing the
// lock.
constexpr const char* kRelayCounterNames[kRelayCounterKinds] = {
    "MMSIN-USER", "MMSIN-VASP", "MMSOUT-MIREL", "MMSOUT-VASP", "MMSOUT-SMTP", "MMSRETRIEVED",
};
// Shared by the counter and the error file of a route. Adding to a counter and asking for its path
// must build the same name, or readers would look at another file.
constexpr char kRoutePrefix[] = "MIRELROUTE--";
constexpr size_t kRouteInitErrorMax = 1023;

struct TransactionLog {
  CriticalSection lock;  // the file, its day and every line written
  SharedFile file;
  // -1 equals no calendar day, so the first line written opens the file even if OpenRelayLog was
  // not called.
  int day = -1;  // day of the month of the open file
  bool echo = false;
};

// The object is built at the first call, which the language makes thread-safe, so it does not
// depend on the order in which globals are initialised.
TransactionLog& Log() {
  static TransactionLog log;
  return log;
}

// Caller holds the lock.
int OpenLocked(TransactionLog& log) {
  if (log.file.IsOpen()) return 1;
  // One clock reading serves both the file name and the noted day, so the two cannot disagree
  // around midnight.
  const LocalTime now = GetClockLocalTime();
  const std::string path =
      HaldenDirectory(GetMirelLogDirectory) + GetRelayLogName(now.year, now.month, now.day);
  // The day is noted even when the open fails: the next try comes with the
  // next day, not with every line.
  log.day = now.day;
  if (!OpenShared(path, kAccessRead | kAccessWrite, kShareRead, Disposition::kOpenAlways,
                  log.file)) {
    return 0;
  }
  // A file begun earlier the same day is continued at its end; without this a restart would write
  // over its first records.
  SeekShared(log.file, 0, 2);
  return 1;
}

// The prefix and route are cleaned together, so that separators in a route name do not lead into
// another directory.
std::string RouteFileStem(std::string_view route) {
  std::string name = std::string(kRoutePrefix) + std::string(route);
  ReplacePathChars(name);
  return name;
}

}  // namespace

// --- Debug log ---------------------------------------------------------------

void UseRelayDebugLog() {
  gBaseSettings.debugLogName = kRelayDebugLogName;
  gBaseSettings.debugLogDirectory = GetMirelDebugLogDirectory;
  gBaseSettings.debugEchoAlways = 1;
}

void WriteRelayDebugLog(const char* tag, const char* text) {
  WriteDebugLog(tag, text);
}

// The text is finished here before it is handed on. Text from outside belongs in an argument, not
// in `format`, where a percent sign in it would be read as a conversion.
void RelayDebugLog(const char* tag, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const std::string text = FormatTextV(format, args);
  va_end(args);
  WriteDebugLog(tag, text.c_str());
}

void CloseRelayDebugLog() {
  CloseDebugLog();
}

// --- Transaction log ---------------------------------------------------------

std::string GetRelayLogName(int year, int month, int day) {
  char name[32];
  // Zero padding makes the names sort by date: 2026, 3, 7 gives "MIREL-20260307.LOG".
  std::snprintf(name, sizeof name, "MIREL-%04u%02u%02u.LOG", static_cast<unsigned>(year),
                static_cast<unsigned>(month), static_cast<unsigned>(day));
  return name;
}

int OpenRelayLog(bool echo) {
  TransactionLog& log = Log();
  SectionLock hold(log.lock);
  log.echo = echo;
  return OpenLocked(log);
}

void AppendRelayLog(std::string_view line) {
  TransactionLog& log = Log();
  bool echo = false;
  {
    SectionLock hold(log.lock);
    echo = log.echo;
    const LocalTime now = GetClockLocalTime();
    // Also true after CloseRelayLog, which sets the day to -1, so a late line opens the log again.
    if (now.day != log.day) {
      // Must come first, because OpenLocked returns at once while a file is open and would keep
      // the old day's file.
      log.file.Close();
      OpenLocked(log);
    }
    // If the open failed, lines are left out of the file until the next day's try, but the echo
    // still works.
    if (log.file.IsOpen()) {
      std::string whole(line);
      whole += "\r\n";
      size_t done = 0;
      WriteFileWithRetry(log.file, whole.data(), whole.size(), &done);
    }
  }
  // Done outside the lock, so that a slow console does not hold up other threads' file writes.
  // Echoed lines of several threads may therefore appear in another order than in the file.
  if (echo) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputs("\r\n", stdout);
    std::fflush(stdout);
  }
}

std::string CleanRelayLogField(std::string_view field) {
  std::string clean(field);
  for (char& c : clean) {
    // Where char is signed, bytes from 0x80 up would be negative and count as control characters;
    // this keeps UTF-8 text intact.
    const unsigned char byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) {
      c = ' ';
    } else if (c == ',') {
      c = ';';
    }
  }
  return clean;
}

void WriteRelayLog(std::string_view kind, std::string_view source, std::string_view sender,
                   std::string_view recipient, std::string_view result1, std::string_view result2,
                   uint64_t size) {
  const LocalTime now = GetClockLocalTime();
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%u-%02u-%02u %02u:%02u:%02u", unsigned{now.year},
                unsigned{now.month}, unsigned{now.day}, unsigned{now.hour}, unsigned{now.minute},
                unsigned{now.second});
  std::string line = stamp;
  // The order here is the column order of the file. An empty field still writes its comma, so the
  // columns after it keep their places.
  for (std::string_view field : {kind, source, sender, recipient, result1, result2}) {
    line += ',';
    line += CleanRelayLogField(field);
  }
  // A record thus has seven items without a size and eight with one.
  if (size != 0) line += "," + std::to_string(size);
  AppendRelayLog(line);
}

void CloseRelayLog() {
  TransactionLog& log = Log();
  SectionLock hold(log.lock);
  log.file.Close();
  log.day = -1;
}

// --- Counters ----------------------------------------------------------------

void InitRelayCounters() {
  // A name's position in the array is its kind number, so reordering the names would send counts
  // to other files.
  SetCounterKinds(kRelayCounterNames, kRelayCounterKinds, kRelayCounterKinds);
  InitCounters();
}

void AddRelayCounter(int kind, uint32_t amount) {
  if (kind < 0 || kind >= kRelayCounterKinds) return;
  AddCounter(kind, amount);
  // The gateway's status pages and the configuration program read these
  // files while the relay runs: every count reaches the disk at once.
  WriteCounterNow(kind);
}

std::string GetRouteCounterPath(std::string_view route) {
  return GetNamedCounterPath(std::string(kRoutePrefix) + std::string(route),
                             GetClockLocalTime().year);
}

void AddRouteCounter(std::string_view route, uint32_t amount) {
  AddNamedCounter(std::string(kRoutePrefix) + std::string(route), amount);
}

void FlushRelayCounters() {
  FlushCounters();
}
void CloseRelayCounters() {
  CloseCounters();
}

// --- Route errors and events -------------------------------------------------

std::string GetRouteErrorPath(std::string_view route) {
  return HaldenDirectory(GetPrivateDataDirectory) + RouteFileStem(route) + ".ERR";
}

void SetRouteErrorFile(std::string_view route, std::string_view text) {
  const std::string path = GetRouteErrorPath(route);
  if (text.empty()) {
    if (PathExists(path) != 0) DeleteSharedFile(path);
    return;
  }
  SharedFile file;
  if (!OpenShared(path, kAccessRead | kAccessWrite, kShareRead | kShareWrite,
                  Disposition::kOpenAlways, file)) {
    return;
  }
  size_t done = 0;
  if (WriteFileWithRetry(file, text.data(), text.size(), &done)) {
    // The open keeps the old content, so the rest must be cut: after writing 8 bytes over a
    // 20-byte error, 12 old bytes would still follow. The cut comes only after a successful write.
    TruncateShared(file, static_cast<int64_t>(text.size()));
  }
}

void ReportServiceEvent(int type, std::string_view text) {
  RaiseAlert(type, text);
}

void ReportRouteInitError(std::string_view route, std::string_view detail) {
  std::string text = "Error initializing MIREL Route '" + std::string(route) + "'.  ";
  text += detail;
  // The limit covers the fixed words and the route name too, so a long name leaves less room for
  // the detail.
  if (text.size() > kRouteInitErrorMax) text.resize(kRouteInitErrorMax);
  ReportServiceEvent(kAlertError, text);
}

void ReportRouteRecovered(std::string_view route) {
  ReportServiceEvent(kAlertInformation,
                     "MIREL Route '" + std::string(route) +
                         "' successfully initiaized.  Error condition resolved.");
}

// --- Per-account SMS log -----------------------------------------------------

void WriteUserSmsLog(const char* account, const char* kind, const char* field1, const char* field2,
                     const char* field3, const char* field4, int binary, int pid, int dcs,
                     const char* udh, const char* data) {
  // The relay's line is the gateway's account line without a sender item.
  WriteUserLog(account, kind, field1, field2, field3, field4, binary, pid, dcs, udh, data, nullptr);
}

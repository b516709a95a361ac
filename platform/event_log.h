// The system event log of the services: what the Windows application event
// log was to them.  Every entry goes to syslog (ident "Quorlink" or the
// caller's source) and is appended to "EVENTLOG.TXT" in a directory the
// caller names (the private data directory), so that the configuration
// program can list the entries and clear them, as its event-log dialog did.
//
// File format, one line per event, LF-terminated:
//   "YYYY-MM-DD HH:MM:SS" TAB type TAB source TAB text
// local time; type 0 information, 1 error, 2 warning; in source and text a
// backslash is written "\\", CR "\r", LF "\n" and TAB "\t", so an entry
// always stays one line and reads back exactly.  Several processes append to
// the same file; each append and each clear holds an exclusive lock on it.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

inline constexpr const char* kEventLogFileName = "EVENTLOG.TXT";

inline constexpr int kEventTypeInformation = 0;
inline constexpr int kEventTypeError = 1;
inline constexpr int kEventTypeWarning = 2;

struct EventLogRecord {
  uint32_t recordNumber = 0;  // 1 for the oldest entry in the file
  time_t timeGenerated = 0;   // seconds since the epoch
  int type = 0;
  std::string source;
  std::string text;
};

// Writes one entry to syslog and to `directory` + "EVENTLOG.TXT" (created
// when missing; `directory` ends in "/").  Result 1 when the file line was
// written, 0 otherwise (syslog has no failure to report).
int ReportEventLogEntry(const std::string& directory, std::string_view source, int type,
                        std::string_view text);

// The entries from record number `fromRecord` on (1 or 0: all), oldest
// first.  Lines that do not parse are skipped but keep their number.
// Result the count put in `out` (which is replaced); 0 when the file is
// missing (nothing logged yet); -1, with `out` empty, when it is there but
// cannot be opened or read (a reader then says the log is unavailable
// rather than showing it empty).
int ReadEventLogEntries(const std::string& directory, uint32_t fromRecord,
                        std::vector<EventLogRecord>& out);

// Empties the file (no backup is kept).  Result 1, or 0 when it could not be
// emptied; a missing file counts as cleared.
int ClearEventLog(const std::string& directory);

// Syslog output is on by default; tests turn it off so that they leave no
// trace in the machine's log.
void EnableEventLogSyslog(int on);

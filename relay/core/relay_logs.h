// What the relay writes about what it does: the debug log "MIRELDEBUG.LOG"
// (core/base's debug log under the relay's name, echoed to standard error
// even while the file log is off), the daily transaction log, the
// statistics counters, the last-error files of outbound routes, event-log
// entries with their alert mails, and the per-account SMS log.
//
// Transaction log "MIREL-yyyymmdd.LOG" in the relay's log directory, one
// `RelayLogRecord` a line, CR LF:
//   2026-12-18 04:05:06,MMSIN,10.0.0.7,+4455501,+4455502,ab12@host,OK,1234
// time stamp, kind, five fields (source, sender, recipient, two results),
// then the size when it is not 0.  Readers split at commas, so a field
// never holds one: every comma in a field is written as ";" and every
// control character (CR and LF among them) as a blank; a field therefore
// cannot end its record or forge another.
//
// Counters (`DayCounterFile`: 366 little-endian 32-bit day slots): the six
// relay-wide kinds below in "STATS" of the private data directory as
// "<NAME>-<year>.CTR", written to disk at every count; one per outbound
// route, "MIRELROUTE--<route>-<year>.CTR" in the private data directory
// (":", "/", "\" in the route as "-"), written by the once-a-second flush.
// A failing route's last error is "MIRELROUTE--<route>.ERR" beside it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// Relay-wide counter kinds, as the callers pass them to AddRelayCounter.
inline constexpr int kRelayCounterMmsInUser = 0;    // "MMSIN-USER"
inline constexpr int kRelayCounterMmsInVasp = 1;    // "MMSIN-VASP"
inline constexpr int kRelayCounterMmsOutMirel = 2;  // "MMSOUT-MIREL"
inline constexpr int kRelayCounterMmsOutVasp = 3;   // "MMSOUT-VASP"
inline constexpr int kRelayCounterMmsOutSmtp = 4;   // "MMSOUT-SMTP"
inline constexpr int kRelayCounterRetrieved = 5;    // "MMSRETRIEVED"
inline constexpr int kRelayCounterKinds = 6;

inline constexpr char kRelayDebugLogName[] = "MIRELDEBUG.LOG";

// --- Debug log ---------------------------------------------------------------

// Points core/base's debug log at "MIRELDEBUG.LOG" in Halden's relay
// debug-log directory, with the echo to standard error always on.  `main`
// calls it first, before anything logs.
void UseRelayDebugLog();
// One line "hh:mm:ss:mmm [n] tag:  text" (n the thread number) while [MIREL]
// `Debug` is on; "tag: text" on standard error always.
void WriteRelayDebugLog(const char* tag, const char* text);
void RelayDebugLog(const char* tag, const char* format, ...) __attribute__((format(printf, 2, 3)));
void CloseRelayDebugLog();

// --- Transaction log ---------------------------------------------------------

// Opens today's transaction log (created when missing) unless it is open,
// remembering `echo` (each record also to standard output).  Result 1 when
// the log is open.
int OpenRelayLog(bool echo);
// Writes one finished line (without its CR LF), first moving to a new day's
// file when the day has changed.
void AppendRelayLog(std::string_view line);
// One `RelayLogRecord` with the local time now; `size` 0 writes no size.
void WriteRelayLog(std::string_view kind, std::string_view source, std::string_view sender,
                   std::string_view recipient, std::string_view result1, std::string_view result2,
                   uint64_t size);
void CloseRelayLog();
// The field as the transaction log writes it (see above).
std::string CleanRelayLogField(std::string_view field);
// "MIREL-yyyymmdd.LOG" of the given local date.
std::string GetRelayLogName(int year, int month, int day);

// --- Counters ----------------------------------------------------------------

// Names the six relay-wide kinds to core/base's day counters and empties
// their state; before any thread starts.
void InitRelayCounters();
// Adds `amount` to today's slot of the kind (0-5) and writes its file now.
void AddRelayCounter(int kind, uint32_t amount);
// The route's counter file for the current year.
std::string GetRouteCounterPath(std::string_view route);
// Adds to today's slot of the route's counter; written at the next flush.
void AddRouteCounter(std::string_view route, uint32_t amount);
// The main loop's once-a-second flush; the stop's last write and close.
void FlushRelayCounters();
void CloseRelayCounters();

// --- Route errors and events -------------------------------------------------

// The route's error file: written with `text` (the file cut after it), or
// deleted when `text` is empty.
std::string GetRouteErrorPath(std::string_view route);
void SetRouteErrorFile(std::string_view route, std::string_view text);
// An alert mail and, unless [TOLVA] `DisableEventLog` is on, an event-log
// entry under "Quorlink"; `type` 0 information, 1 error, 2 warning.
void ReportServiceEvent(int type, std::string_view text);
// "Error initializing MIREL Route '<route>'.  <detail>" (at most 1023
// characters) as an error; the recovery as information.
void ReportRouteInitError(std::string_view route, std::string_view detail);
void ReportRouteRecovered(std::string_view route);

// --- Per-account SMS log -----------------------------------------------------

// One line of the account's "SMS-yyyymmdd.LOG" (the file the gateway writes
// too, through core/base/activity_logs.h): time, account, `kind` ("SendMMS",
// "SMSSubmit"), the four fields, then the details Binary=1, PID=, DCS=,
// UDH= and Data= (hex, binary) or Text= (line breaks as \r and \n).
// Nothing for an empty account or "localsystem" in any case.
void WriteUserSmsLog(const char* account, const char* kind, const char* field1, const char* field2,
                     const char* field3, const char* field4, int binary, int pid, int dcs,
                     const char* udh, const char* data);

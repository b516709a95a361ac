// Hourly retention: the main loop deletes daily logs past [TOLVA]
// `LogRetainDays`, and old session flags, tracking data, failed-message
// copies, stale segment locks, temporary files and the queue temporaries
// of dead producers.
//
// Two guarantees: nothing is deleted while anyone holds it open (every
// delete goes through the platform's delete, which a held file refuses as
// a bound client's flag, a segment lock in use or a queue file being sent
// are held), and a file counts as old only when it was neither created nor
// written since the cut-off.  Creation is the file system's birth time
// where it records one, else the last write (platform/file_names.h).  The
// settings are read at every run; the cut-offs follow the calendar clock
// (GetClockSeconds), so tests move the clock rather than the files.
#pragma once

#include <atomic>
#include <ctime>
#include <string>

// Logs of the log directory and of every account directory; `stop` (the
// program's stop flag) ends the run early, here and below.
void ApplyLogRetention(const std::atomic<int>& stop);
// Deletes the daily logs of `dir` ("SMS-", "SMSIN-", "SMSOUT-" or
// "SMSWEB-" + 8 date digits + ".LOG", case ignored) whose date lies more
// than `retainDays` whole days before today.  A name whose date part is not
// 8 digits, or whose month is above 12, is never deleted.  Result the
// number deleted.
int DeleteExpiredLogs(const std::string& dir, unsigned retainDays);

// Session flags, tracking data, failed copies, locks and temporaries.
void ApplyDataRetention(const std::atomic<int>& stop);
// Deletes below `dir` (every level) the plain files matching `mask` (null
// or empty: every file) that are older than `cutoff` (seconds since the
// epoch).  With no mask, "*" or "*.*" the directories it empties are
// removed, `dir` itself too.  Links to directories are not followed.
// Result the number of files deleted.
int DeleteFilesOlderThan(const std::string& dir, const char* mask, time_t cutoff,
                         const std::atomic<int>& stop);

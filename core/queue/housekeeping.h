// Housekeeping: the alert scan thread and the repair of message-id
// databases at start.  The hourly log and data retention is retention.h.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <string>

#include "core/queue/retention.h"

// What the alert scan remembers between passes: when the queue-size alert
// was last raised (GetClockSeconds), 0 while none is active; and the
// caller's flags, which must outlive the scan (null: none).
struct QueueSizeAlertState {
  time_t lastAlert = 0;
  const std::atomic<int>* stop = nullptr;          // the program's stop flag; ends a count early
  std::atomic<int>* ipNotifyConfigured = nullptr;  // set to 1, never cleared
};

// The thread procedure; start-up runs one.  Its argument is the scan's
// QueueSizeAlertState (with `stop` set), which the caller keeps alive as
// long as the thread.  Every 60 seconds (in 2-second sleeps that test the
// stop flag) one ScanAlertsOnce, then SaveUniqueId.
void ThreadScanAlerts(void* alertState);

// 1 when [IPNotify] of "MIREL.INI" holds anything.
int HasIPNotifySettings();

// One pass of the scan: sets `ipNotifyConfigured` when [IPNotify] of
// "MIREL.INI" holds anything, counts the "*.REQ" files of the outbound
// queue and of its immediate subdirectories, and against [TOLVA]
// `AlertEMailQueueSize` (empty or 0: no alert) sends the warning mail --
// at most once an hour while the queue stays above it -- or, once it is
// back at or below, one "Resolved" mail.  Result the count.
uint32_t ScanAlertsOnce(QueueSizeAlertState& state);

// The message-id tracking directory with a trailing "/": Halden's
// (GetMessageIdTrackingDirectory), the one the message-id store uses.
std::string GetMessageIdTrackingDir();

// Tests every "*.DB" file of the tracking directory and of its immediate
// subdirectories, and rebuilds each damaged one from a `.dump` of it by the
// `sqlite3` shell (found on PATH).  The damaged file is kept beside it as
// "<path>YYYYMMDDhhmmss.damaged".  A database leaves its name only for a
// rebuilt copy that loaded without error and passes the integrity check:
// whatever fails, the store keeps a database under the old name, and the
// reason is in the debug log.  A database left with a hot journal by a
// crash is not damaged: SQLite rolls the journal back at the first open,
// before the test, and a database whose journal is still beside it after
// that is never copied or renamed away from it.  Called once by the main
// thread at start, before any link or inbound thread; stops early once
// `stop` is set.
void RepairMessageIdDatabases(const std::atomic<int>& stop);

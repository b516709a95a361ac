// Housekeeping: the alert scan thread, log and data retention, and the
// repair of message-id databases at start.
#pragma once

#include <string>

void ThreadScanAlerts(void* argument);
void ApplyLogRetention();
void ApplyDataRetention();

// The message-id tracking directory with a trailing "/": [TOLVA]
// `MessageIDTrackingDir`, else "SMPPData/" in the program-data directory,
// created when missing.  The same directory the message-id store uses.
std::string GetMessageIdTrackingDir();

// Tests every "*.DB" file of the tracking directory and of its immediate
// subdirectories, and rebuilds each damaged one from a `.dump` of it by the
// `sqlite3` shell (found on PATH).  The damaged file is kept beside it as
// "<path>YYYYMMDDhhmmss.damaged".  A database leaves its name only for a
// rebuilt copy that loaded without error and passes the integrity check:
// whatever fails, the store keeps a database under the old name, and the
// reason is in the debug log.  Called once by the main thread at start,
// before any link or inbound thread; stops early once the stop flag is set.
void RepairMessageIdDatabases();

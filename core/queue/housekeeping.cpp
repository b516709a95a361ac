// Stand-ins until housekeeping is built.
#include "core/queue/housekeeping.h"

#include "core/base/thread_table.h"

// Waiting for their real forms (housekeeping).
void ThreadScanAlerts(void*) { RunIdleWorker("ThreadScanAlerts", 2000); }
void ApplyLogRetention() {}
void ApplyDataRetention() {}
// Waiting for its real form (message-id repair): nothing is checked yet.
void RepairMessageIdDatabases() {}

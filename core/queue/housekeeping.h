// Housekeeping: the alert scan thread, log and data retention, and the
// repair of message-id databases at start.
#pragma once

void ThreadScanAlerts(void* argument);
void ApplyLogRetention();
void ApplyDataRetention();
void RepairMessageIdDatabases();

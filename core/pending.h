// Functions the gateway's start-up, main loop and stop call whose real forms
// are built by later steps (link engine, housekeeping, bulk and delay
// queues, message-id repair, the route tables and TAPI).  Each keeps the
// name and contract its real form will have and is marked "waiting for its
// real form"; when that form lands in its own module, the entry here is
// deleted.
//
// Thread procedures follow the worker frame (BeginWorkerThread /
// EndWorkerThread) and end soon after the stop flag is set.
#pragma once


// --- Link engine ---------------------------------------------------------------

// One link transmitter: link number in the low 16 bits, transmitter number in
// the high 16 bits (0: the local routing link).
void ThreadProcessModem(void* argument);
// Releases long-message locks whose segments are gone; `all` 1 at stop.
void DeferredLockFlush(int all);
// The process-wide TAPI line application, ended at stop.
void ShutdownTAPIGlobal();

// --- Housekeeping, bulk and delay queues ---------------------------------------

void ThreadScanAlerts(void* argument);
void ApplyLogRetention();
void ApplyDataRetention();
void ThreadProcessBulkQ(void* argument);
void ThreadProcessDelayQ(void* argument);

// --- Message-id databases ---------------------------------------------------------

void RepairMessageIdDatabases();

// --- Route, sender and address tables ----------------------------------------------

void BuildIPRestrictionLists();
void BuildRouteTable();
void BuildPreferredSenderTable();
// Frees the allowed and blocked address lists, the route table and the
// preferred-sender table.
void FreeRouteTables();

// Functions the gateway's start-up, main loop and stop call whose real forms
// are built by later steps (accounts, queue cache, link engine, housekeeping,
// bulk and delay queues, routing database, outside-library binding, the
// route tables, accounting and TAPI).  Each keeps the name and contract its
// real form will have and is marked "waiting for its real form"; when that
// form lands in its own module, the entry here is deleted.
//
// Thread procedures follow the worker frame (BeginWorkerThread /
// EndWorkerThread) and end soon after the stop flag is set.
#pragma once

#include <cstdint>

#include "platform/sockets.h"

// --- Accounts, quotas and credits --------------------------------------------

// Writes the cached quota and credit files back every 300 ms until stop.
void ThreadFlushCounters(void* argument);
void FlushQuotaCaches();
void FlushCreditCaches();

// --- Queue directory cache ---------------------------------------------------

// Rebuilds the outbound-queue snapshot until stop; sets the ready flag after
// its first full scan.
void ThreadProcessQCache(void* argument);
// 1 once the first snapshot is published (never cleared).
int IsQCacheReady();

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

// --- Unique names ---------------------------------------------------------------

// Writes the unique-name sequence back to "UID.DAT" when it changed.
void SaveUniqueId();

// --- Routing database -----------------------------------------------------------

int RoutingDBInit();
unsigned RoutingDBCount();
void RoutingDBFree();

// --- Message-id databases ---------------------------------------------------------

void RepairMessageIdDatabases();

// --- Outside libraries ------------------------------------------------------------
// Each result is the module handle, null while the library is absent.

void* LoadSSLLibrary();
void* LoadSQLLibrary();
// The protocol libraries bound inline at start-up.  Result 1 when bound.
int BindKerrinLibrary();
int BindEmberlyLibrary();
int BindFenwickLibrary();

// --- Route, sender and address tables ----------------------------------------------

void BuildIPRestrictionLists();
void BuildRouteTable();
void BuildPreferredSenderTable();
// Frees the allowed and blocked address lists, the route table and the
// preferred-sender table.
void FreeRouteTables();

// --- Accounting callbacks ------------------------------------------------------------

// Takes one kept-alive accounting connection.  Result 1 with `*socket` and
// `*tlsSession` set, 0 when the pool is empty.
int GetAccountingKeepAlive(Socket* socket, void** tlsSession);

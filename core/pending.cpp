// The least working forms of functions whose real forms later steps build
// (see pending.h).  Every entry is marked "waiting for its real form".  The
// thread procedures register like real workers so that the stop order (wait
// until the running-thread count is 0) is exercised from the start.
#include "core/pending.h"

#include <atomic>

#include "core/gateway_settings.h"
#include "core/thread_table.h"
#include "platform/clock.h"

namespace {

std::atomic<int> gQCacheReady{0};

// Sleeps `total` ms in short steps, returning early once the stop flag is set.
// Result 1 when the service is stopping.
int SleepUnlessStopping(uint32_t total) {
  constexpr uint32_t kStepMs = 100;
  for (uint32_t slept = 0; slept < total; slept += kStepMs) {
    if (gSettings.stopFlag.load() != 0) return 1;
    SleepMs(kStepMs);
  }
  return gSettings.stopFlag.load() != 0 ? 1 : 0;
}

// A worker that only registers and waits for the stop.
void IdleWorker(const char* name, uint32_t passMs, void (*pass)()) {
  BeginWorkerThread(name);
  while (SleepUnlessStopping(passMs) == 0) {
    if (pass != nullptr) pass();
  }
  EndWorkerThread();
}

void FlushAccountCaches() {
  FlushQuotaCaches();
  FlushCreditCaches();
}

}  // namespace

// Waiting for its real form (accounts): no account caches exist yet.
void ThreadFlushCounters(void*) { IdleWorker("ThreadFlushCounters", 300, FlushAccountCaches); }
void FlushQuotaCaches() {}
void FlushCreditCaches() {}

// Waiting for its real form (queue cache): publishes an empty snapshot at once.
void ThreadProcessQCache(void*) {
  BeginWorkerThread("ThreadProcessQCache");
  gQCacheReady.store(1);
  while (SleepUnlessStopping(250) == 0) {
  }
  EndWorkerThread();
}
int IsQCacheReady() { return gQCacheReady.load(); }

// Waiting for its real form (link engine): the thread holds its place only.
void ThreadProcessModem(void*) { IdleWorker("ThreadProcessModem", 1000, nullptr); }
// Waiting for its real form (long-message locks): no lock is ever deferred.
void DeferredLockFlush(int) {}
// Waiting for its real form (modem driver): no TAPI application is opened.
void ShutdownTAPIGlobal() {}

// Waiting for their real forms (housekeeping, bulk and delay queues).
void ThreadScanAlerts(void*) { IdleWorker("ThreadScanAlerts", 2000, nullptr); }
void ApplyLogRetention() {}
void ApplyDataRetention() {}
void ThreadProcessBulkQ(void*) { IdleWorker("ThreadProcessBulkQ", 1000, nullptr); }
void ThreadProcessDelayQ(void*) { IdleWorker("ThreadProcessDelayQ", 1000, nullptr); }

// Waiting for its real form (unique names): nothing has drawn a number yet.
void SaveUniqueId() {}

// Waiting for their real forms (routing database): the map stays empty.
int RoutingDBInit() { return 1; }
unsigned RoutingDBCount() { return 0; }
void RoutingDBFree() {}

// Waiting for its real form (message-id repair): without the SQL library
// there is nothing to repair.
void RepairMessageIdDatabases() {}

// Waiting for their real forms (outside-library binding): every library is
// absent, which the callers already handle.
void* LoadSSLLibrary() { return nullptr; }
void* LoadSQLLibrary() { return nullptr; }
int BindKerrinLibrary() { return 0; }
int BindEmberlyLibrary() { return 0; }
int BindFenwickLibrary() { return 0; }

// Waiting for their real forms (route tables): every table is empty, which
// means every client address is allowed and no link has preferred routes.
void BuildIPRestrictionLists() {}
void BuildRouteTable() {}
void BuildPreferredSenderTable() {}
void FreeRouteTables() {}

// Waiting for its real form (accounting callbacks): the pool is always empty.
int GetAccountingKeepAlive(Socket*, void**) { return 0; }

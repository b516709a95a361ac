// The least working forms of functions whose real forms later steps build
// (see pending.h).  Every entry is marked "waiting for its real form".  The
// thread procedures register like real workers so that the stop order (wait
// until the running-thread count is 0) is exercised from the start.
#include "core/pending.h"

#include "core/gateway_settings.h"
#include "core/thread_table.h"
#include "platform/clock.h"

namespace {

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
void IdleWorker(const char* name, uint32_t passMs) {
  BeginWorkerThread(name);
  while (SleepUnlessStopping(passMs) == 0) {
  }
  EndWorkerThread();
}

}  // namespace

// Waiting for its real form (link engine): the thread holds its place only.
void ThreadProcessModem(void*) { IdleWorker("ThreadProcessModem", 1000); }
// Waiting for its real form (long-message locks): no lock is ever deferred.
void DeferredLockFlush(int) {}
// Waiting for its real form (modem driver): no TAPI application is opened.
void ShutdownTAPIGlobal() {}

// Waiting for their real forms (housekeeping, bulk and delay queues).
void ThreadScanAlerts(void*) { IdleWorker("ThreadScanAlerts", 2000); }
void ApplyLogRetention() {}
void ApplyDataRetention() {}
void ThreadProcessBulkQ(void*) { IdleWorker("ThreadProcessBulkQ", 1000); }
void ThreadProcessDelayQ(void*) { IdleWorker("ThreadProcessDelayQ", 1000); }

// Waiting for its real form (message-id repair): without the SQL library
// there is nothing to repair.
void RepairMessageIdDatabases() {}

// Waiting for their real forms (route tables): every table is empty, which
// means every client address is allowed and no link has preferred routes.
void BuildIPRestrictionLists() {}
void BuildRouteTable() {}
void BuildPreferredSenderTable() {}
void FreeRouteTables() {}

// The EAIF client of the outbound connections.
#include "relay/connections/vasp_worker.h"
#include "relay/core/stand_in.h"

int SendVaspBatchEAIF(VaspWorker& worker, VaspQueueEntry& entry, size_t, size_t) {
  if (!VaspConnectionCarries(worker, entry.messageType)) return 0;
  NoteStandIn("SendVaspBatchEAIF");
  SettleVaspConnectionFailure(worker, "EAIF client not built yet");
  return 1;
}

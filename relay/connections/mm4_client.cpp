// The MM4 client of the outbound connections.
#include "relay/connections/vasp_worker.h"
#include "relay/core/stand_in.h"

int SendVaspBatchMM4(VaspWorker& worker, VaspQueueEntry& entry, size_t, size_t) {
  if (!VaspConnectionCarries(worker, entry.messageType)) return 0;
  NoteStandIn("SendVaspBatchMM4");
  SettleVaspConnectionFailure(worker, "MM4 client not built yet");
  return 1;
}

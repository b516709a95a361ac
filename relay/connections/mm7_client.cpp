// The MM7 client of the outbound connections.
#include "relay/connections/vasp_worker.h"
#include "relay/core/stand_in.h"

int SendVaspBatchMM7(VaspWorker& worker, VaspQueueEntry& entry, size_t, size_t) {
  if (!VaspConnectionCarries(worker, entry.messageType)) return 0;
  NoteStandIn("SendVaspBatchMM7");
  // Not sent: the recipients stay queued, the connection pauses.
  SettleVaspConnectionFailure(worker, "MM7 client not built yet");
  return 1;
}

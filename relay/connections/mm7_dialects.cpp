// The MM7 dialects of the outbound connections.
#include "relay/connections/vasp_worker.h"
#include "relay/core/stand_in.h"

namespace {

int NotBuilt(VaspWorker& worker, VaspQueueEntry& entry, const char* name) {
  if (!VaspConnectionCarries(worker, entry.messageType)) return 0;
  SettleVaspConnectionFailure(worker, std::string(name) + " client not built yet");
  return 1;
}

}  // namespace

int SendVaspBatchEricssonMM7(VaspWorker& worker, VaspQueueEntry& entry, size_t, size_t) {
  NoteStandIn("SendVaspBatchEricssonMM7");
  return NotBuilt(worker, entry, "EricssonMM7");
}
int SendVaspBatchLogicaCMG(VaspWorker& worker, VaspQueueEntry& entry, size_t, size_t) {
  NoteStandIn("SendVaspBatchLogicaCMG");
  return NotBuilt(worker, entry, "LogicaCMG");
}
int SendVaspBatchPHPMultipartPost(VaspWorker& worker, VaspQueueEntry& entry, size_t, size_t) {
  NoteStandIn("SendVaspBatchPHPMultipartPost");
  return NotBuilt(worker, entry, "PHPMultipartPost");
}
int SendVaspBatchAnnyWay(VaspWorker& worker, VaspQueueEntry& entry, size_t, size_t) {
  NoteStandIn("SendVaspBatchAnnyWay");
  return NotBuilt(worker, entry, "AnnyWay");
}

// VASP queue entries: not built yet (see vasp_queue_entries.h).
#include "relay/core/vasp_queue_entries.h"

#include "relay/core/stand_in.h"

unsigned WriteVaspQueueEntries(DeliveryContext& context) {
  (void)context;
  NoteStandIn("WriteVaspQueueEntries");
  return 0;
}

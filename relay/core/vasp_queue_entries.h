// The queue entries of recipients of the relay's outbound connections
// ("/TYPE=VASP:<connection>"): the m-send-req (or report) and its ".INI" in
// the VASP queue, one entry for up to `MaxRecipsPerMMS` recipients.
//
// Not built yet: no entry is written, and every recipient is reported back
// as not served (the engine counts it as lost).
#pragma once

#include "relay/core/delivery_context.h"

// Writes the entries for every connection recipient of the list.  Result
// the number of recipients served.
unsigned WriteVaspQueueEntries(DeliveryContext& context);

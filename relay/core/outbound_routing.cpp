// The outbound routing table's reload, not yet built.
#include "relay/core/outbound_routing.h"

#include "relay/core/stand_in.h"

void ReloadOutboundRoutingIfChanged() {
  NoteStandIn("ReloadOutboundRoutingIfChanged");
}

// Web views and their notices: not built yet (see web_views.h).
#include "relay/core/web_views.h"

#include "relay/core/stand_in.h"

int DeliverWebViewRecipient(DeliveryContext& context, size_t index, bool smsOnly) {
  (void)context, (void)index;
  NoteStandIn(smsOnly ? "DeliverSmsOnlyCopy" : "DeliverWebView");
  return 0;
}

// Delivery reports queued as mail files.
#include "relay/connections/delivery_reports.h"

#include "relay/core/stand_in.h"

void QueueDeliveryReport(std::string_view, std::string_view, std::string_view, std::string_view,
                         std::string_view, std::string_view, std::string_view, std::string_view) {
  NoteStandIn("QueueDeliveryReport");
}

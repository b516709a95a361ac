// The housekeeping tasks, not yet built: each logs once that it did nothing.
#include "relay/core/housekeeping.h"

#include "relay/core/stand_in.h"

void PurgeMessageStore() {
  NoteStandIn("PurgeMessageStore");
}
void PurgeRelayLogs() {
  NoteStandIn("PurgeRelayLogs");
}
void PurgeMmsSmsData() {
  NoteStandIn("PurgeMmsSmsData");
}
void PurgeVaspQueueOrphans() {
  NoteStandIn("PurgeVaspQueueOrphans");
}
void ExpireDynamicLinks() {
  NoteStandIn("ExpireDynamicLinks");
}
void RetryMmsNotifications() {
  NoteStandIn("RetryMmsNotifications");
}
void ConvertUndeliveredMessagesToSMS() {
  NoteStandIn("ConvertUndeliveredMessagesToSMS");
}
void SendNonDeliveryReports() {
  NoteStandIn("SendNonDeliveryReports");
}

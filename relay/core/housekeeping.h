// The relay's scheduled housekeeping, run on the main thread: the hourly
// retention of the store, the logs, the web copies and orphaned VASP queue
// entries; the minutely expiry of retrieval links, notification re-sends,
// the conversion of undelivered messages to SMS and the non-delivery
// reports.  Each task tests the stop flag after every record it walks.
//
// Not built yet: each does nothing and says so once in the debug log.
#pragma once

// Hourly, in this order.
void PurgeMessageStore();
void PurgeRelayLogs();
void PurgeMmsSmsData();
void PurgeVaspQueueOrphans();

// Minutely, in this order.  A message's files are its record and whatever
// else begins with its store name and ".", "/" or "-": the message, the
// web view of the store's templates and its part directory, and the views
// of named templates ("<store>-<tag>", web_views.h), so the expiry of a
// message's links removes them all.
void ExpireDynamicLinks();
void RetryMmsNotifications();
void ConvertUndeliveredMessagesToSMS();
void SendNonDeliveryReports();

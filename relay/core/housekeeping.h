// The relay's scheduled housekeeping, run on the main thread: the hourly
// retention of the store, the logs, the web copies and orphaned VASP queue
// entries; the minutely expiry of retrieval links, notification re-sends,
// the conversion of undelivered messages to SMS and the non-delivery
// reports.  Each task tests the stop flag after every record it walks.
//
// Each task reads its [MIREL] keys at every run, so a change applies without
// a restart; a task whose key is empty or 0 is off or takes its default.
// Retention counts whole days since the epoch; a record's age counts from
// its `Created` key, else the file's birth time, else its last write
// (GetStoredRecordCreated).
#pragma once

#include <string_view>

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

// The writer of the reports SendNonDeliveryReports queues: the mail
// connections' QueueDeliveryReport, which the program hands the core at
// start (the connections call the core, never the other way).  Until one is
// set, expired messages stay unreported and unmarked.
using DeliveryReportWriter = void (*)(std::string_view sender, std::string_view recipient,
                                      std::string_view messageId, std::string_view subject,
                                      std::string_view senderApplicId,
                                      std::string_view recipApplicId, std::string_view status,
                                      std::string_view statusText);
void SetDeliveryReportWriter(DeliveryReportWriter writer);

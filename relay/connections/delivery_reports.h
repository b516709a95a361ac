// Delivery reports of messages the relay gave up on for a recipient (a
// connection rejected it, its retries ran out, it expired undelivered):
// one mail file in the shape of an MM4_delivery_report.REQ, told to the
// message's sender.  A sender with an e-mail address gets it through the
// outbound mail queue ("MIRELOUT", an `OutboundMailFile`); every other
// sender (a handset number, an application connection) through the
// inbound mail queue ("MIRELIN", an `InboundMailFile`), whose worker turns
// it into an MMS delivery report.  The file appears whole under its name
// and belongs from then on to the worker of its directory.
#pragma once

#include <string_view>

// Queues the report to `reportRecipient` (the reported message's sender as
// stored with it) that the message `messageId` with `subject` reached
// `reportedRecipient` with the status word `status` ("Rejected",
// "Expired") and `statusText`.  `replyApplicId` and `applicId` are the
// reported message's application ids; they, the id and the status text
// may be empty.  An empty report recipient writes nothing; a report that
// cannot be written is dropped.
void QueueDeliveryReport(std::string_view reportRecipient, std::string_view reportedRecipient,
                         std::string_view messageId, std::string_view subject,
                         std::string_view replyApplicId, std::string_view applicId,
                         std::string_view status, std::string_view statusText);

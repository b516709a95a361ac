// MMS notifications and reports that reach the gateway as WAP push to port
// 2948 (SMS on a link, or a datagram written as an inbound file).  The
// inbound queue workers hand such a message here when the receiving link
// takes MMS ([link] or [TOLVA] ReceiveMMS): a notification is queued in
// "MMSINQ" for the retrieval thread (mms_notification_queue.h), a delivery
// or read report goes back to the connection that sent the original or is
// stored (received_mms.h).
#pragma once

#include "core/queue/queue_file.h"

enum class WapPushOutcome {
  kDone,        // the queue file is finished
  kRetryLater,  // it stays for the next pass
  kBad,         // not a push this gateway takes: the message goes on as plain text
};

// `link` is the receiving link's section name (empty when no link).
// kBad for every push that is not an MMS notification or report with the
// fields it needs; nothing is written then.
WapPushOutcome ProcessInboundWapPush(const SmsQueueMessage& msg, const char* link);

// 1 when MMS are taken from messages received on `link`: its own
// ReceiveMMS, else [TOLVA] ReceiveMMS (default No).
int ReceiveMmsEnabled(const char* link);

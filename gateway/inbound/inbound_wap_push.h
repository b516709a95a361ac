// MMS notifications and reports that reach a link as WAP push SMS to port
// 2948.  The inbound queue workers hand such a message here when the
// receiving link takes MMS ([link] or [TOLVA] ReceiveMMS).
#pragma once

#include "core/queue/queue_file.h"

enum class WapPushOutcome {
  kDone,        // the queue file is finished
  kRetryLater,  // it stays for the next pass
  kBad,         // not a push this gateway takes: the message goes on as plain text
};

// `link` is the receiving link's section name (empty when no link).
WapPushOutcome ProcessInboundWapPush(const SmsQueueMessage& msg, const char* link);

// 1 when MMS are taken from messages received on `link`: its own
// ReceiveMMS, else [TOLVA] ReceiveMMS (default No).
int ReceiveMmsEnabled(const char* link);

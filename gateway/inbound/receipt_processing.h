// The receipt workers: they take the ".rct" files of the inbound queue,
// receipts whose SMSC message id the receive path could not yet turn into
// the gateway's own, look the id up in Halden's message-id store (recorded
// by the link that submitted the message), rewrite the receipt so that it
// names the local message and goes back to the submitting account, and
// route it on like any received message.
//
// An id not in the store yet is looked up again about 1, 3 and 6 minutes
// later (the count in the file's "[ErrorDetail]"); after the fourth miss
// the receipt goes on unresolved.  A receipt the chosen account cannot
// take becomes an ordinary ".in" message so that it is not lost.
#pragma once

#include <ctime>

inline constexpr unsigned kReceiptIdleSleepMs = 1000;
// Lookups after the first before a receipt goes on unresolved.
inline constexpr int kReceiptLookupRetries = 3;

// One pass over the "*.RCT" files.  Result the number of receipts that
// left the queue (routed or handed on).
int ProcessReceiptQueuePass();

// The thread loop: passes until the stop flag is set, a second apart.
void RunReceiptWorker();

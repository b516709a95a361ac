// The two wake events of inbound processing: the inbound event (a received
// message was queued) and the receipt event (a receipt naming a message id
// was queued).  Both are auto-reset; the main thread creates them at start
// and signals both at stop so that waiting workers see the stop flag at once.
#pragma once

#include "platform/threads.h"

// Creates both events, not signalled.  Start-up calls it before any worker.
void CreateInboundEvents();
// Closes both; only after every worker has ended.
void CloseInboundEvents();

void SignalInboundEvent();
void SignalReceiptEvent();

// Waits up to `milliseconds` for either event.  Result 0 inbound, 1 receipt,
// -1 on time-out or when the events do not exist.
int WaitForInboundEvents(uint32_t milliseconds);

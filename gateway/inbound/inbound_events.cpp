// The inbound and receipt wake events.
#include "gateway/inbound/inbound_events.h"

#include <memory>
#include <vector>

namespace {

// Created once by the main thread before the workers start and closed after
// they have all ended, so the workers read them without a lock.
std::unique_ptr<Event> gInboundEvent;
std::unique_ptr<Event> gReceiptEvent;

}  // namespace

void CreateInboundEvents() {
  gInboundEvent = std::make_unique<Event>(false, false);
  gReceiptEvent = std::make_unique<Event>(false, false);
}

void CloseInboundEvents() {
  gInboundEvent.reset();
  gReceiptEvent.reset();
}

void SignalInboundEvent() {
  if (gInboundEvent) gInboundEvent->Set();
}

void SignalReceiptEvent() {
  if (gReceiptEvent) gReceiptEvent->Set();
}

int WaitForInboundEvents(uint32_t milliseconds) {
  if (!gInboundEvent || !gReceiptEvent) return -1;
  return WaitForAnyEvent({gInboundEvent.get(), gReceiptEvent.get()}, milliseconds);
}

// Named per-interface events: one event per kind and connection, found by
// the other side of the process, and signalled by name.
#include <gtest/gtest.h>

#include <thread>

#include "outside/halden/halden.h"
#include "platform/threads.h"

namespace {

TEST(InterfaceEventsTest, SignalByNameWakesTheCreatorsWaiter) {
  auto* created = static_cast<Event*>(CreateEventForInterface("SmppSubmitAsync", "SMPP - Main"));
  ASSERT_NE(created, nullptr);
  EXPECT_EQ(OpenEventForInterface("smppsubmitasync", "smpp - main"), created);
  EXPECT_NE(CreateEventForInterface("SmppReceiveAsync", "SMPP - Main"), created);
  EXPECT_EQ(OpenEventForInterface("SmppSubmitAsync", "SMPP - None"), nullptr);
  EXPECT_EQ(SetEventForInterface("SmppSubmitAsync", "SMPP - None"), 0);

  std::thread signaller([] { SetEventForInterface("SmppSubmitAsync", "SMPP - Main"); });
  EXPECT_EQ(created->Wait(5000), kWaitSignalled);
  signaller.join();
  // Auto-reset: the wait took the signal.
  EXPECT_EQ(created->Wait(0), kWaitTimeout);
}

}  // namespace

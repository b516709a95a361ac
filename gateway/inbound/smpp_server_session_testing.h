// Test switches of the SMPP server sessions, apart from the product header so
// that only tests, benches and fuzz targets reach them.  Defined in
// smpp_server_session.cpp, and those of the login guard in
// smpp_server_session_testing.cpp.
#pragma once

#include <cstdint>

#include "core/base/login_guard.h"
#include "gateway/inbound/smpp_server_session.h"

// The delay unit of a refused bind (1000 ms; the delay is
// min(failures of the address, 100) + 5 units), the length of a
// transmitter's yield (5 s), and forgetting every counted failure.
void SetSmppLoginDelayUnitMsForTests(uint32_t milliseconds);
void SetSmppTransmitterYieldSecondsForTests(int seconds);
void ClearSmppLoginFailuresForTests();

// The guard that counts the refused binds.
FailedLoginGuard& GetSmppFailedLoginGuard();

// The SMPP sessions' test switches of the login guard, on the guard of
// smpp_server_session.cpp.
#include "gateway/inbound/smpp_server_session_testing.h"

#include "core/base/login_guard_testing.h"

void SetSmppLoginDelayUnitMsForTests(uint32_t milliseconds) {
  SetDelayUnitMsForTests(GetSmppFailedLoginGuard(), milliseconds);
}

void ClearSmppLoginFailuresForTests() {
  ClearForTests(GetSmppFailedLoginGuard());
}

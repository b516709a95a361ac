// The web logins' test switches, on the guard of web_login.cpp.
#include "gateway/web/web_login_testing.h"

#include "core/base/login_guard_testing.h"

void SetFailedLoginDelayUnitMs(uint32_t milliseconds) {
  SetDelayUnitMsForTests(GetWebFailedLoginGuard(), milliseconds);
}

void ClearFailedLoginTable() {
  ClearForTests(GetWebFailedLoginGuard());
}

// Test switch of the POP3 server, apart from the product header so that
// only tests reach it.  Defined in pop3_server.cpp.
#pragma once

#include "core/base/login_guard.h"

// The guard that slows failed POP3 logins down (its delay unit is set with
// core/base/login_guard_testing.h).
FailedLoginGuard& Pop3LoginGuardForTests();

// Test switches of the failed-login guards, apart from the product header so
// that only tests reach them.  Defined in login_guard.cpp.
#pragma once

#include <cstdint>

#include "core/base/login_guard.h"

// The length of the guard's delay unit, and forgetting every address.
void SetDelayUnitMsForTests(FailedLoginGuard& guard, uint32_t milliseconds);
void ClearForTests(FailedLoginGuard& guard);

// Test switches of the web logins, apart from the product header so that only
// tests, benches and fuzz targets reach them.  Defined in
// web_login_testing.cpp, on the guard web_login.cpp lends them.
#pragma once

#include <cstdint>

#include "core/base/login_guard.h"
#include "gateway/web/web_login.h"

// The wait per counted failure (1000 ms), and forgetting every address.
void SetFailedLoginDelayUnitMs(uint32_t milliseconds);
void ClearFailedLoginTable();

// The guard that counts the failed web logins.
FailedLoginGuard& GetWebFailedLoginGuard();

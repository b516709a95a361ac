// Test switches of the administrator logins, apart from the product header so
// that only tests, benches and fuzz targets reach them.  Defined in
// admin_login.cpp.
#pragma once

#include <cstdint>

#include "gateway/web/admin_login.h"

// The idle time of a session (30 minutes), and forgetting
// every session and remembered hash check.
void SetAdminSessionIdleMsForTests(uint32_t milliseconds);
void ClearAdminSessionsForTests();

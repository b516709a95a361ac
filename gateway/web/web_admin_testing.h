// Test switches of the web administration, apart from the product header so
// that only tests, benches and fuzz targets reach them.  Defined in
// admin_commands.cpp.
#pragma once

#include <cstdint>

#include "gateway/web/web_admin.h"

// How long a command may run before its process group is killed
// (60 seconds).
void SetAdminCommandTimeoutMsForTests(uint32_t milliseconds);

// Test switches of the account files, apart from the product header so that
// only tests, benches and fuzz targets reach them.  Defined in accounts.cpp.
#pragma once

#include <cstdint>

#include "core/accounts/accounts.h"

// The next `quotaWrites` writes of a quota file, `creditWrites`
// writes of a credit file and `creditCuts` cuts of a credit file to its 8
// bytes fail.
void FailAccountFileWritesForTests(int quotaWrites, int creditWrites, int creditCuts);
// The open time limits (quota, credit) in milliseconds.
void SetAccountFileTimeouts(uint32_t quotaMs, uint32_t creditMs);

// Test switches of the file retries, apart from the product header so that
// only tests, benches and fuzz targets reach them.  Defined in file_retry.cpp.
#pragma once

#include <cstdint>

#include "core/base/file_retry.h"

// The unit of the waits between attempts (100 ms); shorter in tests.
void SetFileRetryStepMs(uint32_t milliseconds);

// Test switches of the debug log, apart from the product header so that only
// tests, benches and fuzz targets reach them.  Defined in debug_log.cpp.
#pragma once

#include <cstdint>

#include "core/base/debug_log.h"

// The two pauses of a roll-over (1 second each); shorter in tests.
void SetDebugLogRolloverPauseMs(uint32_t milliseconds);
// Closes the log and forgets its day, as at process start, so that the next
// line rolls the log over.
void ResetDebugLogState();

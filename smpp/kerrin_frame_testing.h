// Test switches of the SMPP trace, apart from the product header so that only
// tests, benches and fuzz targets reach them.  Defined in kerrin_frame.cpp.
#pragma once

#include <cstdint>

#include "smpp/kerrin_frame.h"

// The two pauses of a roll-over (1 second each); shorter in tests.
void SetSmppDebugRolloverPauseMs(uint32_t milliseconds);
// Closes the trace and forgets its day, as at load.
void ResetSmppDebugLogState();
// Forgets the settings values kept by every thread, for tests that rewrite
// the settings.
void ResetSmppSettingsCache();

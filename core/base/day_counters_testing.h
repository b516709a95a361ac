// Test switches of the day counters, apart from the product header so that
// only tests, benches and fuzz targets reach them.  Defined in
// day_counters.cpp.
#pragma once

#include <cstdint>

#include "core/base/day_counters.h"

// The idle time after which a named-counter file is closed.
void SetNamedCounterIdleSeconds(uint32_t seconds);

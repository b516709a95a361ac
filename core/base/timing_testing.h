// Test switches of the tick-based pacing, apart from the product header so
// that only tests reach them.  Defined in timing.cpp.
#pragma once

#include <cstdint>

#include "core/base/timing.h"

// Where WaitUntilElapsed and CheckIntervalElapsed take the time from; null
// restores GetTickCount32.
using TickSource = uint32_t (*)();
void SetTimingTickSource(TickSource source);

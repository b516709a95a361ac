// Test switches of the clock, apart from the product header so that only
// tests, benches and fuzz targets reach them.  Defined in clock.cpp.
#pragma once

#include "platform/clock.h"

// The one clock GetClockLocalTime and GetClockSeconds read from now on
// (null: the system's local time again).  testing/fake_clock.h has one that
// a test moves by hand.
void SetClockForTests(LocalTime (*clock)());

// A settable local time for tests of the calendar rules: set it with
// SetClockForTests(FakeNow) and move gFakeNow as the test goes.
#pragma once

#include <cstdint>

#include "platform/clock_testing.h"

// The time FakeNow answers; tests set it as they go.
inline LocalTime gFakeNow;
inline LocalTime FakeNow() {
  return gFakeNow;
}

// Noon of the given day.
inline LocalTime Day(int year, int month, int day) {
  LocalTime t;
  t.year = static_cast<uint16_t>(year);
  t.month = static_cast<uint16_t>(month);
  t.day = static_cast<uint16_t>(day);
  t.hour = 12;
  return t;
}

// Local time, tick counts and sleeps.
#pragma once

#include <cstdint>
#include <ctime>

// The local time as the services record it.
struct LocalTime {
  uint16_t year = 0;
  uint16_t month = 0;      // 1..12
  uint16_t dayOfWeek = 0;  // 0 = Sunday
  uint16_t day = 0;        // 1..31
  uint16_t hour = 0;
  uint16_t minute = 0;
  uint16_t second = 0;
  uint16_t milliseconds = 0;
};

LocalTime GetLocalTimeNow();
// Conversions between seconds since the epoch and local time.
LocalTime ToLocalTime(time_t t);
time_t FromLocalTime(const LocalTime& t);  // -1 when the fields are not a time
// The same fields in UTC (milliseconds 0).
LocalTime ToUtcTime(time_t t);
// Calendar fields taken as UTC, to seconds since the epoch; -1 when the
// fields are not a time (the check FromLocalTime makes).
time_t FromUtcTime(const LocalTime& t);
// Day of the year, 1..366.
int DayOfYear(const LocalTime& t);
// Offset of local time from UTC in minutes east, for the given instant.
int LocalUtcOffsetMinutes(time_t t);

// Milliseconds since an arbitrary start, wrapping at 2^32.  Differences are
// taken modulo 2^32 (`TicksSince`).
uint32_t GetTickCount32();

// The clock of the rules that follow the calendar: retry delays and message
// ages, the day of a counter slot, quota periods, the dates of activity
// logs.  It is the system's local time, unless a test set one fake clock
// for all of them (platform/clock_testing.h).
LocalTime GetClockLocalTime();
time_t GetClockSeconds();
inline uint32_t TicksSince(uint32_t start) {
  return GetTickCount32() - start;
}

void SleepMs(uint32_t milliseconds);

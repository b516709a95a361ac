// Local time, the wrapping millisecond tick and sleeps.
#include "platform/clock.h"

#include <atomic>
#include <cerrno>

namespace {

bool IsLeapYear(int year) {
  return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// Month must be 1..12, since it indexes the table directly; IsCalendarTime and DayOfYear check it
// before they call.
int DaysInMonth(int year, int month) {
  static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

LocalTime FromTm(const struct tm& tm, int milliseconds) {
  LocalTime t;
  t.year = static_cast<uint16_t>(tm.tm_year + 1900);
  t.month = static_cast<uint16_t>(tm.tm_mon + 1);
  t.dayOfWeek = static_cast<uint16_t>(tm.tm_wday);
  t.day = static_cast<uint16_t>(tm.tm_mday);
  t.hour = static_cast<uint16_t>(tm.tm_hour);
  t.minute = static_cast<uint16_t>(tm.tm_min);
  // A leap second arrives as 60 and is stored as 59, so that the result still passes
  // IsCalendarTime on the way back.
  t.second = static_cast<uint16_t>(tm.tm_sec > 59 ? 59 : tm.tm_sec);
  t.milliseconds = static_cast<uint16_t>(milliseconds);
  return t;
}

}  // namespace

LocalTime GetLocalTimeNow() {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  struct tm tm;
  localtime_r(&now.tv_sec, &tm);
  return FromTm(tm, static_cast<int>(now.tv_nsec / 1000000));
}

LocalTime ToLocalTime(time_t t) {
  struct tm tm;
  // On failure every field is zero; month 0 fails IsCalendarTime, so converting the result back
  // gives -1.
  if (!localtime_r(&t, &tm)) return LocalTime{};
  return FromTm(tm, 0);
}

LocalTime ToUtcTime(time_t t) {
  struct tm tm;
  if (!gmtime_r(&t, &tm)) return LocalTime{};
  return FromTm(tm, 0);
}

namespace {

// The month test must come before DaysInMonth, which would otherwise index outside its table. The
// weekday and milliseconds are not checked, and ToTm drops them.
bool IsCalendarTime(const LocalTime& t) {
  return t.year >= 1900 && t.month >= 1 && t.month <= 12 && t.day >= 1 &&
         t.day <= DaysInMonth(t.year, t.month) && t.hour <= 23 && t.minute <= 59 && t.second <= 59;
}

struct tm ToTm(const LocalTime& t) {
  struct tm tm = {};
  tm.tm_year = t.year - 1900;
  tm.tm_mon = t.month - 1;
  tm.tm_mday = t.day;
  tm.tm_hour = t.hour;
  tm.tm_min = t.minute;
  tm.tm_sec = t.second;
  return tm;
}

}  // namespace

time_t FromUtcTime(const LocalTime& t) {
  if (!IsCalendarTime(t)) return -1;
  struct tm tm = ToTm(t);
  return timegm(&tm);
}

time_t FromLocalTime(const LocalTime& t) {
  if (!IsCalendarTime(t)) return -1;
  struct tm tm = ToTm(t);
  // A negative value makes mktime work out itself whether daylight saving applies; the zero left
  // by ToTm would claim standard time.
  tm.tm_isdst = -1;
  return mktime(&tm);
}

// Adds the lengths of the earlier months to the day: 1 March 2024 gives 1 + 31 + 29 = 61. A month
// outside 1..12 gives 0.
int DayOfYear(const LocalTime& t) {
  if (t.month < 1 || t.month > 12) return 0;
  int day = t.day;
  for (int m = 1; m < t.month; ++m) day += DaysInMonth(t.year, m);
  return day;
}

int LocalUtcOffsetMinutes(time_t t) {
  struct tm tm;
  if (!localtime_r(&t, &tm)) return 0;
  return static_cast<int>(tm.tm_gmtoff / 60);
}

uint32_t GetTickCount32() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  uint64_t ms =
      static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec / 1000000);
  // Keeps the low 32 bits, so the count wraps after about 49.7 days.
  return static_cast<uint32_t>(ms);
}

void SleepMs(uint32_t milliseconds) {
  struct timespec left;
  left.tv_sec = milliseconds / 1000;
  left.tv_nsec = static_cast<long>(milliseconds % 1000) * 1000000L;
  // An interrupted nanosleep stores the remaining time in left, so the next pass sleeps only the
  // rest.
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

namespace {
std::atomic<LocalTime (*)()> gTestClock{nullptr};
}  // namespace

LocalTime GetClockLocalTime() {
  LocalTime (*clock)() = gTestClock.load();
  return clock ? clock() : GetLocalTimeNow();
}

time_t GetClockSeconds() {
  LocalTime (*clock)() = gTestClock.load();
  // A fake clock's reading passes through FromLocalTime, so it loses its milliseconds and gives -1
  // for invalid fields.
  return clock ? FromLocalTime(clock()) : time(nullptr);
}

void SetClockForTests(LocalTime (*clock)()) {
  gTestClock.store(clock);
}

// Date and time texts for mails, HTTP, pages and alerts; see time_utils.h.

#include "core/base/time_utils.h"

#include <cstdio>
#include <cstdlib>

namespace {

constexpr const char* kMonthNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr const char* kLongMonthNames[] = {"January",   "February", "March",    "April",
                                           "May",       "June",     "July",     "August",
                                           "September", "October",  "November", "December"};
constexpr const char* kDayNames[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kLongDayNames[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                         "Thursday", "Friday", "Saturday"};

constexpr uint64_t kFileTimeUnitsPerMinute = uint64_t{60} * 10000000;

// Out-of-range fields fall back to the first name rather than reading past
// the tables.
const char* MonthName(unsigned month) {
  return kMonthNames[(month >= 1 && month <= 12) ? month - 1 : 0];
}
const char* DayName(unsigned day) {
  return kDayNames[day <= 6 ? day : 0];
}

}  // namespace

std::string FormatRFC822Date() {
  return FormatRFC822DateAt(time(nullptr));
}

std::string FormatRFC822DateAt(time_t t) {
  LocalTime local = ToLocalTime(t);
  long offset = LocalUtcOffsetMinutes(t);  // minutes east of UTC
  char sign = offset >= 0 ? '+' : '-';
  long magnitude = std::labs(offset);
  char out[64];
  std::snprintf(out, sizeof out, "%s, %d %s %02d %02d:%02d:%02d %c%04ld", DayName(local.dayOfWeek),
                local.day, MonthName(local.month), local.year, local.hour, local.minute,
                local.second, sign, (magnitude / 60) * 100 + magnitude % 60);
  return out;
}

std::string FormatLongDate() {
  return FormatLongDate(GetLocalTimeNow());
}

std::string FormatLongDate(const LocalTime& local) {
  // The United States English long date, "dddd, MMMM d, yyyy".
  unsigned month = (local.month >= 1 && local.month <= 12) ? local.month - 1 : 0;
  char out[100];
  std::snprintf(out, sizeof out, "%s, %s %d, %d",
                kLongDayNames[local.dayOfWeek <= 6 ? local.dayOfWeek : 0], kLongMonthNames[month],
                local.day, local.year);
  return out;
}

std::string FormatShortTime() {
  return FormatShortTime(GetLocalTimeNow());
}

std::string FormatShortTime(const LocalTime& local) {
  // The United States English short time, "h:mm tt".
  unsigned hour12 = local.hour % 12 == 0 ? 12 : local.hour % 12;
  char out[20];
  std::snprintf(out, sizeof out, "%u:%02u %s", hour12, local.minute % 100u,
                local.hour < 12 ? "AM" : "PM");
  return out;
}

std::string FormatHttpDate(const LocalTime& utc) {
  char out[64];
  std::snprintf(out, sizeof out, "%s, %02d %s %d %02d:%02d:%02d GMT", DayName(utc.dayOfWeek),
                utc.day, MonthName(utc.month), utc.year, utc.hour, utc.minute, utc.second);
  return out;
}

std::string FormatHttpDateFromLocal(const LocalTime& local) {
  time_t t = FromLocalTime(local);
  if (t == static_cast<time_t>(-1)) t = time(nullptr);
  return FormatHttpDate(ToUtcTime(t));
}

std::string FormatHttpDateAt(time_t t) {
  return FormatHttpDate(ToUtcTime(t));
}

void SubtractMinutesFromFileTime(uint64_t& fileTime, uint32_t minutes) {
  uint64_t amount = minutes * kFileTimeUnitsPerMinute;
  fileTime = amount > fileTime ? 0 : fileTime - amount;
}

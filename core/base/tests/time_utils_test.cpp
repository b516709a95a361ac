// Date texts of mails and HTTP, checked against python3's email.utils where
// it is installed, and the long date, short time and file-time helpers.

#include "core/base/time_utils.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "testing/peers.h"

namespace {

// Switches the process's local zone for one test.
class ZoneGuard {
 public:
  // The old value is copied because setenv may invalidate the pointer from getenv. The flag tells
  // an unset variable from an empty one, and tzset makes the C library read the new zone.
  explicit ZoneGuard(const char* zone) {
    const char* old = getenv("TZ");
    hadOld_ = old != nullptr;
    if (hadOld_) old_ = old;
    setenv("TZ", zone, 1);
    tzset();
  }
  // A variable that was not set before is removed again, as an empty TZ would not mean the same as
  // none.
  ~ZoneGuard() {
    if (hadOld_) {
      setenv("TZ", old_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  // A copy would restore the zone a second time, possibly in the middle of another test.
  ZoneGuard(const ZoneGuard&) = delete;
  ZoneGuard& operator=(const ZoneGuard&) = delete;

 private:
  bool hadOld_ = false;
  std::string old_;
};

// Seconds since the epoch that python3's email.utils reads from each date
// text, one line each, asked in one run (starting python is the slow part).
std::vector<std::string> PythonEpochsOf(const std::vector<std::string>& dates) {
  // The quotes keep each date, with its blanks, one argument. Error output is dropped, so a
  // missing python3 shows only as an empty result.
  std::string command =
      "python3 -c 'import sys, email.utils\n"
      "for d in sys.argv[1:]: print(int(email.utils.mktime_tz(email.utils.parsedate_tz(d))))'";
  for (const std::string& date : dates) command += " '" + date + "'";
  command += " 2>/dev/null";
  std::vector<std::string> epochs;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return epochs;
  char line[64];
  while (fgets(line, sizeof line, pipe) != nullptr) {
    std::string out = line;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    epochs.push_back(out);
  }
  pclose(pipe);
  return epochs;
}

}  // namespace

TEST(TimeUtilsTest, Rfc822ZoneFollowsDaylightTimeAndDayIsNotPadded) {
  // In a POSIX zone text the sign is reversed: "CET-1" lies one hour ahead of UTC and "EST5" five
  // hours behind.
  struct Case {
    const char* zone;
    time_t instant;
    const char* expected;
  } cases[] = {
      // 2024-07-05 10:00:00 UTC, central Europe in summer time.
      {"CET-1CEST,M3.5.0,M10.5.0/3", 1720173600, "Fri, 5 Jul 2024 12:00:00 +0200"},
      // 2024-01-05 10:00:00 UTC, a zone five hours behind without daylight time.
      {"EST5", 1704448800, "Fri, 5 Jan 2024 05:00:00 -0500"},
      {"UTC0", 1704448800, "Fri, 5 Jan 2024 10:00:00 +0000"},
      // Half-hour zone ahead of UTC.
      {"IST-5:30", 1704448800, "Fri, 5 Jan 2024 15:30:00 +0530"},
  };
  for (const Case& c : cases) {
    ZoneGuard zone(c.zone);
    EXPECT_EQ(FormatRFC822DateAt(c.instant), c.expected) << c.zone;
  }
}

TEST(TimeUtilsTest, DatesReadBackByAnIndependentParser) {
  // The last instant is the final second of 2024 in UTC, which is already 2025 in the zones ahead
  // of it. The leap day's midnight still falls on 28 February in New York time.
  const time_t instants[] = {1720173600, 1704448800, 951782400 /* 2000-02-29 */, 1735689599};
  std::vector<std::string> dates;
  std::vector<std::string> expected;
  for (const char* zoneName :
       {"CET-1CEST,M3.5.0,M10.5.0/3", "EST5EDT,M3.2.0,M11.1.0", "IST-5:30"}) {
    ZoneGuard zone(zoneName);
    for (time_t t : instants) {
      dates.push_back(FormatRFC822DateAt(t));
      dates.push_back(FormatHttpDateAt(t));
      // Pushed twice, once for each of the two texts, to keep both vectors in step.
      expected.push_back(std::to_string(t));
      expected.push_back(std::to_string(t));
    }
  }
  std::vector<std::string> epochs = PythonEpochsOf(dates);
  // No output at all means no interpreter, but a partial answer fails the size check below.
  if (epochs.empty()) SKIP_WITHOUT_PEER("python3");
  ASSERT_EQ(epochs.size(), dates.size());
  for (size_t i = 0; i < dates.size(); ++i) EXPECT_EQ(epochs[i], expected[i]) << dates[i];
}

TEST(TimeUtilsTest, HttpDateFieldsOutOfRangeFallBackToTheFirstName) {
  LocalTime utc;
  utc.year = 2024;
  utc.month = 1;
  utc.day = 5;
  utc.dayOfWeek = 5;
  utc.hour = 9;
  utc.minute = 3;
  utc.second = 7;
  EXPECT_EQ(FormatHttpDate(utc), "Fri, 05 Jan 2024 09:03:07 GMT");
  // Month 0, and 13 further down, give "Jan", and weekday 9 gives "Sun", so the name tables are
  // not read out of range.
  utc.month = 0;
  utc.dayOfWeek = 9;
  EXPECT_EQ(FormatHttpDate(utc), "Sun, 05 Jan 2024 09:03:07 GMT");
  utc.month = 13;
  EXPECT_EQ(FormatHttpDate(utc), "Sun, 05 Jan 2024 09:03:07 GMT");
}

TEST(TimeUtilsTest, HttpDateFromLocalConvertsToUtc) {
  ZoneGuard zone("CET-1CEST,M3.5.0,M10.5.0/3");
  LocalTime local = ToLocalTime(1720173600);  // 12:00 local, 10:00 UTC
  EXPECT_EQ(FormatHttpDateFromLocal(local), "Fri, 05 Jul 2024 10:00:00 GMT");
  LocalTime nonsense;  // all zero: not a time, so the current time is used
  nonsense.month = 0;
  std::string now = FormatHttpDateFromLocal(nonsense);
  // The current time cannot be predicted, so only the shape is checked. The length is constant
  // because this form pads the day.
  EXPECT_EQ(now.size(), std::string("Fri, 05 Jul 2024 10:00:00 GMT").size()) << now;
  EXPECT_EQ(now.substr(now.size() - 4), " GMT");
}

TEST(TimeUtilsTest, LongDateAndShortTimeUseTheEnglishForms) {
  LocalTime t;
  t.year = 2024;
  t.month = 1;
  t.day = 5;
  t.dayOfWeek = 5;
  // Hours 0 and 12 both print as 12, with AM and PM telling them apart. Minutes are padded, hours
  // are not.
  struct Case {
    uint16_t hour;
    uint16_t minute;
    const char* expected;
  } times[] = {{0, 5, "12:05 AM"}, {9, 30, "9:30 AM"}, {12, 0, "12:00 PM"}, {23, 59, "11:59 PM"}};
  EXPECT_EQ(FormatLongDate(t), "Friday, January 5, 2024");
  for (const Case& c : times) {
    t.hour = c.hour;
    t.minute = c.minute;
    EXPECT_EQ(FormatShortTime(t), c.expected);
  }
  EXPECT_LE(FormatLongDate().size(), 99u);
  EXPECT_LE(FormatShortTime().size(), 19u);
}

TEST(TimeUtilsTest, SubtractMinutesFromFileTimeStopsAtZero) {
  // File times count units of 100 nanoseconds, 10000000 to the second. This is ten minutes plus 5
  // units, and the 5 must survive the subtraction.
  uint64_t fileTime = uint64_t{10} * 60 * 10000000 + 5;
  SubtractMinutesFromFileTime(fileTime, 3);
  EXPECT_EQ(fileTime, uint64_t{7} * 60 * 10000000 + 5);
  // Eight minutes are more than the seven left, so the result is 0 and not a huge wrapped value.
  SubtractMinutesFromFileTime(fileTime, 8);
  EXPECT_EQ(fileTime, 0u);
  uint64_t large = UINT64_MAX;
  // The product is 2.4e18 units, which fits in 64 bits only.
  SubtractMinutesFromFileTime(large, 4000000000u);  // 4e9 minutes, no 32-bit wrap
  EXPECT_EQ(large, UINT64_MAX - uint64_t{4000000000} * 600000000);
}

// Day counter sums (counter_sums.h).
#include "core/base/counter_sums.h"

#include "core/base/day_counters.h"
#include "outside/halden/halden.h"
#include "platform/clock.h"

namespace {

// Turns day counter files into sums for today, 7 and 30 days. A queue gauge is read from a single
// file without a year; any other counter goes through the year-crossing sum, which asks a callback
// for each year's path.
constexpr const char* kStatsDirName = "STATS/";
constexpr const char* kCounterExtension = ".CTR";

std::string StatsDir() {
  return HaldenDirectory(GetPrivateDataDirectory) + kStatsDirName;
}

}  // namespace

CounterSums SumCounterAcrossYears(const std::function<std::string(int year)>& pathOfYear) {
  const LocalTime now = GetClockLocalTime();
  // One more than today's slot, so also the number of days this year's file can give.
  const int d = GetDayCounterSlot(now) + 1;
  uint32_t current[kDayCounterSlots];
  ReadDayCounterFile(pathOfYear(now.year), current);
  CounterSums sums;
  sums.today = current[d - 1];
  for (int back = 0; back < 30; ++back) {
    const int slot = d - 1 - back;
    if (slot < 0) break;
    if (back < 7) sums.week += current[slot];
    sums.month += current[slot];
  }
  // With today in slot 2, d is 3: the loop above took slots 2, 1 and 0, and last year's file gives
  // 27 more days, the first 4 of them also for the week.
  if (d < 30) {
    const int previousYear = now.year - 1;
    uint32_t previous[kDayCounterSlots];
    ReadDayCounterFile(pathOfYear(previousYear), previous);
    const int lastSlot = previousYear % 4 == 0 ? 365 : 364;
    for (int i = 0; i < 30 - d; ++i) {
      const uint32_t value = previous[lastSlot - i];
      if (i < 7 - d) sums.week += value;
      sums.month += value;
    }
  }
  return sums;
}

CounterSums ReadCounterSums(const char* counter) {
  const std::string name = counter ? counter : "";
  // A gauge holds a level, not daily amounts, so slot 0 is reported unsummed.
  if (name.find("SMS") != std::string::npos && name.find("QSIZE") != std::string::npos) {
    uint32_t slots[kDayCounterSlots];
    ReadDayCounterFile(StatsDir() + name + kCounterExtension, slots);
    const uint32_t value = slots[0];
    return {value, value, value};
  }
  return SumCounterAcrossYears(
      [&](int year) { return StatsDir() + name + "-" + std::to_string(year) + kCounterExtension; });
}

// Usage statistics from the quota files (usage_statistics.h).
#include "core/base/usage_statistics.h"

#include <cstdio>

#include "core/base/day_counters.h"
#include "platform/clock.h"
#include "platform/shared_file.h"

namespace {

constexpr int kFirstYear = 2000;
constexpr const char* kMonths[12] = {"January",   "February", "March",    "April",
                                     "May",       "June",     "July",     "August",
                                     "September", "October",  "November", "December"};
constexpr int kMonthDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

// The counts of a quota file; false when it does not exist.
bool ReadQuotaCounts(const std::string& path, std::vector<uint32_t>& counts) {
  std::string bytes;
  int error = kErrNone;
  if (!ReadWholeFile(path, bytes, &error)) return false;
  counts.assign(kDayCounterSlots, 0);
  for (size_t i = 0; i + 4 <= bytes.size() && i / 4 < counts.size(); i += 4) {
    const auto* b = reinterpret_cast<const unsigned char*>(bytes.data() + i);
    counts[i / 4] = static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 |
                    static_cast<uint32_t>(b[2]) << 16 | static_cast<uint32_t>(b[3]) << 24;
  }
  return true;
}

}  // namespace

std::vector<std::string> UsageStatisticsLines(const std::function<std::string(int year)>& pathOf,
                                              bool* anyFile) {
  std::vector<std::string> lines;
  if (anyFile != nullptr) *anyFile = false;
  const int now = GetClockLocalTime().year;
  std::vector<uint32_t> counts;
  char text[128];
  for (int year = kFirstYear; year <= now; ++year) {
    if (!ReadQuotaCounts(pathOf(year), counts)) continue;
    if (anyFile != nullptr) *anyFile = true;
    size_t slot = 0;
    for (int month = 0; month < 12; ++month) {
      const int days = kMonthDays[month] + (month == 1 && year % 4 == 0 ? 1 : 0);
      uint32_t total = 0;
      for (int day = 1; day <= days; ++day, ++slot) {
        if (counts[slot] == 0) continue;
        total += counts[slot];
        std::snprintf(text, sizeof text, "%s %u, %d -- %u messages", kMonths[month],
                      static_cast<unsigned>(day), year, counts[slot]);
        lines.push_back(text);
      }
      if (total == 0) continue;
      std::snprintf(text, sizeof text, "TOTAL - %s %d -- %u messages", kMonths[month], year, total);
      lines.push_back(text);
    }
  }
  return lines;
}

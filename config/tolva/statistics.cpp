// The statistics dialogs: day-by-day counts of one link or one account,
// with month totals, from the gateway's counter files.  Nothing is written.
#include <cstdio>
#include <memory>

#include "config/tolva/tolva.h"
#include "core/base/day_counters.h"
#include "platform/clock.h"

namespace tolva {
namespace {

constexpr const char* kMonths[] = {"January",   "February", "March",    "April",
                                   "May",       "June",     "July",     "August",
                                   "September", "October",  "November", "December"};
// February stands at 28; the code that uses the table adds the leap day itself.
constexpr int kMonthDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

bool LeapYear(int year) {
  // StatisticsLines starts at 2000, and from 2000 to 2099 divisibility by four is exactly the
  // Gregorian rule.
  return year % 4 == 0;
}

ui::DialogProc StatisticsDlgProc(std::function<std::string(int)> pathOfYear) {
  return [pathOfYear](ui::Dialog& dialog, ui::Message message, int id, intptr_t) -> intptr_t {
    if (message == ui::kInitDialog) {
      // One tab stop, 130 dialog units on.
      dialog.ListSetTabStop(101, 200);
      for (const std::string& line : StatisticsLines(pathOfYear, GetClockLocalTime().year)) {
        dialog.ListInsert(101, -1, line);
      }
      // The lines run from oldest to newest, so selecting the last one shows the latest figures.
      // With an empty list the index is -1.
      dialog.ListSelect(101, dialog.ListCount(101) - 1);
    } else if (message == ui::kCommand && (id == ui::kIdOk || id == ui::kIdCancel)) {
      dialog.EndDialog(id == ui::kIdOk ? 1 : 0);
    }
    return 0;
  };
}

std::string LinkCounterPath(const std::string& link, int year) {
  return GetNamedCounterPath(link, year);
}

std::string QuotaPath(const std::string& account, int year) {
  return GetAccountDirectory(account.c_str()) + std::to_string(year) + ".QTA";
}

}  // namespace

std::vector<std::string> StatisticsLines(const std::function<std::string(int year)>& pathOfYear,
                                         int lastYear) {
  std::vector<std::string> lines;
  char line[160];
  for (int year = 2000; year <= lastYear; ++year) {
    uint32_t slots[kDayCounterSlots];
    // A year whose counter file can't be read is skipped, so gaps between years do no harm.
    if (!ReadDayCounterFile(pathOfYear(year), slots)) continue;
    int slot = 0;
    for (int month = 0; month < 12; ++month) {
      const int days = kMonthDays[month] + (month == 1 && LeapYear(year) ? 1 : 0);
      uint32_t total = 0;
      // The slots follow the calendar without gaps, so slot runs on across the months and is
      // advanced in the loop header, where the continue for an empty day can't miss it. 1 March
      // has slot 59 in 2023 and 60 in 2024.
      for (int day = 1; day <= days; ++day, ++slot) {
        if (slots[slot] == 0) continue;
        std::snprintf(line, sizeof line, "%s %u, %d\t%u messages", kMonths[month],
                      static_cast<unsigned>(day), year, slots[slot]);
        lines.push_back(line);
        total += slots[slot];
      }
      // A month without messages gets neither day lines nor a total. Days with 3 and 4 messages
      // give two lines and then a total of 7.
      if (total != 0) {
        std::snprintf(line, sizeof line, "   TOTAL - %s %d\t%u messages", kMonths[month], year,
                      total);
        lines.push_back(line);
      }
    }
  }
  return lines;
}

ui::DialogProc LinkStatisticsDlgProc(std::string linkName) {
  return StatisticsDlgProc([linkName](int year) { return LinkCounterPath(linkName, year); });
}

ui::DialogProc UserStatisticsDlgProc(std::string accountName) {
  return StatisticsDlgProc([accountName](int year) { return QuotaPath(accountName, year); });
}

void ShowLinkStatistics(ui::Dialog* parent, const std::string& linkName) {
  ui::Ui().DialogBox(kUserStatsTemplate, LinkStatisticsDlgProc(linkName), parent);
}

void ShowUserStatistics(ui::Dialog* parent, const std::string& accountName) {
  ui::Ui().DialogBox(kUserStatsTemplate, UserStatisticsDlgProc(accountName), parent);
}

void ReadAccountQuotaSums(const std::string& accountName, uint32_t& today, uint32_t& month) {
  today = 0;
  month = 0;
  const LocalTime now = GetClockLocalTime();
  uint32_t slots[kDayCounterSlots];
  // Both sums are already zero here, so an account without a readable file for this year reports
  // no messages.
  if (!ReadDayCounterFile(QuotaPath(accountName, now.year), slots)) return;
  today = slots[GetDayCounterSlot(now)];
  LocalTime first = now;
  // The month's first slot is found by asking for day 1 of the current date. The sum then covers
  // the whole month, 29 slots in February 2024. One file is enough, since a month lies within one
  // year.
  first.day = 1;
  const int from = GetDayCounterSlot(first);
  const int days = kMonthDays[now.month - 1] + (now.month == 2 && LeapYear(now.year) ? 1 : 0);
  for (int d = 0; d < days; ++d) month += slots[from + d];
}

}  // namespace tolva

// The usage statistics of the account and subscriber edit pages: one line
// per day with messages and one total per month with messages, from the
// yearly quota files ("<year>.QTA" of an account, "<number>-<year>.QTA" of
// a subscriber; 366 little-endian counts, day d in slot d - 1, missing
// counts at the end of a short file 0), for the years from 2000 to now.
#pragma once

#include <functional>
#include <string>
#include <vector>

// "January 3, 2025 -- 4 messages" per day, "TOTAL - January 2025 -- 9
// messages" after each month; `pathOf` names the file of a year.  A year
// divisible by 4 has a 29th of February, as the files are laid out.
// `anyFile` (may be null) says whether a file of any year was there, even
// one without messages.
std::vector<std::string> UsageStatisticsLines(const std::function<std::string(int year)>& pathOf,
                                              bool* anyFile = nullptr);

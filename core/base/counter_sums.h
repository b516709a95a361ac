// The sums the status pages show of a day counter: today, the last 7 and
// the last 30 days, read from the ".CTR" files (day_counters.h) while the
// gateway or the relay writes them.  The gateway's administration pages
// and the configuration program's Status page read them alike.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

struct CounterSums {
  uint32_t today = 0;
  uint32_t week = 0;   // today and the 6 days before
  uint32_t month = 0;  // today and the 29 days before
};

// Today, 7 and 30 days of a counter whose yearly file `pathOfYear` names;
// the days before January 1 come from the previous year's file, counted
// back from December 31 (slot 365 in a year divisible by 4, as the files
// are laid out).  Missing or short files count as zeros.
CounterSums SumCounterAcrossYears(const std::function<std::string(int year)>& pathOfYear);

// A statistics counter ("SMSSENT", ...: "STATS/<name>-<year>.CTR" in the
// private data directory) summed back across New Year; a queue gauge (a
// name holding both "SMS" and "QSIZE": "STATS/<name>.CTR") gives its value
// for all three.
CounterSums ReadCounterSums(const char* counter);

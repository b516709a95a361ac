// Date and time texts: the "Date:" line of mails (RFC 822), HTTP dates, the
// long date and short time that pages and alerts show, and file-time
// arithmetic.  Month and weekday names are always English.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

#include "platform/clock.h"

// The current local time as "Fri, 5 Jan 2024 14:03:09 +0100": weekday, day of
// month without a leading zero, month, four-digit year, time, and the offset
// of local time from UTC ("+" when local time is ahead of UTC or equal).
std::string FormatRFC822Date();
// The same for the instant `t`, in the local zone in force at that instant.
std::string FormatRFC822DateAt(time_t t);

// The current local date in the long form "Friday, January 5, 2024" (at most
// 99 characters).
std::string FormatLongDate();
std::string FormatLongDate(const LocalTime& local);
// The current local time without seconds, "2:03 PM" (at most 19 characters).
std::string FormatShortTime();
std::string FormatShortTime(const LocalTime& local);

// A calendar time, taken as UTC, as "Fri, 05 Jan 2024 14:03:09 GMT".  A month
// outside 1-12 is written as January and a weekday above 6 as Sunday.
std::string FormatHttpDate(const LocalTime& utc);
// A local time converted to UTC first (the current UTC time when it does not
// name a time), then written as FormatHttpDate does.
std::string FormatHttpDateFromLocal(const LocalTime& local);
// The instant `t` as an HTTP date.
std::string FormatHttpDateAt(time_t t);

// Subtracts minutes from a file time (100-nanosecond units), in place; a
// result before the start of file time is 0.
void SubtractMinutesFromFileTime(uint64_t& fileTime, uint32_t minutes);

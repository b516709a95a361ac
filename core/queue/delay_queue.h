// The delay queue: messages deferred to a later minute wait under "DELAYQ"
// of the outbound queue directory (GetQueueDir puts them there) and are
// moved back into the outbound queue when their minute comes.
//
// Layout: "DELAYQ/<yyyymmdd>/<hhmm...>/[<subdir>/]<queue file>".  A date
// directory has exactly 8 digits; a minute directory at least 4 characters,
// the first 4 digits being hour and minute.  Files directly in the minute
// directory go to the outbound queue directory itself, files in a
// subdirectory (route, account or bucket) to the outbound queue's
// subdirectory of the same name, made when missing.  Directories of any
// other shape are left alone.
//
// Two guarantees: a file is moved only while nobody else holds it open
// without sharing (a producer still writing it is met again a second
// later), and a move never replaces a file of that name at the target (the
// deferred file then waits and is tried again).  Each moved file adds 1 to
// the outbound queue-size gauge.  Only this thread takes files out of
// "DELAYQ".
#pragma once

#include <atomic>

#include "platform/clock.h"

// The thread procedure; start-up runs one.  Its argument is the program's
// stop flag (a std::atomic<int>*, alive as long as the thread).  Walks the
// delay queue once a second with the clock's local time until the flag is
// set.
void ThreadProcessDelayQ(void* stopFlag);

// One walk over "DELAYQ" as at local time `now`: every file whose minute
// is not later than `now` is moved, and the directories it empties are
// removed.  `stop` ends the walk early.  Result the number of files moved.
int ProcessDelayQueuePass(const LocalTime& now, const std::atomic<int>& stop);

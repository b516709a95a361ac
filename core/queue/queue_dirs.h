// Where queued messages, bulk jobs, account data and logs live: the paths of
// the queue directories under the program-data directory, each relocatable
// by a [TOLVA] key, with the subdirectories that keep large queues fast
// (overflow buckets) and route queues apart.  Every path ends in "/".
//
// An account name is outside input wherever it becomes a directory: a name
// that is empty, "." or holds "/", "\" or ".." is refused and the function
// gives an empty path, so that no caller can reach outside the accounts
// directory.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/base/data_dirs.h"  // account directories, the directory-key rule
#include "platform/clock.h"

// Names of the subdirectories that other modules recognise.
inline constexpr const char* kDelayQueueDirName = "DELAYQ";
inline constexpr const char* kRouteQueuePrefix = "RT_-_";
inline constexpr const char* kRouteQueueSuffix = "_-_";
inline constexpr const char* kOverflowBucketFormat = "###%04X";
inline constexpr const char* kBulkBucketFormat = "####%04X";
inline constexpr const char* kRelayQueuePrefix = "MMSQ__";

// The outbound queue directory for one message.  `route` (null or empty:
// none) adds a route queue "RT_-_<route>_-_" when `UseRouteQueues` is on;
// `subdir` (null or empty: none; the submitting account) is appended after
// it; both with ":", "/" and "\" turned into "-".  A `count` at or above
// `MaxQDirEntries` while the outbound gauge is above it adds the overflow
// bucket "###%04X" of count / MaxQDirEntries.  A `deferred` local time later
// than the current minute puts the message under "DELAYQ/yyyymmdd/hhmm/"
// (created here).  Empty when the subdirectory name would be "." or "..".
std::string GetQueueDir(const char* route, const char* subdir, uint32_t count,
                        const LocalTime* deferred);
// The outbound queue directory itself: [TOLVA] `QDir`, else "Q/" under the
// program-data directory.
std::string GetQueueRootDir();

// [TOLVA] `BulkQDir`, else "BULKQ/" under the program-data directory
// (created when missing).
std::string GetBulkQueueDir();
// [MIREL] `DataDir`, else "MIRELDATA/" under the program-data directory
// (created when missing).
std::string GetMMSDataDir();
// The relay's VASP queue, where MMS for applications wait for the relay's
// connections: [MIREL] `VASPQDir`, else "VASPQ/" under the program-data
// directory (created when missing); with a trailing "/".
std::string GetVASPQueueDir();
// [TOLVA] `SmsInDir`, else "SMS-IN/" under the program-data directory.
std::string GetSmsInDir();
// An account's queue: [TOLVA] `UsersQDir` + account + "/", else the
// account's directory; "Q/" appended in both cases.
std::string GetUserQueueDir(const char* account);

// The inbound queue directory for a new file: with a bucket "%08X/" when
// the inbound and receipt gauges together exceed `MaxQDirEntries` and
// [TOLVA] `EnableBulkSmsIn` is on (default Yes).  Each bucket takes
// MaxQDirEntries files.
std::string GetSmsInQueueDir();
// An account's queue directory for a new received message, always with a
// bucket while `EnableBulkSmsIn` is on.  Empty for a refused account name.
std::string GetUserInQueueDir(const char* account);

// The directory keys of the outbound, inbound and account queues
// (`QDir`, `SmsInDir`, `UsersQDir`, `EnableBulkSmsIn`) are read once, on
// first use, and again only when the program-data directory (QUOR_HOME)
// changes, as it does between tests (core/queue/queue_dirs_testing.h has
// the switch that makes the next call read them again).

// The queue of MMS notifications waiting to be fetched: "MMSINQ" under the
// private data directory for notifications that came by no link (UDP), and
// below it one directory per modem link.  The inbound workers write one
// file per notification; the retrieval thread of its directory reads,
// retries and deletes it.
//
// A queue file ("<8 hex digits>.Q", written whole through core/queue's
// committing writer, so the retrieval thread never meets half of one):
//   [MMSINQ]
//   To=<recipient>/TYPE=PLMN     only when the push had a recipient
//   ModemName=<link>             only when it came from a link
//   Notification=<the m-notification-ind as upper-case hex>
//   ContentLocation=<the URL to fetch>
// The retrieval thread appends FirstAttemptTime, RetryCount and
// LastRetryTime.  Every value is one line: the writer refuses a value that
// holds a control character rather than changing what it says.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

inline constexpr const char* kMmsInQueueDirName = "MMSINQ";
inline constexpr const char* kMmsInQueueSection = "[MMSINQ]";
inline constexpr const char* kMmsInQueueExtension = "Q";

// The directory of `link`'s notifications with a "/" at its end: "MMSINQ/"
// itself for an empty link, else "MMSINQ/<link>/" with ":", "/",
// "\", "*" and "?" of the name as "-" (a name of dots alone gets a "-" in
// front, so it never names "MMSINQ" or its parent).  Both are created when
// missing; a link directory that cannot be made gives "MMSINQ/".
std::string GetMMSInQueueDir(const std::string& link);

// What one queue file says.
struct MmsNotificationEntry {
  std::string to;                 // the recipient as received, without the route suffix
  std::string link;               // empty: none
  std::string_view notification;  // the PDU after the WAP push header
  std::string contentLocation;
};

// Writes `entry` as a new queue file in GetMMSInQueueDir(entry.link).
// Result 1 with `path` set, 0 when no file could be written or a value
// would not stay one line (nothing is left behind).
int WriteMmsNotificationQueueFile(const MmsNotificationEntry& entry, std::string& path);

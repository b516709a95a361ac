// Counting the messages waiting in the outbound queue: the "*.REQ" files
// of the queue directory and of each directory directly below it (route
// queues, account subdirectories, overflow and bulk buckets, the relay's).
// Queue temporaries never match the mask, and a directory is no file.
//
// The MMS relay writes its own messages into subdirectories whose names
// begin "MMSQ__" (any case, an account and a bucket may follow).  The
// outbound gauge ("SMSQSIZE") never counts those, so each counter says
// which side it wants:
//   - the gauge at start-up, the gateway's own messages: kLeftOut;
//   - the status page, the gauge plus what the relay queued: kOnly;
//   - the queue-size alert, every message waiting: kIncluded.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

enum class RelayQueueFiles {
  kLeftOut,   // the queue directory and every subdirectory but the relay's
  kOnly,      // the relay's subdirectories alone (not the queue directory)
  kIncluded,  // the queue directory and every subdirectory
};

// 1 when `name`, a subdirectory of the outbound queue, is one of the relay's.
int IsRelayQueueDir(std::string_view name);

// The "*.REQ" files of the outbound queue `queueDir` (trailing "/" allowed)
// and one level below it, with the relay's subdirectories as `relay` says.
// Only reads the queue.  `stop` (may be null) is tested before each
// directory; once it is set the count so far is the result.  0 when
// the queue directory cannot be listed.
uint32_t CountOutboundQueueFiles(const std::string& queueDir, RelayQueueFiles relay,
                                 const std::atomic<int>* stop = nullptr);

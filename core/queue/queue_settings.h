// The settings of the queue library: how queue files are named and how
// many one directory holds, and which ways of listing and splitting the
// queues are on.  Each program fills the record once at start, before any
// thread that queues or scans starts; threads read it without a lock.  The
// defaults are those of empty settings files.
#pragma once

#include <cstdint>
#include <string>

struct QueueSettings {
  std::string messageIDPrefix;      // prefix of new queue file names
  uint32_t maxQDirEntries = 10000;  // files in one queue directory before overflow
  int useQCache = 0;                // list the outbound queue from the directory cache
  int useRouteQueues = 0;           // a message with a route goes to the route's queue
};

extern QueueSettings gQueueSettings;

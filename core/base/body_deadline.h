// How long a request body may take, so that a client trickling a body
// cannot hold a connection thread for long while a large upload at a
// usable rate still earns the time it needs.  Both services' request
// readers hold a body to it.
#pragma once

#include <cstdint>

// A body has `baseMs` from the end of its header block, and one second
// more for every `minRate` bytes of it received so far.
struct BodyDeadline {
  uint64_t baseMs = 0;   // 0: no deadline
  uint64_t minRate = 1;  // bytes a second, at least 1

  // The milliseconds a body that holds `bodyBytes` may have taken.
  uint64_t AllowedMs(uint64_t bodyBytes) const {
    return baseMs + bodyBytes * 1000 / (minRate == 0 ? 1 : minRate);
  }
};

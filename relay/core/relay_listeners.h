// The relay's listening sockets, each kInvalidSocket until its listener
// thread has bound it.  The listener threads (relay/web, relay/connections)
// store them; the main routine reads their ports for the start report and
// closes them at the stop, which ends the listeners' waits.
#pragma once

#include <atomic>

#include "platform/sockets.h"

struct RelayListeners {
  std::atomic<Socket> web{kInvalidSocket};
  std::atomic<Socket> webSSL{kInvalidSocket};
  std::atomic<Socket> webDynamic{kInvalidSocket};  // closed by its own thread
  std::atomic<Socket> smtp{kInvalidSocket};
  std::atomic<Socket> pop3{kInvalidSocket};
};

extern RelayListeners gRelayListeners;

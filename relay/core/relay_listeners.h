// The relay's listening sockets, each kInvalidSocket until its listener
// thread has bound it, and the status-block bytes the listeners set.  The
// listener threads (relay/web, relay/connections) store their sockets; the
// main routine reads their ports for the start report and closes them at
// the stop, which ends the listeners' waits.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "platform/sockets.h"

struct RelayListeners {
  std::atomic<Socket> web{kInvalidSocket};
  std::atomic<Socket> webSSL{kInvalidSocket};
  std::atomic<Socket> webDynamic{kInvalidSocket};  // closed by its own thread
  std::atomic<Socket> smtp{kInvalidSocket};
  std::atomic<Socket> pop3{kInvalidSocket};
};

extern RelayListeners gRelayListeners;

class SharedBlock;
// The relay's status block for SetRelayStatusByte: set by the main routine
// once the block is made, null again before it is closed.
void UseRelayStatusBlock(SharedBlock* block);
// Sets byte `index` (kRelayStatus*, core/base/status_block.h) to `value`
// (0 or 1); nothing while no block is in use.
void SetRelayStatusByte(size_t index, uint8_t value);

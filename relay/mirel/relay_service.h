// The life of the relay service process Mirel: start-up (single instance
// through the status block, settings, libraries, threads in their order),
// the one-second main loop with its timers, and the stop in its fixed
// order.  main.cpp strings the three together; the pieces are here so that
// they can be tested one by one.
//
// Exit statuses (only 8 bits reach the parent on Linux, so Windows' 45233
// and -1 are spelled out):
//   0    stopped: Ctrl-C (SIGINT), SIGTERM, status byte 0 or the restart key
//   255  not started: a relay already runs on this program-data directory,
//        or the status block could not be made (-1 on Windows)
//   177  crashed: the crash filter ended the process (45233 on Windows)
// SIGHUP is ignored.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/shared_memory.h"

inline constexpr int kRelayExitStopped = 0;
inline constexpr int kRelayExitStartFailed = 255;
inline constexpr int kRelayExitCrashed = 45233 & 0xFF;  // 177

// `RelayStatusBlock`: 512 bytes under GetStatusBlockName(kRelayStatusBlockBase),
// its bytes kRelayStatus* (core/base/status_block.h); the listeners set
// theirs through SetRelayStatusByte (relay/core/relay_listeners.h).

// The main loop's timers.
inline constexpr uint32_t kReloadCheckSeconds = 15;  // routing table, "MMSBLOCK.TXT"
inline constexpr uint32_t kPushSwitchSeconds = 60;
// How long the stop waits for the relay's threads before it ends anyway
// (a thread stuck in a call must not keep the service from stopping).
inline constexpr uint32_t kStopThreadWaitMs = 30000;

struct RelayServiceState {
  SharedBlock statusBlock;
};

// The console control handler: Ctrl-C, Ctrl-Break, close (SIGTERM) and
// shutdown set the stop flag and write "Initiating shutdown..."; every
// event, log-off (SIGHUP) included, counts as handled.
int RelayHandlerRoutine(unsigned event);

// The web ports as start-up settles them: `WebPortSSL` only when the TLS
// server is available, `WebPort` 8080 when both are 0.
void ReadRelayWebPorts(int tlsServerAvailable);

// Start-up up to reading the restart key.  Result 1 when the service runs,
// 0 after a fatal failure has been reported (end with kRelayExitStartFailed).
int StartRelayService(RelayServiceState& state);
// The main loop; returns once the stop flag or status byte 0 is set.
void RunRelayMainLoop(RelayServiceState& state);
// The stop steps up to the last line.  Result 1 when every relay thread
// ended within kStopThreadWaitMs, 0 when some still ran.
int StopRelayService(RelayServiceState& state);

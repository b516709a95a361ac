// The life of the gateway service process: start-up (single instance and
// status block, settings, libraries, listeners, tables, worker threads), the
// one-second main loop with its hourly and per-second steps, and the stop in
// its fixed order.  main.cpp strings the three together; the pieces are
// here so that they can be tested one by one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/base/settings_keys.h"  // NameSettingsFiles, IsRestartTriggered
#include "platform/shared_memory.h"
#include "platform/sockets.h"

// The gateway's status block, which other programs open under
// GetStatusBlockName(kGatewayStatusBlockBase) for the same program-data
// directory (core/base/status_block.h, which names its bytes
// kGatewayStatus*).  Its existence keeps a second instance on that
// directory from starting.

inline constexpr uint16_t kWapPushUdpPort = 2948;
inline constexpr int kListenBacklog = 100;

// What start-up leaves for the main loop and the stop.
struct ServiceState {
  SharedBlock statusBlock;
  Socket webSocket = kInvalidSocket;
  Socket webSSLSocket = kInvalidSocket;
  Socket smppSocket = kInvalidSocket;
  Socket smppSSLSocket = kInvalidSocket;
  Socket udpSocket = kInvalidSocket;
  int kerrinBound = 0;
};

// The console control handler: Ctrl-C, Ctrl-Break, close and system
// shutdown set the stop flag; every event, log-off included, counts as
// handled (result 1), so logging off does not end the service.
int HandlerRoutine(unsigned event);

// The address the TCP listeners bind to: [TOLVA] `IPAddress` when it is one
// of the host's own addresses, else "" (any address).
std::string GetListenAddress();

// 1 when the web server would serve every host that reaches it without a
// login: `webAuth` (the [TOLVA] `WebAuth` text) is off and `listenAddress`
// (GetListenAddress) is empty (every address) or not a 127.x address.
int IsWebServerOpenBeyondLoopback(const std::string& listenAddress, const std::string& webAuth);

// Files shared with other programs get group access from the platform layer
// (UseGroupAccess), so there are no security attributes to build here.
// Result always null.
void* GetOpenSecurityAttributes();

// Creates and zero-fills the status block of this program-data directory
// (CreateServiceStatusBlock).  Result 1, or 0 after writing the "already
// active" or shared-memory error line to standard error.
int CreateStatusBlock(SharedBlock& block);

// Says on standard error and in the event log (an error alert) when the
// program-data directory is missing, not a directory, not writable or full,
// or when "TOLVA.INI" or "MIREL.INI" is there but is not a readable file.
// None of these ends start-up: the service runs on, on default settings
// where a settings file cannot be read.  Result the number of problems.
int ReportDataDirectoryProblems();

// Brings every account's "RECV.FLG" in line with its record: present exactly
// when the account may log in over SMPP or SMTP.  Result the number of
// records visited, -1 when the account file cannot be opened.
int SyncReceiveFlags();

// The arguments of the link threads to start, in start order: link number N
// in the low 16 bits, transmitter number in the high 16 bits.
std::vector<uint32_t> PlanLinkThreads();

// Inbound SMS workers in all: [TOLVA] `2WaySMSThreadCount`, or 2 when it is
// empty and `ReceiveSMSCommand1` is set, else 0.
int GetTwoWayThreadCount();

// Which listener; decides its texts.
enum class ListenerKind { kWeb, kWebSSL, kSmpp, kSmppSSL };
// Opens a TCP listener on GetListenAddress() and `port`; a failure writes its
// debug line.  Result the socket or kInvalidSocket.
Socket OpenListener(ListenerKind kind, uint16_t port);

// Start-up, from naming the settings files to reading the restart key.
// Result 1 when the service runs; 0 after a fatal failure has been
// reported, and the process is then to end with -1.
int StartGatewayService(ServiceState& state);
// The main loop; returns once the stop flag or status byte 0 is set.
void RunMainLoop(ServiceState& state);
// The stop steps up to the last line; the caller writes "Shutdown complete!"
// and ends the process with 0.
void StopGatewayService(ServiceState& state);

// The pause before a fatal web-port failure ends the process: 30 seconds, or
// one with QUOR_TEST_FAST=1 in the environment.
uint32_t FatalPortWaitMs();

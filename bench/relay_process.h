// The relay program `mirel` as a child process of a benchmark, on a
// program-data directory of its own with a web port the system picked.
// Header-only.
#pragma once

#include <signal.h>
#include <stdlib.h>

#include <cstdint>
#include <string>

#include "platform/clock.h"
#include "platform/process.h"
#include "platform/shared_file.h"
#include "platform/sockets.h"

struct BenchRelay {
  int pid = 0;
  uint16_t port = 0;
};

// A free loopback port, as the system hands one out.
inline uint16_t FreeLoopbackPort() {
  int stage = 0, error = 0;
  const Socket probe = TcpListen("127.0.0.1", 0, 1, &stage, &error);
  const uint16_t port = SocketLocalPort(probe);
  CloseSocket(probe);
  return port;
}

// Writes MIREL.INI (debug off, `mirelLines` with their CR LF, the web
// port) and an empty TOLVA.INI in `home`, and makes `home` the process's
// QUOR_HOME.  The caller may add to the home (subscribers, tables) before
// StartBenchRelay.
inline BenchRelay WriteRelaySettings(const std::string& home, const std::string& mirelLines) {
  BenchRelay relay;
  relay.port = FreeLoopbackPort();
  WriteWholeFile(home + "MIREL.INI", "[MIREL]\r\nDebug=No\r\n" + mirelLines +
                                         "WebPort=" + std::to_string(relay.port) + "\r\n");
  WriteWholeFile(home + "TOLVA.INI", "[TOLVA]\r\n");
  setenv("QUOR_HOME", home.c_str(), 1);
  return relay;
}

// Starts `mirel` on the settings WriteRelaySettings wrote and waits up to
// 30 s for its web port; false when it did not start.
inline bool StartBenchRelay(BenchRelay& relay) {
  ProcessOptions options;
  options.stdoutPath = "/dev/null";
  options.stderrToStdout = true;
  relay.pid = StartProcess({std::string(QUOR_BIN_DIR) + "/mirel"}, options);
  if (relay.pid <= 0) return false;
  for (int i = 0; i < 300; ++i) {
    int error = 0;
    const Socket s = TcpConnect("127.0.0.1", relay.port, 1000, &error);
    if (s != kInvalidSocket) {
      CloseSocket(s);
      return true;
    }
    SleepMs(100);
  }
  return true;
}

// SIGINT, and the wait for the relay's own stop.
inline void StopBenchRelay(BenchRelay& relay) {
  if (relay.pid <= 0) return;
  kill(relay.pid, SIGINT);
  int code = 0;
  WaitProcess(relay.pid, 30000, &code);
  relay.pid = 0;
}

// A TCP connection to a port of this host from a chosen loopback address
// (127.0.0.2, say), for tests of what the services do per client address.
// Header-only.
#pragma once

#include <cstdint>
#include <string>

#include "platform/sockets.h"

// kInvalidSocket when no connection could be made within two seconds.
inline Socket ConnectFromLoopback(const std::string& from, uint16_t port) {
  Socket s = CreateTcpSocket();
  if (s == kInvalidSocket) return s;
  if (BindSocketIPv4(s, from, 0) != 1 || ConnectSocketIPv4(s, "127.0.0.1", port, 2000) != 1) {
    CloseSocket(s);
    return kInvalidSocket;
  }
  return s;
}

// One request/reply exchange with a listener of this machine, for the tests
// of the services' TCP listeners: connect to 127.0.0.1, send the request
// whole, read until the peer closes or 5 seconds pass without a byte.
// Header-only; the test program links platform/ (sockets).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "platform/sockets.h"

inline constexpr uint32_t kExchangeWaitMs = 5000;

// Call through ASSERT_NO_FATAL_FAILURE: a failed connect or send is fatal.
inline void ExchangeWithLocalPort(uint16_t port, const std::string& request, std::string& reply) {
  reply.clear();
  int error = 0;
  Socket s = TcpConnect("127.0.0.1", port, 2000, &error);
  ASSERT_NE(s, kInvalidSocket);
  ASSERT_EQ(SendBytes(s, request.data(), request.size()), static_cast<long>(request.size()));
  char buffer[1024];
  while (WaitReadable(s, kExchangeWaitMs) == 1) {
    long got = RecvBytes(s, buffer, sizeof buffer);
    if (got <= 0) break;
    reply.append(buffer, static_cast<size_t>(got));
  }
  CloseSocket(s);
}

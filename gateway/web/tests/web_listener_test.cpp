// The web listener and its connection threads over loopback connections.
#include "gateway/web/web_listener.h"

#include <gtest/gtest.h>

#include <string>

#include "core/base/gateway_settings.h"
#include "core/base/thread_table.h"
#include "platform/clock.h"
#include "platform/threads.h"
#include "testing/local_exchange.h"

namespace {

Socket Listen(uint16_t* port) {
  int stage = 0;
  int error = 0;
  Socket s = TcpListen("127.0.0.1", 0, 8, &stage, &error);
  *port = SocketLocalPort(s);
  return s;
}

class WebListenerTest : public ::testing::Test {
 protected:
  void TearDown() override { gSettings.stopFlag.store(0); }
};

TEST_F(WebListenerTest, ListenerServesConnectionsAndEveryThreadEndsAtStop) {
  ClearThreadTable();
  uint16_t port = 0;
  Socket listener = Listen(&port);
  ASSERT_EQ(StartThread(ThreadListenForConnections, SocketArgument(listener)), 1);

  // A client that sends nothing keeps its connection thread waiting.
  int error = 0;
  Socket silent = TcpConnect("127.0.0.1", port, 2000, &error);
  ASSERT_NE(silent, kInvalidSocket);

  const std::string request = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  std::string reply;
  ASSERT_NO_FATAL_FAILURE(ExchangeWithLocalPort(port, request, reply));
  EXPECT_EQ(reply.rfind("HTTP/1.0 503 Service Unavailable\r\n", 0), 0u) << reply;
  EXPECT_GE(GetActiveThreadCount(), 2);  // the listener and the silent connection

  // The stop as the main thread runs it: flag, close the listener, wait.
  gSettings.stopFlag.store(1);
  CloseSocketGracefully(listener);
  uint32_t start = GetTickCount32();
  while (GetActiveThreadCount() > 0 && TicksSince(start) < 5000) SleepMs(20);
  EXPECT_EQ(GetActiveThreadCount(), 0);
  CloseSocket(silent);
}

}  // namespace

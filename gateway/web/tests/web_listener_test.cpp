// The web listener and its socket helpers over loopback connections.
#include "gateway/web/web_listener.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "core/gateway_settings.h"
#include "core/thread_table.h"
#include "platform/clock.h"
#include "platform/threads.h"

namespace {

// A connected pair: `client` connected to a listener, `server` accepted.
struct Pair {
  Socket client = kInvalidSocket;
  Socket server = kInvalidSocket;
};

Socket Listen(uint16_t* port) {
  int stage = 0;
  int error = 0;
  Socket s = TcpListen("127.0.0.1", 0, 8, &stage, &error);
  *port = SocketLocalPort(s);
  return s;
}

Pair Connect() {
  Pair pair;
  uint16_t port = 0;
  Socket listener = Listen(&port);
  int error = 0;
  pair.client = TcpConnect("127.0.0.1", port, 2000, &error);
  pair.server = AcceptConnection(listener);
  CloseSocket(listener);
  return pair;
}

class WebSocketTest : public ::testing::Test {
 protected:
  void TearDown() override { gSettings.stopFlag.store(0); }
};

TEST_F(WebSocketTest, AliveUntilThePeerCloses) {
  Pair pair = Connect();
  ASSERT_NE(pair.server, kInvalidSocket);
  EXPECT_EQ(IsSocketAlive(pair.server), 1);  // idle
  ASSERT_EQ(SendBytes(pair.client, "x", 1), 1);
  ASSERT_EQ(WaitReadable(pair.server, 2000), 1);
  EXPECT_EQ(IsSocketAlive(pair.server), 1);  // bytes waiting
  char c = 0;
  ASSERT_EQ(RecvBytes(pair.server, &c, 1), 1);
  CloseSocket(pair.client);
  ASSERT_EQ(WaitReadable(pair.server, 2000), 1);
  EXPECT_EQ(IsSocketAlive(pair.server), 0);
  CloseSocket(pair.server);
}

TEST_F(WebSocketTest, GracefulCloseDrainsUntilThePeerCloses) {
  Pair pair = Connect();
  ASSERT_NE(pair.server, kInvalidSocket);
  // The peer sends more than one 500-byte read, then closes after a pause.
  std::thread peer([&] {
    std::string tail(1800, 'z');
    SendBytes(pair.client, tail.data(), tail.size());
    char sink[16];
    // Our side's shutdown reaches the peer as end of stream.
    while (RecvBytes(pair.client, sink, sizeof sink) > 0) {
    }
    SleepMs(300);
    CloseSocket(pair.client);
  });
  uint32_t start = GetTickCount32();
  EXPECT_EQ(CloseSocketGracefully(pair.server), 0);
  uint32_t took = TicksSince(start);
  peer.join();
  EXPECT_GE(took, 250u);   // it waited for the peer
  EXPECT_LT(took, 5000u);  // and no longer than that
}

TEST_F(WebSocketTest, GracefulCloseAtStopDoesNotWait) {
  Pair pair = Connect();
  gSettings.stopFlag.store(1);
  uint32_t start = GetTickCount32();
  EXPECT_EQ(CloseSocketGracefully(pair.server), 0);
  EXPECT_LT(TicksSince(start), 500u);
  CloseSocket(pair.client);
}

TEST_F(WebSocketTest, SendDataSendsTheWholeBuffer) {
  Pair pair = Connect();
  std::string data(4 << 20, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  std::string received;
  std::thread reader([&] {
    char buffer[65536];
    long got;
    while ((got = RecvBytes(pair.client, buffer, sizeof buffer)) > 0) {
      received.append(buffer, static_cast<size_t>(got));
    }
  });
  EXPECT_EQ(SendData(pair.server, nullptr, data.data(), data.size()), 1);
  CloseSocket(pair.server);
  reader.join();
  EXPECT_TRUE(received == data);
  CloseSocket(pair.client);
}

TEST_F(WebSocketTest, SendDataReportsAClosedPeer) {
  Pair pair = Connect();
  CloseSocket(pair.client);
  std::string data(1 << 20, 'a');
  int result = 1;
  // The first send may still be buffered; a reset peer fails the next ones.
  for (int i = 0; i < 20 && result == 1; ++i) {
    result = SendData(pair.server, nullptr, data.data(), data.size());
  }
  EXPECT_EQ(result, 0);
  CloseSocket(pair.server);
}

TEST_F(WebSocketTest, ListenerServesConnectionsAndEveryThreadEndsAtStop) {
  ClearThreadTable();
  uint16_t port = 0;
  Socket listener = Listen(&port);
  ASSERT_EQ(StartThread(ThreadListenForConnections, SocketArgument(listener)), 1);

  // A client that sends nothing keeps its connection thread waiting.
  int error = 0;
  Socket silent = TcpConnect("127.0.0.1", port, 2000, &error);
  ASSERT_NE(silent, kInvalidSocket);

  Socket s = TcpConnect("127.0.0.1", port, 2000, &error);
  ASSERT_NE(s, kInvalidSocket);
  const std::string request = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(SendBytes(s, request.data(), request.size()), static_cast<long>(request.size()));
  std::string reply;
  char buffer[1024];
  while (WaitReadable(s, 5000) == 1) {
    long got = RecvBytes(s, buffer, sizeof buffer);
    if (got <= 0) break;
    reply.append(buffer, static_cast<size_t>(got));
  }
  CloseSocket(s);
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

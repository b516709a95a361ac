// The web listener and its connection threads over loopback connections:
// serving and the stop, the header deadline for clients that stall, and the
// cap on connection threads that idle sockets cannot push past.  Real
// requests come from python3's http.client; what they are answered is the
// connection handler's (web_connection_test.cpp), here only that an HTTP/1.0
// answer came.
#include "gateway/web/web_listener.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "core/base/thread_table.h"
#include "core/gateway/gateway_settings.h"
#include "platform/clock.h"
#include "platform/threads.h"
#include "testing/local_exchange.h"
#include "testing/loopback_connect.h"
#include "testing/test_home.h"

namespace {

// The connection handler reads the settings and may write logs: a home of
// the program's own.
[[maybe_unused]] auto* const kHome =
    ::testing::AddGlobalTestEnvironment(new TestHomeEnvironment("weblisten"));

Socket Listen(uint16_t* port, int backlog = 8) {
  int stage = 0;
  int error = 0;
  Socket s = TcpListen("127.0.0.1", 0, backlog, &stage, &error);
  *port = SocketLocalPort(s);
  return s;
}

Socket ConnectTo(uint16_t port) {
  int error = 0;
  return TcpConnect("127.0.0.1", port, 2000, &error);
}

// 1 when the gateway has closed the connection: it reads as ended or reset.
// Whatever the gateway sent before is read and dropped.
int ClosedByPeer(Socket s) {
  char buffer[1024];
  while (WaitReadable(s, 0) == 1) {
    long got = RecvBytes(s, buffer, sizeof buffer);
    if (got <= 0) return 1;
  }
  return 0;
}

// "HTTP/1.0 answered" when python3's http.client got an HTTP/1.0 answer
// to a GET of the port, else python's error text.
std::string PythonGet(uint16_t port) {
  std::string command =
      "python3 -c \"import http.client\n"
      "c = http.client.HTTPConnection('127.0.0.1', " +
      std::to_string(port) +
      ", timeout=30)\n"
      "c.request('GET', '/')\n"
      "r = c.getresponse()\n"
      "r.read()\n"
      "print('HTTP/1.0 answered' if r.version == 10 else r.version)\" 2>&1";
  std::string output;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return "popen failed";
  char line[512];
  while (fgets(line, sizeof line, pipe) != nullptr) output += line;
  pclose(pipe);
  return output;
}

class WebListenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ClearThreadTable();
    gSettings.stopFlag.store(0);
  }
  void TearDown() override {
    gSettings.stopFlag.store(0);
    gSettings.webMaxConnections = 100;
    gSettings.webHeaderTimeout = 30;
    gSettings.webMaxClientConnections = 20;
    gSettings.webMaxLocalConnections = 0;
  }
  // The stop as the main thread runs it: flag, close the listener, wait.
  static void StopAndWait(Socket listener) {
    gSettings.stopFlag.store(1);
    CloseSocketGracefully(listener, gSettings.stopFlag);
    uint32_t start = GetTickCount32();
    while (GetActiveThreadCount() > 0 && TicksSince(start) < 5000) SleepMs(20);
    EXPECT_EQ(GetActiveThreadCount(), 0);
  }
};

TEST_F(WebListenerTest, ListenerServesConnectionsAndEveryThreadEndsAtStop) {
  uint16_t port = 0;
  Socket listener = Listen(&port);
  ASSERT_EQ(StartThread(ThreadListenForConnections, SocketArgument(listener)), 1);

  // A client that sends nothing keeps its connection thread waiting.
  Socket silent = ConnectTo(port);
  ASSERT_NE(silent, kInvalidSocket);

  const std::string request = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  std::string reply;
  ASSERT_NO_FATAL_FAILURE(ExchangeWithLocalPort(port, request, reply));
  EXPECT_EQ(reply.rfind("HTTP/1.0 ", 0), 0u) << reply;
  EXPECT_GE(GetActiveThreadCount(), 2);  // the listener and the silent connection
  EXPECT_EQ(PythonGet(port), "HTTP/1.0 answered\n");

  StopAndWait(listener);
  CloseSocket(silent);
}

TEST_F(WebListenerTest, StalledClientsAreClosedAtTheHeaderDeadline) {
  gSettings.webHeaderTimeout = 1;
  uint16_t port = 0;
  Socket listener = Listen(&port);
  ASSERT_EQ(StartThread(ThreadListenForConnections, SocketArgument(listener)), 1);

  // Silent: connects and sends nothing.  Trickling: a header byte every
  // 200 ms, never the end of the block.  Lingering: takes its answer and
  // never closes, which the graceful close would wait a minute for.
  Socket silent = ConnectTo(port);
  Socket trickling = ConnectTo(port);
  Socket lingering = ConnectTo(port);
  ASSERT_NE(silent, kInvalidSocket);
  ASSERT_NE(trickling, kInvalidSocket);
  ASSERT_NE(lingering, kInvalidSocket);
  const std::string request = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(SendBytes(lingering, request.data(), request.size()),
            static_cast<long>(request.size()));

  const char* names[] = {"silent", "trickling", "lingering"};
  Socket clients[] = {silent, trickling, lingering};
  bool closed[] = {false, false, false};
  uint32_t start = GetTickCount32();
  while (TicksSince(start) < 4000 && !(closed[0] && closed[1] && closed[2])) {
    SendBytes(trickling, "G", 1);
    for (int i = 0; i < 3; ++i) closed[i] = closed[i] || ClosedByPeer(clients[i]) == 1;
    SleepMs(200);
  }
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(closed[i]) << names[i] << " client still open";
  // The deadline is 1 s: by the end of the 4-second watch only the listener
  // is left.
  while (GetActiveThreadCount() > 1 && TicksSince(start) < 4000) SleepMs(50);
  EXPECT_EQ(GetActiveThreadCount(), 1);

  StopAndWait(listener);
  for (Socket s : clients) CloseSocket(s);
}

TEST_F(WebListenerTest, IdleSocketsCannotPushPastTheThreadCapOrShutOutARealRequest) {
  gSettings.webMaxConnections = 4;
  gSettings.webHeaderTimeout = 1;
  uint16_t port = 0;
  Socket listener = Listen(&port, 100);
  ASSERT_EQ(StartThread(ThreadListenForConnections, SocketArgument(listener)), 1);

  // From another address than the request's: the host's own address has
  // only its share of the threads.
  std::vector<Socket> idle;
  for (int i = 0; i < 12; ++i) {
    Socket s = ConnectFromLoopback("127.0.0.2", port);
    ASSERT_NE(s, kInvalidSocket);
    idle.push_back(s);
  }
  SleepMs(300);
  EXPECT_EQ(GetWebConnectionCount(), 4);
  // Listener, plus each connection thread counted by its listener and by
  // its own frame.
  EXPECT_LE(GetActiveThreadCount(), 1 + 2 * 4);

  // Queued behind every idle socket, the request is answered once the
  // deadline has cleared them, four at a time.
  uint32_t start = GetTickCount32();
  EXPECT_EQ(PythonGet(port), "HTTP/1.0 answered\n");
  EXPECT_LT(TicksSince(start), 10000u);

  StopAndWait(listener);
  for (Socket s : idle) CloseSocket(s);
}

TEST_F(WebListenerTest, OneAddressHoldsNoMoreThanItsShareOfTheThreads) {
  gSettings.webMaxClientConnections = 2;
  gSettings.webHeaderTimeout = 2;
  uint16_t port = 0;
  Socket listener = Listen(&port);
  ASSERT_EQ(StartThread(ThreadListenForConnections, SocketArgument(listener)), 1);
  Socket held[] = {ConnectFromLoopback("127.0.0.2", port), ConnectFromLoopback("127.0.0.2", port)};
  SleepMs(300);
  Socket extra = ConnectFromLoopback("127.0.0.2", port);
  ASSERT_NE(extra, kInvalidSocket);
  // The gateway's own host has a larger share: all three of its
  // connections are held.
  Socket own[] = {ConnectTo(port), ConnectTo(port), ConnectTo(port)};
  // The third is closed at once while the first two still wait.
  uint32_t start = GetTickCount32();
  while (ClosedByPeer(extra) != 1 && TicksSince(start) < 1000) SleepMs(20);
  EXPECT_EQ(ClosedByPeer(extra), 1);
  while (GetWebConnectionCount() < 5 && TicksSince(start) < 2000) SleepMs(20);
  for (Socket s : own) EXPECT_EQ(ClosedByPeer(s), 0);
  EXPECT_EQ(GetWebConnectionCount(), 5);
  CloseSocket(extra);
  for (Socket s : own) CloseSocket(s);
  // Once they are gone, the address has its share again.
  for (Socket s : held) CloseSocket(s);
  start = GetTickCount32();
  while (GetWebConnectionCount() > 0 && TicksSince(start) < 3000) SleepMs(20);
  Socket again = ConnectFromLoopback("127.0.0.2", port);
  SleepMs(300);
  EXPECT_EQ(ClosedByPeer(again), 0);
  CloseSocket(again);

  StopAndWait(listener);
}

// Local programs may hold more threads than one outside address, but never
// so many that an outside client's share would not fit beside them: the
// connections over the local share are closed at once, not left waiting
// for threads the local ones hold.
TEST_F(WebListenerTest, TheHostsOwnShareLeavesRoomForAnotherClient) {
  const struct {
    uint32_t setting;
    int localShare;
  } cases[] = {
      {0, 3},    // half of the six threads
      {100, 4},  // six threads less another client's two
  };
  for (const auto& c : cases) {
    gSettings.stopFlag.store(0);
    gSettings.webMaxConnections = 6;
    gSettings.webMaxClientConnections = 2;
    gSettings.webMaxLocalConnections = c.setting;
    gSettings.webHeaderTimeout = 30;
    uint16_t port = 0;
    Socket listener = Listen(&port);
    ASSERT_EQ(StartThread(ThreadListenForConnections, SocketArgument(listener)), 1);
    std::vector<Socket> own;
    for (int i = 0; i < 8; ++i) own.push_back(ConnectTo(port));
    const uint32_t start = GetTickCount32();
    auto closedCount = [&] {
      int closed = 0;
      for (Socket s : own) closed += ClosedByPeer(s) == 1 ? 1 : 0;
      return closed;
    };
    while (closedCount() < 8 - c.localShare && TicksSince(start) < 3000) SleepMs(20);
    EXPECT_EQ(closedCount(), 8 - c.localShare) << c.setting;
    Socket outside[] = {ConnectFromLoopback("127.0.0.2", port),
                        ConnectFromLoopback("127.0.0.2", port)};
    while (GetWebConnectionCount() < c.localShare + 2 && TicksSince(start) < 3000) SleepMs(20);
    EXPECT_EQ(GetWebConnectionCount(), c.localShare + 2) << c.setting;
    for (Socket s : outside) EXPECT_EQ(ClosedByPeer(s), 0) << c.setting;
    StopAndWait(listener);
    for (Socket s : own) CloseSocket(s);
    for (Socket s : outside) CloseSocket(s);
    while (GetWebConnectionCount() > 0 && TicksSince(start) < 6000) SleepMs(20);
  }
}

TEST_F(WebListenerTest, StopReachesAListenerWaitingForAFreeThread) {
  gSettings.webMaxConnections = 1;
  uint16_t port = 0;
  Socket listener = Listen(&port);
  ASSERT_EQ(StartThread(ThreadListenForConnections, SocketArgument(listener)), 1);
  Socket first = ConnectTo(port);
  Socket second = ConnectTo(port);  // waits in the backlog
  SleepMs(300);
  EXPECT_EQ(GetWebConnectionCount(), 1);
  StopAndWait(listener);
  CloseSocket(first);
  CloseSocket(second);
}

}  // namespace

// Listeners, connections, and waking a thread that waits on a listener.
#include "platform/sockets.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <thread>

#include "platform/clock.h"

namespace {

TEST(Sockets, ConnectionCarriesBytesBothWaysAndSeesTheClose) {
  int stage = -1, error = -1;
  // Port 0 has the system pick a free port, which SocketLocalPort reads back below, so the test
  // depends on no fixed port being free.
  Socket listener = TcpListen("127.0.0.1", 0, 100, &stage, &error);
  ASSERT_NE(listener, kInvalidSocket) << stage << " " << error;
  uint16_t port = SocketLocalPort(listener);
  ASSERT_NE(port, 0);
  Socket client = TcpConnect("localhost", port, 2000, &error);
  ASSERT_NE(client, kInvalidSocket) << error;
  ASSERT_EQ(WaitReadable(listener, 2000), 1);
  std::string peer;
  Socket server = AcceptConnection(listener, &peer);
  ASSERT_NE(server, kInvalidSocket);
  EXPECT_EQ(peer, "127.0.0.1");
  EXPECT_EQ(SetNoDelay(server, true), 1);
  EXPECT_EQ(SendBytes(client, "bind", 4), 4);
  char buffer[16] = {};
  ASSERT_EQ(WaitReadable(server, 2000), 1);
  EXPECT_EQ(RecvBytes(server, buffer, sizeof buffer), 4);
  // Only the client's sending side ends here. The server reads 0 once the four bytes are drained,
  // while both sockets stay open.
  EXPECT_EQ(ShutdownSend(client), 1);
  ASSERT_EQ(WaitReadable(server, 2000), 1);
  EXPECT_EQ(RecvBytes(server, buffer, sizeof buffer), 0);
  // The end of the stream is not used up by reading it: the socket stays readable, so even a wait
  // of zero returns 1 at once.
  EXPECT_EQ(WaitReadable(server, 0), 1);
  EXPECT_EQ(CloseSocket(server), 0);
  // The peer is gone: a send fails instead of killing the process.
  SleepMs(50);
  long sent = 0;
  // The first send after the peer's close can still be taken by the local kernel, and the failure
  // shows only once the peer's reset has arrived. Hence up to 20 tries, ending at the first
  // negative result.
  for (int i = 0; i < 20 && sent >= 0; ++i) sent = SendBytes(client, "more", 4);
  EXPECT_EQ(sent, -1);
  CloseSocket(client);
  CloseSocket(listener);
}

TEST(Sockets, ListenFailuresTellTheStage) {
  int stage = 0, error = 0;
  Socket first = TcpListen("", 0, 5, &stage, &error);
  ASSERT_NE(first, kInvalidSocket);
  // The first listener still holds this port, so the second attempt fails at stage 2 with the
  // system's own error code.
  EXPECT_EQ(TcpListen("", SocketLocalPort(first), 5, &stage, &error), kInvalidSocket);
  EXPECT_EQ(stage, 2);
  EXPECT_EQ(error, EADDRINUSE);
  EXPECT_EQ(TcpListen("not-an-address", 0, 5, &stage, &error), kInvalidSocket);
  EXPECT_EQ(stage, 2);
  CloseSocket(first);
  Socket refused = TcpConnect("127.0.0.1", SocketLocalPort(first), 2000, &error);
  EXPECT_EQ(refused, kInvalidSocket);
  EXPECT_EQ(error, ECONNREFUSED);
}

TEST(Sockets, ClosingAListenerWakesTheThreadWaitingOnIt) {
  for (bool abort : {true, false}) {
    int stage = 0, error = 0;
    Socket listener = TcpListen("127.0.0.1", 0, 5, &stage, &error);
    ASSERT_NE(listener, kInvalidSocket);
    // 99 is no result the wait is expected to give, so a waiter that never stored one would fail
    // the check for -1.
    int result = 99;
    uint32_t start = GetTickCount32();
    std::thread waiter([&] { result = WaitReadable(listener, 10000); });
    // Gives the waiter time to be inside WaitReadable before the listener goes away; the test is
    // about waking a wait already begun.
    SleepMs(100);
    if (abort)
      AbortSocket(listener);
    else
      CloseSocket(listener);
    waiter.join();
    EXPECT_EQ(result, -1) << abort;
    // Half the waiter's own 10000 ms limit, so a wait that merely ran out its time fails here.
    EXPECT_LT(TicksSince(start), 5000u) << abort;
  }
  // A thread blocked in the accept itself wakes too, with a failure that
  // says the listener is gone rather than out of descriptors.
  for (bool abort : {true, false}) {
    int stage = 0, error = 0;
    Socket listener = TcpListen("127.0.0.1", 0, 5, &stage, &error);
    ASSERT_NE(listener, kInvalidSocket);
    Socket accepted = 0;
    int failure = 0;
    uint32_t start = GetTickCount32();
    std::thread acceptor([&] {
      accepted = AcceptConnection(listener);
      // Read on the accepting thread right after the call, because the error code belongs to the
      // thread whose call failed.
      failure = LastSocketError();
    });
    SleepMs(100);
    if (abort)
      AbortSocket(listener);
    else
      CloseSocket(listener);
    // The join orders the acceptor's writes before the reads below, so plain variables are enough.
    // The accept has no time limit: if it never woke, the test would hang here.
    acceptor.join();
    EXPECT_EQ(accepted, kInvalidSocket) << abort;
    EXPECT_EQ(failure, EINVAL) << abort;
    EXPECT_LT(TicksSince(start), 5000u) << abort;
  }
}

TEST(Sockets, ReadingWithoutWaitingTellsAnEmptySocketFromAClosedOne) {
  int stage = 0, error = 0;
  Socket listener = TcpListen("127.0.0.1", 0, 5, &stage, &error);
  ASSERT_NE(listener, kInvalidSocket);
  Socket client = TcpConnect("127.0.0.1", SocketLocalPort(listener), 2000, &error);
  ASSERT_NE(client, kInvalidSocket);
  Socket server = AcceptConnection(listener);
  ASSERT_NE(server, kInvalidSocket);
  char buffer[16] = {};
  const uint32_t start = GetTickCount32();
  EXPECT_EQ(RecvBytesNoWait(server, buffer, sizeof buffer), kNothingWaiting);
  EXPECT_LT(TicksSince(start), 1000u);  // it did not wait
  ASSERT_EQ(SendBytes(client, "abc", 3), 3);
  ASSERT_EQ(WaitReadable(server, 2000), 1);
  EXPECT_EQ(RecvBytesNoWait(server, buffer, sizeof buffer), 3);
  EXPECT_EQ(std::string(buffer, 3), "abc");
  // The three bytes are used up but the client is still open, so the answer is kNothingWaiting
  // again; 0 comes only after the close below.
  EXPECT_EQ(RecvBytesNoWait(server, buffer, sizeof buffer), kNothingWaiting);
  CloseSocket(client);
  ASSERT_EQ(WaitReadable(server, 2000), 1);
  EXPECT_EQ(RecvBytesNoWait(server, buffer, sizeof buffer), 0);
  EXPECT_EQ(RecvBytesNoWait(-1, buffer, sizeof buffer), -1);
  CloseSocket(server);
  CloseSocket(listener);
}

TEST(Sockets, UdpBindAndHostFacts) {
  int stage = 0, error = 0;
  Socket udp = UdpBind(0, &stage, &error);
  ASSERT_NE(udp, kInvalidSocket);
  EXPECT_EQ(UdpBind(SocketLocalPort(udp), &stage, &error), kInvalidSocket);
  EXPECT_EQ(stage, 2);
  CloseSocket(udp);
  std::vector<std::string> addresses = LocalIPv4Addresses();
  ASSERT_FALSE(addresses.empty());
  // Loopback is expected last, so on a host with other addresses the first entry is not 127.0.0.1.
  EXPECT_EQ(addresses.back(), "127.0.0.1");
  EXPECT_FALSE(LocalHostName().empty());
}

}  // namespace

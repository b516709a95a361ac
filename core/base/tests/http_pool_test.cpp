// The pool of kept connections on loopback sockets: keys as a fetch would
// connect, a connection handed only to its own key, dead ones dropped on
// the way, and everything closed at stop.
#include "core/base/http_pool.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/base/socket_utils.h"

namespace {

// A listener and connected pairs on it; everything closed at the end.
class LoopbackPairs : public ::testing::Test {
 protected:
  void SetUp() override {
    int stage = 0, error = 0;
    listener_ = TcpListen("127.0.0.1", 0, 8, &stage, &error);
    ASSERT_NE(listener_, kInvalidSocket);
  }
  void TearDown() override {
    CloseKeptConnections();
    for (Socket s : peers_) {
      if (s != kInvalidSocket) CloseSocket(s);
    }
    CloseSocket(listener_);
  }
  // Our end of a new connection; the far end is kept in `peers_`.
  Socket Connect() {
    Socket s = kInvalidSocket;
    EXPECT_EQ(ConnectToHost(&s, "127.0.0.1", SocketLocalPort(listener_)), 0);
    peers_.push_back(AcceptConnection(listener_));
    return s;
  }
  void Park(const HttpPoolKey& key, Socket s) {
    HttpKeptConnection kept{s, nullptr};
    ParkKeptConnection(key, kept);
    EXPECT_EQ(kept.socket, kInvalidSocket);
  }
  Socket listener_ = kInvalidSocket;
  std::vector<Socket> peers_;
};

HttpPoolKey Key(const std::string& url, int verifyPeer = -1) {
  HttpPoolKey key;
  EXPECT_EQ(GetHttpPoolKey(url, verifyPeer, key), 1) << url;
  return key;
}

TEST(HttpPoolKeys, KeysNameTheHostPortAndSchemeAFetchWouldUse) {
  struct Case {
    const char* url;
    int verifyPeer;
    int result;
    const char* host;
    uint16_t port;
    bool tls;
    int keyVerify;
  } cases[] = {
      {"acct.example/a?b=1", 1, 1, "acct.example", 80, false, -1},
      {"http://u:p@acct.example:8080/x", -1, 1, "acct.example", 8080, false, -1},
      {"HTTPS://acct.example/x", 0, 1, "acct.example", 443, true, 0},
      {"https://u:p@acct.example:8443", 1, 1, "acct.example", 8443, true, 1},
      {"ftp://acct.example/", -1, 0, "", 0, false, -1},
      {"http://acct.example:70000/", -1, 0, "", 0, false, -1},
  };
  for (const Case& c : cases) {
    HttpPoolKey key;
    EXPECT_EQ(GetHttpPoolKey(c.url, c.verifyPeer, key), c.result) << c.url;
    if (c.result == 0) continue;
    EXPECT_EQ(key.host, c.host) << c.url;
    EXPECT_EQ(key.port, c.port) << c.url;
    EXPECT_EQ(key.tls, c.tls) << c.url;
    EXPECT_EQ(key.verifyPeer, c.keyVerify) << c.url;
  }
}

TEST_F(LoopbackPairs, AConnectionGoesOnlyToItsOwnKeyAndToOneCaller) {
  const HttpPoolKey key = Key("https://acct.example/cb", 1);
  const Socket parked = Connect();
  Park(key, parked);
  HttpKeptConnection kept;
  for (const HttpPoolKey& other :
       {Key("http://acct.example:443/cb"), Key("https://acct.example:8443/cb", 1),
        Key("https://route.example/cb", 1), Key("https://acct.example/cb", 0)}) {
    EXPECT_EQ(TakeKeptConnection(other, kept), 0) << other.host << ":" << other.port;
    EXPECT_EQ(kept.socket, kInvalidSocket);
  }
  ASSERT_EQ(TakeKeptConnection(Key("https://other:secret@acct.example/elsewhere", 1), kept), 1);
  EXPECT_EQ(kept.socket, parked);
  HttpKeptConnection again;
  EXPECT_EQ(TakeKeptConnection(key, again), 0) << "handed out twice";
  CloseSocket(kept.socket);
}

TEST_F(LoopbackPairs, DeadParkedConnectionsAreDroppedAndTheOldestLiveOneComesFirst) {
  const HttpPoolKey key = Key("http://127.0.0.1:1/");
  const Socket first = Connect();
  const Socket second = Connect();
  const Socket third = Connect();
  Park(key, first);
  Park(key, second);
  Park(key, third);
  CloseSocket(peers_[0]);
  peers_[0] = kInvalidSocket;
  ASSERT_EQ(WaitReadable(first, 5000), 1) << "the close has arrived";
  HttpKeptConnection kept;
  ASSERT_EQ(TakeKeptConnection(key, kept), 1);
  EXPECT_EQ(kept.socket, second);
  CloseSocket(kept.socket);
  ASSERT_EQ(TakeKeptConnection(key, kept), 1);
  EXPECT_EQ(kept.socket, third);
  // A connection whose peer has gone is closed, not parked.
  CloseSocket(peers_[2]);
  peers_[2] = kInvalidSocket;
  ASSERT_EQ(WaitReadable(third, 5000), 1) << "the close has arrived";
  ParkKeptConnection(key, kept);
  EXPECT_EQ(kept.socket, kInvalidSocket);
  EXPECT_EQ(TakeKeptConnection(key, kept), 0);
}

TEST_F(LoopbackPairs, ProxyAndLocalAddressAreOfTheKey) {
  HttpPoolKey viaProxy = Key("http://acct.example/cb");
  viaProxy.via = "proxy.example:3128";
  HttpPoolKey fromAddress = Key("http://acct.example/cb");
  fromAddress.from = "127.0.0.1";
  Park(viaProxy, Connect());
  HttpKeptConnection kept;
  EXPECT_EQ(TakeKeptConnection(Key("http://acct.example/cb"), kept), 0) << "not by the proxy";
  EXPECT_EQ(TakeKeptConnection(fromAddress, kept), 0);
  ASSERT_EQ(TakeKeptConnection(viaProxy, kept), 1);
  CloseSocket(kept.socket);
}

// Between passes a caller closes what its servers have closed; what is
// still open stays, in its order, and is taken off as it is when asked.
TEST_F(LoopbackPairs, DeadConnectionsGoBetweenPassesLiveOnesStay) {
  const HttpPoolKey key = Key("http://127.0.0.1:1/");
  const Socket first = Connect();
  const Socket second = Connect();
  const Socket third = Connect();
  Park(key, first);
  Park(key, second);
  Park(key, third);
  CloseSocket(peers_[1]);
  peers_[1] = kInvalidSocket;
  ASSERT_EQ(WaitReadable(second, 5000), 1) << "the close has arrived";
  CloseDeadKeptConnections();
  HttpKeptConnection kept;
  ASSERT_EQ(RemoveKeptConnection(key, kept), 1);
  EXPECT_EQ(kept.socket, first);
  CloseSocket(kept.socket);
  ASSERT_EQ(RemoveKeptConnection(key, kept), 1);
  EXPECT_EQ(kept.socket, third);
  CloseSocket(kept.socket);
  EXPECT_EQ(RemoveKeptConnection(key, kept), 0) << "the dead one stayed";
}

TEST_F(LoopbackPairs, AtStopEveryParkedConnectionIsClosed) {
  Park(Key("http://a.example/"), Connect());
  Park(Key("https://b.example/"), Connect());
  CloseKeptConnections();
  for (Socket peer : peers_) {
    char byte = 0;
    ASSERT_EQ(WaitReadable(peer, 5000), 1);
    EXPECT_EQ(RecvBytes(peer, &byte, 1), 0) << "the far end sees the close";
  }
  HttpKeptConnection kept;
  EXPECT_EQ(TakeKeptConnection(Key("http://a.example/"), kept), 0);
}

}  // namespace

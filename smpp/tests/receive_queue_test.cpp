// The receive queue through libkerrin.so's exports against npm's smpp
// package as the SMSC: deliveries on a windowed link are parked by the
// reader, processed by SMPPReceiveFromAsyncQ on the gateway's receive
// thread and answered by the link's next read, each on its own connection.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/threads.h"
#include "smpp/tests/kerrin_fixture.h"

namespace {

constexpr char kLinkA[] = "SMPP - QA";
constexpr char kLinkB[] = "SMPP - QB";

struct Taken {
  std::string connection, data;
};

std::mutex gLock;
std::condition_variable gChanged;
std::vector<Taken> gTaken;
bool gHold = false;  // the callback waits while set
int gInCallback = 0;

int TakeDelivery(const char* connection, const char*, const char*, int, int, const char*,
                 const char* data, uint32_t, int, const char*, char* extras) {
  std::unique_lock<std::mutex> hold(gLock);
  ++gInCallback;
  gChanged.notify_all();
  gChanged.wait(hold, [] { return !gHold; });
  gTaken.push_back(Taken{connection, data});
  --gInCallback;
  // Decoded at once, a data_sm would be answered with this id.
  std::snprintf(extras, 250, "SMSCMsgId=MO-77");
  return 1;
}

std::string DeliverSm(const std::string& text) {
  std::string hex;
  static constexpr char kDigits[] = "0123456789ABCDEF";
  for (unsigned char c : text) {
    hex += kDigits[c >> 4];
    hex += kDigits[c & 15];
  }
  return R"({"send": "deliver_sm", "fields": {"source_addr": "447700900999",)"
         R"( "destination_addr": "12345", "short_message": {"hex": ")" +
         hex + R"("}}})";
}

class ReceiveQueueTest : public KerrinPeerTest {
 protected:
  void SetUp() override {
    KerrinPeerTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    WriteSettings(
        std::string("[TOLVA]\r\nAsyncReceiveMessages=Yes\r\n[SMPP]\r\nCommandTimeout=3\r\n[") +
        kLinkA + "]\r\nWindowSize=3\r\n[" + kLinkB + "]\r\nWindowSize=3\r\n");
    std::lock_guard<std::mutex> hold(gLock);
    gTaken.clear();
    gHold = false;
    gInCallback = 0;
    kerrin_->SMPPSetReceiveMessageCallback(TakeDelivery);
  }

  size_t TakenCount() {
    std::lock_guard<std::mutex> hold(gLock);
    return gTaken.size();
  }

  // Reads the socket until the reader has parked a delivery (the link's
  // event says so), then a second longer, for what the SMSC sent with it.
  bool ReadUntilQueued(Socket socket, const char* link, Event* event) {
    for (int i = 0; i < 10; ++i) {
      kerrin_->SMPPYield(socket, nullptr, link, 0, 1, nullptr);
      if (event->Wait(0) == kWaitSignalled) {
        kerrin_->SMPPYield(socket, nullptr, link, 0, 1, nullptr);
        event->Reset();
        return true;
      }
    }
    return false;
  }

  // The responses the SMSC received within `ms`.
  static std::vector<SmppPeerLine> Responses(SmppPeer& peer, int expected, int ms = 3000) {
    std::vector<SmppPeerLine> seen;
    SmppPeerLine line;
    while (static_cast<int>(seen.size()) < expected && peer.NextOf("RESP", line, "", ms))
      seen.push_back(line);
    return seen;
  }
};

TEST_F(ReceiveQueueTest, DeliveriesAreProcessedInOrderAndAnsweredOnlyAfterwards) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  ASSERT_NO_FATAL_FAILURE(Bind(kLinkA));
  auto* event = static_cast<Event*>(CreateEventForInterface("SmppReceiveAsync", kLinkA));
  ASSERT_NE(event, nullptr);
  for (const char* text : {"one", "two", "three"}) peer_.Send(DeliverSm(text));
  ASSERT_TRUE(ReadUntilQueued(socket_, kLinkA, event));
  EXPECT_EQ(TakenCount(), 0u) << "the reader decoded instead of queueing";
  SmppPeerLine line;
  EXPECT_FALSE(peer_.NextOf("RESP", line, "", 300)) << "answered before it was taken";

  // Another case of the link's name is the same connection.
  EXPECT_EQ(kerrin_->SMPPReceiveFromAsyncQ("smpp - qa"), 3);
  ASSERT_EQ(TakenCount(), 3u);
  EXPECT_EQ(gTaken[0].data, "one");
  EXPECT_EQ(gTaken[1].data, "two");
  EXPECT_EQ(gTaken[2].data, "three");
  EXPECT_EQ(gTaken[0].connection, kLinkA);
  EXPECT_EQ(kerrin_->SMPPReceiveFromAsyncQ(kLinkA), 0);

  // The SMSC numbered its deliveries 1, 2, 3 (its bind response was no
  // request); each response carries its delivery's own number.
  kerrin_->SMPPYield(socket_, nullptr, kLinkA, 0, 0, nullptr);
  const std::vector<SmppPeerLine> answers = Responses(peer_, 3);
  ASSERT_EQ(answers.size(), 3u);
  std::set<long> sequences;
  for (const SmppPeerLine& a : answers) {
    EXPECT_EQ(a.Get("command"), "deliver_sm_resp");
    EXPECT_EQ(a.Number("command_status"), 0);
    EXPECT_EQ(a.Get("message_id"), "");
    sequences.insert(a.Number("sequence_number"));
  }
  EXPECT_EQ(sequences, (std::set<long>{1, 2, 3}));
  EXPECT_FALSE(peer_.NextOf("RESP", line, "", 300)) << "answered twice";
}

TEST_F(ReceiveQueueTest, ADeliveryStillInItsCallbackIsNotAnswered) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  ASSERT_NO_FATAL_FAILURE(Bind(kLinkA));
  auto* event = static_cast<Event*>(CreateEventForInterface("SmppReceiveAsync", kLinkA));
  peer_.Send(DeliverSm("busy"));
  ASSERT_TRUE(ReadUntilQueued(socket_, kLinkA, event));

  {
    std::lock_guard<std::mutex> hold(gLock);
    gHold = true;
  }
  std::atomic<int> processed{-1};
  std::thread receiver([&] { processed = kerrin_->SMPPReceiveFromAsyncQ(kLinkA); });
  {
    std::unique_lock<std::mutex> hold(gLock);
    ASSERT_TRUE(gChanged.wait_for(hold, std::chrono::seconds(5), [] { return gInCallback == 1; }));
  }
  // While the callback is busy a second delivery arrives: it is queued, and
  // the link's reads answer nothing.
  peer_.Send(DeliverSm("next"));
  ASSERT_TRUE(ReadUntilQueued(socket_, kLinkA, event));
  kerrin_->SMPPYield(socket_, nullptr, kLinkA, 0, 0, nullptr);
  SmppPeerLine line;
  EXPECT_FALSE(peer_.NextOf("RESP", line, "", 300)) << "answered while its callback ran";

  {
    std::lock_guard<std::mutex> hold(gLock);
    gHold = false;
    gChanged.notify_all();
  }
  receiver.join();
  EXPECT_EQ(processed.load(), 2);  // the one claimed, then the one that came meanwhile
  kerrin_->SMPPYield(socket_, nullptr, kLinkA, 0, 0, nullptr);
  const std::vector<SmppPeerLine> answers = Responses(peer_, 2);
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0].Number("sequence_number"), 1);
  EXPECT_EQ(answers[1].Number("sequence_number"), 2);
}

TEST_F(ReceiveQueueTest, AQueuedDataSmIsAnsweredWithAnEmptyMessageId) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  ASSERT_NO_FATAL_FAILURE(Bind(kLinkA));
  auto* event = static_cast<Event*>(CreateEventForInterface("SmppReceiveAsync", kLinkA));
  peer_.Send(R"({"send": "data_sm", "fields": {"source_addr": "447700900999",
      "destination_addr": "12345", "data_coding": 4, "message_payload": {"hex": "0102"}}})");
  ASSERT_TRUE(ReadUntilQueued(socket_, kLinkA, event));
  EXPECT_EQ(kerrin_->SMPPReceiveFromAsyncQ(kLinkA), 1);
  kerrin_->SMPPYield(socket_, nullptr, kLinkA, 0, 0, nullptr);
  SmppPeerLine answer;
  ASSERT_TRUE(peer_.NextOf("RESP", answer));
  EXPECT_EQ(answer.Get("command"), "data_sm_resp");
  EXPECT_EQ(answer.Number("command_status"), 0);
  EXPECT_EQ(answer.Get("message_id"), "");
  EXPECT_EQ(answer.Get("raw").size(), 34u);  // 17 octets
}

TEST_F(ReceiveQueueTest, TwoConnectionsKeepTheirDeliveriesApart) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  ASSERT_NO_FATAL_FAILURE(Bind(kLinkA));
  SmppPeer otherPeer;
  ASSERT_TRUE(otherPeer.Start("smsc"));
  Socket other = CreateTcpSocket();
  ASSERT_NE(other, kInvalidSocket);
  ASSERT_EQ(kerrin_->SMPPConnect(other, "", "127.0.0.1", otherPeer.port()), 0);
  ASSERT_EQ(kerrin_->SMPPBind(other, nullptr, kLinkB, 0x34, 9, "quor", "secret", ""), 0);
  auto* eventA = static_cast<Event*>(CreateEventForInterface("SmppReceiveAsync", kLinkA));
  auto* eventB = static_cast<Event*>(CreateEventForInterface("SmppReceiveAsync", kLinkB));

  peer_.Send(DeliverSm("for A"));
  otherPeer.Send(DeliverSm("for B"));
  ASSERT_TRUE(ReadUntilQueued(socket_, kLinkA, eventA));
  ASSERT_TRUE(ReadUntilQueued(other, kLinkB, eventB));

  EXPECT_EQ(kerrin_->SMPPReceiveFromAsyncQ(kLinkA), 1);
  ASSERT_EQ(TakenCount(), 1u);
  EXPECT_EQ(gTaken[0].data, "for A");
  EXPECT_EQ(gTaken[0].connection, kLinkA);

  // B's reads answer nothing of A's, and B's delivery waits for B's thread.
  kerrin_->SMPPYield(other, nullptr, kLinkB, 0, 0, nullptr);
  SmppPeerLine line;
  EXPECT_FALSE(otherPeer.NextOf("RESP", line, "", 300));
  kerrin_->SMPPYield(socket_, nullptr, kLinkA, 0, 0, nullptr);
  ASSERT_TRUE(peer_.NextOf("RESP", line));
  EXPECT_EQ(line.Number("sequence_number"), 1);

  EXPECT_EQ(kerrin_->SMPPReceiveFromAsyncQ(kLinkB), 1);
  EXPECT_EQ(gTaken[1].data, "for B");
  kerrin_->SMPPYield(other, nullptr, kLinkB, 0, 0, nullptr);
  ASSERT_TRUE(otherPeer.NextOf("RESP", line));
  EXPECT_EQ(line.Get("command"), "deliver_sm_resp");
  EXPECT_FALSE(peer_.NextOf("RESP", line, "", 300));
  CloseSocket(other);
}

// Deliveries of a connection that ended are never answered on the next
// connection that got its socket number, nor processed after it ended.
TEST_F(ReceiveQueueTest, DeliveriesOfAnEndedConnectionAreDropped) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  ASSERT_NO_FATAL_FAILURE(Bind(kLinkA));
  auto* event = static_cast<Event*>(CreateEventForInterface("SmppReceiveAsync", kLinkA));
  peer_.Send(DeliverSm("processed"));
  ASSERT_TRUE(ReadUntilQueued(socket_, kLinkA, event));

  // The first is in its callback when the second arrives and the link's
  // socket is closed: the first ends processed but unanswered, the second
  // still waiting.
  {
    std::lock_guard<std::mutex> hold(gLock);
    gHold = true;
  }
  std::atomic<int> processed{-1};
  std::thread receiver([&] { processed = kerrin_->SMPPReceiveFromAsyncQ(kLinkA); });
  {
    std::unique_lock<std::mutex> hold(gLock);
    ASSERT_TRUE(gChanged.wait_for(hold, std::chrono::seconds(5), [] { return gInCallback == 1; }));
  }
  peer_.Send(DeliverSm("waiting"));
  ASSERT_TRUE(ReadUntilQueued(socket_, kLinkA, event));
  const Socket number = socket_;
  CloseSocket(socket_);
  socket_ = kInvalidSocket;
  {
    std::lock_guard<std::mutex> hold(gLock);
    gHold = false;
    gChanged.notify_all();
  }
  receiver.join();
  EXPECT_EQ(processed.load(), 1);
  EXPECT_EQ(TakenCount(), 1u);

  SmppPeer next;
  ASSERT_TRUE(next.Start("smsc"));
  Socket fresh = CreateTcpSocket();
  ASSERT_NE(fresh, kInvalidSocket);
  if (fresh != number) {
    ASSERT_EQ(dup2(fresh, number), number);
    CloseSocket(fresh);
  }
  socket_ = number;
  ASSERT_EQ(kerrin_->SMPPConnect(socket_, "", "127.0.0.1", next.port()), 0);
  ASSERT_EQ(kerrin_->SMPPBind(socket_, nullptr, kLinkA, 0x34, 9, "quor", "secret", ""), 0);
  kerrin_->SMPPYield(socket_, nullptr, kLinkA, 0, 0, nullptr);
  SmppPeerLine line;
  EXPECT_FALSE(next.NextOf("RESP", line, "", 500)) << "the old delivery was answered here";
  EXPECT_EQ(kerrin_->SMPPReceiveFromAsyncQ(kLinkA), 0);
  EXPECT_EQ(TakenCount(), 1u);
  next.Stop();
}

}  // namespace

// The windowed submit through libkerrin.so's exports against npm's smpp
// package as the SMSC, which can hold its submit responses and answer them
// in any order; and the outstanding list itself, linked directly, on
// sockets whose numbers share a slot.
#include "smpp/async_submit.h"

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock_testing.h"
#include "platform/threads.h"
#include "smpp/pdu.h"
#include "smpp/tests/kerrin_fixture.h"
#include "testing/fake_clock.h"

namespace {

constexpr char kLink[] = "SMPP - WINDOW";

class AsyncSubmitTest : public KerrinPeerTest {
 protected:
  void SetUp() override {
    KerrinPeerTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    WriteSettings(std::string("[SMPP]\r\nCommandTimeout=3\r\n[") + kLink + "]\r\nWindowSize=5\r\n");
    gFakeNow = Day(2026, 3, 4);
    SetClockForTests(FakeNow);
  }
  void TearDown() override {
    // A test that stopped early may leave records outstanding: they are
    // cancelled and swept before they are freed, and one the library still
    // holds is left to the end of the process rather than freed under it.
    for (auto& r : records_) {
      if (r->done.load() != 0 || r->outstanding.load() == 0) continue;
      r->cancel = 1;
      if (kerrin_ != nullptr) kerrin_->SMPPYield(r->socket, nullptr, kLink, 0, 0, nullptr);
      if (r->done.load() == 0) r.release();
    }
    records_.clear();
    SetClockForTests(nullptr);
    SMSCMessageIdCloseAll();
    KerrinPeerTest::TearDown();
  }

  // A record the fixture owns, of the gateway's filling.
  SmppAsyncSubmit* Record(const char* localId, uint32_t flags = 0) {
    records_.push_back(std::make_unique<SmppAsyncSubmit>());
    SmppAsyncSubmit* r = records_.back().get();
    std::snprintf(r->connection, sizeof r->connection, "%s", kLink);
    std::snprintf(r->localMessageId, sizeof r->localMessageId, "%s", localId);
    std::snprintf(r->sender, sizeof r->sender, "+447700900123");
    std::snprintf(r->recipient, sizeof r->recipient, "447700900456");
    std::snprintf(r->submittingAccount, sizeof r->submittingAccount, "alice");
    std::snprintf(r->data, sizeof r->data, "text of %s", localId);
    r->messageFlags = flags;
    r->timeoutSeconds = 120;
    return r;
  }

  // Submits and waits until the SMSC has it (so that a later command to
  // the SMSC finds it held).
  int SubmitSeen(SmppAsyncSubmit& r, SmppPeerLine* seen = nullptr) {
    const int result = Submit(r);
    SmppPeerLine line;
    if (result == 0 && !peer_.NextOf("PDU", seen != nullptr ? *seen : line, "submit_sm"))
      ADD_FAILURE() << "the SMSC did not get the submit";
    return result;
  }

  int Submit(SmppAsyncSubmit& r, Socket socket = kInvalidSocket) {
    return kerrin_->SMPPSubmitMessageAsync(
        socket == kInvalidSocket ? socket_ : socket, nullptr, kLink, 0, r.sender, r.recipient, 0, 0,
        "", r.data, r.messageFlags, 0, r.messageId, r.localMessageId, nullptr, &r);
  }

  // Yields on the socket until every record is done or a few seconds passed.
  bool YieldUntilDone(const std::vector<SmppAsyncSubmit*>& records,
                      Socket socket = kInvalidSocket) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < end) {
      bool all = true;
      for (SmppAsyncSubmit* r : records) all = all && r->done.load(std::memory_order_acquire) == 1;
      if (all) return true;
      kerrin_->SMPPYield(socket == kInvalidSocket ? socket_ : socket, nullptr, kLink, 0, 1,
                         nullptr);
    }
    return false;
  }

  static bool Recorded(const char* smscId, std::string* localId = nullptr) {
    char local[256] = "", account[256] = "", sender[256] = "", recipient[256] = "", added[256] = "";
    const int found = SMSCMessageIdGet2(kLink, smscId, local, account, sender, recipient, added);
    if (localId != nullptr) *localId = local;
    return found != 0 && local[0] != '\0';
  }

  std::vector<std::unique_ptr<SmppAsyncSubmit>> records_;
};

TEST_F(AsyncSubmitTest, ResponsesInAnotherOrderCompleteTheirOwnRecords) {
  ASSERT_NO_FATAL_FAILURE(Connect({"submit_resp=hold"}));
  ASSERT_NO_FATAL_FAILURE(Bind(kLink));
  void* event = CreateEventForInterface("SmppSubmitAsync", kLink);
  ASSERT_NE(event, nullptr);

  // The first asks for a receipt and is refused; the second is an
  // acknowledgement (its message-id field holds the id it acknowledges)
  // with no receipt asked; the third asks for a receipt.
  SmppAsyncSubmit* first = Record("Q-1", 0x02);
  SmppAsyncSubmit* second = Record("Q-2", 0x04);
  std::snprintf(second->messageId, sizeof second->messageId, "RCPT-7");
  SmppAsyncSubmit* third = Record("Q-3", 0x02);
  std::vector<uint32_t> sequences;
  for (SmppAsyncSubmit* r : {first, second, third}) {
    r->completionEvent = event;
    SmppPeerLine seen;
    ASSERT_EQ(SubmitSeen(*r, &seen), 0);
    EXPECT_EQ(static_cast<uint32_t>(seen.Number("sequence_number")), r->sequenceNumber);
    EXPECT_EQ(r->done.load(), 0);
    if (r == second) {
      EXPECT_EQ(seen.Get("receipted_message_id"), "RCPT-7");
    }
    sequences.push_back(r->sequenceNumber);
  }
  EXPECT_EQ(first->registeredDelivery, 1);
  EXPECT_EQ(second->registeredDelivery, 0);
  EXPECT_EQ(std::string(second->messageId), "RCPT-7");  // untouched until completion

  peer_.Send(R"({"answer": [3, 1, 2], "status": [0, 69, 0]})");
  ASSERT_TRUE(YieldUntilDone({first, second, third}));

  EXPECT_EQ(third->status, 0);
  EXPECT_EQ(std::string(third->messageId), "SMSC-1");
  EXPECT_EQ(first->status, 0x45);
  EXPECT_EQ(std::string(first->messageId), "");
  EXPECT_EQ(second->status, 0);
  EXPECT_EQ(std::string(second->messageId), "SMSC-2");
  EXPECT_TRUE(static_cast<Event*>(event)->IsSignalled());

  // Only the accepted submit that asked for a receipt is on record.
  std::string localId;
  EXPECT_TRUE(Recorded("SMSC-1", &localId));
  EXPECT_EQ(localId, "Q-3");
  EXPECT_FALSE(Recorded("SMSC-2"));
}

TEST_F(AsyncSubmitTest, SilentSmscTimesTheRecordOutAtTheFirstSweepPastItsTimeOut) {
  ASSERT_NO_FATAL_FAILURE(Connect({"submit_resp=hold"}));
  ASSERT_NO_FATAL_FAILURE(Bind(kLink));
  const LocalTime start = gFakeNow;
  SmppAsyncSubmit* r = Record("Q-9", 0x02);
  ASSERT_EQ(SubmitSeen(*r), 0);

  gFakeNow = ToLocalTime(FromLocalTime(start) + 120);
  kerrin_->SMPPYield(socket_, nullptr, kLink, 0, 0, nullptr);
  EXPECT_EQ(r->done.load(), 0) << "due only past its time-out, not at it";

  gFakeNow = ToLocalTime(FromLocalTime(start) + 121);
  kerrin_->SMPPYield(socket_, nullptr, kLink, 0, 0, nullptr);
  ASSERT_EQ(r->done.load(), 1);
  EXPECT_EQ(r->status, -3);
  EXPECT_EQ(std::string(r->messageId), "");

  // The response that comes after the time-out matches nothing any more.
  peer_.Send(R"({"answer": [1]})");
  kerrin_->SMPPYield(socket_, nullptr, kLink, 0, 2, nullptr);
  EXPECT_EQ(r->status, -3);
  EXPECT_EQ(std::string(r->messageId), "");
  EXPECT_FALSE(Recorded("SMSC-1"));
}

TEST_F(AsyncSubmitTest, CancelCompletesAtTheNextSweepAndALateResponseMatchesNothing) {
  ASSERT_NO_FATAL_FAILURE(Connect({"submit_resp=hold"}));
  ASSERT_NO_FATAL_FAILURE(Bind(kLink));
  SmppAsyncSubmit* cancelled = Record("Q-1", 0x02);
  SmppAsyncSubmit* kept = Record("Q-2", 0x02);
  ASSERT_EQ(SubmitSeen(*cancelled), 0);
  ASSERT_EQ(SubmitSeen(*kept), 0);

  cancelled->cancel = 1;
  kerrin_->SMPPYield(socket_, nullptr, kLink, 0, 0, nullptr);
  ASSERT_EQ(cancelled->done.load(), 1);
  EXPECT_EQ(cancelled->status, -3);
  EXPECT_EQ(kept->done.load(), 0);

  peer_.Send(R"({"answer": [1, 2]})");
  ASSERT_TRUE(YieldUntilDone({kept}));
  EXPECT_EQ(kept->status, 0);
  EXPECT_EQ(std::string(kept->messageId), "SMSC-2");
  EXPECT_EQ(cancelled->status, -3);
  EXPECT_EQ(std::string(cancelled->messageId), "");
  EXPECT_FALSE(Recorded("SMSC-1"));
}

TEST_F(AsyncSubmitTest, RefusedHandOversLeaveTheRecordAlone) {
  ASSERT_NO_FATAL_FAILURE(Connect({"submit_resp=hold"}));
  ASSERT_NO_FATAL_FAILURE(Bind(kLink));

  // A record handed over again while outstanding is not sent or linked twice.
  SmppAsyncSubmit* r = Record("Q-1");
  ASSERT_EQ(SubmitSeen(*r), 0);
  const uint32_t sequence = r->sequenceNumber;
  EXPECT_EQ(Submit(*r), -2);
  EXPECT_EQ(r->sequenceNumber, sequence);
  EXPECT_EQ(r->done.load(), 0);
  SmppPeerLine line;
  EXPECT_FALSE(peer_.NextOf("PDU", line, "submit_sm", 500)) << "sent twice";
  peer_.Send(R"({"answer": [1]})");
  ASSERT_TRUE(YieldUntilDone({r}));
  EXPECT_EQ(std::string(r->messageId), "SMSC-1");

  // A connection the peer closed: -2, nothing of the record written.
  peer_.Send(R"({"close": true})");
  SmppAsyncSubmit* late = Record("Q-2");
  for (int i = 0; i < 250 && kerrin_->SMPPCheckLinkStatus(socket_, nullptr, kLink) != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(kerrin_->SMPPCheckLinkStatus(socket_, nullptr, kLink), 0);
  EXPECT_EQ(Submit(*late), -2);
  EXPECT_EQ(late->done.load(), 0);
  EXPECT_EQ(late->sequenceNumber, 0u);
  EXPECT_EQ(late->socket, kInvalidSocket);
}

// The windowed submit sends the synchronous submit's PDU, except that a
// message class in the data coding is always remapped.
TEST_F(AsyncSubmitTest, TheSubmitIsTheSynchronousPduWithTheClassAlwaysRemapped) {
  WriteSettings(std::string("[SMPP]\r\nCommandTimeout=3\r\n[") + kLink +
                "]\r\nRemapMessageClassDCS=No\r\n");
  ASSERT_NO_FATAL_FAILURE(Connect());
  ASSERT_NO_FATAL_FAILURE(Bind(kLink));
  char id[150] = "";
  ASSERT_EQ(kerrin_->SMPPSubmitMessage(socket_, nullptr, kLink, 0, "+447700900123", "447700900456",
                                       0, 0x11, "", "C0FFEE", 0x02, 1, id, "Q-SYNC", nullptr),
            0);
  SmppPeerLine sync;
  ASSERT_TRUE(peer_.NextOf("PDU", sync, "submit_sm"));
  SmppAsyncSubmit* r = Record("Q-ASYNC", 0x02);
  ASSERT_EQ(kerrin_->SMPPSubmitMessageAsync(socket_, nullptr, kLink, 0, r->sender, r->recipient, 0,
                                            0x11, "", "C0FFEE", r->messageFlags, 1, r->messageId,
                                            r->localMessageId, nullptr, r),
            0);
  SmppPeerLine windowed;
  ASSERT_TRUE(peer_.NextOf("PDU", windowed, "submit_sm"));
  EXPECT_EQ(sync.Get("data_coding"), "17");
  EXPECT_EQ(windowed.Get("data_coding"), "241");
  for (const char* field : {"source_addr", "destination_addr", "registered_delivery",
                            "short_message", "esm_class", "source_addr_ton", "dest_addr_npi"})
    EXPECT_EQ(windowed.Get(field), sync.Get(field)) << field;
  ASSERT_TRUE(YieldUntilDone({r}));
  EXPECT_EQ(r->status, 0);
  EXPECT_EQ(std::string(r->messageId), "SMSC-2");
}

// A record belongs to its connection, not to the socket number: after the
// link's socket is closed and the number handed to a new connection, that
// connection's responses complete only its own records, and the old
// record still times out.
TEST_F(AsyncSubmitTest, ANewConnectionOnTheSameNumberNeverCompletesTheOldRecord) {
  ASSERT_NO_FATAL_FAILURE(Connect({"submit_resp=hold"}));
  ASSERT_NO_FATAL_FAILURE(Bind(kLink));
  const LocalTime start = gFakeNow;
  SmppAsyncSubmit* old = Record("Q-OLD");
  ASSERT_EQ(Submit(*old), 0);
  const Socket number = socket_;
  CloseSocket(socket_);
  socket_ = kInvalidSocket;

  SmppPeer second;
  ASSERT_TRUE(second.Start("smsc"));
  Socket fresh = CreateTcpSocket();
  ASSERT_NE(fresh, kInvalidSocket);
  if (fresh != number) {
    ASSERT_EQ(dup2(fresh, number), number);
    CloseSocket(fresh);
  }
  socket_ = number;
  ASSERT_EQ(kerrin_->SMPPConnect(socket_, "", "127.0.0.1", second.port()), 0);
  ASSERT_EQ(kerrin_->SMPPBind(socket_, nullptr, kLink, 0x34, 9, "quor", "secret", ""), 0);
  // The new connection counts its sequence numbers from the bind again, so
  // its submit carries the old record's number.
  SmppAsyncSubmit* newRecord = Record("Q-NEW");
  ASSERT_EQ(Submit(*newRecord), 0);
  ASSERT_EQ(newRecord->sequenceNumber, old->sequenceNumber);
  ASSERT_TRUE(YieldUntilDone({newRecord}));
  EXPECT_EQ(newRecord->status, 0);
  EXPECT_EQ(std::string(newRecord->messageId), "SMSC-1");
  EXPECT_EQ(old->done.load(), 0);

  gFakeNow = ToLocalTime(FromLocalTime(start) + 121);
  kerrin_->SMPPYield(socket_, nullptr, kLink, 0, 0, nullptr);
  ASSERT_EQ(old->done.load(), 1);
  EXPECT_EQ(old->status, -3);
  second.Stop();
}

// --- The outstanding list, linked directly ---------------------------------------

// A socket at a chosen number (an end of a socket pair), closed at the end.
struct NumberedSocket {
  explicit NumberedSocket(int number) {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) return;
    other = pair[1];
    fd = dup2(pair[0], number) == number ? number : -1;
    close(pair[0]);
  }
  ~NumberedSocket() {
    if (fd >= 0) close(fd);
    if (other >= 0) close(other);
  }
  int fd = -1;
  int other = -1;
};

std::unique_ptr<SmppAsyncSubmit> Linked(Socket socket, uint32_t sequence) {
  auto r = std::make_unique<SmppAsyncSubmit>();
  r->socket = socket;
  r->connectionIdentity = SocketIdentity(socket);
  r->sequenceNumber = sequence;
  r->submitTime = static_cast<uint32_t>(GetClockSeconds());
  r->timeoutSeconds = 120;
  r->outstanding = 1;
  AddToSmppSubmitAsyncQ(r.get());
  return r;
}

std::vector<uint8_t> SubmitResponse(uint32_t sequence, const char* id) {
  return BuildMessageIdResponse(kSubmitSm | kResponseBit, 0, sequence, id);
}

TEST(AsyncSubmitSlots, SocketsSharingASlotKeepTheirOwnRecords) {
  // Pairs of numbers with the same low byte, over 255 and below 0 among them.
  const int pairs[][2] = {{40, 296}, {300, 556}, {255, -1}};
  for (const auto& numbers : pairs) {
    SCOPED_TRACE(std::to_string(numbers[0]) + " and " + std::to_string(numbers[1]));
    NumberedSocket a(numbers[0]);
    std::unique_ptr<NumberedSocket> b;
    if (numbers[1] >= 0) b = std::make_unique<NumberedSocket>(numbers[1]);
    ASSERT_GE(a.fd, 0);
    const Socket sa = a.fd;
    const Socket sb = b ? b->fd : numbers[1];
    auto ra = Linked(sa, 7);
    auto rb = Linked(sb, 7);

    // A response on one socket completes that socket's record only.
    const std::vector<uint8_t> pdu = SubmitResponse(7, "ID-A");
    EXPECT_EQ(CheckSmppSubmitAsyncQ(sa, pdu.data(), pdu.size()), 1);
    EXPECT_EQ(ra->done.load(), 1);
    EXPECT_EQ(std::string(ra->messageId), "ID-A");
    EXPECT_EQ(rb->done.load(), 0);
    EXPECT_EQ(CheckSmppSubmitAsyncQ(sa, pdu.data(), pdu.size()), 0);
    EXPECT_EQ(rb->done.load(), 0);

    // The other socket's record is still found: cancelled, a sweep on
    // either socket of the slot completes it.
    rb->cancel = 1;
    EXPECT_EQ(CheckSmppSubmitAsyncQ(sa, nullptr), 1);
    EXPECT_EQ(rb->done.load(), 1);
    EXPECT_EQ(rb->status, -3);
  }
  EXPECT_EQ(CountSmppSubmitsOutstanding(), 0u);
}

TEST(AsyncSubmitSlots, TimeOutsOfAnotherLiveSocketWaitForItsOwnSweep) {
  SetClockForTests(FakeNow);
  gFakeNow = Day(2026, 3, 4);
  NumberedSocket a(41), b(297);
  ASSERT_GE(a.fd, 0);
  ASSERT_GE(b.fd, 0);
  auto early = Linked(b.fd, 1);
  auto later = Linked(a.fd, 2);
  gFakeNow = ToLocalTime(FromLocalTime(gFakeNow) + 121);
  // A sweep of socket 41 completes its own record, not 297's.
  EXPECT_EQ(CheckSmppSubmitAsyncQ(a.fd, nullptr), 1);
  EXPECT_EQ(later->status, -3);
  EXPECT_EQ(early->done.load(), 0);
  // A response on 41 that matches nothing takes 41's due records, not 297's.
  auto third = Linked(a.fd, 3);
  gFakeNow = ToLocalTime(FromLocalTime(gFakeNow) + 121);
  const std::vector<uint8_t> stray = SubmitResponse(99, "X");
  EXPECT_EQ(CheckSmppSubmitAsyncQ(a.fd, stray.data(), stray.size()), 0);
  EXPECT_EQ(third->done.load(), 1);
  EXPECT_EQ(early->done.load(), 0);
  EXPECT_EQ(CheckSmppSubmitAsyncQ(b.fd, nullptr), 1);
  EXPECT_EQ(early->done.load(), 1);
  SetClockForTests(nullptr);
}

}  // namespace

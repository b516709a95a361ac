// The reader's waits and the trace against npm's smpp SMSC: a PDU whose rest
// arrived while nobody read, PDUs longer than 4 KB and longer than the
// reader takes, TLS connections whose peer sends records that carry no SMPP
// bytes or stalls inside a record, and the passwords of received PDUs in
// the packet trace.
#include <poll.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "smpp/kerrin_frame.h"
#include "smpp/kerrin_frame_testing.h"
#include "smpp/pdu.h"
#include "smpp/tests/kerrin_fixture.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

using TransportReviewTest = KerrinPeerTest;

long ElapsedMs(steady_clock::time_point since) {
  return static_cast<long>(
      std::chrono::duration_cast<milliseconds>(steady_clock::now() - since).count());
}

TEST_F(TransportReviewTest, APduCompletedWhileNobodyReadIsTakenLater) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  ASSERT_NO_FATAL_FAILURE(Bind());
  // The first six bytes of an enquire_link (sequence 9) reach a poll, the
  // rest comes a moment later, and the link reads again only after the
  // completion limit of 15 seconds: the peer was on time, the PDU is whole.
  peer_.Send(R"({"raw": "000000100000"})");
  std::this_thread::sleep_for(milliseconds(200));
  EXPECT_EQ(kerrin_->SMPPYield(socket_, nullptr, "", 0, 0, nullptr), 0);
  peer_.Send(R"({"raw": "00150000000000000009"})");
  std::this_thread::sleep_for(milliseconds(16000));
  int error = 0;
  EXPECT_EQ(kerrin_->SMPPYield(socket_, nullptr, "", 0, 1, &error), 0);
  SmppPeerLine line;
  ASSERT_TRUE(peer_.NextOf("RESP", line, "enquire_link_resp"));
  EXPECT_EQ(line.Number("sequence_number"), 9);
  EXPECT_EQ(error, 0);
  EXPECT_EQ(kerrin_->SMPPCheckLinkStatus(socket_, nullptr, ""), 1);
  EXPECT_EQ(kerrin_->SMPPEnquireLink(socket_, nullptr, "", 0), 0);
}

// The data of every delivery the library decoded.
std::vector<std::string> gDelivered;
int KeepDelivery(const char*, const char*, const char*, int, int, const char*, const char* data,
                 uint32_t, int, const char*, char*) {
  gDelivered.push_back(data != nullptr ? data : "");
  return 1;
}

// A raw PDU in hex: its header, then `body` (hex); `length` 0 gives the true one.
std::string RawPduHex(uint32_t command, uint32_t sequence, const std::string& body,
                      uint32_t length = 0) {
  char header[40];
  std::snprintf(header, sizeof header, "%08X%08X%08X%08X",
                length != 0 ? length : static_cast<unsigned>(16 + body.size() / 2), command, 0u,
                sequence);
  return header + body;
}

TEST_F(TransportReviewTest, AnOverlongPduIsRefusedAndTheLinkReadsOn) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  ASSERT_NO_FATAL_FAILURE(Bind());
  gDelivered.clear();
  kerrin_->SMPPSetReceiveMessageCallback(KeepDelivery);
  // A deliver_sm longer than any SMPP needs, then one whose text of 5,000
  // octets comes in a message_payload, then an enquire_link.
  peer_.Send(R"({"raw": ")" + RawPduHex(0x00000005, 11, std::string(2 * 69984, '0'), 70000) +
             R"("})");
  std::string body =
      "00"
      "0101"
      "313233343500"
      "0101"
      "34343737303039303031323300";
  // esm_class, protocol_id, priority, two empty times, registered_delivery,
  // replace_if_present, data_coding, sm_default_msg_id, sm_length 0.
  body +=
      "000000"
      "00"
      "00"
      "0000000000";
  body += "04241388";  // message_payload of 5,000 octets
  for (int i = 0; i < 5000; ++i) body += "61";
  peer_.Send(R"({"raw": ")" + RawPduHex(0x00000005, 12, body) + R"("})");
  peer_.Send(R"({"raw": ")" + RawPduHex(0x00000015, 13, "") + R"("})");
  int error = 0;
  const auto start = steady_clock::now();
  while (ElapsedMs(start) < 8000 && gDelivered.empty())
    kerrin_->SMPPYield(socket_, nullptr, "", 0, 1, &error);
  kerrin_->SMPPYield(socket_, nullptr, "", 0, 1, &error);
  SmppPeerLine line;
  ASSERT_TRUE(peer_.NextOf("RESP", line, "generic_nack"));
  EXPECT_EQ(line.Number("command_status"), 2);  // ESME_RINVCMDLEN
  EXPECT_EQ(line.Number("sequence_number"), 11);
  ASSERT_TRUE(peer_.NextOf("RESP", line, "deliver_sm_resp"));
  EXPECT_EQ(line.Number("command_status"), 0);
  EXPECT_EQ(line.Number("sequence_number"), 12);
  ASSERT_EQ(gDelivered.size(), 1u);
  EXPECT_EQ(gDelivered[0].substr(0, 16), std::string(16, 'a'));
  ASSERT_TRUE(peer_.NextOf("RESP", line, "enquire_link_resp"));
  EXPECT_EQ(line.Number("sequence_number"), 13);
  EXPECT_EQ(error, 0);
  EXPECT_EQ(kerrin_->SMPPCheckLinkStatus(socket_, nullptr, ""), 1);
}

// A loopback relay between the library and the SMSC that can hold back the
// SMSC's bytes after the first few, as a peer that stalls inside a TLS
// record does.
class Relay {
 public:
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;
  explicit Relay(uint16_t smscPort) : smscPort_(smscPort) {
    int stage = 0, error = 0;
    listener_ = TcpListen("127.0.0.1", 0, 1, &stage, &error);
    if (listener_ != kInvalidSocket) thread_ = std::thread([this] { Run(); });
  }
  ~Relay() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (listener_ != kInvalidSocket) CloseSocket(listener_);
  }
  uint16_t port() const { return SocketLocalPort(listener_); }
  // From now on only `count` more bytes of the SMSC go through until Release.
  void HoldAfter(size_t count) { allowance_ = static_cast<long>(count); }
  void Release() { allowance_ = -1; }

 private:
  void Run() {
    if (WaitReadable(listener_, 10000) != 1) return;
    const Socket client = AcceptConnection(listener_);
    int error = 0;
    const Socket smsc = TcpConnect("127.0.0.1", smscPort_, 5000, &error);
    std::vector<uint8_t> held;
    while (!stop_ && client != kInvalidSocket && smsc != kInvalidSocket) {
      pollfd watch[2] = {{client, POLLIN, 0}, {smsc, POLLIN, 0}};
      poll(watch, 2, 20);
      uint8_t chunk[4096];
      if (watch[0].revents != 0) {
        const long got = RecvBytes(client, chunk, sizeof chunk);
        if (got <= 0) break;
        SendBytes(smsc, chunk, static_cast<size_t>(got));
      }
      if (watch[1].revents != 0) {
        const long got = RecvBytes(smsc, chunk, sizeof chunk);
        if (got <= 0) break;
        held.insert(held.end(), chunk, chunk + got);
      }
      const long allowance = allowance_;
      size_t pass = held.size();
      if (allowance >= 0 && static_cast<size_t>(allowance) < pass)
        pass = static_cast<size_t>(allowance);
      if (pass > 0) {
        SendBytes(client, held.data(), pass);
        held.erase(held.begin(), held.begin() + static_cast<long>(pass));
        if (allowance >= 0) allowance_ = allowance - static_cast<long>(pass);
      }
    }
    if (client != kInvalidSocket) CloseSocket(client);
    if (smsc != kInvalidSocket) CloseSocket(smsc);
  }

  uint16_t smscPort_;
  Socket listener_ = kInvalidSocket;
  std::atomic<bool> stop_{false};
  std::atomic<long> allowance_{-1};
  std::thread thread_;
};

// The SMSC speaks TLS 1.3 with a self-signed certificate (Node sends session
// tickets after the handshake); the link's session is Corvin's.
class TlsTransportTest : public KerrinPeerTest {
 protected:
  void SetUp() override {
    KerrinPeerTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    const std::string script = "cd '" + home_ +
                               "' && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256"
                               " -nodes -keyout smsc.key -out smsc.pem -days 2 -subj /CN=localhost"
                               " >/dev/null 2>&1";
    if (std::system(script.c_str()) != 0) SKIP_WITHOUT_PEER("the openssl command");
    corvin_ = GetCorvinLibrary();
    ASSERT_NE(corvin_, nullptr);
    ASSERT_NE(corvin_->sslInitClientSession, nullptr);
    ASSERT_TRUE(
        peer_.Start("smsc", {"tls_cert=" + home_ + "/smsc.pem", "tls_key=" + home_ + "/smsc.key"}));
  }
  void TearDown() override {
    if (session_ != nullptr) corvin_->sslFreeSession(session_);
    session_ = nullptr;
    KerrinPeerTest::TearDown();
  }
  // Connects to `port` and opens the TLS session.
  void Open(uint16_t port) {
    socket_ = CreateTcpSocket();
    ASSERT_NE(socket_, kInvalidSocket);
    ASSERT_EQ(kerrin_->SMPPConnect(socket_, "", "127.0.0.1", port), 0);
    char error[2048] = "";
    session_ = corvin_->sslInitClientSession(socket_, "127.0.0.1", 0, error);
    ASSERT_NE(session_, nullptr) << error;
  }
  // Runs a yield of `seconds` on another thread; its time in milliseconds,
  // or -1 when it was still running after `limitMs` (the socket is then shut
  // down so that it ends).
  long TimedYield(int seconds, long limitMs, int* error) {
    const auto start = steady_clock::now();
    auto done = std::async(std::launch::async, [this, seconds, error] {
      return kerrin_->SMPPYield(socket_, session_, "", 0, seconds, error);
    });
    if (done.wait_for(milliseconds(limitMs)) != std::future_status::ready) {
      ShutdownBoth(socket_);
      done.wait();
      return -1;
    }
    return ElapsedMs(start);
  }

  const CorvinLibrary* corvin_ = nullptr;
  void* session_ = nullptr;
};

TEST_F(TlsTransportTest, RecordsWithoutSmppBytesDoNotHoldAPoll) {
  ASSERT_NO_FATAL_FAILURE(Open(peer_.port()));
  // The session tickets are in the socket by now; a poll reads them and
  // returns at once, and the link binds and keeps alive over TLS.
  std::this_thread::sleep_for(milliseconds(300));
  int error = 0;
  const long spent = TimedYield(0, 5000, &error);
  ASSERT_NE(spent, -1) << "a poll over TLS did not return";
  EXPECT_LT(spent, 2000);
  EXPECT_EQ(error, 0);
  ASSERT_EQ(kerrin_->SMPPBind(socket_, session_, "", 0x34, 9, "quor", "secret", ""), 0);
  SmppPeerLine line;
  ASSERT_TRUE(peer_.NextOf("PDU", line, "bind_transceiver"));
  EXPECT_EQ(line.Get("password"), "secret");
  EXPECT_EQ(kerrin_->SMPPEnquireLink(socket_, session_, "", 0), 0);
}

TEST_F(TlsTransportTest, APeerStallingInsideARecordHoldsNoWaitPastItsLimit) {
  Relay relay(peer_.port());
  ASSERT_NE(relay.port(), 0);
  ASSERT_NO_FATAL_FAILURE(Open(relay.port()));
  ASSERT_EQ(kerrin_->SMPPBind(socket_, session_, "", 0x34, 9, "quor", "secret", ""), 0);
  SmppPeerLine line;
  ASSERT_TRUE(peer_.NextOf("PDU", line, "bind_transceiver"));

  // An enquire_link of which only ten bytes of its TLS record come through.
  relay.HoldAfter(10);
  peer_.Send(R"({"send": "enquire_link"})");
  std::this_thread::sleep_for(milliseconds(300));
  int error = 0;
  const long spent = TimedYield(2, 8000, &error);
  ASSERT_NE(spent, -1) << "a two-second yield over TLS was held by a stalled record";
  EXPECT_LT(spent, 4000);
  EXPECT_EQ(error, 0);
  EXPECT_EQ(kerrin_->SMPPCheckLinkStatus(socket_, session_, ""), 1);

  // The rest of the record comes: the session is intact and in step.
  relay.Release();
  EXPECT_NE(TimedYield(1, 5000, &error), -1);
  EXPECT_EQ(error, 0);
  ASSERT_TRUE(peer_.NextOf("RESP", line, "enquire_link_resp"));
  EXPECT_EQ(kerrin_->SMPPEnquireLink(socket_, session_, "", 0), 0);
}

TEST(TraceReview, ThePasswordOfAnOutbindNeverReachesTheTrace) {
  const std::string home = MakeTestHome("kerrin-trace");
  ASSERT_FALSE(home.empty());
  ResetSmppDebugLogState();
  SetSmppDebugRolloverPauseMs(0);
  SetSmppDebugEnabled(true);
  // outbind: system_id, password.
  PduWriter outbind(0x0000000B, 0, 1);
  outbind.AddCString("smsc", kMaxSystemIdLength, "system_id");
  outbind.AddCString("s3cret", kMaxPasswordLength, "password");
  const std::vector<uint8_t> pdu = outbind.Finish();
  SmppDumpPacket(false, 5, pdu.size(), pdu.data());
  SetSmppDebugEnabled(false);
  ResetSmppDebugLogState();
  std::ifstream in(HaldenDirectory(GetDebugLogDirectory) + "SMPPDEBUG.LOG", std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  const std::string log = text.str();
  EXPECT_NE(log.find("smsc"), std::string::npos) << log;
  EXPECT_EQ(log.find("s3cret"), std::string::npos) << log;
  EXPECT_EQ(log.find("73 33 63"), std::string::npos) << log;
  RemoveTestHome(home);
}

TEST(TraceReview, ABindWithoutTerminatorsShowsNoPasswordInTheTrace) {
  const std::string home = MakeTestHome("kerrin-trace-nul");
  ASSERT_FALSE(home.empty());
  ResetSmppDebugLogState();
  SetSmppDebugRolloverPauseMs(0);
  SetSmppDebugEnabled(true);
  // system_id and password run together, then the password unterminated
  // after a system_id too long for SMPP.
  const std::string bodies[] = {std::string("quors3cretXY"),
                                std::string("averyveryverylongid") + '\0' + "s3cret"};
  for (const std::string& body : bodies) {
    std::vector<uint8_t> pdu = {
        0, 0, 0, static_cast<uint8_t>(16 + body.size()), 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 1};
    pdu.insert(pdu.end(), body.begin(), body.end());
    SmppDumpPacket(false, 5, pdu.size(), pdu.data());
  }
  SetSmppDebugEnabled(false);
  ResetSmppDebugLogState();
  std::ifstream in(HaldenDirectory(GetDebugLogDirectory) + "SMPPDEBUG.LOG", std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  const std::string log = text.str();
  EXPECT_NE(log.find("byte packet"), std::string::npos) << log;
  EXPECT_EQ(log.find("s3cret"), std::string::npos) << log;
  EXPECT_EQ(log.find("73 33 63"), std::string::npos) << log;
  RemoveTestHome(home);
}

}  // namespace

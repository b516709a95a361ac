// The running gateway's SMPP port at its limits, driven over raw sockets: a
// PDU over 64 KB is refused and the session goes on, a long message_payload
// is taken (on the gateway's link to an npm SMSC too), connections that have
// not bound yet are capped per client address (refused binds left open
// too, so the gateway's threads stay few), and sessions that end (by
// unbind, an unframeable length, or a client that vanishes mid-PDU) give the
// account's places back at once without leaving the gateway busy.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "core/accounts/sms_account_record.h"
#include "gateway/tolvas/tests/gateway_run.h"
#include "outside/halden/halden.h"
#include "platform/clock.h"
#include "platform/sockets.h"
#include "testing/loopback_connect.h"
#include "testing/peers.h"
#include "testing/raw_smpp.h"
#include "testing/smpp_peer.h"
#include "testing/test_files.h"
#include "testing/wait_for.h"

namespace {

constexpr const char* kAccount = "app";
constexpr const char* kPassword = "Secret1";
constexpr uint32_t kBindTransceiver = 0x00000009;
constexpr uint32_t kUnbind = 0x00000006;
constexpr uint32_t kEnquireLink = 0x00000015;
constexpr uint32_t kSubmitSm = 0x00000004;
constexpr uint32_t kGenericNack = 0x80000000;
constexpr uint32_t kResponse = 0x80000000;  // the bit of every response

// Clock ticks of CPU the process has used, user and system (-1 unread).
long CpuTicksOf(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  long utime = -1, stime = -1;
  for (int i = 3; fields >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) {
      stime = std::stol(field);
      break;
    }
  }
  return utime < 0 || stime < 0 ? -1 : utime + stime;
}

// The threads of a process now (0 unread).
size_t ThreadsOf(int pid) {
  std::error_code error;
  size_t count = 0;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/task", error), end;
       !error && it != end; it.increment(error))
    ++count;
  return count;
}

// A gateway with an SMPP port, a link to an npm SMSC, and the account "app"
// allowed four connections; at most two unbound connections per address.
class TolvasSmppLimitsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!SmppPeerAvailable()) SKIP_WITHOUT_PEER("node with npm's smpp package");
    ASSERT_TRUE(smsc_.Start("smsc"));
    ASSERT_TRUE(run_.Ready());
    port_ = FreeLoopbackPort();
    const std::string link = LinkTo(smsc_);
    run_.Settings(
        TolvaSettings("SMPPPort=" + std::to_string(port_) +
                      "\r\nSMPPServerMaxUnboundPerAddress=2\r\nModem1=" + link + "\r\n[" + link +
                      "]\r\nKeepAlive=0\r\nReceive=Yes\r\nReceiveSingleConnection=Yes\r\n"));
    SmsAccountRecord record;
    ASSERT_EQ(record.SetAccountName(kAccount), 1);
    ASSERT_EQ(record.SetPassword(kPassword), 1);
    record.SetSmppLoginAllowed(1);
    ASSERT_EQ(record.SetThroughputLimit("100/1/4"), 1);
    ASSERT_EQ(StoreSmsAccountRecord(record), 1);
    ASSERT_TRUE(run_.Start());
    ASSERT_TRUE(WaitFor([&] { return LoopbackPortListening(port_); }, 20000));
  }
  void TearDown() override {
    for (const Socket s : open_) CloseSocket(s);
  }

  // A connection from `from`, kept until the test ends.
  Socket Connect(const std::string& from) {
    const Socket s = ConnectFromLoopback(from, port_);
    if (s != kInvalidSocket) open_.push_back(s);
    return s;
  }

  // The status of a transceiver bind from `from` (-1 when no answer came
  // within `limitMs`); `out` is the bound connection.
  long Bind(const std::string& from, Socket& out, uint32_t limitMs = 3000) {
    out = Connect(from);
    RawPduHeader h;
    if (out == kInvalidSocket || !SendRawPdu(out, BindPdu(kBindTransceiver, kAccount, kPassword)) ||
        !NextRawPdu(out, h, limitMs) || h.command != (kBindTransceiver | kResponse))
      return -1;
    return h.status;
  }

  // Ends `s` at once, as a client that vanishes does.
  void Drop(Socket s) {
    open_.erase(std::remove(open_.begin(), open_.end(), s), open_.end());
    AbortSocket(s);
  }

  size_t BoundSessions() const {
    return FilesBelow(HaldenDirectory(GetPrivateDataDirectory) + "SMPPData/ActiveUsers", ".FLG")
        .size();
  }

  SmppPeer smsc_;
  GatewayRun run_{"tolvas-smpp-limits"};
  uint16_t port_ = 0;
  std::vector<Socket> open_;
};

TEST_F(TolvasSmppLimitsTest, AnOverlongPduIsRefusedAndALongPayloadTakenOnAGoingSession) {
  Socket s = kInvalidSocket;
  ASSERT_EQ(Bind("127.0.0.2", s), 0);
  const struct {
    const char* what;
    std::vector<uint8_t> pdu;
    uint32_t command;
    uint32_t status;
  } steps[] = {
      {"a PDU over 64 KB", RawPdu(kSubmitSm, 7, std::vector<uint8_t>(70000 - 16, 'x')),
       kGenericNack, 0x02},  // ESME_RINVCMDLEN
      {"a 4.2 KB message_payload", PayloadSubmitPdu(8, 4200), kSubmitSm | kResponse, 0},
      {"an enquire_link after them", RawPdu(kEnquireLink, 9, {}), kEnquireLink | kResponse, 0},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    ASSERT_TRUE(SendRawPdu(s, step.pdu));
    RawPduHeader h;
    ASSERT_TRUE(NextRawPdu(s, h, 15000)) << "no answer: the session ended";
    EXPECT_EQ(h.command, step.command);
    EXPECT_EQ(h.status, step.status);
  }
}

// The same bound on the gateway's own link: the SMSC's long deliver_sm is
// taken, and the link stays up to answer what comes next.
TEST_F(TolvasSmppLimitsTest, TheLinkTakesALongPayloadFromItsSmsc) {
  SmppPeerLine line;
  ASSERT_TRUE(smsc_.NextOf("PDU", line, "bind_transceiver", 20000));
  smsc_.Send(R"({"send": "deliver_sm", "fields": {"source_addr": "447700900777", )"
             R"("destination_addr": "5551000", "message_payload": {"hex": ")" +
             Hex(std::string(4200, 'a')) + R"("}}})");
  ASSERT_TRUE(smsc_.NextOf("RESP", line, "deliver_sm_resp", 10000)) << run_.Output();
  EXPECT_EQ(line.Number("command_status"), 0);
  smsc_.Send(R"({"send": "enquire_link", "fields": {}})");
  ASSERT_TRUE(smsc_.NextOf("RESP", line, "enquire_link_resp", 10000)) << "the link went down";
}

TEST_F(TolvasSmppLimitsTest, UnboundConnectionsAreCappedPerAddressWhileOthersBind) {
  ASSERT_NE(Connect("127.0.0.2"), kInvalidSocket);
  ASSERT_NE(Connect("127.0.0.2"), kInvalidSocket);
  const Socket third = Connect("127.0.0.2");
  ASSERT_NE(third, kInvalidSocket);
  EXPECT_TRUE(ClosedByPeerWithin(third, 2000)) << "a third unbound connection from one address";
  Socket other = kInvalidSocket;
  EXPECT_EQ(Bind("127.0.0.3", other), 0) << "another address binds meanwhile";
}

// Clients that each send one bind with a wrong password and then keep the
// connection open: every refused session stays within the cap of unbound
// connections until its thread ends, so the gateway's threads stay few, and
// a bind from another address is still taken at once.
TEST_F(TolvasSmppLimitsTest, RefusedBindsLeftOpenHoldNoThreadsBeyondTheUnboundCap) {
  const size_t before = ThreadsOf(run_.pid());
  ASSERT_GT(before, 0u);
  // The cap of one address (2) and the threads the gateway may start on its
  // own meanwhile (its link, its workers): far below one per connection.
  const size_t bound = before + 2 + 20;
  size_t most = before;
  for (int i = 0; i < 300; ++i) {
    const Socket s = Connect("127.0.0.1");
    if (s == kInvalidSocket) continue;
    SendRawPdu(s, BindPdu(kBindTransceiver, kAccount, "wrong"));
    SleepMs(25);  // for the session to read its bind
    if (i % 10 == 0) most = std::max(most, ThreadsOf(run_.pid()));
  }
  most = std::max(most, ThreadsOf(run_.pid()));
  EXPECT_LE(most, bound) << "threads before: " << before;
  Socket other = kInvalidSocket;
  const uint32_t start = GetTickCount32();
  EXPECT_EQ(Bind("127.0.0.4", other), 0) << "another address binds meanwhile";
  EXPECT_LT(TicksSince(start), 2000u) << "the bind waited";
  EXPECT_LE(ThreadsOf(run_.pid()), bound);
}

// However an account's four sessions end, and while binds over its limit
// wait out their refusal, the places are free at once for a bind from an
// address of its own, and the gateway is left idle.
TEST_F(TolvasSmppLimitsTest, EndedSessionsGiveTheAccountsPlacesBack) {
  enum class End { kUnbind, kUnframeable, kVanish };
  const struct {
    const char* how;
    End end;
  } endings[] = {{"unbind", End::kUnbind},
                 {"a command_length below the header, the client staying", End::kUnframeable},
                 {"the client vanishes mid-PDU", End::kVanish}};
  int address = 10;
  auto next = [&address] { return "127.0.0." + std::to_string(address++); };
  for (const auto& ending : endings) {
    SCOPED_TRACE(ending.how);
    std::vector<Socket> sessions(4, kInvalidSocket);
    for (Socket& s : sessions) ASSERT_EQ(Bind(next(), s), 0);
    ASSERT_TRUE(WaitFor([&] { return BoundSessions() == 4; }, 5000));
    std::vector<Socket> over;  // refused for the limit, after the delay
    for (int i = 0; i < 4; ++i) {
      over.push_back(Connect(next()));
      ASSERT_TRUE(SendRawPdu(over.back(), BindPdu(kBindTransceiver, kAccount, kPassword)));
    }
    SleepMs(500);  // for those binds to arrive
    for (const Socket s : sessions) {
      RawPduHeader h;
      switch (ending.end) {
        case End::kUnbind:
          ASSERT_TRUE(SendRawPdu(s, RawPdu(kUnbind, 2, {})));
          ASSERT_TRUE(NextRawPdu(s, h));
          EXPECT_EQ(h.command, kUnbind | kResponse);
          break;
        case End::kUnframeable:
          ASSERT_TRUE(SendRawPdu(s, RawPdu(kEnquireLink, 2, {}, 8)));
          ASSERT_TRUE(SendRawPdu(s, std::vector<uint8_t>(64, 0)));
          break;
        case End::kVanish:
          // The header promises 1000 octets; 100 come, then the client is gone.
          ASSERT_TRUE(SendRawPdu(s, RawPdu(kSubmitSm, 2, std::vector<uint8_t>(100, 'y'), 1000)));
          Drop(s);
          break;
      }
    }
    EXPECT_TRUE(WaitFor([&] { return BoundSessions() == 0; }, 5000)) << "sessions outlived it";
    Socket fresh = kInvalidSocket;
    const uint32_t start = GetTickCount32();
    EXPECT_EQ(Bind(next(), fresh), 0);
    EXPECT_LT(TicksSince(start), 2000u) << "the bind waited";
    Drop(fresh);
    for (const Socket s : over) Drop(s);

    // Over two seconds with nothing to do, well under half a second of CPU.
    const long before = CpuTicksOf(run_.pid());
    ASSERT_GE(before, 0);
    SleepMs(2000);
    const long used = CpuTicksOf(run_.pid()) - before;
    EXPECT_LT(used, sysconf(_SC_CLK_TCK) / 2) << "the gateway spins";
    ASSERT_TRUE(WaitFor([&] { return BoundSessions() == 0; }, 5000));
  }
}

}  // namespace

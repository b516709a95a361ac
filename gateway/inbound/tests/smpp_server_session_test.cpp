// The gateway's SMPP server from the bind to the end of the session,
// through the real listener thread on loopback, with npm's `smpp` as the
// client application (testing/smpp_peer.h, esme mode) and libkerrin.so
// bound as the gateway binds it.
#include "gateway/inbound/smpp_server_session.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "core/accounts/accounts.h"
#include "core/accounts/sms_account_record.h"
#include "core/base/library_binding.h"
#include "core/base/socket_utils.h"
#include "core/base/thread_table.h"
#include "core/gateway/gateway_settings.h"
#include "core/gateway/protocol_libraries.h"
#include "core/queue/queue_dirs.h"
#include "core/queue/queue_dirs_testing.h"
#include "gateway/inbound/inbound_threads.h"
#include "gateway/inbound/smpp_server_callbacks.h"
#include "gateway/inbound/smpp_server_session_testing.h"
#include "outside/halden/halden.h"
#include "platform/clock.h"
#include "platform/threads.h"
#include "testing/debug_log_text.h"
#include "testing/loopback_connect.h"
#include "testing/peers.h"
#include "testing/raw_smpp.h"
#include "testing/self_signed_server_pem.h"
#include "testing/smpp_peer.h"
#include "testing/test_home.h"
#include "testing/wait_for.h"

namespace {

namespace fs = std::filesystem;

// The debug log keeps its path for the life of the process: one home for
// all, and every test its own account names.
auto* const kHome = static_cast<TestHomeEnvironment*>(
    ::testing::AddGlobalTestEnvironment(new TestHomeEnvironment("smppsrv")));

// The waits run in steps of 100 ms.
constexpr uint32_t kDelayUnitMs = 100;
// The peer's "CONNECTED" line reaches the test after the server has begun
// its delay, by as much as a loaded machine takes to pass a line through a
// pipe; a measured delay may fall short of the server's by that much.
constexpr uint32_t kLineLagMs = kDelayUnitMs / 2;
// SMPP's ESME_RBINDFAIL. It is a long because BindStatus returns one, with -1 for a missing
// answer, so a server that stays silent cannot pass for one that refused.
constexpr long kBindFailed = 0x0D;

// The flag files of bound sessions now in "ActiveUsers".
std::vector<std::string> ActiveUserFlags() {
  std::vector<std::string> names;
  // With an error code the iterator of a directory that does not exist is simply the end iterator,
  // so a directory no session has created yet reads as "no flags" instead of throwing.
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(GetSmppActiveUsersDir(), error)) {
    names.push_back(entry.path().filename().string());
  }
  return names;
}

// Compares only the tail, since the name starts with the client's address and a port that the test
// does not know. The size check must come first: for a name shorter than the tail the subtraction
// would wrap and compare would throw.
bool HasFlagEnding(const std::string& tail) {
  for (const std::string& name : ActiveUserFlags()) {
    if (name.size() >= tail.size() &&
        name.compare(name.size() - tail.size(), tail.size(), tail) == 0)
      return true;
  }
  return false;
}

// What a test wants to differ from a plain account that may log in over SMPP. Tests fill it by
// position, so the order of the fields matters: {"paced", "S3cret", true, "", "3/1/2"} leaves the
// client addresses open and sets the throughput. A new field belongs at the end, with a default.
struct AccountSpec {
  const char* name;
  const char* password = "S3cret";
  bool smpp = true;
  const char* allowed = "";
  const char* throughput = "";
  const char* forcedSender = "";
};

// Tests call this again with a name already stored to change that account under a running or a
// later session. A failed ASSERT leaves only this function: the failure is recorded, but the
// calling test goes on.
void StoreAccount(const AccountSpec& spec) {
  SmsAccountRecord record;
  ASSERT_EQ(record.SetAccountName(spec.name), 1);
  ASSERT_EQ(record.SetPassword(spec.password), 1);
  record.SetSmppLoginAllowed(spec.smpp ? 1 : 0);
  ASSERT_EQ(record.SetAllowedClientAddresses(spec.allowed), 1);
  ASSERT_EQ(record.SetThroughputLimit(spec.throughput), 1);
  ASSERT_EQ(record.SetForcedSender(spec.forcedSender), 1);
  ASSERT_EQ(StoreSmsAccountRecord(record), 1);
}

// A message queued for a local account, as local delivery leaves it.
std::string QueueForAccount(const std::string& account, const std::string& name,
                            const std::string& text, const std::string& subDir = "") {
  // The directory has to come back with its trailing slash, because both the subdirectory and the
  // file name are appended to it directly.
  std::string dir = GetUserQueueDir(account.c_str());
  if (!subDir.empty()) dir += subDir + "/";
  fs::create_directories(dir);
  const std::string path = dir + name + ".REQ";
  // The temporary stream is destroyed at the end of this statement, so the file is complete and
  // closed when the path is returned. It is written under its final name, so the tests queue their
  // messages before the receiver binds.
  std::ofstream(path, std::ios::binary) << "[SMS]\r\nPhoneNumber=447700900123\r\nSender=12345\r\n"
                                        << "Data=" << text << "\r\n";
  return path;
}

// ASSERT_TRUE needs a function returning void; this wrapper lets any helper or test use it in one
// call. A failed send is recorded, yet the caller continues and then fails at its next read.
void SendRaw(Socket socket, const std::vector<uint8_t>& pdu) {
  ASSERT_TRUE(SendRawPdu(socket, pdu));
}

// Each test gets its own listener thread on a fresh loopback port and talks to it through peers
// kept in clients_ or through raw sockets. The thread table is the measure of what is alive: the
// listener counts as one, each session as one more, so a count of 1 means that no session is left.
// Settings, stop flag and delay units belong to the process, so SetUp sets them before the
// listener starts and TearDown puts them back after the last thread has ended.
class SmppServerSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping here leaves SetUp before any socket exists, but gtest still runs TearDown, which is
    // why the sockets start as kInvalidSocket and are checked there.
    if (!SmppPeerAvailable()) SKIP_WITHOUT_PEER("node with npm's smpp package");
    home_ = kHome->Home() + "/";
    setenv("QUOR_LIB_DIR", QUOR_BIN_DIR, 1);
    // A function-local static, so the library is bound once for the process and not once for each
    // test. The result is kept as well: if the binding fails, every later test of the fixture
    // stops at the assertion below.
    static const int bound =
        BindKerrinForGateway(SMPPServerReceiveMessageCallback, SMPPServerActivityCallback);
    ASSERT_EQ(bound, 1);
    // The tests compare GetActiveThreadCount with exact numbers, so entries left from earlier work
    // in the process would upset them.
    ClearThreadTable();
    gSettings.stopFlag.store(0);
    gBaseSettings.debug = 1;
    SetSmppLoginDelayUnitMsForTests(kDelayUnitMs);
    SetSmppTransmitterYieldSecondsForTests(1);
    ClearSmppLoginFailuresForTests();
    WriteSettings("");
    int stage = 0;
    int error = 0;
    // Port 0 lets the system pick a free port, which is read back below, so test runs side by side
    // on one machine do not collide.
    listener_ = TcpListen("127.0.0.1", 0, 16, &stage, &error);
    ASSERT_NE(listener_, kInvalidSocket);
    port_ = SocketLocalPort(listener_);
    ASSERT_EQ(StartThread(ThreadListenForSMPPConnections, SocketArgument(listener_)), 1);
  }

  void TearDown() override {
    // Destroying the peers ends their connections first, so most sessions can finish by themselves
    // before the stop flag is raised for the listener and whatever remains.
    clients_.clear();
    gSettings.stopFlag.store(1);
    if (listener_ != kInvalidSocket) CloseSocketGracefully(listener_, gSettings.stopFlag);
    if (tlsListener_ != kInvalidSocket) CloseSocketGracefully(tlsListener_, gSettings.stopFlag);
    // The wait has to stay ahead of the reset of the stop flag: a thread that had not yet looked
    // at the flag would find it 0 again and run on into the next test.
    EXPECT_TRUE(WaitFor([] { return GetActiveThreadCount() == 0; }, 15000))
        << "a session or the listener did not end at the stop";
    gSettings.stopFlag.store(0);
    gBaseSettings.debug = 0;
    // The overrides would outlive the fixture, so the delay unit goes back to 1000 ms and the
    // transmitter's yield to 5 s for whatever runs next in the process.
    SetSmppLoginDelayUnitMsForTests(1000);
    SetSmppTransmitterYieldSecondsForTests(5);
    ClearSmppLoginFailuresForTests();
  }

  void WriteSettings(const std::string& lines) {
    // Replaces the whole file, so a second call in a test drops the lines of the first. The lines
    // land in the [TOLVA] section and each needs its own CRLF. The stream is a temporary and has
    // closed the file before its name is handed on below.
    std::ofstream(home_ + "TOLVA.INI", std::ios::binary | std::ios::trunc)
        << "[TOLVA]\r\nAccountingExtended=No\r\n"
        << lines;
    SMSIniSetFilename((home_ + "TOLVA.INI").c_str());
    ResetQueueDirKeys();
  }

  // A client that binds as `kind` once connected.
  SmppPeer& Client(const std::string& kind, const std::string& account, const std::string& password,
                   std::vector<std::string> more = {}) {
    // The peers are held by pointer so that the returned reference stays good when the vector
    // grows. One test relies on this: it keeps `refused` across a further Bind, which adds another
    // peer.
    clients_.push_back(std::make_unique<SmppPeer>());
    std::vector<std::string> args = {"port=" + std::to_string(port_), "bind=" + kind,
                                     "system_id=" + account, "password=" + password};
    args.insert(args.end(), more.begin(), more.end());
    EXPECT_TRUE(clients_.back()->Start("esme", args));
    return *clients_.back();
  }
  // The bind's command_status, or -1 when no answer came; `*tookMs` the
  // time from the connection to the answer.
  static long BindStatus(SmppPeer& client, const std::string& kind, uint32_t* tookMs = nullptr) {
    SmppPeerLine line;
    if (!client.NextOf("CONNECTED", line, "", 15000)) return -1;
    // The clock starts when the test has read the "CONNECTED" line, a little after the server
    // began its own delay. The time measured can therefore be slightly short, which callers make
    // up for with kLineLagMs.
    const uint32_t start = GetTickCount32();
    if (!client.NextOf("RESP", line, "bind_" + kind + "_resp", 15000)) return -1;
    if (tookMs != nullptr) *tookMs = TicksSince(start);
    return line.Number("command_status");
  }
  // The peer stays in clients_ after the call, so an accepted bind remains bound until the test
  // ends. The tests of the connection limit fill the account's slots this way.
  long Bind(const std::string& kind, const std::string& account, const std::string& password,
            uint32_t* tookMs = nullptr) {
    return BindStatus(Client(kind, account, password), kind, tookMs);
  }

  std::string home_;
  Socket listener_ = kInvalidSocket;
  Socket tlsListener_ = kInvalidSocket;  // closed with the other at the end
  uint16_t port_ = 0;
  std::vector<std::unique_ptr<SmppPeer>> clients_;
};

// The three kinds take turns on one account, and the flag's letter tells them apart: S for a
// transmitter, R for a receiver, T for a transceiver.
TEST_F(SmppServerSessionTest, EachBindKindIsAcceptedAndFlaggedExactlyWhileBound) {
  StoreAccount({"kinds"});
  const struct {
    const char* bind;
    const char* flagTail;
  } kinds[] = {{"transmitter", "-S-kinds.FLG"},
               {"receiver", "-R-kinds.FLG"},
               {"transceiver", "-T-kinds.FLG"}};
  for (const auto& kind : kinds) {
    SCOPED_TRACE(kind.bind);
    SmppPeer& client = Client(kind.bind, "kinds", "S3cret");
    ASSERT_EQ(BindStatus(client, kind.bind), 0);
    EXPECT_TRUE(WaitFor([&] { return HasFlagEnding(kind.flagTail); }, 3000));
    // The name starts with the client's address and port.
    ASSERT_EQ(ActiveUserFlags().size(), 1u);
    EXPECT_EQ(ActiveUserFlags()[0].rfind("127.0.0.1-", 0), 0u);
    client.Send(R"({"send": "unbind", "fields": {}})");
    SmppPeerLine line;
    EXPECT_TRUE(client.NextOf("CLOSED", line, "", 10000));
    // The flag must be gone before the next kind binds, or the check for exactly one flag would
    // count the previous session too.
    EXPECT_TRUE(WaitFor([] { return ActiveUserFlags().empty(); }, 5000));
  }
  EXPECT_NE(DebugLogText().find("Processing SMPP connection from 127.0.0.1..."), std::string::npos);
  EXPECT_NE(DebugLogText().find("Releasing SMPP connection from 127.0.0.1"), std::string::npos);
}

// The failures are counted by client address and not by account: the six refusals name four
// different accounts, yet the count rises by one each time. The n-th refusal is held back for n +
// 5 units, so here the first takes 600 ms and the sixth 1100 ms.
TEST_F(SmppServerSessionTest, RefusedBindsAreAnswered0x0DAfterAGrowingDelay) {
  StoreAccount({"guarded"});
  StoreAccount({"nosmpp", "S3cret", false});
  StoreAccount({"fenced", "S3cret", true, "10.1.1.*"});
  const struct {
    const char* what;
    const char* account;
    const char* password;
  } refusals[] = {
      {"wrong password", "guarded", "nope"},
      {"password differing in case", "guarded", "s3cret"},
      {"password with a prefix only", "guarded", "S3cre"},
      {"unknown account", "nobody", "S3cret"},
      {"SMPP login switched off", "nosmpp", "S3cret"},
      {"client address not allowed", "fenced", "S3cret"},
  };
  uint32_t failures = 0;
  for (const auto& refusal : refusals) {
    SCOPED_TRACE(refusal.what);
    ++failures;
    uint32_t took = 0;
    EXPECT_EQ(Bind("transceiver", refusal.account, refusal.password, &took), kBindFailed);
    // For the first refusal this asks for took + 50 >= 600, so a measured 550 ms still passes.
    // There is no upper bound here, since a loaded machine may add any amount.
    EXPECT_GE(took + kLineLagMs, (failures + 5) * kDelayUnitMs);
    EXPECT_EQ(GetSmppLoginFailures("127.0.0.1"), failures);
  }
  EXPECT_TRUE(ActiveUserFlags().empty());
  // A good bind from the address forgets its failures.
  EXPECT_EQ(Bind("transmitter", "guarded", "S3cret"), 0);
  EXPECT_EQ(GetSmppLoginFailures("127.0.0.1"), 0u);
  uint32_t took = 0;
  EXPECT_EQ(Bind("transmitter", "guarded", "bad", &took), kBindFailed);
  EXPECT_GE(took + kLineLagMs, 6 * kDelayUnitMs);
  // Shows that the count began again. After the good bind this is failure number one, due after
  // 600 ms; had the six earlier failures still counted, the answer could not have come before 1100
  // ms.
  EXPECT_LT(took, (failures + 5) * kDelayUnitMs);
}

// The setting allows four sessions, so the fifth bind of the same account is refused although its
// password is right. The four peers stay connected in clients_ and keep their slots meanwhile.
TEST_F(SmppServerSessionTest, TheBindBeyondTheConnectionLimitIsRefused) {
  WriteSettings("SMPPServerMaxConnectionsPerUser=4\r\n");
  StoreAccount({"busy"});
  for (int i = 0; i < 4; ++i) EXPECT_EQ(Bind("transmitter", "busy", "S3cret"), 0) << i;
  EXPECT_EQ(Bind("transmitter", "busy", "S3cret"), kBindFailed);
  EXPECT_NE(DebugLogText().find(
                "SMPP Connection rejected, connection count for user busy exceeds maximum of 4"),
            std::string::npos);
  // The refused session gave its reference back; the four bound ones hold theirs.
  EXPECT_TRUE(WaitFor([] { return FindAccountRecord("busy")->referenceCount == 4; }, 3000));
  // The account's own limit replaces the global one; its rate sets the interval.
  StoreAccount({"paced", "S3cret", true, "", "3/1/2"});
  // The third field of "3/1/2" allows two connections, so the third bind fails although the global
  // setting would still let in four.
  EXPECT_EQ(Bind("transmitter", "paced", "S3cret"), 0);
  EXPECT_EQ(Bind("transmitter", "paced", "S3cret"), 0);
  EXPECT_EQ(Bind("transmitter", "paced", "S3cret"), kBindFailed);
  // Three messages in one second give 1000 / 3 = 333 ms between submissions, with the fraction
  // dropped.
  EXPECT_EQ(FindAccountRecord("paced")->smppIntervalMs.load(), 333);
}

// The client keeps its socket open and silent until the last line, so only the stop flag can end
// the session; a close by the client would prove nothing.
TEST_F(SmppServerSessionTest, AConnectionThatNeverBindsEndsAtTheStop) {
  int error = 0;
  const Socket silent = TcpConnect("127.0.0.1", port_, 2000, &error);
  ASSERT_NE(silent, kInvalidSocket);
  ASSERT_TRUE(WaitFor([] { return GetActiveThreadCount() == 2; }, 3000));  // listener and session
  SleepMs(1500);
  EXPECT_EQ(GetActiveThreadCount(), 2);  // still waiting for the bind
  gSettings.stopFlag.store(1);
  CloseSocketGracefully(listener_, gSettings.stopFlag);
  // Tells TearDown that this listener is already closed. Closing the same descriptor twice could
  // hit a socket that has since been given the same number.
  listener_ = kInvalidSocket;
  EXPECT_TRUE(WaitFor([] { return GetActiveThreadCount() == 0; }, 3000));
  CloseSocket(silent);
}

// A second listener runs beside the plain one, so the count to return to is 2 in this test and a
// session makes it 3.
TEST_F(SmppServerSessionTest, TheTlsPortServesABoundReceiverAndDropsAFailedHandshake) {
  REQUIRE_PEER("openssl");
  const std::string dir = HaldenDirectory(GetPrivateDataDirectory);
  // The certificate is made only when none is there, so one left by an earlier run in the same
  // directory is used again.
  if (!fs::exists(dir + "SERVER.PEM")) {
    ASSERT_TRUE(MakeSelfSignedServerPem(dir, dir));
  }
  setenv("QUOR_TLS_HANDSHAKE_MS", "2000", 1);
  ASSERT_EQ(InitGatewayTls(), 1);
  int stage = 0;
  int error = 0;
  const Socket tlsListener = TcpListen("127.0.0.1", 0, 16, &stage, &error);
  ASSERT_NE(tlsListener, kInvalidSocket);
  // Handed to the fixture before the thread starts, so that TearDown closes it even when a later
  // assertion leaves the test early.
  tlsListener_ = tlsListener;
  const uint16_t tlsPort = SocketLocalPort(tlsListener);
  ASSERT_EQ(StartThread(ThreadListenForSSLSMPPConnections, SocketArgument(tlsListener)), 1);
  ASSERT_TRUE(WaitFor([] { return GetActiveThreadCount() == 2; }, 3000));

  StoreAccount({"secure"});
  const std::string path = QueueForAccount("secure", "00000040", "over tls");
  clients_.push_back(std::make_unique<SmppPeer>());
  SmppPeer& client = *clients_.back();
  ASSERT_TRUE(client.Start("esme", {"port=" + std::to_string(tlsPort), "tls=yes", "bind=receiver",
                                    "system_id=secure", "password=S3cret"}));
  ASSERT_EQ(BindStatus(client, "receiver"), 0);
  SmppPeerLine line;
  ASSERT_TRUE(client.NextOf("PDU", line, "deliver_sm", 10000));
  EXPECT_EQ(line.Get("text"), "over tls");
  EXPECT_TRUE(WaitFor([&] { return !fs::exists(path); }, 5000));
  // Dropping the peer must end its TLS session. The count has to be back at the two listeners
  // before the plain client connects, so that the two cases do not overlap.
  clients_.clear();
  EXPECT_TRUE(WaitFor([] { return GetActiveThreadCount() == 2; }, 10000));

  // A client that speaks plain SMPP to the TLS port gets no session.
  const Socket plain = TcpConnect("127.0.0.1", tlsPort, 2000, &error);
  ASSERT_NE(plain, kInvalidSocket);
  const char bytes[] = "not a TLS hello, just some bytes";
  SendBytes(plain, bytes, sizeof bytes);
  EXPECT_TRUE(WaitFor(
      [] { return DebugLogText().find("ThreadProcessSSLSMPPConnection") != std::string::npos; },
      6000));
  CloseSocket(plain);
  gSettings.tlsAvailable = 0;
}

// The text reads messages/seconds/connections, and the interval is seconds * 1000 / messages in
// whole milliseconds: "10/2" gives 2000 / 10 = 200. Seconds that are missing or empty count as
// one, so "7//3" gives 1000 / 7 = 142. Zero messages give 0 instead of a division by zero, and an
// interval too large for the type stops at INT32_MAX. Text that does not start with a digit is not
// read at all.
TEST(SmppThroughputText, GivesTheIntervalAndTheConnectionLimit) {
  const struct {
    const char* text;
    int read;
    int32_t intervalMs;
    uint32_t connections;
  } cases[] = {
      {"10/2", 1, 200, 0}, {"10 /2", 1, 200, 0},
      {"5", 1, 200, 0},    {"3/1/2", 1, 333, 2},
      {"0/5", 1, 0, 0},    {"7//3", 1, 142, 3},
      {"x10/2", 0, 0, 0},  {"", 0, 0, 0},
      {" 10/2", 0, 0, 0},  {"1/99999999999", 1, INT32_MAX, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    SmppThroughput t;
    // A marker value: a refused text must leave the caller's struct as it was, so 77 has to
    // survive the call.
    t.messages = 77;  // untouched when not read
    EXPECT_EQ(ParseSmppThroughput(c.text, t), c.read);
    if (c.read == 0) {
      EXPECT_EQ(t.messages, 77u);
      continue;
    }
    EXPECT_EQ(SmppSubmitIntervalMs(t), c.intervalMs);
    EXPECT_EQ(t.connections, c.connections);
  }
}

// The transmitter binds first and gets 2.5 s in which nothing may arrive, which also shows that
// the files are still there for the receiver. The second message lies in a subdirectory of the
// queue, so the receiver's session has to look there as well.
TEST_F(SmppServerSessionTest, AReceiverGetsItsAccountsQueueAndATransmitterDoesNot) {
  StoreAccount({"reader"});
  const std::string first = QueueForAccount("reader", "00000001", "hello one");
  const std::string second = QueueForAccount("reader", "00000002", "hello two", "SUB1");
  const std::string other = QueueForAccount("someoneelse", "00000003", "not yours");

  SmppPeer& sender = Client("transmitter", "reader", "S3cret");
  ASSERT_EQ(BindStatus(sender, "transmitter"), 0);
  SmppPeerLine line;
  EXPECT_FALSE(sender.NextOf("PDU", line, "deliver_sm", 2500));
  EXPECT_TRUE(fs::exists(first));

  SmppPeer& receiver = Client("receiver", "reader", "S3cret");
  ASSERT_EQ(BindStatus(receiver, "receiver"), 0);
  std::vector<std::string> texts;
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(receiver.NextOf("PDU", line, "deliver_sm", 10000)) << i;
    texts.push_back(line.Get("text"));
    EXPECT_EQ(line.Get("destination_addr"), "447700900123");
    EXPECT_EQ(line.Get("source_addr"), "12345");
  }
  EXPECT_EQ(texts, (std::vector<std::string>{"hello one", "hello two"}));
  // The client sees the PDU before the server has its answer, so the files may outlast the
  // delivery for a moment; hence a wait and not a plain check.
  EXPECT_TRUE(WaitFor([&] { return !fs::exists(first) && !fs::exists(second); }, 5000));
  EXPECT_FALSE(receiver.NextOf("PDU", line, "deliver_sm", 1500));
  EXPECT_TRUE(fs::exists(other));
}

// The peer answers each deliver_sm with 88, which is 0x58, SMPP's ESME_RTHROTTLED. Such a refusal
// keeps the file and raises its RetryCount. With RetryDelay=0 the next attempt follows without a
// pause, and after the third the file goes and nothing more is delivered.
TEST_F(SmppServerSessionTest, TemporaryRefusalsKeepTheMessageUntilTheAttemptsRunOut) {
  WriteSettings("RetryMaxAttempts=3\r\nRetryDelay=0\r\n");
  StoreAccount({"throttled"});
  const std::string path = QueueForAccount("throttled", "00000010", "try again");
  SmppPeer& client = Client("transceiver", "throttled", "S3cret", {"deliver_status=88"});
  ASSERT_EQ(BindStatus(client, "transceiver"), 0);
  SmppPeerLine line;
  for (int attempt = 1; attempt <= 3; ++attempt) {
    SCOPED_TRACE(attempt);
    ASSERT_TRUE(client.NextOf("PDU", line, "deliver_sm", 10000));
    EXPECT_EQ(line.Get("text"), "try again");
    const std::string count = "RetryCount=" + std::to_string(attempt) + "\r\n";
    // Each refusal must write its count into the file before the next attempt replaces it, so this
    // polls for the count of this very attempt, the third included.
    EXPECT_TRUE(WaitFor([&] { return ReadTextFile(path).find(count) != std::string::npos; }, 900));
    const std::string text = ReadTextFile(path);
    // The first and the last position agree only if the section does not occur twice: a further
    // refusal has to replace the error details and not append another set.
    EXPECT_EQ(text.find("[ErrorDetail]"), text.rfind("[ErrorDetail]")) << text;
    EXPECT_NE(text.find("Data=try again"), std::string::npos);
  }
  EXPECT_TRUE(WaitFor([&] { return !fs::exists(path); }, 5000));
  EXPECT_FALSE(client.NextOf("PDU", line, "deliver_sm", 1500));
}

// The status 69 is 0x45, ESME_RSUBMITFAIL. Unlike the throttling status it gives the message no
// second attempt: the file is deleted after one delivery, and the last wait makes sure that it is
// not offered again.
TEST_F(SmppServerSessionTest, APermanentRefusalDeletesTheMessage) {
  StoreAccount({"refuser"});
  const std::string path = QueueForAccount("refuser", "00000020", "unwanted");
  SmppPeer& client = Client("receiver", "refuser", "S3cret", {"deliver_status=69"});
  ASSERT_EQ(BindStatus(client, "receiver"), 0);
  SmppPeerLine line;
  ASSERT_TRUE(client.NextOf("PDU", line, "deliver_sm", 10000));
  EXPECT_TRUE(WaitFor([&] { return !fs::exists(path); }, 5000));
  EXPECT_FALSE(client.NextOf("PDU", line, "deliver_sm", 1500));
}

// With deliver_resp=no the peer takes the deliver_sm without answering, and then closes. The
// server cannot know whether the message was taken, so it has to keep the file and count the
// attempt.
TEST_F(SmppServerSessionTest, AClientThatGoesBeforeAnsweringLeavesTheMessageQueued) {
  StoreAccount({"vanishing"});
  const std::string path = QueueForAccount("vanishing", "00000030", "keep me");
  SmppPeer& client = Client("receiver", "vanishing", "S3cret", {"deliver_resp=no"});
  ASSERT_EQ(BindStatus(client, "receiver"), 0);
  SmppPeerLine line;
  ASSERT_TRUE(client.NextOf("PDU", line, "deliver_sm", 10000));
  client.Send(R"({"close": true})");
  // A vanished flag stands for the end of the session. The file is read right after it without
  // another wait, so the retry count has to be on disk before the flag is removed.
  EXPECT_TRUE(WaitFor([] { return ActiveUserFlags().empty(); }, 10000));
  ASSERT_TRUE(fs::exists(path));
  const std::string text = ReadTextFile(path);
  EXPECT_NE(text.find("RetryCount=1\r\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Data=keep me"), std::string::npos);
}

// Both kinds are tried because a receiver's session also has a queue to serve, and that must not
// keep a silent client alive. The setting is in seconds: 1 closes the connection after about a
// second without traffic.
TEST_F(SmppServerSessionTest, AQuietClientIsClosedAfterTheIdleTime) {
  WriteSettings("SMPPServerEnquireLink=1\r\n");
  StoreAccount({"quiet"});
  for (const char* kind : {"transmitter", "receiver"}) {
    SCOPED_TRACE(kind);
    SmppPeer& client = Client(kind, "quiet", "S3cret");
    ASSERT_EQ(BindStatus(client, kind), 0);
    const uint32_t start = GetTickCount32();
    SmppPeerLine line;
    EXPECT_TRUE(client.NextOf("CLOSED", line, "", 8000));
    // The start is taken only once the bind's answer has reached the test, so the second may look
    // a little shorter from here; 100 ms are allowed for that.
    EXPECT_GE(TicksSince(start), 900u);
    EXPECT_TRUE(WaitFor([] { return ActiveUserFlags().empty(); }, 5000));
  }
  EXPECT_NE(DebugLogText().find("Closing inactive connection"), std::string::npos);
}

TEST_F(SmppServerSessionTest, APasswordChangeEndsTheSessionAtRevalidation) {
  // The account is looked at again every second, so the three seconds of quiet below cover more
  // than one re-validation, and the changed password is noticed well within the eight seconds
  // allowed.
  WriteSettings("SMPPServerValidateUserInterval=1\r\n");
  StoreAccount({"changing"});
  SmppPeer& client = Client("transceiver", "changing", "S3cret");
  ASSERT_EQ(BindStatus(client, "transceiver"), 0);
  SmppPeerLine line;
  // Re-validations with the same account keep the session.
  EXPECT_FALSE(client.NextOf("CLOSED", line, "", 3000));
  // A change of case only is a change.
  StoreAccount({"changing", "s3cret"});
  EXPECT_TRUE(client.NextOf("CLOSED", line, "", 8000));
  EXPECT_NE(DebugLogText().find("Connection terminated - account password is no longer valid"),
            std::string::npos);
  EXPECT_TRUE(WaitFor([] { return ActiveUserFlags().empty(); }, 5000));
}

// Uses a raw socket, since these PDUs need lengths that a proper client would not send. In SMPP an
// answer carries the request's command id with the top bit set, so 0x80000002 answers
// bind_transmitter and 0x80000015 an enquire_link.
TEST_F(SmppServerSessionTest, OverlongPdusAreRefusedAndAnUnframeableOneEndsTheSessionAtOnce) {
  StoreAccount({"bulky"});
  int error = 0;
  const Socket raw = TcpConnect("127.0.0.1", port_, 2000, &error);
  ASSERT_NE(raw, kInvalidSocket);
  SendRaw(raw, BindPdu(0x00000002, "bulky", "S3cret"));
  RawPduHeader h;
  ASSERT_TRUE(NextRawPdu(raw, h));
  ASSERT_EQ(h.command, 0x80000002u);
  ASSERT_EQ(h.status, 0u);

  // Longer than any PDU SMPP needs: read past, refused, the session goes on.
  SendRaw(raw, RawPdu(0x00000004, 7, std::vector<uint8_t>(70000 - 16, 'x'), 70000));
  ASSERT_TRUE(NextRawPdu(raw, h));
  // The answer is a generic_nack and not a submit_sm_resp, but it still carries the request's
  // sequence number. All 70000 bytes were really sent, 16 of header and 69984 of body; if the
  // server skipped too few or too many, the submissions that follow would be read out of step.
  EXPECT_EQ(h.command, 0x80000000u);
  EXPECT_EQ(h.status, 0x02u);  // ESME_RINVCMDLEN
  EXPECT_EQ(h.sequence, 7u);
  // Message payloads beyond the old 4 KB bound are read and taken.
  for (const size_t payload : {size_t{4200}, size_t{60000}}) {
    SCOPED_TRACE(payload);
    SendRaw(raw, PayloadSubmitPdu(8, payload));
    ASSERT_TRUE(NextRawPdu(raw, h, 15000));
    EXPECT_EQ(h.command, 0x80000004u);
    EXPECT_EQ(h.status, 0u);
    EXPECT_EQ(h.sequence, 8u);
  }
  SendRaw(raw, RawPdu(0x00000015, 9, {}));
  ASSERT_TRUE(NextRawPdu(raw, h));
  EXPECT_EQ(h.command, 0x80000015u);
  EXPECT_EQ(h.sequence, 9u);

  // A length below the header leaves the stream unframeable: the session
  // ends now, not at the idle check, even while the client sends on.
  SendRaw(raw, RawPdu(0x00000015, 10, {}, 8));
  SendRaw(raw, std::vector<uint8_t>(64, 0));
  EXPECT_TRUE(WaitFor([] { return GetActiveThreadCount() == 1; }, 3000))
      << "the session outlived its connection";
  // Checked without a wait: a session has to remove its flag before its thread leaves the table.
  EXPECT_TRUE(ActiveUserFlags().empty());
  CloseSocket(raw);
}

// The limit is a single session, so any reference the refused one kept would shut the account out.
// The delay unit is raised to a full second to make the delay long enough to bind again within it:
// one failure waits (1 + 5) * 1000 ms.
TEST_F(SmppServerSessionTest, ARefusedBindHoldsNoSlotOfTheAccountThroughItsDelay) {
  WriteSettings("SMPPServerMaxConnectionsPerUser=1\r\n");
  SetSmppLoginDelayUnitMsForTests(1000);  // the refusal waits 6 s
  StoreAccount({"single"});
  SmppPeer& first = Client("transmitter", "single", "S3cret");
  ASSERT_EQ(BindStatus(first, "transmitter"), 0);
  SmppPeer& refused = Client("transmitter", "single", "S3cret");
  // The log line shows that the server has already decided on the refusal. Without this wait the
  // first session might unbind too early, and the second bind would then be accepted.
  ASSERT_TRUE(WaitFor(
      [] {
        return DebugLogText().find("connection count for user single exceeds maximum of 1") !=
               std::string::npos;
      },
      10000));
  first.Send(R"({"send": "unbind", "fields": {}})");
  SmppPeerLine line;
  ASSERT_TRUE(first.NextOf("CLOSED", line, "", 5000));
  ASSERT_TRUE(WaitFor([] { return ActiveUserFlags().empty(); }, 3000));
  // The refused bind is still waiting out its delay; the account has no
  // bound session, so a new bind is taken at once.
  uint32_t took = 0;
  EXPECT_EQ(Bind("transmitter", "single", "S3cret", &took), 0);
  // Half of the refusal's six seconds: a bind that had to wait for the refused session to finish
  // would take longer.
  EXPECT_LT(took, 3000u);
  // The answer is read only now, though the bind was sent long before. The decision stands even
  // though a slot became free during the delay.
  EXPECT_EQ(BindStatus(refused, "transmitter"), kBindFailed);
}

TEST_F(SmppServerSessionTest, ConnectionsWaitingForTheirBindAreCappedInAllAndByAddress) {
  WriteSettings("SMPPServerMaxUnboundConnections=3\r\nSMPPServerMaxUnboundPerAddress=2\r\n");
  std::vector<Socket> open;
  for (const char* source : {"127.0.0.1", "127.0.0.1", "127.0.0.2"}) {
    open.push_back(ConnectFromLoopback(source, port_));
    ASSERT_NE(open.back(), kInvalidSocket) << source;
  }
  // The listener and three waiting sessions. The refusals start only after this, so that all three
  // slots are surely taken by then.
  ASSERT_TRUE(WaitFor([] { return GetActiveThreadCount() == 4; }, 3000));
  const struct {
    const char* source;
    const char* why;
  } refused[] = {{"127.0.0.1", "the address has two"}, {"127.0.0.3", "three in all"}};
  for (const auto& r : refused) {
    SCOPED_TRACE(r.why);
    const Socket extra = ConnectFromLoopback(r.source, port_);
    ASSERT_NE(extra, kInvalidSocket);
    EXPECT_TRUE(ClosedByPeerWithin(extra, 3000));
    CloseSocket(extra);
    // A connection over the limit is closed without adding a session, and the three already
    // waiting are left alone.
    EXPECT_EQ(GetActiveThreadCount(), 4);
  }
  // A connection that ends gives its slot back.
  CloseSocket(open[0]);
  // The closed socket leaves the list so that the loop at the end does not close its descriptor a
  // second time.
  open.erase(open.begin());
  ASSERT_TRUE(WaitFor([] { return GetActiveThreadCount() == 3; }, 3000));
  StoreAccount({"capped"});
  EXPECT_EQ(Bind("transmitter", "capped", "S3cret"), 0);
  for (const Socket s : open) CloseSocket(s);
}

// The bind ids are 1 for a receiver, 2 for a transmitter and 9 for a transceiver. Only the
// receiver may not submit and gets 0x04, ESME_RINVBNDSTS. The refusal must not end the session,
// which the second bind and the enquire_link then show on the same connection.
TEST_F(SmppServerSessionTest, WhatTheBindDoesNotAllowIsRefusedWithSmppsStatuses) {
  StoreAccount({"strict"});
  const struct {
    uint32_t bind;
    uint32_t submitStatus;  // of a submit_sm on that bind
  } binds[] = {{0x00000001, 0x04}, {0x00000002, 0x00}, {0x00000009, 0x00}};
  for (const auto& b : binds) {
    SCOPED_TRACE(b.bind);
    int error = 0;
    const Socket raw = TcpConnect("127.0.0.1", port_, 2000, &error);
    ASSERT_NE(raw, kInvalidSocket);
    SendRaw(raw, BindPdu(b.bind, "strict", "S3cret"));
    RawPduHeader h;
    ASSERT_TRUE(NextRawPdu(raw, h));
    ASSERT_EQ(h.status, 0u);
    SendRaw(raw, PayloadSubmitPdu(2, 10));
    ASSERT_TRUE(NextRawPdu(raw, h, 5000));
    EXPECT_EQ(h.command, 0x80000004u);
    EXPECT_EQ(h.status, b.submitStatus);
    EXPECT_EQ(h.sequence, 2u);
    // A second bind on the connection: ESME_RALYBND, and the session goes on.
    SendRaw(raw, BindPdu(0x00000002, "strict", "S3cret"));
    ASSERT_TRUE(NextRawPdu(raw, h));
    EXPECT_EQ(h.command, 0x80000002u);
    EXPECT_EQ(h.status, 0x05u);
    SendRaw(raw, RawPdu(0x00000015, 3, {}));
    ASSERT_TRUE(NextRawPdu(raw, h));
    EXPECT_EQ(h.command, 0x80000015u);
    CloseSocket(raw);
    // Waits until only the listener is left, so that each kind of bind starts without a session of
    // the one before.
    EXPECT_TRUE(WaitFor([] { return GetActiveThreadCount() == 1; }, 5000));
  }
}

// The message ids of queue files under "Q/" now (file names without extension).
std::vector<std::string> QueuedIds(const std::string& home) {
  std::vector<std::string> ids;
  std::error_code error;
  // The queue may change while it is walked. With the error code a directory that vanishes ends
  // the walk and does not throw, so the list then holds what was found up to that point.
  for (fs::recursive_directory_iterator it(home + "Q", error), end; !error && it != end;
       it.increment(error)) {
    if (it->is_regular_file()) ids.push_back(it->path().stem().string());
  }
  return ids;
}

// A window sent in one write is answered in the order of its requests, and
// every accepted submission names a file that is in the queue by the time
// its response can be read.  An enquire_link and a malformed submission in
// the middle, and a last submission whose bytes come in two parts, keep
// their places in the order.
TEST_F(SmppServerSessionTest, AWindowIsAnsweredInOrderEachAfterItsFileIsQueued) {
  // The sequence numbers are the measure of the order: 100 to 128 go out in one write and 129
  // follows in two parts. Number 109 is the enquire_link and 117 the malformed submission, whose
  // body is a single zero byte and so ends long before the mandatory fields do.
  StoreAccount({"window"});
  int error = 0;
  const Socket raw = TcpConnect("127.0.0.1", port_, 2000, &error);
  ASSERT_NE(raw, kInvalidSocket);
  SendRaw(raw, BindPdu(0x00000002, "window", "S3cret"));
  RawPduHeader bound;
  ASSERT_TRUE(NextRawPdu(raw, bound));
  ASSERT_EQ(bound.status, 0u);

  constexpr uint32_t kFirst = 100;
  constexpr uint32_t kCount = 30;
  constexpr uint32_t kEnquire = kFirst + 9;
  constexpr uint32_t kMalformed = kFirst + 17;
  std::vector<uint8_t> window;
  for (uint32_t sequence = kFirst; sequence < kFirst + kCount - 1; ++sequence) {
    std::vector<uint8_t> pdu = sequence == kEnquire     ? RawPdu(0x00000015, sequence, {})
                               : sequence == kMalformed ? RawPdu(0x00000004, sequence, {0})
                                                        : PayloadSubmitPdu(sequence, 10);
    window.insert(window.end(), pdu.begin(), pdu.end());
  }
  SendRaw(raw, window);
  // The first 20 bytes are the whole header and four bytes of the body. The pause gives the server
  // time to read that much and find the PDU incomplete; it has to keep the part and join the rest
  // to it.
  const std::vector<uint8_t> last = PayloadSubmitPdu(kFirst + kCount - 1, 10);
  SendRaw(raw, std::vector<uint8_t>(last.begin(), last.begin() + 20));
  SleepMs(200);
  SendRaw(raw, std::vector<uint8_t>(last.begin() + 20, last.end()));

  for (uint32_t sequence = kFirst; sequence < kFirst + kCount; ++sequence) {
    SCOPED_TRACE(sequence);
    // Header and body are read separately here because the body of a submit_sm_resp carries the
    // message id. The header is four big-endian words: length at 0, command at 4, status at 8,
    // sequence at 12. The length includes the header, so a PDU of 16 bytes has an empty body.
    uint8_t header[16];
    ASSERT_TRUE(ReadExactly(raw, header, sizeof header, 5000));
    auto word = [&header](int at) {
      return (uint32_t{header[at]} << 24) | (uint32_t{header[at + 1]} << 16) |
             (uint32_t{header[at + 2]} << 8) | header[at + 3];
    };
    std::vector<uint8_t> body(word(0) - 16);
    ASSERT_TRUE(body.empty() || ReadExactly(raw, body.data(), body.size(), 5000));
    EXPECT_EQ(word(12), sequence);
    if (sequence == kEnquire) {
      EXPECT_EQ(word(4), 0x80000015u);
      continue;
    }
    EXPECT_EQ(word(4), 0x80000004u);
    if (sequence == kMalformed) {
      EXPECT_NE(word(8), 0u);
      continue;
    }
    ASSERT_EQ(word(8), 0u);
    // The id is a C string inside the body. The bounded search keeps the read within the body even
    // if the terminator is not there.
    const std::string id(reinterpret_cast<const char*>(body.data()),
                         strnlen(reinterpret_cast<const char*>(body.data()), body.size()));
    ASSERT_FALSE(id.empty());
    // Looked up once and without a wait on purpose: the file has to be in the queue before the
    // response can be read, and polling would hide a response sent too early.
    const std::vector<std::string> ids = QueuedIds(home_);
    EXPECT_NE(std::find(ids.begin(), ids.end(), id), ids.end()) << id << " is not queued";
  }
  CloseSocket(raw);
}

// The session's record carries the account's forced sender and rate as the
// bind found them; the next bind takes them as they stand then, also once
// the account no longer has them.
TEST_F(SmppServerSessionTest, EachBindTakesTheForcedSenderAndRateAsTheAccountHasThem) {
  struct Case {
    const char* forced;
    const char* throughput;
    int32_t intervalMs;
  };
  // The order matters. The second case clears both values, so a sender or rate left over from the
  // first bind would show, and the third sets a sender without a rate. For "4/1" the interval is
  // 1000 / 4 = 250 ms.
  const Case cases[] = {{"Info,Help", "4/1", 250}, {"", "", 0}, {"Other", "", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.forced);
    AccountSpec spec{"rebind"};
    spec.forcedSender = c.forced;
    spec.throughput = c.throughput;
    StoreAccount(spec);
    int error = 0;
    const Socket raw = TcpConnect("127.0.0.1", port_, 2000, &error);
    ASSERT_NE(raw, kInvalidSocket);
    SendRaw(raw, BindPdu(0x00000002, "rebind", "S3cret"));
    RawPduHeader bound;
    ASSERT_TRUE(NextRawPdu(raw, bound));
    ASSERT_EQ(bound.status, 0u);
    const AccountRecord* record = FindAccountRecord("rebind");
    ASSERT_NE(record, nullptr);
    // Read as soon as the bind is answered, so the session has to fill in the record before it
    // sends the response.
    EXPECT_STREQ(record->forcedSender, c.forced);
    EXPECT_EQ(record->smppIntervalMs.load(), c.intervalMs);
    CloseSocket(raw);
    // The next case stores the account anew and binds again; waiting for the flag to go keeps this
    // session from still being bound at that point.
    ASSERT_TRUE(WaitFor([] { return !HasFlagEnding("-S-rebind.FLG"); }, 10000));
  }
}

}  // namespace

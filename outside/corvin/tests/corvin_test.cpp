// Corvin as the gateway loads it (libcorvin.so through GetCorvinLibrary),
// against python3's ssl module as the other end, with a test authority and
// server certificates made by the openssl command.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/base/library_binding.h"
#include "platform/sockets.h"
#include "testing/peers.h"
#include "testing/python_peer.h"
#include "testing/test_home.h"

namespace {

namespace fs = std::filesystem;

constexpr size_t kErrorSize = 2048;
const std::string kPeerScript = QUOR_TEST_DATA "/tls_peer.py";

bool Runs(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// The whole program's QUOR_HOME, the loader pointed at the fresh build, and
// the certificates: an authority "ca", and two server certificates it
// signed, "named" for DNS:localhost and "addressed" for DNS:localhost and
// IP:127.0.0.1, each with its key ("<name>.key"), plus "locked.key", the
// addressed key under a password.
class CorvinEnvironment : public TestHomeEnvironment {
 public:
  CorvinEnvironment() : TestHomeEnvironment("corvin") {}
  void SetUp() override {
    TestHomeEnvironment::SetUp();
    setenv("QUOR_LIB_DIR", QUOR_BIN_DIR, 1);
    certs_ = Home() + "/certs/";
    fs::create_directories(certs_);
    peersPresent_ = PythonModuleInstalled("ssl") && Runs("openssl version") && MakeCertificates();
  }
  const std::string& Certs() const { return certs_; }
  bool PeersPresent() const { return peersPresent_; }

 private:
  bool MakeCertificates() {
    const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes";
    std::ofstream(certs_ + "named.ext") << "subjectAltName=DNS:localhost\n"
                                           "extendedKeyUsage=serverAuth\n";
    std::ofstream(certs_ + "addressed.ext") << "subjectAltName=DNS:localhost,IP:127.0.0.1\n"
                                               "extendedKeyUsage=serverAuth\n";
    std::string script = "cd '" + certs_ + "' && openssl req -x509" + ec +
                         " -keyout ca.key -out ca.pem -days 2 -subj '/CN=Corvin Test CA'"
                         " -addext basicConstraints=critical,CA:TRUE"
                         " -addext keyUsage=critical,keyCertSign,cRLSign";
    int serial = 2;
    for (const char* name : {"named", "addressed"}) {
      const std::string n = name;
      script += " && openssl req -new" + ec + " -keyout " + n + ".key -out " + n +
                ".csr -subj /CN=localhost && openssl x509 -req -in " + n +
                ".csr -CA ca.pem -CAkey ca.key -days 2 -set_serial " + std::to_string(serial++) +
                " -extfile " + n + ".ext -out " + n + ".pem";
    }
    script += " && openssl pkey -in addressed.key -aes256 -passout pass:secret -out locked.key";
    return Runs(script);
  }

  std::string certs_;
  bool peersPresent_ = false;
};

auto* const gEnvironment =
    static_cast<CorvinEnvironment*>(::testing::AddGlobalTestEnvironment(new CorvinEnvironment));

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// A connected socket and the session on it, both released on every way out.
struct Link {
  const CorvinLibrary* corvin = nullptr;
  Socket socket = kInvalidSocket;
  void* session = nullptr;
  std::string text;  // what the error buffer said

  Link() = default;
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;
  ~Link() {
    if (session != nullptr) corvin->sslFreeSession(session);
    if (socket != kInvalidSocket) CloseSocket(socket);
  }
};

class CorvinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    corvin_ = GetCorvinLibrary();
    ASSERT_NE(corvin_, nullptr) << "libcorvin.so not bound from " QUOR_BIN_DIR;
    ASSERT_NE(corvin_->sslInitClientSession, nullptr) << "sslInitClientSession not exported";
    ASSERT_EQ(corvin_->sslInitLib(), 1);
    home_ = gEnvironment->Home() + "/";
    fs::create_directories(home_ + "PRIVATE");
    fs::remove(TrustedFile());
    fs::remove(ServerFile());
  }
  void TearDown() override {
    for (PythonPeer& peer : peers_) StopPythonPeer(peer);
  }

  std::string TrustedFile() const { return home_ + "TRUSTED.PEM"; }
  std::string ServerFile() const { return home_ + "PRIVATE/SERVER.PEM"; }
  std::string Cert(const std::string& file) const { return gEnvironment->Certs() + file; }
  void Trust() const { WriteFile(TrustedFile(), ReadFile(Cert("ca.pem"))); }

  // A python TLS server with the certificate `name`; its port.
  uint16_t StartServer(const std::string& name) {
    peers_.emplace_back();
    StartPythonPeer(kPeerScript, {"server", Cert(name + ".pem"), Cert(name + ".key")},
                    peers_.back());
    return peers_.back().port;
  }

  // Connects and opens a client session: with `host` through
  // sslInitClientSession, without through sslInitSession.
  void Open(Link& link, uint16_t port, const char* host, int verify = 1) const {
    link.corvin = corvin_;
    int error = 0;
    link.socket = TcpConnect("127.0.0.1", port, 2000, &error);
    ASSERT_NE(link.socket, kInvalidSocket) << "connect: " << error;
    // A receive that waits for what never comes fails the test, not hangs it.
    const timeval limit{10, 0};
    ASSERT_EQ(setsockopt(link.socket, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit), 0);
    char text[kErrorSize];
    std::memset(text, 'x', sizeof text);
    link.session = host != nullptr ? corvin_->sslInitClientSession(link.socket, host, verify, text)
                                   : corvin_->sslInitSession(link.socket, text);
    ASSERT_LT(strnlen(text, sizeof text), sizeof text) << "error text not terminated";
    link.text = text;
  }

  // Exactly `count` bytes from the session, fewer when it ends first.
  std::string Receive(void* session, size_t count) const {
    std::string got;
    char buffer[4096];
    while (got.size() < count) {
      const size_t want = std::min(sizeof buffer, count - got.size());
      const int n = corvin_->sslRecv(session, buffer, static_cast<int>(want));
      if (n <= 0) break;
      got.append(buffer, static_cast<size_t>(n));
    }
    return got;
  }

  bool Send(void* session, const std::string& bytes) const {
    return corvin_->sslSend(session, bytes.data(), static_cast<int>(bytes.size())) ==
           static_cast<int>(bytes.size());
  }

  const CorvinLibrary* corvin_ = nullptr;
  std::string home_;
  std::vector<PythonPeer> peers_;
};

// Tests that talk to python3 and need the certificates.
class CorvinPeerTest : public CorvinTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(CorvinTest::SetUp());
    if (!gEnvironment->PeersPresent())
      SKIP_WITHOUT_PEER("python3 with ssl, or the openssl command");
  }
};

TEST_F(CorvinPeerTest, EchoesBothWaysAndCountsWhatARecordStillHolds) {
  Trust();
  const uint16_t port = StartServer("addressed");
  Link link;
  ASSERT_NO_FATAL_FAILURE(Open(link, port, "localhost"));
  ASSERT_NE(link.session, nullptr) << link.text;
  EXPECT_NE(link.text.find("TLSv1."), std::string::npos) << link.text;
  ASSERT_TRUE(Send(link.session, "sni"));
  EXPECT_EQ(Receive(link.session, 9), "localhost") << "the server name sent";

  ASSERT_TRUE(Send(link.session, "hello"));
  EXPECT_EQ(Receive(link.session, 5), "hello");
  EXPECT_EQ(corvin_->sslDataPending(link.session), 0);

  // The peer writes two records; reading into the first leaves its rest
  // decrypted and waiting, and only that: the second is still on the socket.
  ASSERT_TRUE(Send(link.session, "two"));
  EXPECT_EQ(Receive(link.session, 2), "fi");
  EXPECT_EQ(corvin_->sslDataPending(link.session), 10);
  char rest[64];
  EXPECT_EQ(corvin_->sslRecv(link.session, rest, sizeof rest), 10);
  EXPECT_EQ(std::string(rest, 10), "rst-record");
  EXPECT_EQ(corvin_->sslDataPending(link.session), 0);
  EXPECT_EQ(WaitReadable(link.socket, 5000), 1);
  EXPECT_EQ(Receive(link.session, 6), "second");

  // A receive ends at the socket's own time-out, and the session lives on.
  const timeval shortLimit{0, 300000};
  ASSERT_EQ(setsockopt(link.socket, SOL_SOCKET, SO_RCVTIMEO, &shortLimit, sizeof shortLimit), 0);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(corvin_->sslRecv(link.session, rest, sizeof rest), -1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  EXPECT_EQ(corvin_->sslDataPending(link.session), 0);
  ASSERT_TRUE(Send(link.session, "again"));
  EXPECT_EQ(Receive(link.session, 5), "again");
}

// Three sessions at once, each sending far more than the socket buffers
// hold to a peer that first pauses, while another thread reads the echo: a
// send that is not carried through to the end, or two sessions that share
// state, shows here.
TEST_F(CorvinPeerTest, BigSendsWhileOtherThreadsReceive) {
  Trust();
  const uint16_t port = StartServer("addressed");
  constexpr size_t kBytes = 768 * 1024;
  constexpr int kSessions = 3;
  Link links[kSessions];
  std::string payloads[kSessions];
  std::string echoes[kSessions];
  int sent[kSessions] = {};
  for (int i = 0; i < kSessions; ++i) {
    ASSERT_NO_FATAL_FAILURE(Open(links[i], port, "localhost"));
    ASSERT_NE(links[i].session, nullptr) << links[i].text;
    ASSERT_EQ(SetSocketBuffers(links[i].socket, 0, 65536), 1);
    payloads[i].resize(kBytes);
    for (size_t k = 0; k < kBytes; ++k) payloads[i][k] = static_cast<char>('a' + (k * 7 + i) % 26);
  }
  std::vector<std::thread> threads;
  for (int i = 0; i < kSessions; ++i) {
    threads.emplace_back([&, i] {
      if (!Send(links[i].session, "pause")) return;
      sent[i] = corvin_->sslSend(links[i].session, payloads[i].data(), static_cast<int>(kBytes));
    });
    threads.emplace_back([&, i] { echoes[i] = Receive(links[i].session, kBytes); });
  }
  for (std::thread& t : threads) t.join();
  for (int i = 0; i < kSessions; ++i) {
    EXPECT_EQ(sent[i], static_cast<int>(kBytes)) << "session " << i;
    EXPECT_TRUE(echoes[i] == payloads[i])
        << "session " << i << " echoed " << echoes[i].size() << " bytes, not its own";
  }
}

TEST_F(CorvinPeerTest, VerificationDecidesWhichServersAreTaken) {
  enum class TrustFile { kNone, kAuthority, kGarbage };
  struct Case {
    const char* what;
    TrustFile trust;
    const char* server;  // its certificate
    const char* host;    // null: sslInitSession, checked against the address
    int verify;
    const char* refusal;  // null: taken
  };
  const Case cases[] = {
      {"authority not trusted", TrustFile::kNone, "addressed", "localhost", 1,
       "certificate verify failed: unable to get local issuer certificate"},
      {"authority in TRUSTED.PEM", TrustFile::kAuthority, "addressed", "localhost", 1, nullptr},
      {"another host name", TrustFile::kAuthority, "addressed", "wrong.example", 1,
       "certificate verify failed: hostname mismatch"},
      {"address in the certificate", TrustFile::kAuthority, "addressed", nullptr, 1, nullptr},
      {"address not in the certificate", TrustFile::kAuthority, "named", nullptr, 1,
       "certificate verify failed: IP address mismatch"},
      {"verification off", TrustFile::kNone, "named", "wrong.example", 0, nullptr},
      {"TRUSTED.PEM unreadable", TrustFile::kGarbage, "addressed", "localhost", 1,
       "TRUSTED.PEM could not be read"},
  };
  const uint16_t named = StartServer("named");
  const uint16_t addressed = StartServer("addressed");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(TrustedFile());
    if (c.trust == TrustFile::kAuthority) Trust();
    if (c.trust == TrustFile::kGarbage) WriteFile(TrustedFile(), "not a certificate\n");
    Link link;
    ASSERT_NO_FATAL_FAILURE(
        Open(link, std::string(c.server) == "named" ? named : addressed, c.host, c.verify));
    if (c.refusal != nullptr) {
      EXPECT_EQ(link.session, nullptr);
      EXPECT_NE(link.text.find(c.refusal), std::string::npos) << link.text;
      continue;
    }
    ASSERT_NE(link.session, nullptr) << link.text;
    EXPECT_TRUE(Send(link.session, "ok?"));
    EXPECT_EQ(Receive(link.session, 3), "ok?");
  }
}

TEST_F(CorvinPeerTest, CleanCloseReadsAsZeroAndACutConnectionAsError) {
  Trust();
  const uint16_t port = StartServer("addressed");
  char buffer[16];

  Link clean;
  ASSERT_NO_FATAL_FAILURE(Open(clean, port, "localhost"));
  ASSERT_NE(clean.session, nullptr) << clean.text;
  ASSERT_TRUE(Send(clean.session, "close"));
  EXPECT_EQ(corvin_->sslRecv(clean.session, buffer, sizeof buffer), 0);
  EXPECT_EQ(corvin_->sslRecv(clean.session, buffer, sizeof buffer), 0) << "asked again";
  EXPECT_EQ(corvin_->sslDataPending(clean.session), 0);

  // No close_notify: what came may be cut short, so it is not an end.
  Link cut;
  ASSERT_NO_FATAL_FAILURE(Open(cut, port, "localhost"));
  ASSERT_NE(cut.session, nullptr) << cut.text;
  ASSERT_TRUE(Send(cut.session, "drop"));
  EXPECT_EQ(corvin_->sslRecv(cut.session, buffer, sizeof buffer), -1);
  EXPECT_EQ(corvin_->sslDataPending(cut.session), -1);
  EXPECT_EQ(corvin_->sslSend(cut.session, "x", 1), -1);

  // Writing into a connection the peer has closed fails; it does not end
  // the process with SIGPIPE.
  Link gone;
  ASSERT_NO_FATAL_FAILURE(Open(gone, port, "localhost"));
  ASSERT_NE(gone.session, nullptr) << gone.text;
  ASSERT_TRUE(Send(gone.session, "drop"));
  ASSERT_EQ(WaitReadable(gone.socket, 5000), 1);
  int result = 0;
  for (int attempt = 0; attempt < 50 && result != -1; ++attempt) {
    result = corvin_->sslSend(gone.session, "more", 4);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(result, -1);
}

// A loopback connection whose far end the test holds itself.
struct LoopbackPair {
  Socket listener = kInvalidSocket;
  Socket near = kInvalidSocket;
  Socket far = kInvalidSocket;
  ~LoopbackPair() {
    for (Socket s : {near, far, listener}) {
      if (s != kInvalidSocket) CloseSocket(s);
    }
  }
};

void Listen(LoopbackPair& pair) {
  int stage = 0;
  int error = 0;
  pair.listener = TcpListen("127.0.0.1", 0, 4, &stage, &error);
  ASSERT_NE(pair.listener, kInvalidSocket) << stage << " " << error;
}

void Connect(LoopbackPair& pair) {
  int error = 0;
  pair.near = TcpConnect("127.0.0.1", SocketLocalPort(pair.listener), 2000, &error);
  ASSERT_NE(pair.near, kInvalidSocket) << error;
}

// The time limit, shortened through the environment for the test.
TEST_F(CorvinTest, HandshakeGivesUpOnAPeerThatNeverSpeaksTls) {
  setenv("QUOR_TLS_HANDSHAKE_MS", "300", 1);
  char error[kErrorSize];

  // The connection is made by the kernel and never even accepted.
  LoopbackPair silent;
  ASSERT_NO_FATAL_FAILURE(Listen(silent));
  ASSERT_NO_FATAL_FAILURE(Connect(silent));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(corvin_->sslInitSession(silent.near, error), nullptr);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_STREQ(error, "handshake timed out after 300 ms");
  EXPECT_GE(took, std::chrono::milliseconds(250));
  EXPECT_LT(took, std::chrono::seconds(5));

  // A peer that hangs up at once fails at once, with its own reason.
  LoopbackPair hangUp;
  ASSERT_NO_FATAL_FAILURE(Listen(hangUp));
  ASSERT_NO_FATAL_FAILURE(Connect(hangUp));
  hangUp.far = AcceptConnection(hangUp.listener);
  ASSERT_NE(hangUp.far, kInvalidSocket);
  CloseSocket(hangUp.far);
  hangUp.far = kInvalidSocket;
  EXPECT_EQ(corvin_->sslInitClientSession(hangUp.near, "localhost", 1, error), nullptr);
  EXPECT_STREQ(error, "handshake failed: unexpected eof while reading");
  unsetenv("QUOR_TLS_HANDSHAKE_MS");
}

TEST_F(CorvinTest, CallsWithoutAUsableSessionFailCleanly) {
  char buffer[8] = "";
  EXPECT_EQ(corvin_->sslSend(nullptr, "x", 1), -1);
  EXPECT_EQ(corvin_->sslRecv(nullptr, buffer, sizeof buffer), -1);
  EXPECT_EQ(corvin_->sslDataPending(nullptr), -1);
  corvin_->sslFreeSession(nullptr);

  char error[kErrorSize];
  EXPECT_EQ(corvin_->sslInitSession(kInvalidSocket, error), nullptr);
  EXPECT_STREQ(error, "no socket");
  const Socket unconnected = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(unconnected, 0);
  EXPECT_EQ(corvin_->sslInitSession(unconnected, error), nullptr);
  EXPECT_EQ(std::string(error).rfind("the socket has no connected peer", 0), 0u) << error;
  close(unconnected);

  // Verification needs something to check the certificate against.
  LoopbackPair pair;
  ASSERT_NO_FATAL_FAILURE(Listen(pair));
  ASSERT_NO_FATAL_FAILURE(Connect(pair));
  EXPECT_EQ(corvin_->sslInitClientSession(pair.near, "", 1, error), nullptr);
  EXPECT_STREQ(error, "no host name or address to check the certificate against");

  // Released and started again, the library still makes sessions.
  corvin_->sslTermLib();
  corvin_->sslTermLib();
  EXPECT_EQ(corvin_->sslInitLib(), 1);
  EXPECT_EQ(corvin_->sslInitLib(), 1);
}

TEST_F(CorvinPeerTest, ServerSessionsNeedAUsableServerPem) {
  EXPECT_EQ(corvin_->sslSignedCertExists(), 0);
  // A generated certificate is a SERVER.PEM (the configuration program's
  // tests check it with openssl); without a host nothing is made.
  EXPECT_EQ(corvin_->sslGenerateCertificate("DE", "", "", "", "", "", "", ""), 0);
  EXPECT_EQ(corvin_->sslServerCertExists(), 0);
  EXPECT_EQ(corvin_->sslGenerateCertificate("DE", "", "", "", "", "localhost", "", ""), 1);
  EXPECT_EQ(corvin_->sslServerCertExists(), 1);
  EXPECT_EQ(corvin_->sslSignedCertExists(), 0);
  ASSERT_EQ(std::remove(ServerFile().c_str()), 0);
  char error[kErrorSize];

  EXPECT_EQ(corvin_->sslServerCertExists(), 0);
  {
    LoopbackPair pair;
    ASSERT_NO_FATAL_FAILURE(Listen(pair));
    ASSERT_NO_FATAL_FAILURE(Connect(pair));
    pair.far = AcceptConnection(pair.listener);
    EXPECT_EQ(corvin_->sslAcceptSession(pair.far, error), nullptr);
    EXPECT_NE(std::string(error).find("SERVER.PEM is missing"), std::string::npos) << error;

    // A key under a password is refused, not asked for.
    WriteFile(ServerFile(), ReadFile(Cert("addressed.pem")) + ReadFile(Cert("locked.key")));
    EXPECT_EQ(corvin_->sslServerCertExists(), 1);
    EXPECT_EQ(corvin_->sslAcceptSession(pair.far, error), nullptr);
    EXPECT_NE(std::string(error).find("could not be used"), std::string::npos) << error;
  }

  WriteFile(ServerFile(), ReadFile(Cert("addressed.pem")) + ReadFile(Cert("addressed.key")));
  LoopbackPair pair;
  ASSERT_NO_FATAL_FAILURE(Listen(pair));
  peers_.emplace_back();
  ASSERT_NO_FATAL_FAILURE(StartPythonPeer(
      kPeerScript,
      {"client", std::to_string(SocketLocalPort(pair.listener)), Cert("ca.pem"), "localhost"},
      peers_.back()));
  ASSERT_EQ(WaitReadable(pair.listener, 10000), 1);
  pair.far = AcceptConnection(pair.listener);
  ASSERT_NE(pair.far, kInvalidSocket);
  Link server;
  server.corvin = corvin_;
  server.session = corvin_->sslAcceptSession(pair.far, error);
  ASSERT_NE(server.session, nullptr) << error;
  EXPECT_NE(std::string(error).find("TLSv1."), std::string::npos) << error;
  // The python client sends only once it verified this certificate.
  EXPECT_EQ(Receive(server.session, 4), "ping");
  ASSERT_TRUE(Send(server.session, "pong"));
  EXPECT_EQ(Receive(server.session, 8), "got:pong");
}

}  // namespace

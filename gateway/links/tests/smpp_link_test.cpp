// The SMPP link's connection and login against npm's smpp SMSC on loopback,
// through libkerrin.so as the gateway binds it.
#include "gateway/links/smpp_link.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "core/base/library_binding.h"
#include "outside/halden/halden.h"
#include "testing/peers.h"
#include "testing/smpp_peer.h"
#include "testing/test_home.h"

namespace {

// Runs the link's connect and login code against a live SMSC process and checks both ends: the
// returned error text and session on this side, and the PDUs the peer recorded on the other. SetUp
// writes a settings file into a temporary home and binds the library; StartSmsc then starts the
// peer and derives the link name from its port. Tests pass that name, a settings object and the
// shared session to ConnectSmppLink, where an empty result means success. TearDown closes the link
// before it stops the peer and removes the home.
class SmppLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!SmppPeerAvailable()) SKIP_WITHOUT_PEER("node with npm's smpp package");
    home_ = MakeTestHome("smpp-link");
    ASSERT_FALSE(home_.empty());
    std::ofstream(home_ + "/TOLVA.INI") << "[SMPP]\r\nCommandTimeout=3\r\n";
    SMSIniSetFilename((home_ + "/TOLVA.INI").c_str());
    setenv("QUOR_LIB_DIR", QUOR_BIN_DIR, 1);
    // A static local runs the binding once per process and later tests reuse its result, so
    // QUOR_LIB_DIR has to be set before this line is first reached.
    static const int bound = BindKerrinLibrary();
    ASSERT_EQ(bound, 1);
  }
  void TearDown() override {
    // TearDown runs after a skipped SetUp too; link_ is then still empty and there is no link to
    // close.
    if (!link_.empty()) CloseSmppLink(link_, session_);
    peer_.Stop();
    RemoveTestHome(home_);
  }
  void StartSmsc(const std::vector<std::string>& options = {}) {
    ASSERT_TRUE(peer_.Start("smsc", options));
    // The peer's port is known only once it has started, so the name is built here and changes
    // with every start.
    link_ = "SMPP - 127.0.0.1:" + std::to_string(peer_.port());
  }

  std::string home_;
  SmppPeer peer_;
  std::string link_;
  SmppLinkSession session_;
};

TEST_F(SmppLinkTest, TheLinkBindsAsItsSettingsSay) {
  struct Case {
    const char* name;
    bool receiveOnly, singleConnection;
    uint32_t version;
    const char* command;
  };
  const Case cases[] = {{"transmitter", false, false, 0x34, "bind_transmitter"},
                        {"transceiver", false, true, 0x34, "bind_transceiver"},
                        {"receive only", true, false, 0x33, "bind_receiver"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(StartSmsc());
    SmppLinkSettings s;
    s.userName = "quor";
    s.password = "Secret";
    s.systemType = "VMA";
    s.receiveOnly = c.receiveOnly;
    s.receiveSingleConnection = c.singleConnection;
    s.smppVersion = c.version;
    EXPECT_EQ(ConnectSmppLink(link_, s, session_), "");
    EXPECT_TRUE(session_.bound);
    SmppPeerLine bind;
    ASSERT_TRUE(peer_.NextOf("PDU", bind, c.command));
    EXPECT_EQ(bind.Get("system_id"), "quor");
    EXPECT_EQ(bind.Get("password"), "Secret");
    EXPECT_EQ(bind.Get("system_type"), "VMA");
    EXPECT_EQ(bind.Number("interface_version"), static_cast<long>(c.version));
    // The close comes before peer_.Stop(), as the peer must still be running to receive and record
    // the unbind.
    CloseSmppLink(link_, session_);
    SmppPeerLine unbind;
    EXPECT_TRUE(peer_.NextOf("PDU", unbind, "unbind"));
    peer_.Stop();
  }
}

TEST_F(SmppLinkTest, SenderPortBindsTheLocalPortAndChoosesTheServerPort) {
  ASSERT_NO_FATAL_FAILURE(StartSmsc());
  // The name says port 1; the server half of SenderPort says the SMSC's.
  const std::string named = "SMPP - 127.0.0.1:1";
  int stage = 0, error = 0;
  // Listening on port 0 makes the system pick a free port. The probe is closed again so that the
  // link can bind that same number as its local port.
  const Socket probe = TcpListen("127.0.0.1", 0, 1, &stage, &error);
  const uint16_t local = SocketLocalPort(probe);
  CloseSocket(probe);
  SmppLinkSettings s;
  s.senderLocalPort = local;
  s.senderServerPort = peer_.port();
  // TearDown closes by link_, so it must hold the name this test connects under and not the one
  // StartSmsc made.
  link_ = named;
  ASSERT_EQ(ConnectSmppLink(named, s, session_), "");
  EXPECT_EQ(SocketLocalPort(session_.socket), local);
  EXPECT_EQ(session_.port, peer_.port());
}

TEST_F(SmppLinkTest, FailuresSayWhatFailed) {
  // The peer answers the bind with status 13, which the expected text shows as 0x0D with its SMPP
  // name.
  ASSERT_NO_FATAL_FAILURE(StartSmsc({"bind_status=13"}));
  SmppLinkSettings s;
  EXPECT_EQ(ConnectSmppLink(link_, s, session_),
            "SMPP Failure -- Unable to login to SMPP server with specified parameters:  "
            "ERROR: Bind Failed - ESME_RBINDFAIL (0x0D)");
  EXPECT_EQ(session_.socket, kInvalidSocket);
  // Taken before the stop, since the second expected text names the port on which nothing listens
  // any more.
  const uint16_t port = peer_.port();
  peer_.Stop();
  EXPECT_EQ(
      ConnectSmppLink(link_, s, session_),
      "SMPP Failure -- Unable to connect to SMPP server at 127.0.0.1:" + std::to_string(port));
}

TEST_F(SmppLinkTest, ATlsLinkVerifiesItsSmscAndNeverFallsBackToClearText) {
  REQUIRE_PEER("openssl");
  const std::string make =
      "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1"
      " -addext subjectAltName=IP:127.0.0.1 -keyout " +
      home_ + "/key.pem -out " + home_ + "/cert.pem > /dev/null 2>&1";
  ASSERT_EQ(std::system(make.c_str()), 0);
  ASSERT_NO_FATAL_FAILURE(
      StartSmsc({"tls_cert=" + home_ + "/cert.pem", "tls_key=" + home_ + "/key.pem"}));
  SmppLinkSettings s;
  s.useSSL = true;
  // Not trusted yet: no session, and no bind in clear text either.
  EXPECT_EQ(
      ConnectSmppLink(link_, s, session_)
          .rfind("SMPP Failure -- Unable to negotiate SSL/TLS connection with SMPP server at", 0),
      0u);
  SmppPeerLine line;
  // The 300 ms wait gives a bind sent in clear text time to show up before its absence is
  // accepted.
  EXPECT_FALSE(peer_.NextOf("PDU", line, "bind_transmitter", 300));
  // Trusted: the bind goes through the TLS session.
  ASSERT_EQ(std::system(("cp " + home_ + "/cert.pem " + home_ + "/TRUSTED.PEM").c_str()), 0);
  // Same link, settings and SMSC as in the refused attempt: the certificate copied to TRUSTED.PEM
  // is the one thing that changed.
  ASSERT_EQ(ConnectSmppLink(link_, s, session_), "");
  EXPECT_NE(session_.tls, nullptr);
  EXPECT_TRUE(peer_.NextOf("PDU", line, "bind_transmitter"));
}

}  // namespace

// A whole SMPP session over TLS: libkerrin.so sends and reads through the
// Corvin session its caller opened, against npm's smpp SMSC behind node's
// TLS server with a certificate the test makes and trusts.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "smpp/tests/kerrin_fixture.h"
#include "testing/peers.h"

namespace {

std::vector<std::string> gTexts;
int KeepText(const char*, const char*, const char*, int, int, const char*, const char* data,
             uint32_t, int, const char*, char*) {
  gTexts.push_back(data);
  return 1;
}

class TlsSessionTest : public KerrinPeerTest {
 protected:
  void SetUp() override {
    KerrinPeerTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    REQUIRE_PEER("openssl");
    const std::string make =
        "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost"
        " -addext subjectAltName=DNS:localhost -keyout " +
        home_ + "/key.pem -out " + home_ + "/cert.pem > /dev/null 2>&1";
    ASSERT_EQ(std::system(make.c_str()), 0);
    ASSERT_EQ(std::system(("cp " + home_ + "/cert.pem " + home_ + "/TRUSTED.PEM").c_str()), 0);
    corvin_ = GetCorvinLibrary();
    ASSERT_NE(corvin_, nullptr) << "libcorvin.so did not bind";
    ASSERT_NE(corvin_->sslInitClientSession, nullptr);
    gTexts.clear();
  }
  void TearDown() override {
    if (session_ != nullptr) corvin_->sslFreeSession(session_);
    KerrinPeerTest::TearDown();
  }
  const CorvinLibrary* corvin_ = nullptr;
  void* session_ = nullptr;
};

TEST_F(TlsSessionTest, BindSubmitDeliverAndUnbindOverTls) {
  ASSERT_NO_FATAL_FAILURE(
      Connect({"tls_cert=" + home_ + "/cert.pem", "tls_key=" + home_ + "/key.pem"}));
  char error[2048] = "";
  session_ = corvin_->sslInitClientSession(socket_, "localhost", 1, error);
  ASSERT_NE(session_, nullptr) << error;

  kerrin_->SMPPSetReceiveMessageCallback(KeepText);
  ASSERT_EQ(kerrin_->SMPPBind(socket_, session_, "", 0x34, 9, "quor", "secret", ""), 0);
  SmppPeerLine line;
  ASSERT_TRUE(peer_.NextOf("PDU", line, "bind_transceiver"));
  EXPECT_EQ(line.Get("password"), "secret");

  char id[150] = "";
  ASSERT_EQ(kerrin_->SMPPSubmitMessage(socket_, session_, "", 0, "+447700900123", "447700900456", 0,
                                       0, "", "Over TLS", 0, 0, id, "", nullptr),
            0);
  EXPECT_STREQ(id, "SMSC-1");
  ASSERT_TRUE(peer_.NextOf("PDU", line, "submit_sm"));
  EXPECT_EQ(line.Get("short_message"), "4F76657220544C53");

  // Two deliveries in one burst: the second waits decrypted inside TLS,
  // where only the session's pending count shows it.
  peer_.Send(R"({"send": "deliver_sm", "fields": {"short_message": {"hex": "6F6E65"}}})");
  peer_.Send(R"({"send": "deliver_sm", "fields": {"short_message": {"hex": "74776F"}}})");
  for (int i = 0; i < 10 && gTexts.size() < 2; ++i)
    kerrin_->SMPPYield(socket_, session_, "", 0, 1, nullptr);
  ASSERT_EQ(gTexts.size(), 2u);
  EXPECT_EQ(gTexts[0], "one");
  EXPECT_EQ(gTexts[1], "two");

  EXPECT_EQ(kerrin_->SMPPEnquireLink(socket_, session_, "", 0), 0);
  EXPECT_EQ(kerrin_->SMPPUnbind(socket_, session_, "", 0), 0);
  ASSERT_TRUE(peer_.NextOf("PDU", line, "unbind"));
}

TEST_F(TlsSessionTest, ATlsServerIsNotSpokenToInClearText) {
  ASSERT_NO_FATAL_FAILURE(
      Connect({"tls_cert=" + home_ + "/cert.pem", "tls_key=" + home_ + "/key.pem"}));
  // Without a session the bind goes out in clear text, which a TLS server
  // does not answer: the library reports no response, never success.
  WriteSettings("[SMPP]\r\nCommandTimeout=2\r\n");
  EXPECT_NE(kerrin_->SMPPBind(socket_, nullptr, "", 0x34, 9, "quor", "secret", ""), 0);
  SmppPeerLine line;
  EXPECT_FALSE(peer_.NextOf("PDU", line, "bind_transceiver", 500));
}

}  // namespace

// The MM7 exchange against python3's http.server as the MM7 server
// (tests/data/mm7_sink.py): the answers a server gives and the outcome each
// becomes, Digest with its one repeat and a growing count that the server's
// own RFC 7616 check accepts, Basic, the kept-alive connection and when it
// is let go, and https that never goes out plain.
#include "relay/connections/mm7_exchange.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/base/library_binding.h"
#include "core/base/socket_utils.h"
#include "outside/halden/halden.h"
#include "relay/connections/vasp_auth.h"
#include "testing/openssl_peer.h"
#include "testing/peers.h"
#include "testing/python_peer.h"
#include "testing/test_files.h"
#include "testing/test_home.h"
#include "testing/wait_for.h"

namespace {

// One home serves the whole run, so each test uses its own connection name and record directory to
// keep settings, stored challenges and recorded requests apart.
const auto* const kHome = static_cast<TestHomeEnvironment*>(
    ::testing::AddGlobalTestEnvironment(new TestHomeEnvironment("mm7x")));
const std::string kSink = std::string(QUOR_TEST_DATA) + "/mm7_sink.py";

// Holds what a run of exchanges shares: the Python server, the kept connection and the two flags
// the exchange reports back. gtest builds a new fixture for each test, so nothing here carries
// over to the next. StartSink has to come before Connection, which writes the server's port into
// the settings.
class Mm7Exchange : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!PeerInstalled("python3")) SKIP_WITHOUT_PEER("python3");
    // Named after the running test, so the counts of recorded requests include no other test's.
    record_ = kHome->Home() + "/" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::filesystem::create_directories(record_);
  }
  // gtest calls this after a skip in SetUp too, so the sink may never have been started and the
  // socket never opened.
  void TearDown() override {
    StopPythonPeer(sink_);
    CloseSocket(kept_.socket);
    kept_ = {};
  }

  // The record directory is the script's first argument; the options of the test follow it.
  void StartSink(const std::vector<std::string>& args) {
    std::vector<std::string> all = {record_};
    all.insert(all.end(), args.begin(), args.end());
    ASSERT_NO_FATAL_FAILURE(StartPythonPeer(kSink, all, sink_));
  }

  // Writes the connection's ini file and returns settings aimed at the sink. Calling it again with
  // the same name replaces the file, which is how a test changes an ini setting between two
  // exchanges.
  VaspOutSettings Connection(const std::string& name, const std::string& ini = "") {
    const std::string path = GetVaspOutIniPath(name);
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    // A stored challenge from an earlier run would alter the first request; removing a file that
    // is not there is no error.
    std::filesystem::remove(GetDigestIniPath(name));
    // MaxRecips starts at 2 so that lowering it to 1 can be seen. The temporary stream closes with
    // this statement, before an exchange can read the file.
    std::ofstream(path, std::ios::binary) << "[VASP]\r\nMaxRecips=2\r\n" << ini;
    VaspOutSettings settings;
    settings.name = name;
    settings.kind = VaspClientKind::kMM7;
    settings.server = "127.0.0.1:" + std::to_string(sink_.port) + "/mm7";
    settings.httpTimeout = 20;
    return settings;
  }

  // Sends one fixed request, as a delivery or as a delivery report, and returns how it was judged.
  // Several calls in one test behave like successive requests on one connection, because the link
  // points at the fixture's members and not at locals.
  Mm7Outcome Exchange(const VaspOutSettings& settings, bool report = false) {
    Mm7Request request;
    request.kind = report ? Mm7RequestKind::kDeliveryReport : Mm7RequestKind::kDeliver;
    request.envelope = "<env:Envelope/>";
    request.boundary = "b-1";
    request.body = "--b-1\r\nContent-Type: text/xml\r\n\r\n<env:Envelope/>\r\n--b-1--\r\n";
    Mm7Link link{&kept_, &closeAsked_, &reused_};
    Mm7Outcome outcome;
    ExchangeMm7Request(settings, Mm7Keys(), request, link, outcome);
    return outcome;
  }

  // The tests take the first entry as the first request and the last as the latest, so they rely
  // on the files being listed in order of arrival.
  std::vector<std::string> Heads() {
    std::vector<std::string> heads;
    for (const std::string& file : FilesBelow(record_, ".head"))
      heads.push_back(ReadTextFile(file));
    return heads;
  }

  std::string record_;
  PythonPeer sink_;
  // Carries the open socket from one exchange to the next; TearDown closes what is left.
  HttpKeptConnection kept_;
  // Set when a reply asks for the connection to be closed. Nothing in the fixture clears it again.
  bool closeAsked_ = false;
  // Tells whether the latest exchange went out over the connection kept from the one before.
  bool reused_ = false;
};

TEST_F(Mm7Exchange, EachAnswerOfTheServerBecomesItsOutcome) {
  // The server gives one scripted answer per request, in this order, so the words must line up
  // with the rows of the table below.
  StartSink({"--script", "1000,id,2001,4004,3003,http500,drop"});
  const VaspOutSettings settings = Connection("answers");
  const struct {
    Mm7OutcomeKind kind;
    const char* errorText;
    const char* statusText;
    const char* remoteId;
  } expected[] = {
      {Mm7OutcomeKind::kSent, "", "", ""},
      {Mm7OutcomeKind::kSent, "", "", "remote-2"},
      {Mm7OutcomeKind::kMessageFailure,
       "MM7 Retry Pending - MM7 returned StatusCode=2001;StatusText=\"text of 2001\"", "", ""},
      {Mm7OutcomeKind::kRejected,
       "FAILED - MM7 returned StatusCode=4004;StatusText=\"text of 4004\"", "text of 4004", ""},
      {Mm7OutcomeKind::kMessageFailure,
       "MM7 - got status code 3003 - multiple recipients not supported", "", ""},
      {Mm7OutcomeKind::kMessageFailure, "MM7 - got unknown response - HTTP status - 500 ", "", ""},
      {Mm7OutcomeKind::kMessageFailure, "MM7 - timeout waiting for response", "", ""},
  };
  for (const auto& e : expected) {
    const Mm7Outcome outcome = Exchange(settings);
    EXPECT_EQ(outcome.kind, e.kind) << e.errorText;
    // True even for the dropped request: a server that was reached but stayed silent differs from
    // one that could not be reached.
    EXPECT_TRUE(outcome.answered) << e.errorText;
    // Only the beginning is compared, so the reason phrase after "HTTP status - 500 " is left
    // open.
    EXPECT_EQ(outcome.errorText.substr(0, std::strlen(e.errorText)), e.errorText);
    EXPECT_EQ(outcome.statusText, e.statusText);
    EXPECT_EQ(outcome.remoteId, e.remoteId);
  }
  char maxRecips[16] = "";
  // Reads back the file that Connection wrote with a value of 2. The empty default makes a missing
  // key fail the comparison as well.
  IniFileGetProfileString(GetVaspOutIniPath("answers").c_str(), "VASP", "MaxRecips", "", maxRecips,
                          sizeof maxRecips);
  EXPECT_STREQ(maxRecips, "1") << "a 3003 lowers MaxRecips";
  // The dropped request went over the kept connection: the HTTP client
  // tries it once more on a new one, which the server drops too.
  const std::vector<std::string> heads = Heads();
  // Seven scripted answers and the one repeat of the dropped request.
  ASSERT_EQ(heads.size(), 8u);
  EXPECT_EQ(heads[0].rfind("POST /mm7 HTTP/1.1\r\n", 0), 0u) << heads[0];
  EXPECT_NE(heads[0].find("SOAPAction: \"\""), std::string::npos);
  EXPECT_NE(heads[0].find("Content-Type: multipart/related; boundary=\"b-1\"; type=\"text/xml\"; "
                          "start=\"<mm7_msg>\""),
            std::string::npos)
      << heads[0];
  EXPECT_EQ(heads[0].find("Connection: close"), std::string::npos);
}

TEST_F(Mm7Exchange, AReportIsSentByAnyTwoHundredAndARefusedConnectionIsAConnectionFailure) {
  StartSink({"--script", "4004"});
  VaspOutSettings settings = Connection("report");
  // The scripted 4004 would reject a delivery, but a report is settled by the HTTP status alone,
  // so it still counts as sent.
  EXPECT_EQ(Exchange(settings, true).kind, Mm7OutcomeKind::kSent);
  EXPECT_NE(Heads()[0].find("Content-Type: text/xml; charset=\"utf-8\""), std::string::npos);
  // Nothing listens on a port that was just found free, so the connect itself fails and answered
  // stays false.
  settings.server = "127.0.0.1:" + std::to_string(FreeLoopbackPort()) + "/mm7";
  const Mm7Outcome refused = Exchange(settings);
  EXPECT_EQ(refused.kind, Mm7OutcomeKind::kConnectionFailure);
  EXPECT_FALSE(refused.answered);
  EXPECT_EQ(refused.errorText.rfind("MM7 - unable to connect to server 127.0.0.1:", 0), 0u)
      << refused.errorText;
}

TEST_F(Mm7Exchange, DigestIsAnsweredOnceAndLaterRequestsCountOnWithTheStoredNonce) {
  StartSink({"--auth", "digest", "--user", "vasp", "--password", "pw\"1"});
  const VaspOutSettings settings = Connection("digest");
  VaspOutSettings named = settings;
  named.userName = "vasp";
  named.password = "pw\"1";
  // Three exchanges make four requests. The first goes out with Basic, is refused and is repeated
  // with count 1; the other two use the stored nonce at once, with counts 2 and 3.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Exchange(named).kind, Mm7OutcomeKind::kSent) << i;
  // A nonce count that stood still or started over would show in this log, as would a fresh
  // challenge for every request.
  EXPECT_EQ(ReadTextFile(record_ + "/auth.log"),
            "1 digest refused not digest\n2 digest ok nc 00000001\n3 digest ok nc 00000002\n"
            "4 digest ok nc 00000003\n");
  const std::vector<std::string> heads = Heads();
  ASSERT_EQ(heads.size(), 4u);
  EXPECT_NE(heads[0].find("Authorization: Basic "), std::string::npos);
  for (const std::string& head : heads) EXPECT_EQ(head.rfind("POST /mm7 HTTP/1.1", 0), 0u);

  // A password the server refuses: one repeat, then the challenge is dropped.
  named.password = "wrong";
  const Mm7Outcome refused = Exchange(named);
  // Refused credentials count against the connection, not against the message.
  EXPECT_EQ(refused.kind, Mm7OutcomeKind::kConnectionFailure);
  EXPECT_EQ(refused.errorText, "MM7 - got authorization failure");
  EXPECT_FALSE(std::filesystem::exists(GetDigestIniPath("digest")));
  // The four from before, the refused request and its single repeat.
  EXPECT_EQ(Heads().size(), 6u);
}

TEST_F(Mm7Exchange, BasicIsSentAndABasicChallengeFailsAtOnce) {
  StartSink({"--auth", "basic", "--user", "vasp", "--password", "pw:1"});
  VaspOutSettings settings = Connection("basic");
  settings.userName = "vasp";
  // The colon is deliberate: Basic joins name and password with one, so only the first colon
  // separates them.
  settings.password = "pw:1";
  EXPECT_EQ(Exchange(settings).kind, Mm7OutcomeKind::kSent);
  settings.password = "wrong";
  EXPECT_EQ(Exchange(settings).kind, Mm7OutcomeKind::kConnectionFailure);
  // Two lines for two exchanges: after a Basic refusal there is no second try, unlike with Digest.
  EXPECT_EQ(ReadTextFile(record_ + "/auth.log"), "1 basic ok\n2 basic refused\n");
  EXPECT_FALSE(std::filesystem::exists(GetDigestIniPath("basic")));
}

TEST_F(Mm7Exchange, TheConnectionIsKeptUntilAReplyAsksToCloseIt) {
  StartSink({});
  VaspOutSettings settings = Connection("keep");
  EXPECT_EQ(Exchange(settings).kind, Mm7OutcomeKind::kSent);
  EXPECT_FALSE(reused_);
  // The socket has to stay open after the first reply, or the second exchange would have nothing
  // to reuse.
  EXPECT_NE(kept_.socket, kInvalidSocket);
  EXPECT_EQ(Exchange(settings).kind, Mm7OutcomeKind::kSent);
  EXPECT_TRUE(reused_);
  // Switching the setting off also lets go of the connection kept so far, and the request
  // announces it with its Connection header.
  settings.useKeepAlive = false;
  EXPECT_EQ(Exchange(settings).kind, Mm7OutcomeKind::kSent);
  EXPECT_EQ(kept_.socket, kInvalidSocket);
  EXPECT_NE(Heads().back().find("Connection: close"), std::string::npos);
}

TEST_F(Mm7Exchange, AReplyThatAsksToCloseEndsKeepingForTheMessage) {
  StartSink({"--close"});
  const VaspOutSettings settings = Connection("close");
  EXPECT_EQ(Exchange(settings).kind, Mm7OutcomeKind::kSent);
  // The flag reaches the caller through the link, so it can stop keeping connections for the rest
  // of the message.
  EXPECT_TRUE(closeAsked_);
  EXPECT_EQ(kept_.socket, kInvalidSocket);
}

TEST_F(Mm7Exchange, HttpsIsNeverSentPlain) {
  StartSink({});
  VaspOutSettings settings = Connection("tls");
  settings.tls = true;
  // The sink speaks plain HTTP: whether TLS is not available here or the
  // handshake fails, nothing of the request may reach it.
  const Mm7Outcome outcome = Exchange(settings);
  EXPECT_EQ(outcome.kind, Mm7OutcomeKind::kConnectionFailure);
  EXPECT_NE(outcome.errorText.find("SSL/TLS"), std::string::npos) << outcome.errorText;
  // The decisive check: a fallback to plain HTTP would leave a recorded head here.
  EXPECT_TRUE(Heads().empty());
}

TEST_F(Mm7Exchange, TlsServersAreVerifiedUnlessTheConnectionAcceptsASelfSignedOne) {
  REQUIRE_PEER("openssl");
  // Has to come before InitSSLLibrary, which looks for the library there; the last argument
  // replaces a value already set.
  setenv("QUOR_LIB_DIR", QUOR_BIN_DIR, 1);  // where Corvin is built
  if (InitSSLLibrary() == 0) SKIP_WITHOUT_PEER("Corvin");
  const std::string dir = record_ + "/";
  // The certificate is issued by the test's own authority for other.example, while the connection
  // goes to 127.0.0.1.
  ASSERT_TRUE(MakeTestCertificates(dir, {"ca"}, {{"self", "DNS:other.example", "ca"}}));
  OpenSslServer server;
  ASSERT_NO_FATAL_FAILURE(
      StartOpenSslServer(dir, {"-cert", dir + "self.pem", "-key", dir + "self.key"}, server));
  VaspOutSettings settings = Connection("verified");
  // No sink runs in this test, so the address that Connection filled in is replaced by the TLS
  // server's.
  settings.server = "127.0.0.1:" + std::to_string(server.port) + "/mm7";
  settings.tls = true;
  // No trusted authority signed it, nor does it name the host: refused.
  const Mm7Outcome refused = Exchange(settings);
  EXPECT_EQ(refused.kind, Mm7OutcomeKind::kConnectionFailure);
  EXPECT_EQ(refused.errorText.rfind("MM7 - unable to negotiate SSL/TLS connection with server", 0),
            0u)
      << refused.errorText;
  // The connection's own setting takes it: the request goes out over TLS.
  // The file server never answers a POST, and the wait for it ends at
  // HttpTimeout even though the server's session ticket came.
  settings = Connection("verified", "SSLVerifyPeer=No\r\n");
  // Connection returned fresh settings, so the server and TLS have to be set again. The switch for
  // verification is in the ini file, not in these settings.
  settings.server = "127.0.0.1:" + std::to_string(server.port) + "/mm7";
  settings.tls = true;
  // The exchange is expected to run into this limit, so a short one keeps the test quick.
  settings.httpTimeout = 2;
  const Mm7Outcome taken = Exchange(settings);
  // A message failure, not a connection failure, shows that the handshake went through and only
  // the answer was missing.
  EXPECT_EQ(taken.kind, Mm7OutcomeKind::kMessageFailure);
  EXPECT_EQ(taken.errorText, "MM7 - timeout waiting for response");
  StopOpenSslServer(server);
}

// Checks reading and judging on plain strings, without a server. In the first row a-x40x-b becomes
// a@b, 40 being the hexadecimal code of the at sign. In the third the closing tag is missing, so
// the 1000 is not taken and a truncated reply cannot pass for success.
TEST(Mm7Answer, TheReaderTakesTheElementsWhateverTheirPrefix) {
  const struct {
    const char* body;
    bool early;
    bool foundId;
    const char* id;
    const char* code;
    const char* text;
  } cases[] = {
      {"<m:SubmitRsp><m:Status><m:StatusCode>1000</m:StatusCode><m:StatusText>ok</m:StatusText>"
       "</m:Status><m:MessageID>a-x40x-b</m:MessageID></m:SubmitRsp>",
       true, true, "a@b", "1000", "ok"},
      {"<Status><StatusCode>4004</StatusCode></Status>", false, false, "", "4004", ""},
      {"<StatusCode>1000", false, false, "", "", ""},
      {"", false, false, "", "", ""},
  };
  for (const auto& c : cases) {
    // A new answer for every row, so that a value found in one cannot show up in the next.
    Mm7Answer answer;
    ReadMm7Answer(c.body, c.early, answer);
    EXPECT_EQ(answer.foundMessageId, c.foundId) << c.body;
    EXPECT_EQ(answer.messageId, c.id) << c.body;
    EXPECT_EQ(answer.statusCode, c.code) << c.body;
    EXPECT_EQ(answer.statusText, c.text) << c.body;
  }
  // An id beside a failure code is no delivery.
  Mm7Answer failed;
  ReadMm7Answer("<StatusCode>4004</StatusCode><MessageID>x</MessageID>", false, failed);
  VaspOutSettings settings;
  Mm7Outcome outcome;
  // Reading only collects the elements; the verdict is made here, where the status code outweighs
  // the id.
  JudgeMm7Answer(failed, settings, outcome);
  EXPECT_EQ(outcome.kind, Mm7OutcomeKind::kRejected);
}

}  // namespace

// The provisioning API of the gateway as a process, asked by curl: an
// account added over /PROVISION binds from npm's smpp client (and a wrong
// password is refused), sends through the web interface to npm's SMSC,
// shows in the XML status document (which xmllint reads) and goes whole
// with Delete; every ERROR text and every refusal (401, 403, 405) as curl
// sees them.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/accounts/sms_account_record.h"
#include "core/base/password_hash.h"
#include "gateway/tolvas/tests/curl_answer.h"
#include "gateway/tolvas/tests/gateway_run.h"
#include "gateway/web/admin_accounts.h"
#include "testing/peers.h"

namespace {

namespace fs = std::filesystem;

// In curl's user:password form. It must match AdminUser and the hash of Secret1 that SetUp writes
// to the settings; deletions need the password Del1 instead.
constexpr const char* kAdmin = "admin:Secret1";

class TolvasProvision : public ::testing::Test {
 protected:
  // Peers are checked first, so a machine without them skips the test instead of failing it. The
  // SMSC has to run before the settings are written, because LinkTo(smsc_) supplies the link name
  // they contain.
  void SetUp() override {
    if (!SmppPeerAvailable()) SKIP_WITHOUT_PEER("node with npm's smpp package");
    REQUIRE_PEER("curl");
    ASSERT_TRUE(run_.Ready());
    ASSERT_TRUE(smsc_.Start("smsc"));
    webPort_ = FreeLoopbackPort();
    smppPort_ = FreeLoopbackPort();
    const std::string link = LinkTo(smsc_);
    const std::string hash = HashPassword("Secret1", 1000);
    ASSERT_FALSE(hash.empty());
    // The link string appears twice, as the value of Modem1 and as the section holding that link's
    // own keys. The delete password differs from the login password so that a test can tell which
    // one a request was checked against. SDKLinkEnabled=Yes lets the SDKLink cases get as far as
    // their parameter checks.
    run_.Settings("[TOLVA]\r\nWebPort=" + std::to_string(webPort_) +
                  "\r\nSMPPPort=" + std::to_string(smppPort_) +
                  "\r\nAccountingExtended=No\r\nDebug=Yes\r\nWebAuth=Yes\r\nAdminUser=admin\r\n"
                  "AdminPassword=" +
                  hash + "\r\nAdminPasswordDelete=" + HashPassword("Del1", 1000) +
                  "\r\nSDKLinkEnabled=Yes\r\nModem1=" + link + "\r\n[" + link +
                  "]\r\nKeepAlive=0\r\n");
    ASSERT_TRUE(run_.Start());
    // Curl sends no login here, so a 401 counts as ready too; only status 0, no HTTP answer, keeps
    // the wait going.
    ASSERT_TRUE(WaitFor(
        [&] { return LoopbackPortListening(smppPort_) && Curl(Url("/")).status != 0; }, 20000))
        << run_.Output();
  }

  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(webPort_) + path;
  }
  // A provisioning POST with the administrator's login.
  Answer Provision(const std::string& body, const std::vector<std::string>& extra = {},
                   const char* login = kAdmin) {
    // --data makes curl send a POST. Extra arguments, such as "-H" and a header, follow the login
    // and body.
    std::vector<std::string> args = {"-u", login, "--data", body};
    args.insert(args.end(), extra.begin(), extra.end());
    return Curl(Url("/PROVISION"), args);
  }

  GatewayRun run_{"tolvas-provision"};
  SmppPeer smsc_;
  uint16_t webPort_ = 0;
  uint16_t smppPort_ = 0;
};

TEST_F(TolvasProvision, AnAccountAddedOverHttpBindsSendsAndIsDeletedWhole) {
  // The number texted further down, 447700900456, does not match 4477001*, yet that send must
  // succeed: the pattern does not limit whom carol may text.
  Answer a = Provision(
      "Type=SMS&AdminAction=Add&Name=carol&Password=pw1&EnableSmppLogin=Yes"
      "&EnableWebLogin=Yes&RecipientAddresses=4477001*&CreditsToAdd=3");
  ASSERT_EQ(a.status, 200) << a.text;
  EXPECT_EQ(AnswerBody(a), "OK\r\n");
  EXPECT_NE(a.text.find("Content-Type: text/plain\r\n"), std::string::npos);
  // Asked before carol sends anything, so the balance is still the 3 from CreditsToAdd.
  EXPECT_EQ(AnswerBody(Provision("Type=SMS&AdminAction=CreditCheck&Name=carol")),
            "OK\r\nCredits=3\r\n");

  // Only the password differs from the good bind below, so the refusal can have no other cause.
  SmppPeer wrong;
  SmppPeerLine response;
  ASSERT_TRUE(wrong.Start("esme", {"port=" + std::to_string(smppPort_), "bind=transceiver",
                                   "system_id=carol", "password=nope"}));
  ASSERT_TRUE(wrong.NextOf("RESP", response, "bind_transceiver_resp", 20000));
  // 0x0D is SMPP's "bind failed" status; 0 means success.
  EXPECT_EQ(response.Number("command_status"), 0x0D);
  wrong.Stop();

  // This client stays bound until the status document has been read, since that document must list
  // it as an active connection.
  SmppPeer client;
  ASSERT_TRUE(client.Start("esme", {"port=" + std::to_string(smppPort_), "bind=transceiver",
                                    "system_id=carol", "password=pw1"}));
  ASSERT_TRUE(client.NextOf("RESP", response, "bind_transceiver_resp", 20000));
  EXPECT_EQ(response.Number("command_status"), 0);

  // The web interface takes the account's login, and the SMSC gets the text.
  a = Curl(Url("/?PhoneNumber=%2B447700900456&Text=Provisioned"), {"-u", "carol:pw1"});
  EXPECT_EQ(a.status, 200) << a.text;
  SmppPeerLine submit;
  // The submit arrives on the SMSC's own connection, separately from the web answer, hence the
  // wait. The %2B in the URL is an encoded plus sign, which the SMSC must not see in the address.
  ASSERT_TRUE(smsc_.NextOf("PDU", submit, "submit_sm", 20000));
  EXPECT_EQ(submit.Get("destination_addr"), "447700900456");
  // PW1 against pw1: the password is compared with regard to case.
  EXPECT_EQ(Curl(Url("/?PhoneNumber=%2B447700900456&Text=x"), {"-u", "carol:PW1"}).status, 401);

  // The status document names the bound client, and xmllint reads it.
  a = Curl(Url("/ADMIN/XMLSTATUS"), {"-u", kAdmin});
  ASSERT_EQ(a.status, 200) << a.text;
  EXPECT_NE(a.text.find("Content-Type: application/xml"), std::string::npos);
  EXPECT_NE(AnswerBody(a).find("<ActiveConnection><Name>carol</Name><ConnectionType>T"
                               "</ConnectionType><IPAddress>127.0.0.1</IPAddress>"
                               "</ActiveConnection>"),
            std::string::npos)
      << a.text;
  // xmllint is optional: without it only this check is left out, not the test.
  if (std::system("xmllint --version > /dev/null 2>&1") == 0) {
    const std::string path = run_.home() + "status.xml";
    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // file before xmllint opens it.
    std::ofstream(path, std::ios::binary) << AnswerBody(a);
    EXPECT_EQ(std::system(("xmllint --noout '" + path + "'").c_str()), 0) << AnswerBody(a);
  }
  client.Stop();

  // Delete takes the record, the routing entry and the directory.
  ASSERT_TRUE(fs::exists(run_.home() + "USERS/carol"));
  // The ordinary admin password is refused for a deletion; the same body then passes with the
  // delete password.
  EXPECT_EQ(Provision("Type=SMS&AdminAction=Delete&Name=carol").status, 401);  // delete password
  a = Provision("Type=SMS&AdminAction=Delete&Name=carol", {}, "admin:Del1");
  EXPECT_EQ(AnswerBody(a), "OK\r\n") << a.text;
  SmsAccountRecord record;
  EXPECT_EQ(LoadSmsAccountRecord("carol", record), 0);
  EXPECT_EQ(ReadInboundRoutingEntry("carol"), "");
  std::string left;
  std::error_code ignored;
  // With the error code passed, a missing directory gives an empty range instead of an exception,
  // so success leaves the list empty and a failure prints the paths left behind.
  for (const auto& e : fs::recursive_directory_iterator(run_.home() + "USERS/carol", ignored))
    left += e.path().string() + "\n";
  EXPECT_EQ(left, "");
  EXPECT_FALSE(fs::exists(run_.home() + "USERS/carol"));
}

TEST_F(TolvasProvision, EveryErrorTextAndRefusalAsCurlSeesThem) {
  // Every error text of the API, each answered "200 OK" with "ERROR".
  const std::pair<const char*, const char*> errors[] = {
      {"AdminAction=Add", "Unsupported request (no Type parameter)"},
      {"Type=SMS&AdminAction=Add", "No UserName specified"},
      {"Type=SMS&AdminAction=Undo&Name=x", "Unsupported request (invalid or missing AdminAction)"},
      {"Type=SMS&AdminAction=Add&Name=dave", nullptr},
      {"Type=SMS&AdminAction=Add&Name=DAVE", "UserName DAVE already defined"},
      {"Type=MMS&AdminAction=Add", "No PhoneNumber specified"},
      {"Type=MMS&AdminAction=Add&PhoneNumber=1234567890&Name=eve", nullptr},
      {"Type=MMS&AdminAction=Add&PhoneNumber=1234567890", "PhoneNumber 1234567890 already defined"},
      {"Type=MMS&AdminAction=Add&PhoneNumber=555&Name=eve", "Name eve already defined"},
      {"Type=MMS&AdminAction=Modify&PhoneNumber=555&Name=EVE", "Name EVE already defined"},
      {"Type=MMS&AdminAction=Delete&PhoneNumber=777", "User 777 not found"},
      {"Type=MMS&AdminAction=Undo&PhoneNumber=777",
       "Unsupported request (invalid or missing AdminAction)"},
      {"Type=SDKLink&Action=Add", "Missing PhoneNumber in request"},
      {"Type=SDKLink&Action=Add&PhoneNumber=1&IPAddress=10.0.0.1",
       "Missing IP Port number (IPPort) in request"},
      {"Type=SDKLink&Action=Undo&PhoneNumber=1", "Unsupported request (invalid or missing Action)"},
      {"Type=SMS&AdminAction=Add&Name=..%2F..%2Fetc", "Invalid UserName"},
      {"Type=SMS&AdminAction=Add&Name=ok&ThrottleSpeed=1234567890",
       "ThrottleSpeed is too long (at most 9 characters)"},
  };
  // The rows run in order and build on each other: dave and eve are created by the rows with
  // nullptr, and the "already defined" rows need them. DAVE and EVE show that names clash
  // regardless of case. The CreditCheck requests further down also use dave.
  for (const auto& [body, error] : errors) {
    // Deletions need the delete password this gateway has.
    const bool deletes = std::string(body).find("Delete") != std::string::npos;
    const Answer a = Provision(body, {}, deletes ? "admin:Del1" : kAdmin);
    EXPECT_EQ(a.status, 200) << body;
    // nullptr expects "OK\r\n"; a text such as "No UserName specified" expects "ERROR\r\nNo
    // UserName specified\r\n".
    EXPECT_EQ(AnswerBody(a),
              error ? std::string("ERROR\r\n") + error + "\r\n" : std::string("OK\r\n"))
        << body;
  }
  EXPECT_FALSE(fs::exists(run_.home() + "etc"));
  // The SDK link's switch.
  SMSIniWriteProfileString("TOLVA", "SDKLinkEnabled", "No");
  // The gateway is still running, so the changed setting must take effect without a restart.
  EXPECT_EQ(AnswerBody(Provision("Type=SDKLink&Action=Add&PhoneNumber=1")),
            "ERROR\r\nSDKLink not enabled.  Add SDKLinkEnabled=Yes under [TOLVA] header of "
            "TOLVA.INI\r\n");
  // "Unable to access user database": another writer holds the account file
  // past Halden's wait.
  {
    // The inner block limits the hold: the requests after it need the account file again.
    AccountFileWriter holder;
    ASSERT_EQ(holder.Open(true), 1);
    EXPECT_EQ(AnswerBody(Provision("Type=SMS&AdminAction=CreditCheck&Name=dave")),
              "ERROR\r\nUnable to access user database\r\n");
  }

  // Refusals: the login (also for SDK links), the method, foreign pages.
  EXPECT_EQ(Provision("Type=SDKLink&Action=Add&PhoneNumber=1", {}, "admin:wrong").status, 401);
  EXPECT_EQ(Provision("Type=SMS&AdminAction=Add&Name=x", {}, "ADMIN:secret1").status, 401);
  EXPECT_EQ(Curl(Url("/PROVISION"), {"--data", "Type=SMS&AdminAction=Add&Name=x"}).status, 401);
  // Without --data curl sends a GET, which may not add an account. The CreditCheck below only
  // reads and is accepted as a GET; dave was added without credits, so he has no balance to
  // report.
  Answer a = Curl(Url("/PROVISION?Type=SMS&AdminAction=Add&Name=frank"), {"-u", kAdmin});
  EXPECT_EQ(a.status, 405) << a.text;
  EXPECT_NE(a.text.find("Allow: POST"), std::string::npos) << a.text;
  EXPECT_EQ(AnswerBody(
                Curl(Url("/PROVISION?Type=SMS&AdminAction=CreditCheck&Name=dave"), {"-u", kAdmin})),
            "OK\r\nCredit Balance not Enabled\r\n");
  // The name frank is used for each refused add and then for the accepted one from the gateway's
  // own origin. Had a refusal still created the account, that last request would answer "already
  // defined" instead of OK.
  EXPECT_EQ(Provision("Type=SMS&AdminAction=Add&Name=frank", {"-H", "Origin: http://evil.example"})
                .status,
            403);
  EXPECT_EQ(
      Provision("Type=SMS&AdminAction=Add&Name=frank", {"-H", "Sec-Fetch-Site: cross-site"}).status,
      403);
  EXPECT_EQ(AnswerBody(Provision("Type=SMS&AdminAction=Add&Name=frank",
                                 {"-H", "Origin: http://127.0.0.1:" + std::to_string(webPort_)})),
            "OK\r\n");
  SmsAccountRecord record;
  EXPECT_EQ(LoadSmsAccountRecord("x", record), 0);
  EXPECT_EQ(LoadSmsAccountRecord("frank", record), 1);
  // A refused address gets 403 before any login.
  SMSIniWriteProfileString("TOLVA", "AdminIPAddressList", "10.9.9.*");
  a = Provision("Type=SMS&AdminAction=Add&Name=gina");
  EXPECT_EQ(a.status, 403) << a.text;
  EXPECT_EQ(LoadSmsAccountRecord("gina", record), 0);
}

}  // namespace

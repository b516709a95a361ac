// Pre-authorisation and notices against a python3 accounting service
// (testing/http_smsc.py logs every request and answers from a script).
#include "relay/core/relay_accounting.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "core/base/http_pool.h"
#include "core/base/settings_keys.h"
#include "outside/halden/halden.h"
#include "relay/core/relay_settings.h"
#include "testing/peers.h"
#include "testing/scripted_http_service.h"
#include "testing/test_home.h"

namespace {

// Exercises the accounting client with no URL set, where the recipients' own TYPE decides, then as
// bare URL strings, and finally over HTTP against a scripted service that logs the requests and
// supplies the answers. The fixture points both URL settings in the global gRelaySettings at that
// service; its tests set a reply, call the client and search the log for request targets. Those
// settings outlive a test, so a value left behind reaches the next one. The test home is
// registered during static initialisation, before gtest starts running tests.
const auto* const kHome =
    ::testing::AddGlobalTestEnvironment(new TestHomeEnvironment("accounting"));

std::string Home() {
  return HaldenDirectory(GetProgramDataDirectory);
}

TEST(AccountingWithoutService, DeniedRecipientsAreRefusedAndOthersAllowed) {
  gRelaySettings.mmsAccountingURL.clear();
  std::string why;
  EXPECT_EQ(MMSAccountingPreAuth("MMSSend", "+1", "+15551234/TYPE=DENY", 1, 0, "", nullptr, why),
            0);
  EXPECT_EQ(why, "Unsupported recipient - +15551234");
  // The type matches in any letter case. With two recipients in the string the reason names
  // neither, unlike the single recipient above.
  EXPECT_EQ(
      MMSAccountingPreAuth("MMSSend", "+1", "+1/TYPE=PLMN,+2/type=deny", 1, 0, "", nullptr, why),
      0);
  EXPECT_EQ(why, "Unsupported recipient");
  // List entries carry a "TO:" or "CC:" prefix, here with one or two spaces after it; the reason
  // must show the bare number.
  const std::string entries[] = {"TO: +15550001/TYPE=PLMN", "CC:  +15550002/TYPE=DENY"};
  EXPECT_EQ(MMSAccountingPreAuthList("MMSSend", "+1", entries, 2, 1, 0, "", nullptr, why), 0);
  EXPECT_EQ(why, "Unsupported recipient - +15550002");
  // A count of 1 hides the denied second entry, so the same array now passes.
  EXPECT_EQ(MMSAccountingPreAuthList("MMSSend", "+1", entries, 1, 1, 0, "", nullptr, why), 1);
  EXPECT_EQ(MMSAccountingPreAuth("MMSSend", "+1", "+1/TYPE=PLMN", 1, 0, "", nullptr, why), 1);
}

TEST(AccountingUrls, QueryFormsOfEachKindOfSubmitter) {
  gRelaySettings.mmsAccountingURL = "http://h/acct?site=9";
  // The URL already has a query, so fields are joined with "&". The sender argument
  // "+4411/TYPE=PLMN" becomes From without its type, while the "VASP:" account moves to VASPIN.
  // VASP keeps one slot per recipient: "peer" for the first and nothing after the comma for the
  // second.
  EXPECT_EQ(BuildMMSAccountingURL(true, "MMSSend", "VASP:shop",
                                  "+15550001/TYPE=VASP:peer,+15550002/TYPE=PLMN", "", 1, 300, "",
                                  "+4411/TYPE=PLMN", nullptr),
            "http://h/acct?site=9&PreAuth=Yes&Type=MMSSend&From=%2B4411&VASPIN=shop"
            "&To=%2B15550001%2C%2B15550002&VASP=peer%2C&MsgCount=1&Size=300");
  gRelaySettings.mmsAccountingURL = "http://h/acct";
  // Without a query the first field follows "?". The zero size and the empty strings leave no
  // field behind, and "@" stays unescaped while "+" becomes %2B.
  EXPECT_EQ(BuildMMSAccountingURL(true, "MMSEMail", "+15550009", "a@b.example", "", 2, 0, "", "",
                                  nullptr),
            "http://h/acct?PreAuth=Yes&Type=MMSEMail&From=%2B15550009&To=a@b.example&MsgCount=2");
  EXPECT_EQ(BuildMMSAccountingURL(false, "MMSRetrieve", "+15550009", "+15550001/TYPE=PLMN",
                                  "20261218/04/0A1B2C3D", 0, 1234, "peer", "v@x", nullptr),
            "http://h/acct?Type=MMSRetrieve&From=%2B15550009&VASP=peer&VaspSender=v@x"
            "&To=%2B15550001&MessageID=20261218/04/0A1B2C3D&Size=1234");
  // Names are trimmed and written in the order of this setting, not of the request; X-Missing is
  // not in the request and adds nothing.
  gRelaySettings.accountingExtraHeaders = " X-Operator , User-Agent,X-Missing";
  const char request[] = "GET / HTTP/1.1\r\nUser-Agent: Nokia 6600\r\nX-Operator: a&b\r\n\r\n";
  EXPECT_EQ(BuildMMSAccountingURL(false, "MMSSend", "+1", "", "", 0, 0, "", "", request),
            "http://h/acct?Type=MMSSend&From=%2B1&X-Operator=a%26b&User-Agent=Nokia%206600");
  gRelaySettings.accountingExtraHeaders.clear();
}

class AccountingService : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HavePythonHttpServer()) SKIP_WITHOUT_PEER("python3");
    NameSettingsFiles();
    // A fatal failure inside the helper only leaves the helper, so the macro is what ends SetUp
    // before Url() is used.
    ASSERT_NO_FATAL_FAILURE(StartScriptedHttpService(Home() + "acct", "OK", service_));
    base_ = service_.Url();
    gRelaySettings.mmsAccountingURL = base_ + "/mms";
    gRelaySettings.smsAccountingURL = base_ + "/sms?k=1";
  }
  // gtest runs this even when SetUp skipped, and one test stops the service itself, so the stop
  // call must cope with a service that is not running.
  void TearDown() override {
    gRelaySettings.mmsAccountingURL.clear();
    gRelaySettings.smsAccountingURL.clear();
    gRelaySettings.mmsAccountingEnableMMSOut = 1;
    StopScriptedHttpService(service_);
  }
  void Reply(const std::string& body) { service_.Reply(body); }
  std::string Log() { return service_.Log(); }
  ScriptedHttpService service_;
  std::string base_;
};

TEST_F(AccountingService, TheServicesAnswerDecides) {
  struct Case {
    const char* reply;
    int allowed;
    const char* rejection;
  } cases[] = {
      {"PreAuth=Allow", 1, ""},
      {"preauth=deny", 0, "Message rejected"},
      {"PreAuth=Deny&RejectMessage=  Out of credit\\r\\nmore", 0, "Out of credit"},
      {"PreAuth=Deny RejectMessage=", 0, "Message rejected"},
  };
  for (const Case& c : cases) {
    Reply(c.reply);
    std::string why;
    EXPECT_EQ(MMSAccountingPreAuth("MMSSend", "+15550009", "+15550001/TYPE=PLMN", 1, 10, "",
                                   nullptr, why),
              c.allowed)
        << c.reply;
    if (!c.allowed) {
      EXPECT_EQ(why, c.rejection) << c.reply;
    }
  }
  // A reason of 150 characters comes back as its first 100.
  Reply("PreAuth=Deny RejectMessage=" + std::string(150, 'x'));
  std::string why;
  EXPECT_EQ(MMSAccountingPreAuth("MMSSend", "+1", "+2", 1, 0, "", nullptr, why), 0);
  EXPECT_EQ(why, std::string(100, 'x'));
  EXPECT_NE(Log().find(
                "/mms?PreAuth=Yes&Type=MMSSend&From=%2B15550009&To=%2B15550001&MsgCount=1&Size=10"),
            std::string::npos)
      << Log();
}

TEST_F(AccountingService, NoticesCarryTheirFieldsAndMMSOutObeysItsSwitch) {
  MMSAccountingCallback("MMSRetrieve", "", "+15550001/TYPE=PLMN", "20261218/04/0A1B2C3D", 99, "",
                        "", nullptr);
  // The "@" and this relay's own host name are cut from the message id, as the expected target
  // below shows.
  MMSAccountingOut("+1", "+2", "20261218/04/0A1B2C3D@" + GetRelayHostName(), 5, "peer");
  // The switch silences MMSOutFailed only; the delivery report sent after it must still reach the
  // log.
  gRelaySettings.mmsAccountingEnableMMSOut = 0;
  MMSAccountingOutFailed("+1", "+2", "x", 5, "peer");
  MMSAccountingCallback("MMSDeliveryReport", "+2", "+1", "orig", 0, "", "", nullptr);
  RelaySMSAccountingCallback("SMSSend", "shop", "+15550001", "id-1");
  const std::string log = Log();
  EXPECT_NE(log.find("/mms?Type=MMSRetrieve&To=%2B15550001&MessageID=20261218/04/0A1B2C3D&Size=99"),
            std::string::npos)
      << log;
  // The closing quote in the pattern proves that the target ends after Size.
  EXPECT_NE(
      log.find(
          "/mms?Type=MMSOut&From=%2B1&VASP=peer&To=%2B2&MessageID=20261218/04/0A1B2C3D&Size=5\""),
      std::string::npos)
      << log;
  EXPECT_EQ(log.find("MMSOutFailed"), std::string::npos) << log;
  EXPECT_NE(log.find("/mms?Type=MMSDeliveryReport&From=%2B2&To=%2B1&MessageID=orig"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("/sms?k=1&Type=SMSSend&From=shop&To=%2B15550001&MessageID=id-1"),
            std::string::npos)
      << log;
}

TEST_F(AccountingService, SmsPreAuthorisationAndAnUnreachableServiceRefuse) {
  std::string why;
  EXPECT_EQ(RelaySMSAccountingPreAuth("SMSSend", "shop", "+15550001", 2, why), 1);
  EXPECT_NE(Log().find("\"/sms?k=1&PreAuth=Yes&Type=SMSSend&From=shop&To=%2B15550001&MsgCount=2\""),
            std::string::npos)
      << "nothing but these four" << Log();
  // An answer without PreAuth=Deny lets the message through, even when it carries an error code.
  Reply("SMPPErrorCode=0x45");
  EXPECT_EQ(RelaySMSAccountingPreAuth("SMSSend", "shop", "+15550001", 2, why), 1)
      << "only a denial refuses";
  // Unlike the MMS call, the SMS call drops the service's RejectMessage and gives a fixed reason.
  Reply("PreAuth=Deny&RejectMessage=ignored");
  EXPECT_EQ(RelaySMSAccountingPreAuth("SMSSend", "shop", "+15550001", 2, why), 0);
  EXPECT_EQ(why, "Quota exceeded for account");
  // A configured service that cannot be reached refuses, whereas an empty URL allows.
  StopScriptedHttpService(service_);
  EXPECT_EQ(MMSAccountingPreAuth("MMSSend", "+1", "+2", 1, 0, "", nullptr, why), 0);
  EXPECT_EQ(why, "Message rejected");
  EXPECT_EQ(RelaySMSAccountingPreAuth("SMSSend", "shop", "+15550001", 1, why), 0);
}

TEST_F(AccountingService, AnOverlongSmsRequestIsCutToItsBufferBetweenEscapes) {
  // The account is padded so that a cut at the buffer's end would fall
  // just after the "%" of an escape.
  const std::string prefix = gRelaySettings.smsAccountingURL + "&PreAuth=Yes&Type=SMSSend&From=";
  // Leaves a remainder of 1 when the space after prefix and pad is divided by 3, the length of
  // "%2B". With a prefix of 63, pad is 962 % 3 = 2 and 958 characters remain: 319 whole escapes
  // and one "%" at position 1023. The 500 plus signs escape to 1500 characters, enough to overrun
  // the buffer.
  const size_t pad = (1023 - prefix.size() + 2) % 3;
  const std::string account = std::string(pad, 'a') + std::string(500, '+');
  std::string why;
  RelaySMSAccountingPreAuth("SMSSend", account, "+1", 1, why);
  const std::string log = Log();
  const size_t start = log.find("\"/sms?k=1&PreAuth=Yes");
  ASSERT_NE(start, std::string::npos) << log;
  const std::string target = log.substr(start + 1, log.find('"', start + 1) - start - 1);
  // The log holds only the path and query, so the base is added back to measure the full URL. The
  // lower bound shows that no more than the broken escape was dropped.
  EXPECT_LE(base_.size() + target.size(), 1023u);
  EXPECT_GT(base_.size() + target.size(), 1019u);
  // The last "%" needs two characters after it within the target.
  EXPECT_LE(target.rfind('%') + 3, target.size()) << "half an escape at the end: " << target;
}

TEST_F(AccountingService, KeptConnectionsAreUsedAgainAndClosedAtStop) {
  std::string why;
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(MMSAccountingPreAuth("MMSSend", "+1", "+2", 1, 0, "", nullptr, why), 1);
  const std::string log = Log();
  EXPECT_EQ(log.find("\"conn\": 2"), std::string::npos) << "one connection for all" << log;
  EXPECT_NE(log.find("\"conn\": 1, \"method\": \"GET\", \"target\": \"/mms?PreAuth"),
            std::string::npos)
      << log;
  HttpPoolKey key;
  // The key is built from the same URL the client uses, so it finds the connection the client
  // parked.
  ASSERT_EQ(GetHttpPoolKey(gRelaySettings.mmsAccountingURL, 1, key), 1);
  HttpPoolKey otherPort = key;
  ++otherPort.port;
  HttpKeptConnection kept;
  EXPECT_EQ(TakeKeptConnection(otherPort, kept), 0) << "another service";
  EXPECT_EQ(TakeKeptConnection(key, kept), 1);
  // Taking a connection hands its socket to the caller, who must close it.
  CloseSocket(kept.socket);
  // Three requests parked a single connection, and taking it emptied the pool.
  EXPECT_EQ(TakeKeptConnection(key, kept), 0);
  gRelaySettings.accountingKeepAlive = 0;
  EXPECT_EQ(MMSAccountingPreAuth("MMSSend", "+1", "+2", 1, 0, "", nullptr, why), 1);
  EXPECT_EQ(TakeKeptConnection(key, kept), 0) << "not parked while keep-alive is off";
  // TearDown does not restore this setting. Switching it on also lets the next request park a
  // connection, without which the check after CloseKeptConnections would prove nothing.
  gRelaySettings.accountingKeepAlive = 1;
  EXPECT_EQ(MMSAccountingPreAuth("MMSSend", "+1", "+2", 1, 0, "", nullptr, why), 1);
  CloseKeptConnections();
  EXPECT_EQ(TakeKeptConnection(key, kept), 0) << "closed at stop";
}

}  // namespace

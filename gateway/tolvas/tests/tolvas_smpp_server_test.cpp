// The gateway as an SMSC for its own accounts: npm's smpp package plays the
// client application that binds to the gateway's SMPP port, and a second
// npm peer plays the SMSC the gateway's link goes to.  A bind is accepted
// only with the account's password and within its connection limit, and a
// refused bind waits out its delay without holding up other clients; what
// the client submits (text, UCS-2, a long text) reaches the link's SMSC;
// the receipt that SMSC sends comes back to the client as a deliver_sm
// naming the id the client was given; and a message the SMSC delivers for
// the account's number arrives at the client's receiver bind.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/accounts/sms_account_record.h"
#include "gateway/tolvas/tests/gateway_run.h"
#include "outside/halden/halden.h"
#include "testing/peers.h"
#include "testing/smpp_peer.h"
#include "testing/test_files.h"
#include "testing/wait_for.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kAccount = "app";
constexpr const char* kPassword = "Secret1";

// A gateway with an SMPP port, one transceiver link to `smsc`, and the
// account "app" (SMPP login on, receiving messages for 5551*).
struct ServerGateway {
  explicit ServerGateway(const char* tag) : run(tag) {}

  bool Start(SmppPeer& smsc, const std::string& throughput = "") {
    if (!run.Ready()) return false;
    port = FreeLoopbackPort();
    const std::string link = LinkTo(smsc);
    run.Settings(TolvaSettings("SMPPPort=" + std::to_string(port) + "\r\nModem1=" + link +
                               "\r\nEnableReceiptProcessing=Yes\r\n"
                               "[" +
                               link +
                               "]\r\nKeepAlive=0\r\nReceive=Yes\r\n"
                               "ReceiveSingleConnection=Yes\r\n"
                               "[Inbound SMS Routing]\r\n" +
                               kAccount + "=5551*\r\n"));
    SmsAccountRecord record;
    if (record.SetAccountName(kAccount) != 1 || record.SetPassword(kPassword) != 1) return false;
    record.SetSmppLoginAllowed(1);
    if (!throughput.empty() && record.SetThroughputLimit(throughput) != 1) return false;
    if (StoreSmsAccountRecord(record) != 1) return false;
    fs::create_directories(run.home() + "USERS/" + kAccount);
    std::ofstream(run.home() + "USERS/" + kAccount + "/RECV.FLG");
    return run.Start() && WaitFor([&] { return LoopbackPortListening(port); }, 20000);
  }

  // An npm client bound (or refused) with `kind` and `password`.
  bool Bind(SmppPeer& client, const std::string& kind, const std::string& password,
            SmppPeerLine& response, int ms = 20000) {
    if (!client.Start("esme", {"port=" + std::to_string(port), "bind=" + kind,
                               std::string("system_id=") + kAccount, "password=" + password}))
      return false;
    return client.NextOf("RESP", response, "bind_" + kind + "_resp", ms);
  }

  GatewayRun run;
  uint16_t port = 0;
};

TEST(TolvasSmppServer, BindsNeedTheAccountsPasswordAndStayWithinItsConnectionLimit) {
  if (!SmppPeerAvailable()) SKIP_WITHOUT_PEER("node with npm's smpp package");
  SmppPeer smsc;
  ASSERT_TRUE(smsc.Start("smsc"));
  ServerGateway gateway("tolvas-smpp-bind");
  ASSERT_TRUE(gateway.Start(smsc, "100/1/3"));
  const std::string port = "port=" + std::to_string(gateway.port);
  const std::string account = std::string("system_id=") + kAccount;
  const char* kinds[3] = {"transmitter", "receiver", "transceiver"};

  // A password that differs in case only, for each kind of bind, each from a
  // client address of its own (the delay grows per address).
  SmppPeer refused[3];
  SmppPeerLine response;
  const auto start = Clock::now();
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(refused[i].Start(
        "esme", {port, std::string("bind=") + kinds[i], account, "password=secret1",
                 "local_address=127.0.0." + std::to_string(i + 2)}));
  }
  for (SmppPeer& client : refused) ASSERT_TRUE(client.NextOf("CONNECTED", response, "", 20000));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // for the binds to arrive

  // While those wait out their delay, another client binds each kind at once.
  SmppPeer bound[3];
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(kinds[i]);
    ASSERT_TRUE(gateway.Bind(bound[i], kinds[i], kPassword, response));
    EXPECT_EQ(response.Number("command_status"), 0);
    EXPECT_EQ(response.Get("system_id"), "Quorlink");
  }
  // A fourth bind is over the account's limit of 3.
  SmppPeer over;
  const auto overStart = Clock::now();
  ASSERT_TRUE(over.Start(
      "esme", {port, "bind=transmitter", account, std::string("password=") + kPassword}));
  for (int i = 0; i < 3; ++i)
    EXPECT_FALSE(refused[i].NextOf("RESP", response, "", 50))
        << kinds[i] << ": the refusal came before the good binds, which waited for it";

  // Every refusal comes with 0x0D, and only after the delay.
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(kinds[i]);
    ASSERT_TRUE(
        refused[i].NextOf("RESP", response, std::string("bind_") + kinds[i] + "_resp", 30000));
    EXPECT_EQ(response.Number("command_status"), 0x0D) << "passwords are compared exactly";
  }
  EXPECT_GE(Clock::now() - start, std::chrono::seconds(5)) << "refused without the delay";
  ASSERT_TRUE(over.NextOf("RESP", response, "bind_transmitter_resp", 30000));
  EXPECT_EQ(response.Number("command_status"), 0x0D);
  EXPECT_GE(Clock::now() - overStart, std::chrono::seconds(5));

  // While bound, each session has its flag file under SMPPData/ActiveUsers.
  const std::string flags = HaldenDirectory(GetPrivateDataDirectory) + "SMPPData/ActiveUsers";
  EXPECT_TRUE(WaitFor([&] { return FilesBelow(flags, ".FLG").size() == 3; }, 5000));

  // An unbound session gives its place back: a new bind is accepted.
  bound[0].Send(R"({"send": "unbind", "fields": {}})");
  EXPECT_TRUE(bound[0].NextOf("CLOSED", response, "", 10000));
  EXPECT_TRUE(WaitFor([&] { return FilesBelow(flags, ".FLG").size() == 2; }, 10000));
  SmppPeer again;
  ASSERT_TRUE(gateway.Bind(again, "transmitter", kPassword, response, 30000));
  EXPECT_EQ(response.Number("command_status"), 0);
  EXPECT_EQ(gateway.run.Stop(), 0);
}

TEST(TolvasSmppServer, SubmissionsReachTheLinkAndTheirReceiptsComeBackToTheClient) {
  if (!SmppPeerAvailable()) SKIP_WITHOUT_PEER("node with npm's smpp package");
  SmppPeer smsc;
  ASSERT_TRUE(smsc.Start("smsc", {"message_id=SMSC-"}));
  ServerGateway gateway("tolvas-smpp-submit");
  ASSERT_TRUE(gateway.Start(smsc));
  SmppPeerLine line;
  ASSERT_TRUE(smsc.NextOf("PDU", line, "bind_transceiver", 20000));

  SmppPeer client;
  ASSERT_TRUE(gateway.Bind(client, "transceiver", kPassword, line));
  ASSERT_EQ(line.Number("command_status"), 0);

  // A GSM text asking for a receipt, a UCS-2 text, and a text of 200
  // characters that needs two segments.
  const std::string longText(200, 'L');
  client.Send(R"({"send": "submit_sm", "fields": {"source_addr": "4470001", )"
              R"("destination_addr": "447700900111", "registered_delivery": 1, )"
              R"("short_message": {"hex": ")" +
              Hex("hello there") + R"("}}})");
  client.Send(R"({"send": "submit_sm", "fields": {"source_addr": "4470001", )"
              R"("destination_addr": "447700900222", "data_coding": 8, )"
              R"("short_message": {"hex": "041F04400438043204350442"}}})");
  client.Send(R"({"send": "submit_sm", "fields": {"source_addr": "4470001", )"
              R"("destination_addr": "447700900333", "short_message": {"hex": ")" +
              Hex(longText) + R"("}}})");
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(client.NextOf("RESP", line, "submit_sm_resp", 20000)) << i;
    EXPECT_EQ(line.Number("command_status"), 0);
    EXPECT_FALSE(line.Get("message_id").empty());
    EXPECT_EQ(line.Get("message_id").find('/'), std::string::npos) << "an id, not a path";
    ids.push_back(line.Get("message_id"));
  }

  std::vector<SmppPeerLine> submits;
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  while (submits.size() < 4 && Clock::now() < deadline) ReadSubmits(smsc, submits, 1000);
  ASSERT_EQ(submits.size(), 4u);
  std::string smscIdOfHello;
  int longSegments = 0;
  int ucs2 = 0;
  for (size_t i = 0; i < submits.size(); ++i) {
    const SmppPeerLine& s = submits[i];
    const std::string to = s.Get("destination_addr");
    if (to == "447700900111") {
      EXPECT_EQ(s.Get("short_message"), Hex("hello there"));
      EXPECT_EQ(s.Number("registered_delivery") & 1, 1);
      smscIdOfHello = "SMSC-" + std::to_string(i + 1);
    } else if (to == "447700900222") {
      EXPECT_EQ(s.Number("data_coding"), 8);
      EXPECT_EQ(s.Get("short_message"), "041F04400438043204350442");
      ++ucs2;
    } else {
      EXPECT_EQ(to, "447700900333");
      EXPECT_EQ(s.Number("esm_class") & 0x40, 0x40) << "a segment with its header";
      ++longSegments;
    }
  }
  EXPECT_EQ(ucs2, 1);
  EXPECT_EQ(longSegments, 2);
  EXPECT_FALSE(smscIdOfHello.empty());

  // The SMSC's receipt for the first message names the id it gave; the
  // client hears of it under the id the gateway gave.
  smsc.Send(R"({"send": "deliver_sm", "fields": {"source_addr": "447700900111", )"
            R"("destination_addr": "4470001", "esm_class": 4, "short_message": {"hex": ")" +
            Hex("id:" + smscIdOfHello +
                " sub:001 dlvrd:001 submit date:2612170900 done date:2612170901 stat:DELIVRD "
                "err:000 text:hello") +
            R"("}}})");
  ASSERT_TRUE(client.NextOf("PDU", line, "deliver_sm", 40000));
  EXPECT_EQ(line.Number("esm_class") & 0x3C, 0x04);
  const std::string receipt = line.Get("text") + line.Get("payload_text");
  EXPECT_TRUE(line.Get("receipted_message_id") == ids[0] ||
              receipt.find("id:" + ids[0]) != std::string::npos)
      << "receipt: " << receipt << " receipted_message_id=" << line.Get("receipted_message_id")
      << " client's id " << ids[0];
  EXPECT_NE(receipt.find("DELIVRD"), std::string::npos) << receipt;
  EXPECT_EQ(gateway.run.Stop(), 0);
}

TEST(TolvasSmppServer, AMessageForTheAccountsNumberArrivesAtItsReceiverBind) {
  if (!SmppPeerAvailable()) SKIP_WITHOUT_PEER("node with npm's smpp package");
  SmppPeer smsc;
  ASSERT_TRUE(smsc.Start("smsc"));
  ServerGateway gateway("tolvas-smpp-mo");
  ASSERT_TRUE(gateway.Start(smsc));
  SmppPeerLine line;
  ASSERT_TRUE(smsc.NextOf("PDU", line, "bind_transceiver", 20000));
  SmppPeer receiver;
  ASSERT_TRUE(gateway.Bind(receiver, "receiver", kPassword, line));
  ASSERT_EQ(line.Number("command_status"), 0);

  smsc.Send(R"({"send": "deliver_sm", "fields": {"source_addr": "447700900999", )"
            R"("destination_addr": "5551234", "short_message": {"hex": ")" +
            Hex("mobile says hi") + R"("}}})");
  ASSERT_TRUE(receiver.NextOf("PDU", line, "deliver_sm", 40000));
  EXPECT_EQ(line.Get("text"), "mobile says hi");
  EXPECT_EQ(line.Get("source_addr"), "447700900999");
  EXPECT_EQ(line.Get("destination_addr"), "5551234");
  EXPECT_EQ(line.Number("esm_class") & 0x3C, 0) << "a message, not a receipt";
  EXPECT_EQ(gateway.run.Stop(), 0);
}

}  // namespace

// Kannel as an application bound to the gateway over SMPP: bearerbox binds
// to the gateway's SMPP server with an SMS account, and what smsbox takes
// over HTTP reaches the gateway's own SMPP link (npm's smpp SMSC) as the
// submit_sm Kannel meant, plain, Unicode and concatenated texts alike.  A
// first case proves the Kannel harness against npm's SMSC alone, so that a
// failure of the gateway's cases is the gateway's.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "core/accounts/sms_account_record.h"
#include "gateway/tolvas/tests/gateway_run.h"
#include "outside/halden/halden.h"
#include "testing/kannel_peer.h"
#include "testing/peers.h"
#include "testing/smpp_peer.h"
#include "testing/test_home.h"
#include "testing/wait_for.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kAccount = "kannel";
// SMPP carries at most 8 characters of password, and Kannel cuts a longer
// one to that: an account with a longer password could never bind.
constexpr const char* kPassword = "Kan-Sec7";

// UTF-8 text as UCS-2 big-endian octets in the peer's hex (characters of
// the basic plane only, which is all the tests send).
std::string Ucs2Hex(const std::string& utf8) {
  std::string octets;
  for (size_t i = 0; i < utf8.size();) {
    const unsigned char c = static_cast<unsigned char>(utf8[i]);
    unsigned code = c;
    size_t length = 1;
    if (c >= 0xE0) {
      code = c & 0x0F;
      length = 3;
    } else if (c >= 0xC0) {
      code = c & 0x1F;
      length = 2;
    }
    for (size_t k = 1; k < length && i + k < utf8.size(); ++k)
      code = code << 6 | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
    octets += static_cast<char>(code >> 8);
    octets += static_cast<char>(code & 0xFF);
    i += length;
  }
  return Hex(octets);
}

// GSM septets packed into the octets of `hex`, the first after `fillBits`
// bits; as many as whole septets fit.  Texts of the basic GSM letters,
// digits and punctuation only, whose codes are their ASCII codes.
std::string PackedSeptets(const std::string& hex, int fillBits) {
  std::vector<unsigned> octets;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    octets.push_back(static_cast<unsigned>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  std::string text;
  for (size_t bit = static_cast<size_t>(fillBits); bit + 7 <= octets.size() * 8; bit += 7) {
    unsigned septet = octets[bit / 8] >> (bit % 8);
    if (bit % 8 > 1) septet |= octets[bit / 8 + 1] << (8 - bit % 8);
    text += static_cast<char>(septet & 0x7F);
  }
  return text;
}

#define SKIP_WITHOUT_KANNEL_AND_NPM()                                                    \
  do {                                                                                   \
    if (!KannelAvailable()) SKIP_WITHOUT_PEER("Kannel's bearerbox and smsbox (kannel)"); \
    if (!SmppPeerAvailable()) SKIP_WITHOUT_PEER("node with npm's smpp package");         \
  } while (0)

// The first line of `text` that holds `part`, "" when none does.
std::string LineWith(const std::string& text, const std::string& part) {
  const size_t at = text.find(part);
  if (at == std::string::npos) return std::string();
  const size_t begin = text.rfind('\n', at) == std::string::npos ? 0 : text.rfind('\n', at) + 1;
  return text.substr(begin, text.find('\n', at) - begin);
}

// The submit_sm lines of `smsc` until `count` have come or `ms` passed.
std::vector<SmppPeerLine> Submits(SmppPeer& smsc, size_t count, int ms) {
  std::vector<SmppPeerLine> submits;
  SmppPeerLine line;
  while (submits.size() < count && smsc.NextOf("PDU", line, "submit_sm", ms))
    submits.push_back(line);
  return submits;
}

// The test's home when no gateway runs in it.
struct PlainHome {
  explicit PlainHome(const char* tag) : dir(MakeTestHome(tag)) {}
  ~PlainHome() { RemoveTestHome(dir); }
  PlainHome(const PlainHome&) = delete;
  PlainHome& operator=(const PlainHome&) = delete;
  std::string dir;
};

TEST(KannelHarness, BearerboxBindsToAnSmscAndCarriesMessagesBothWays) {
  SKIP_WITHOUT_KANNEL_AND_NPM();
  PlainHome home("kannel-harness");
  ASSERT_FALSE(home.dir.empty());
  SmppPeer smsc;
  ASSERT_TRUE(smsc.Start("smsc", {"message_id=K-"}));
  KannelPeer kannel(home.dir + "/");
  ASSERT_TRUE(kannel.Start({smsc.port(), KannelBind::kTransceiver, "harness", "pw-1", "KTEST"}))
      << kannel.Logs();
  SmppPeerLine line;
  ASSERT_TRUE(smsc.NextOf("PDU", line, "bind_transceiver", 10000)) << kannel.Logs();
  EXPECT_EQ(line.Get("system_id"), "harness");
  EXPECT_EQ(line.Get("password"), "pw-1");
  EXPECT_EQ(line.Get("system_type"), "KTEST");
  ASSERT_TRUE(kannel.WaitOnline(10000)) << kannel.Status();

  EXPECT_EQ(kannel.SendSms("+447700900123", "+447700900456", "Hello there"),
            "0: Accepted for delivery");
  ASSERT_TRUE(smsc.NextOf("PDU", line, "submit_sm", 10000)) << kannel.Logs();
  EXPECT_EQ(line.Get("destination_addr"), "447700900456");
  EXPECT_EQ(line.Get("short_message"), Hex("Hello there"));
  EXPECT_TRUE(
      WaitFor([&] { return kannel.AccessLog().find("[FID:K-1]") != std::string::npos; }, 5000))
      << kannel.AccessLog();

  smsc.Send(
      R"({"send": "deliver_sm", "fields": {"source_addr": "447700900777", "source_addr_ton": 1,
               "destination_addr": "447700900999", "short_message": {"hex": "5265706C79"}}})");
  EXPECT_TRUE(WaitFor(
      [&] {
        return kannel.AccessLog().find("Receive SMS [SMSC:quor]") != std::string::npos &&
               kannel.AccessLog().find("[from:+447700900777] [to:447700900999]") !=
                   std::string::npos &&
               kannel.AccessLog().find("[msg:5:Reply]") != std::string::npos;
      },
      5000))
      << kannel.AccessLog();
}

// The gateway with one SMPP link to npm's SMSC, its SMPP server on a free
// port, and the SMS account Kannel binds with.
class TolvasKannel : public ::testing::Test {
 protected:
  void SetUp() override {
    SKIP_WITHOUT_KANNEL_AND_NPM();
    ASSERT_TRUE(gateway_.Ready());
    ASSERT_TRUE(smsc_.Start("smsc", {"message_id=L-"}));
    smppPort_ = FreeLoopbackPort();
    const std::string link = LinkTo(smsc_);
    // The link also receives, on its one connection; what it receives for
    // the number below goes to Kannel's account.
    gateway_.Settings(TolvaSettings(
        "SMPPPort=" + std::to_string(smppPort_) + "\r\nModem1=" + link + "\r\n[" + link +
        "]\r\nKeepAlive=0\r\nReceive=Yes\r\nReceiveSingleConnection=Yes\r\n"
        "[Inbound SMS Routing]\r\n" +
        kAccount + "=+447700900999\r\n"));
    SmsAccountRecord account;
    ASSERT_EQ(account.SetAccountName(kAccount), 1);
    ASSERT_EQ(account.SetPassword(kPassword), 1);
    account.SetSmppLoginAllowed(1);
    ASSERT_EQ(StoreSmsAccountRecord(account), 1);
    ASSERT_TRUE(gateway_.Start());
    SmppPeerLine line;
    ASSERT_TRUE(smsc_.NextOf("PDU", line, "bind_transceiver", 20000)) << gateway_.Output();
  }

  // Kannel bound to the gateway in `bind` mode: online in bearerbox's eyes.
  void BindKannel(KannelBind bind) {
    ASSERT_TRUE(kannel_.Start({smppPort_, bind, kAccount, kPassword, "KANNEL"})) << kannel_.Logs();
    ASSERT_TRUE(kannel_.WaitOnline(15000)) << kannel_.SmscStatus() << "\n" << gateway_.Output();
  }

  // The names of the gateway's "ActiveUsers" flag files.
  static std::vector<std::string> ActiveUsers() {
    std::vector<std::string> names;
    std::error_code ignored;
    const fs::path dir =
        fs::path(HaldenDirectory(GetPrivateDataDirectory)) / "SMPPData" / "ActiveUsers";
    for (const auto& entry : fs::directory_iterator(dir, ignored))
      names.push_back(entry.path().filename().string());
    return names;
  }

  GatewayRun gateway_{"tolvas-kannel"};
  SmppPeer smsc_;
  KannelPeer kannel_{gateway_.home()};
  uint16_t smppPort_ = 0;
};

TEST_F(TolvasKannel, TextsKannelSubmitsReachTheGatewaysLinkAsKannelMeantThem) {
  ASSERT_NO_FATAL_FAILURE(BindKannel(KannelBind::kTransmitter));
  // The bind shows where the status pages look: a transmitter flag of the
  // account, named from Kannel's address and port.
  std::vector<std::string> flags;
  EXPECT_TRUE(WaitFor([&] { return !(flags = ActiveUsers()).empty(); }, 5000));
  ASSERT_EQ(flags.size(), 1u);
  EXPECT_EQ(flags[0].rfind("127.0.0.1-", 0), 0u) << flags[0];
  EXPECT_NE(flags[0].find("-S-kannel.FLG"), std::string::npos) << flags[0];

  struct Case {
    const char* to;
    std::string text;
    bool unicode;
  };
  const std::string longText =
      "Kannel splits a text this long into segments of its own, each with a concatenation header, "
      "and the gateway passes every segment on as it came: one message on the handset again.";
  const Case cases[] = {
      {"+447700900401", "Hello from Kannel", false},
      {"+447700900402", "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82 \xE2\x82\xAC 5",
       true},  // "Привет € 5"
      {"+447700900403", longText, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(kannel_.SendSms("+447700900100", c.to, c.text, c.unicode), "0: Accepted for delivery")
        << c.to;

  // One submit_sm for each short text, two for the long one; the link may
  // send them in any order.
  const std::vector<SmppPeerLine> submits = Submits(smsc_, 4, 20000);
  ASSERT_EQ(submits.size(), 4u) << gateway_.Output() << kannel_.Logs();
  auto to = [&](const std::string& recipient) {
    std::vector<SmppPeerLine> found;
    for (const SmppPeerLine& s : submits)
      if (s.Get("destination_addr") == recipient) found.push_back(s);
    return found;
  };
  const std::vector<SmppPeerLine> plain = to("447700900401");
  ASSERT_EQ(plain.size(), 1u);
  EXPECT_EQ(plain[0].Get("short_message"), Hex("Hello from Kannel"));
  EXPECT_EQ(plain[0].Get("source_addr"), "447700900100");
  EXPECT_EQ(plain[0].Number("source_addr_ton"), 1);
  EXPECT_EQ(plain[0].Number("data_coding") & 0x0F, 0);

  const std::vector<SmppPeerLine> unicode = to("447700900402");
  ASSERT_EQ(unicode.size(), 1u);
  EXPECT_EQ(unicode[0].Number("data_coding"), 8);
  EXPECT_EQ(unicode[0].Get("short_message"), Ucs2Hex(cases[1].text));

  // Both segments carry Kannel's header (8-bit reference, two parts) and
  // their texts join to the one sent.  Kannel sent each segment's septets
  // one to an octet; the link sends a segmented GSM text packed, as it does
  // its own long texts (its LongSMSAlt setting would keep them unpacked).
  std::vector<SmppPeerLine> parts = to("447700900403");
  ASSERT_EQ(parts.size(), 2u);
  std::string joined[2];
  for (const SmppPeerLine& p : parts) {
    EXPECT_NE(p.Number("esm_class") & 0x40, 0) << "no header indicator";
    EXPECT_EQ(p.Number("data_coding"), 0);
    const std::string hex = p.Get("short_message");
    ASSERT_GE(hex.size(), 12u);
    EXPECT_EQ(hex.substr(0, 6), "050003") << hex;
    EXPECT_EQ(hex.substr(8, 2), "02") << hex;
    const int part = std::stoi(hex.substr(10, 2));
    ASSERT_TRUE(part == 1 || part == 2) << hex;
    joined[part - 1] = PackedSeptets(hex.substr(12), 1);  // 1 fill bit after the 6-octet header
  }
  EXPECT_EQ(parts[0].Get("short_message").substr(6, 2), parts[1].Get("short_message").substr(6, 2))
      << "the segments' references differ";
  EXPECT_EQ(joined[0], longText.substr(0, 153));
  EXPECT_EQ(joined[1], longText.substr(153));

  // Kannel took every answer as accepted; the short texts (Kannel logs a
  // segmented one once, without an id) carry the gateway's message id.
  std::string log;
  EXPECT_TRUE(WaitFor(
      [&] {
        log = kannel_.AccessLog();
        size_t sent = 0;
        for (size_t at = log.find("Sent SMS"); at != std::string::npos;
             at = log.find("Sent SMS", at + 1))
          ++sent;
        return sent == 3;
      },
      5000))
      << log;
  for (const char* recipient : {"+447700900401", "+447700900402"}) {
    const std::string line = LineWith(log, std::string("[to:") + recipient + "]");
    EXPECT_NE(line.find("[FID:"), std::string::npos) << recipient << "\n" << log;
    EXPECT_EQ(line.find("[FID:]"), std::string::npos) << "no message id: " << line;
  }
}

// A message the link receives for the account's number waits in the
// account's queue until Kannel's transceiver session takes it as deliver_sm.
TEST_F(TolvasKannel, AMessageReceivedForTheAccountReachesKannel) {
  ASSERT_NO_FATAL_FAILURE(BindKannel(KannelBind::kTransceiver));
  std::vector<std::string> flags;
  EXPECT_TRUE(WaitFor([&] { return !(flags = ActiveUsers()).empty(); }, 5000));
  ASSERT_EQ(flags.size(), 1u);
  EXPECT_NE(flags[0].find("-T-kannel.FLG"), std::string::npos) << flags[0];

  smsc_.Send(
      R"({"send": "deliver_sm", "fields": {"source_addr": "447700900777", "source_addr_ton": 1,
                "source_addr_npi": 1, "destination_addr": "447700900999", "dest_addr_ton": 1,
                "dest_addr_npi": 1, "short_message": {"hex": ")" +
      Hex("Reply to Kannel") + R"("}}})");
  SmppPeerLine line;
  ASSERT_TRUE(smsc_.NextOf("RESP", line, "deliver_sm_resp", 10000)) << gateway_.Output();
  EXPECT_EQ(line.Number("command_status"), 0);
  EXPECT_TRUE(WaitFor(
      [&] {
        const std::string log = kannel_.AccessLog();
        return log.find("Receive SMS [SMSC:quor]") != std::string::npos &&
               log.find("[from:+447700900777]") != std::string::npos &&
               log.find("[msg:15:Reply to Kannel]") != std::string::npos;
      },
      20000))
      << kannel_.AccessLog() << gateway_.Output();
}

}  // namespace

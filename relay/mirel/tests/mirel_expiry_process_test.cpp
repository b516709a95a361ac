// A message that expired undelivered, end to end: `mirel` and `tolvas` on one
// temporary home, the gateway with an SMPP link to npm's smpp SMSC.  The
// store holds a message from a handset whose record says it was made two
// hours ago, its recipient still pending, and NonDeliveryNotificationTimeout
// is one hour.  The relay's minutely housekeeping queues the report mail,
// its inbound mail worker turns it into an m-delivery-ind for the sending
// handset, and that reaches the SMSC as a WAP push whose PDU tshark's mmse
// reads with the status Expired, the message's id and the recipient it
// never reached.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "core/base/text_utils.h"
#include "outside/halden/halden.h"
#include "platform/process.h"
#include "platform/shared_file.h"
#include "relay/core/message_store.h"
#include "relay/mirel/tests/mirel_run.h"
#include "testing/peers.h"
#include "testing/smpp_peer.h"
#include "testing/test_home.h"
#include "testing/tolvas_process.h"
#include "testing/tshark_capture.h"
#include "testing/wait_for.h"

namespace {

namespace fs = std::filesystem;

constexpr char kLoopPassword[] = "loop-secret-9";
constexpr char kSender[] = "+447700900001";
constexpr char kRecipient[] = "+447700900123";

std::string Octets(const std::string& hex) {
  std::vector<uint8_t> octets;
  DecodeHexOctets(hex, octets);
  return std::string(octets.begin(), octets.end());
}

class MirelExpiryProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!SmppPeerAvailable()) SKIP_WITHOUT_PEER("node with npm's smpp package");
    if (!TsharkAvailable()) SKIP_WITHOUT_PEER("tshark");
    REQUIRE_PEER("curl");
    home_ = MakeTestHome("expiryproc");
    ASSERT_FALSE(home_.empty());
    home_ += "/";
    ASSERT_TRUE(smsc_.Start("smsc"));
  }
  void TearDown() override {
    for (int pid : {mirel_, tolvas_})
      if (pid > 0) kill(pid, SIGINT);
    for (int* pid : {&mirel_, &tolvas_}) {
      if (*pid <= 0) continue;
      int code = 0;
      if (WaitProcess(*pid, 20000, &code) != 1) KillProcess(*pid);
      *pid = -1;
    }
    smsc_.Stop();
    RemoveTestHome(home_.substr(0, home_.size() - 1));
  }

  std::string home_;
  SmppPeer smsc_;
  int tolvas_ = -1;
  int mirel_ = -1;
};

TEST_F(MirelExpiryProcess, AnExpiredMessageReachesItsSenderAsADeliveryReportExpired) {
  const std::string link = "SMPP - 127.0.0.1:" + std::to_string(smsc_.port());
  const uint16_t relayPort = FreeLoopbackPort();
  WriteWholeFile(home_ + "TOLVA.INI", "[TOLVA]\r\nWebPort=" + std::to_string(FreeLoopbackPort()) +
                                          "\r\nAccountingExtended=No\r\nDebug=Yes\r\n"
                                          "LocalSystemPassword=" +
                                          kLoopPassword + "\r\nModem1=" + link + "\r\n[" + link +
                                          "]\r\nKeepAlive=0\r\n");
  WriteWholeFile(home_ + "MIREL.INI",
                 "[MIREL]\r\nDebug=Yes\r\nHostName=mms.test\r\nDomainName=mms.test\r\n"
                 "NonDeliveryNotificationTimeout=60\r\nWebPort=" +
                     std::to_string(relayPort) + "\r\n");
  MirelIniSetFilename((home_ + "MIREL.INI").c_str());
  AddMirelSubscriber(kSender, "secret");
  AddMirelSubscriber(kRecipient, "secret");

  // The stored message as the delivery engine records it, made two hours
  // ago by its `Created` key.
  std::string store;
  ASSERT_EQ(CreateStoredMessageName(store), 1);
  const std::string messageId = store + "@mms.test";
  const std::vector<std::string> pending = {kRecipient};
  ASSERT_EQ(WriteStoredMessageInfo(store, std::string(kSender) + "/TYPE=PLMN", "Lunch", messageId,
                                   "", "", false, &pending),
            1);
  const time_t made = time(nullptr) - 2 * 3600;
  struct tm local {};
  localtime_r(&made, &local);
  const std::string created =
      FormatTimeStamp14(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                        local.tm_min, local.tm_sec);
  const std::string record = GetStoredMessageRecordPath(store);
  ASSERT_EQ(IniFileWriteRecordBatch(record.c_str(), {{"Message", "Created", created}}), 1);

  tolvas_ = StartGateway(home_);
  ASSERT_GT(tolvas_, 0);
  bool answering = false;
  mirel_ = StartMirelAndWait(home_, relayPort, &answering);
  ASSERT_GT(mirel_, 0);
  ASSERT_TRUE(answering) << ReadTextFile(home_ + "mirel.out");

  // The push SMS to the sender's handset, its segments joined.
  std::string joined;
  for (int segment = 1, total = 1; segment <= total; ++segment) {
    SmppPeerLine submit;
    ASSERT_TRUE(smsc_.NextOf("PDU", submit, "submit_sm", 90000))
        << ReadTextFile(home_ + "mirel.out");
    EXPECT_EQ(submit.Get("destination_addr"), std::string(kSender).substr(1));
    const std::string sms = Octets(submit.Get("short_message"));
    ASSERT_GT(sms.size(), 7u);
    const size_t udh = static_cast<unsigned char>(sms[0]) + 1u;
    const std::string header = sms.substr(1, udh - 1);
    EXPECT_NE(header.find(std::string("\x05\x04\x0B\x84", 4)), std::string::npos)
        << "not to the WAP push port";
    const size_t concat = header.find(std::string("\x00\x03", 2));
    if (concat != std::string::npos && concat + 4 < header.size())
      total = static_cast<unsigned char>(header[concat + 3]);
    joined += sms.substr(udh);
  }
  const std::vector<TsharkField> ind = TsharkPushDatagram(home_ + "ind.pcap", joined);
  ASSERT_FALSE(ind.empty());
  EXPECT_TRUE(FieldsNamed(ind, "_ws.malformed").empty());
  EXPECT_EQ(FieldShow(ind, "wsp.pdu_type"), "0x06");
  EXPECT_EQ(FieldShow(ind, "mmse.message_type"), "0x86") << "not an m-delivery-ind";
  const std::vector<TsharkField> status = FieldsNamed(ind, "mmse.status");
  ASSERT_EQ(status.size(), 1u);
  EXPECT_NE(status[0].showname.find("Expired"), std::string::npos) << status[0].showname;
  EXPECT_EQ(FieldShow(ind, "mmse.message_id"), messageId);
  // The report names the recipient it is about.
  EXPECT_EQ(FieldShow(ind, "mmse.to"), std::string(kRecipient) + "/TYPE=PLMN");

  // Reported once: the record is marked, the report mail and its work gone.
  char scanned[8] = "";
  IniFileGetProfileString(record.c_str(), "NonDeliveryNotification", "Scanned", "", scanned,
                          sizeof scanned);
  EXPECT_STREQ(scanned, "Yes");
  EXPECT_TRUE(WaitFor(
      [&] {
        std::error_code ignored;
        for (const auto& e : fs::recursive_directory_iterator(home_ + "MIRELIN", ignored))
          if (e.is_regular_file()) return false;
        return true;
      },
      10000));
}

}  // namespace

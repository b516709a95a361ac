// WAP push to port 2948: pushes that are not MMS notifications or reports
// go back as text and leave nothing; a notification becomes one "[MMSINQ]"
// file in its link's directory (a duplicate none); a report's remote id is
// mapped to the local one through Daltry and the report goes to the
// connection that sent the original, or is stored; a datagram to the UDP
// port becomes one inbound file of the five lines, from listed senders only.
#include "gateway/inbound/inbound_wap_push.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/base/library_binding.h"
#include "core/base/text_utils.h"
#include "core/gateway/gateway_settings.h"
#include "core/queue/queue_dirs.h"
#include "core/queue/queue_dirs_testing.h"
#include "core/queue/queue_file.h"
#include "gateway/inbound/mms_notification_queue.h"
#include "gateway/inbound/wap_push_udp.h"
#include "outside/halden/halden.h"
#include "testing/pdu_layout.h"
#include "testing/test_files.h"
#include "testing/test_home.h"
#include "testing/wait_for.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kLink = "SMPP - smsc:2775";

const char* const kNotification =
    "8C82 98 'T1' 00 8D90 89 05 80 '+47' 00 8A80 8E 02 1000 88 05 81 03 09 3A 80 "
    "83 'http://127.0.0.1:1/mms?id=1' 00";

// A push of the MMS content type around `pdu`.
std::string MmsPush(const std::string& pdu) {
  return PduLayoutHex("01 06 01 BE") + PduLayoutHex(pdu);
}

SmsQueueMessage Message(const std::string& hex, const char* recipient = "+4471") {
  SmsQueueMessage msg{};
  snprintf(msg.Data, sizeof msg.Data, "%s", hex.c_str());
  snprintf(msg.PhoneNumber, sizeof msg.PhoneNumber, "%s", recipient);
  snprintf(msg.UDH, sizeof msg.UDH, "0605040B8423F0");
  msg.Binary = 1;
  return msg;
}

class InboundWapPushTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = MakeTestHome("inbound-wap-push");
    ASSERT_FALSE(home_.empty());
    MirelIniSetFilename((home_ + "/MIREL.INI").c_str());
    std::ofstream(home_ + "/MIREL.INI", std::ios::binary) << "[MIREL]\r\n";
    Settings("");
  }
  void TearDown() override { RemoveTestHome(home_); }
  void Settings(const std::string& link) {
    std::ofstream(home_ + "/TOLVA.INI", std::ios::binary)
        << "[TOLVA]\r\nReceiveMMS=Yes\r\n[" << kLink << "]\r\n"
        << link;
    SMSIniSetFilename((home_ + "/TOLVA.INI").c_str());
    ResetQueueDirKeys();
  }
  std::string QueueRoot() const { return HaldenDirectory(GetPrivateDataDirectory) + "MMSINQ"; }
  std::vector<std::string> Queued() const { return FilesBelow(QueueRoot(), ".Q"); }
  // What a report left: the header files of MMS-IN and the VASP queue's
  // messages, one text.
  std::string Delivered() const {
    std::string all;
    for (const std::string& path : FilesBelow(home_ + "/MMS-IN", ".hdr")) all += ReadTextFile(path);
    for (const std::string& path : FilesBelow(home_ + "/VASPQ", ".MMS")) all += ReadTextFile(path);
    return all;
  }

  std::string home_;
};

TEST_F(InboundWapPushTest, PushesThatAreNotMmsGoBackAsTextAndLeaveNothing) {
  const struct {
    const char* what;
    std::string hex;
  } cases[] = {
      {"not hex", "01 06 zz"},
      {"not a push", PduLayoutHex("01 07 01 BE 8C82")},
      {"headers run past the data", PduLayoutHex("01 06 05 BE")},
      {"no body", PduLayoutHex("01 06 01 BE")},
      {"a Service Indication", PduLayoutHex("01 06 01 AE 02 05 6A 00")},
      {"a text content type that only begins alike",
       PduLayoutHex("01 06 21 'application/vnd.wap.mms-messageX' 00 8C82")},
      {"no message type", MmsPush("98 'T1' 00 83 'http://x/' 00")},
      {"an m-send-req", MmsPush("8C80 98 'T1' 00")},
      {"no content location", MmsPush("8C82 98 'T1' 00")},
      {"a content location that is not a text", MmsPush("8C82 83 81")},
      {"an empty content location", MmsPush("8C82 83 00")},
      {"a content location that would break its line",
       MmsPush("8C82 83 'http://x/a' 0D 0A 'ModemName=evil' 00")},
      {"a content location with a blank", MmsPush("8C82 83 'http://x/a b' 00")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ProcessInboundWapPush(Message(c.hex), kLink), WapPushOutcome::kBad);
  }
  EXPECT_TRUE(Queued().empty());
  EXPECT_TRUE(Delivered().empty());
}

TEST_F(InboundWapPushTest, NotificationIsQueuedOnceForItsLink) {
  // The retrieval threads the pushes start find the service stopping and
  // leave their queue files as written.
  gSettings.stopFlag = 1;
  // A well-known code, the same after a value length, and as a text.
  const std::string pushes[] = {
      MmsPush(kNotification),
      PduLayoutHex("01 06 02 01 BE") + PduLayoutHex(kNotification),
      PduLayoutHex("01 06 20 'application/vnd.wap.mms-message' 00") + PduLayoutHex(kNotification),
  };
  ASSERT_EQ(ProcessInboundWapPush(Message(pushes[0]), kLink), WapPushOutcome::kDone);
  std::vector<std::string> files = Queued();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(fs::path(files[0]).parent_path().filename().string(), "SMPP - smsc-2775");
  EXPECT_EQ(ReadTextFile(files[0]).rfind(
                "[MMSINQ]\r\nTo=+4471/TYPE=PLMN\r\nModemName=" + std::string(kLink) +
                    "\r\nNotification=" + PduLayoutHex(kNotification) +
                    "\r\nContentLocation=http://127.0.0.1:1/mms?id=1\r\n",
                0),
            0u)
      << ReadTextFile(files[0]);
  // The same notification again, in the other form: a duplicate.
  EXPECT_EQ(ProcessInboundWapPush(Message(pushes[1]), kLink), WapPushOutcome::kDone);
  EXPECT_EQ(Queued().size(), 1u);

  // From no link, without a recipient: the queue's own directory, no To
  // and no ModemName; the store of seen notifications is per link.
  ASSERT_EQ(ProcessInboundWapPush(Message(pushes[2], ""), ""), WapPushOutcome::kDone);
  files = FilesBelow(QueueRoot(), ".Q");
  ASSERT_EQ(files.size(), 2u);
  std::string root;
  for (const std::string& f : files)
    if (fs::path(f).parent_path() == fs::path(QueueRoot())) root = ReadTextFile(f);
  EXPECT_EQ(root.rfind("[MMSINQ]\r\nNotification=" + PduLayoutHex(kNotification) + "\r\n", 0), 0u)
      << root;

  // A link name of dots alone never names the queue's parent.
  EXPECT_EQ(GetMMSInQueueDir(".."), QueueRoot() + "/-../");
}

TEST_F(InboundWapPushTest, ReportGoesWithItsLocalIdToTheConnectionOfTheOriginal) {
  setenv("QUOR_LIB_DIR", QUOR_BIN_DIR, 1);
  const DaltryLibrary* sql = LoadSQLLibrary() != nullptr ? GetDaltryLibrary() : nullptr;
  ASSERT_NE(sql, nullptr) << "libdaltry.so in " << QUOR_BIN_DIR;
  ASSERT_EQ(sql->sqlMMSRemoteIDAdd("peer-77", "0012/ABCD@relay"), 1);
  ASSERT_EQ(sql->sqlMMSLocalIDAdd("0012/ABCD@relay", "+4470", "shop"), 1);
  fs::create_directories(home_ + "/VASPOUT/shop");
  std::ofstream(home_ + "/VASPOUT/shop/VASP.INI") << "[VASP]\r\nProtocol=MM7\r\n";

  // A delivery report and a read report with the far side's id: each
  // leaves the gateway carrying the relay's own id, and only once.
  const char* const reports[] = {
      "8C86 8D90 8B 'peer-77' 00 97 '+4470' 00 85 04 5F5E1000 95 81",
      "8C88 8D92 8B 'peer-77' 00 97 '+4470' 00 89 03 80 'B' 00 85 04 5F5E1000 9B 80",
  };
  for (const char* report : reports) {
    SCOPED_TRACE(report);
    RemoveTestHome(home_ + "/MMS-IN");
    RemoveTestHome(home_ + "/VASPQ");
    EXPECT_EQ(ProcessInboundWapPush(Message(MmsPush(report)), kLink), WapPushOutcome::kDone);
    const std::string delivered = Delivered();
    EXPECT_NE(delivered.find("0012/ABCD@relay"), std::string::npos) << delivered;
    EXPECT_EQ(delivered.find("peer-77"), std::string::npos) << delivered;
  }

  // Unknown to Daltry, and a default route to an account without SMTP
  // login: stored here with its own id.
  Settings("MMSRouting=localuser:nobody\r\n");
  RemoveTestHome(home_ + "/MMS-IN");
  EXPECT_EQ(ProcessInboundWapPush(Message(MmsPush("8C86 8D90 8B 'other-1' 00 95 81")), kLink),
            WapPushOutcome::kDone);
  const std::vector<std::string> stored = FilesBelow(home_ + "/MMS-IN", ".hdr");
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_NE(ReadTextFile(stored[0]).find("Message-id: other-1\r\n"), std::string::npos);
  EXPECT_TRUE(Queued().empty());
}

// A modem link's keys stand in its "Modem - <name>" section: ReceiveMMS
// there turns MMS on for the link alone, and its MMSRouting is the default
// route of a report; a section under the bare name is not the link's.
TEST_F(InboundWapPushTest, LinkKeysAreReadFromTheLinksOwnSection) {
  fs::create_directories(home_ + "/VASPOUT/shop");
  std::ofstream(home_ + "/VASPOUT/shop/VASP.INI") << "[VASP]\r\nProtocol=MM7\r\n";
  std::ofstream(home_ + "/TOLVA.INI", std::ios::binary)
      << "[TOLVA]\r\nReceiveMMS=No\r\n[GSM1]\r\nReceiveMMS=Yes\r\nMMSRouting=shop\r\n"
         "[Modem - GSM2]\r\nReceiveMMS=Yes\r\nMMSRouting=shop\r\n";
  SMSIniSetFilename((home_ + "/TOLVA.INI").c_str());
  ResetQueueDirKeys();
  EXPECT_EQ(ReceiveMmsEnabled("GSM1"), 0);
  EXPECT_EQ(ReceiveMmsEnabled("GSM2"), 1);
  EXPECT_EQ(ReceiveMmsEnabled(""), 0);

  const std::string report = MmsPush("8C86 8D90 8B 'other-2' 00 97 '+4470' 00 95 81");
  for (const char* link : {"GSM1", "GSM2"}) {
    SCOPED_TRACE(link);
    RemoveTestHome(home_ + "/MMS-IN");
    RemoveTestHome(home_ + "/VASPQ");
    EXPECT_EQ(ProcessInboundWapPush(Message(report), link), WapPushOutcome::kDone);
    const bool routed = std::string(link) == "GSM2";
    EXPECT_EQ(FilesBelow(home_ + "/VASPQ", ".MMS").size(), routed ? 1u : 0u);
    EXPECT_EQ(FilesBelow(home_ + "/MMS-IN", ".hdr").size(), routed ? 0u : 1u);
  }
}

TEST_F(InboundWapPushTest, DatagramBecomesOneInboundFileOfTheFiveLines) {
  const unsigned char datagram[] = {0x01, 0x06, 0x00};
  ASSERT_EQ(ProcessWAPPushPacket(kInvalidSocket, "192.0.2.7", datagram, sizeof datagram), 1);
  ASSERT_EQ(ProcessWAPPushPacket(kInvalidSocket, "192.0.2.7", datagram, sizeof datagram), 1);
  const std::vector<std::string> files = FilesBelow(GetSmsInDir(), ".in");
  ASSERT_EQ(files.size(), 2u);
  EXPECT_NE(files[0], files[1]);
  EXPECT_EQ(ReadTextFile(files[0]),
            "[SMS-IN]\r\nSender=IPNotify\r\nUDH=0605040B8423F0\r\nDCS=4\r\nData=010600\r\n");

  const struct {
    const char* sender;
    const char* list;
    int allowed;
  } senders[] = {
      {"192.0.2.7", "", 1},
      {"192.0.2.7", "192.0.2.7", 1},
      {"192.0.2.7", "10.0.0.1, 192.0.2.*", 1},
      {"192.0.2.7", "10.0.0.1;192.0.3.*", 0},
      {"127.0.0.1", "192.0.2.7", 0},
  };
  for (const auto& s : senders)
    EXPECT_EQ(IsWapPushSenderAllowed(s.sender, s.list), s.allowed) << s.sender << " " << s.list;
}

}  // namespace

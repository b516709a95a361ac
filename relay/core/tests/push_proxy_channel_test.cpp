// The push proxy channel of the delivery engine: a web view's Service
// Indication behind X-Wap-Initiator-URI headers of every length the setting
// allows reaches "OUTPPGQ" as its whole WBXML body (libwbxml's wbxml2xml
// reads it back), and an SMS account's log shows such a copy as "SendMMS"
// with no SMS details.  The push proxy gateway's URL is read once per
// process, so these tests have a program of their own.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/base/settings_keys.h"
#include "core/base/text_utils.h"
#include "outside/halden/halden.h"
#include "platform/process.h"
#include "relay/core/delivery_engine.h"
#include "relay/core/message_store.h"
#include "relay/core/push_queues.h"
#include "relay/core/relay_settings.h"
#include "testing/peers.h"
#include "testing/test_files.h"
#include "testing/test_home.h"
#include "testing/wait_for.h"

namespace {

const auto* const kHome = ::testing::AddGlobalTestEnvironment(new TestHomeEnvironment("ppgchan"));
namespace fs = std::filesystem;

std::string Home() {
  return HaldenDirectory(GetProgramDataDirectory);
}

// An m-send-req with the subject "Hi" and an empty multipart/mixed body.
std::vector<unsigned char> SendReq() {
  std::vector<unsigned char> pdu = {0x8C, 0x80, 0x98, 'T', '1', 0, 0x8D, 0x90, 0x89,
                                    0x01, 0x81, 0x96, 'H', 'i', 0, 0x84, 0xA3, 0x00};
  return pdu;
}

class PushProxyChannel : public ::testing::Test {
 protected:
  void SetUp() override {
    NameSettingsFiles();
    // Nothing listens there: the files stay in the queue for the test.
    std::ofstream(Home() + "MIREL.INI")
        << "[MIREL]\r\nHostName=mms.example\r\n[WAPPPG]\r\nURL=http://127.0.0.1:9/pap\r\n";
    gRelaySettings.webPort = 8080;
    fs::remove_all(Home() + kPushProxyQueueDirName);
  }
  void TearDown() override { fs::remove(Home() + "TOLVA.INI"); }

  // Delivers the message to `entry` for `account`; the "[WAPPUSH]" files'
  // texts.
  std::vector<std::string> Deliver(const std::string& entry, const std::string& account) {
    MmsRecipientList recipients = {entry};
    EXPECT_EQ(CreateStoredMessageName(store_), 1);
    const std::vector<unsigned char> pdu = SendReq();
    std::string error;
    EXPECT_EQ(
        DeliverMMSMessage(recipients, 1, account, "+447700900001", "", "10.0.0.7", "MMS user", 1,
                          store_, "", false, pdu.data(), pdu.size(), nullptr, &error, "", nullptr),
        kDeliveryAccepted)
        << error;
    std::vector<std::string> texts;
    for (const std::string& path : FilesBelow(Home() + kPushProxyQueueDirName, ".req"))
      texts.push_back(ReadTextFile(path));
    return texts;
  }
  std::string store_;
};

std::string Value(const std::string& text, const std::string& key) {
  const size_t at = text.find("\r\n" + key + "=");
  if (at == std::string::npos) return "";
  const size_t from = at + key.size() + 3;
  return text.substr(from, text.find("\r\n", from) - from);
}

TEST_F(PushProxyChannel, AServiceIndicationBehindAnyInitiatorUriReachesTheQueueWhole) {
  if (!fs::exists("/usr/bin/wbxml2xml")) SKIP_WITHOUT_PEER("wbxml2xml (libwbxml2-utils)");
  // From 125 characters on the headers length takes two octets.
  // A recipient each: the same message to the same one again would be the
  // same submission, continued and not sent twice.
  const size_t lengths[] = {0, 124, 125, 200, 250};
  for (size_t length : lengths) {
    SCOPED_TRACE(length);
    std::string uri = "http://push.example/";
    uri.resize(length, 'u');
    std::ofstream(Home() + "TOLVA.INI") << "[TOLVA]\r\nWAPPushInitiatorURI=" << uri << "\r\n";
    fs::remove_all(Home() + kPushProxyQueueDirName);
    const std::string number = "+447700900" + std::to_string(length + 100);
    const std::vector<std::string> files = Deliver("TO: " + number + "/TYPE=WAPP", "+447700900001");
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(Value(files[0], "ContentType"), "application/vnd.wap.sic");
    const std::string data = Value(files[0], "Data");
    ASSERT_EQ(data.substr(0, 12), "02056A0045C6") << data;
    std::vector<uint8_t> bytes;
    DecodeHexOctets(data, bytes);
    const std::string in = Home() + "si.wbxml", out = Home() + "si.xml";
    std::ofstream(in, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    fs::remove(out);
    std::string text;
    int code = 0;
    ASSERT_EQ(RunProcessCapture({"wbxml2xml", "-o", out, in}, "", text, 20000, &code), 1);
    const std::string xml = ReadTextFile(out);
    EXPECT_NE(xml.find("href=\"http://mms.example:8080/" + store_ + ".WML?id=%2b" +
                       number.substr(1) + "\""),
              std::string::npos)
        << xml << text;
    EXPECT_NE(xml.find(">+447700900001 - Hi</indication>"), std::string::npos) << xml;
  }
}

TEST_F(PushProxyChannel, AnSmsAccountLogsAPushProxyCopyAsSendMmsWithoutSmsDetails) {
  ASSERT_EQ(Deliver("TO: +447700900123/TYPE=PLMN", "SMS:alice").size(), 1u);
  std::string log;
  for (const std::string& path : FilesBelow(Home() + "USERS", ".LOG"))
    if (path.find("/alice/SMS-") != std::string::npos) log += ReadTextFile(path);
  EXPECT_NE(log.find(",alice,SendMMS,+447700900123,10.0.0.7,unknown,SendMMS\r\n"),
            std::string::npos)
      << log;
}

}  // namespace

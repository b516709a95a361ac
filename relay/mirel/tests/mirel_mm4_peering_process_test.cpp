// Two running relays peering over MM4, each on its own home: relay A's
// VASP queue worker forwards a queued message over its MM4 connection to
// relay B's SMTP port, logged in as B's application account for A; B
// delivers it to its handset (the notification SMS in B's gateway queue)
// and answers with an MM4_forward.RES over its acknowledgement route,
// which python3-aiosmtpd receives in A's place.  The response names A's
// forward by the transaction and message ids A wrote, so A can match it.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "outside/ardent/ardent.h"
#include "outside/halden/halden.h"
#include "platform/process.h"
#include "platform/shared_file.h"
#include "relay/mirel/tests/mirel_run.h"
#include "testing/peers.h"
#include "testing/python_peer.h"
#include "testing/test_files.h"
#include "testing/test_home.h"
#include "testing/wait_for.h"

namespace {

namespace fs = std::filesystem;

const std::string kSink =
    std::string(QUOR_SOURCE_DIR) + "/relay/connections/tests/data/smtp_sink.py";
const std::string kMessage =
    std::string(QUOR_SOURCE_DIR) + "/core/mms/tests/data/m_retrieve_conf_mixed.mms";
constexpr char kSystemPython[] = "/usr/bin/python3";

constexpr char kReadResponse[] = R"PY(
import email, email.policy, sys
m = email.message_from_bytes(open(sys.argv[1], 'rb').read(), policy=email.policy.compat32)
print(m['X-Mms-Message-Type'], m['X-Mms-Request-Status-Code'])
print(m['X-Mms-Transaction-ID'])
print(m['X-Mms-Message-ID'])
)PY";

class MirelMm4Peering : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!PeerInstalled("python3")) SKIP_WITHOUT_PEER("python3");
    if (std::system("/usr/bin/python3 -c 'import aiosmtpd' > /dev/null 2>&1") != 0)
      SKIP_WITHOUT_PEER("python3-aiosmtpd");
    REQUIRE_PEER("curl");
    a_ = MakeTestHome("mm4peer-a") + "/";
    b_ = MakeTestHome("mm4peer-b") + "/";  // Ardent's records below go to B
    ASSERT_NE(a_, "/");
    ASSERT_NE(b_, "/");
  }
  void TearDown() override {
    StopMirel(&relayA_);
    StopMirel(&relayB_);
    if (sink_ > 0) {
      KillProcess(sink_);
      WaitProcess(sink_, 5000, nullptr);
    }
    RemoveTestHome(a_.substr(0, a_.size() - 1));
    RemoveTestHome(b_.substr(0, b_.size() - 1));
  }
  int Notices(const std::string& home, const std::string& number) const {
    int count = 0;
    for (const std::string& file : FilesBelow(home + "Q", ".req"))
      if (ReadTextFile(file).find("PhoneNumber=" + number) != std::string::npos) ++count;
    return count;
  }

  std::string a_;
  std::string b_;
  int relayA_ = -1;
  int relayB_ = -1;
  int sink_ = -1;
};

TEST_F(MirelMm4Peering, AForwardFromOneRelayReachesTheOthersHandsetAndItsResponseNamesIt) {
  // A's stand-in on B's acknowledgement route.
  const std::string sinkDir = b_ + "sink";
  fs::create_directories(sinkDir);
  ProcessOptions options;
  options.stdoutPath = sinkDir + "/port.txt";
  sink_ = StartProcess({kSystemPython, kSink, sinkDir, "127.0.0.1", "0"}, options);
  ASSERT_GT(sink_, 0);
  ASSERT_TRUE(
      WaitFor([&] { return std::atoi(ReadTextFile(options.stdoutPath).c_str()) > 0; }, 10000));
  const std::string sinkPort = std::to_string(std::atoi(ReadTextFile(options.stdoutPath).c_str()));

  // Relay B: a handset, the account A logs in as, its route back.
  const uint16_t webB = FreeLoopbackPort();
  const uint16_t smtpB = FreeLoopbackPort();
  WriteWholeFile(b_ + "MIREL.INI",
                 "[MIREL]\r\nDebug=Yes\r\nHostName=b.test\r\nDomainName=b.test\r\n"
                 "WebPort=" +
                     std::to_string(webB) + "\r\nSMTPPort=" + std::to_string(smtpB) + "\r\n");
  MirelIniSetFilename((b_ + "MIREL.INI").c_str());
  AddMirelSubscriber("+447700900123", "secret");
  unsigned char vasp[kVaspAccountRecordSize] = {};
  std::strcpy(reinterpret_cast<char*>(vasp) + kVaspNameOffset, "relay-a");
  std::strcpy(reinterpret_cast<char*>(vasp) + kVaspPasswordOffset, "a-secret");
  vasp[kVaspSmtpInboundOffset] = 1;
  ASSERT_NE(VASPAddUser(vasp), 0);
  fs::create_directories(b_ + "VASPIN/relay-a");
  WriteWholeFile(b_ + "VASPIN/relay-a/VASP.INI", "[VASP]\r\nMM4AckRoute=back\r\n");
  fs::create_directories(b_ + "VASPOUT/back");
  WriteWholeFile(b_ + "VASPOUT/back/VASP.INI",
                 "[VASP]\r\nProtocol=MM4\r\nServer=127.0.0.1:" + sinkPort + "\r\n");
  bool answering = false;
  relayB_ = StartMirelAndWait(b_, webB, &answering);
  ASSERT_TRUE(answering) << ReadTextFile(b_ + "mirel.out");
  ASSERT_TRUE(WaitFor([&] { return LoopbackPortListening(smtpB); }, 15000));

  // Relay A: its MM4 connection to B, and a message queued for it.
  const uint16_t webA = FreeLoopbackPort();
  WriteWholeFile(a_ + "MIREL.INI",
                 "[MIREL]\r\nDebug=Yes\r\nHostName=a.test\r\nDomainName=a.test\r\n"
                 "WebPort=" +
                     std::to_string(webA) + "\r\n");
  fs::create_directories(a_ + "VASPOUT/to-b");
  WriteWholeFile(a_ + "VASPOUT/to-b/VASP.INI",
                 "[VASP]\r\nProtocol=MM4\r\nServer=127.0.0.1:" + std::to_string(smtpB) +
                     "\r\nDomain=b.test\r\nUserName=relay-a\r\nPassword=a-secret\r\n"
                     "RequestAck=Yes\r\n");
  std::string message;
  ASSERT_EQ(ReadWholeFile(kMessage, message), 1);
  fs::create_directories(a_ + "VASPQ");
  WriteWholeFile(a_ + "VASPQ/0A1B2C3D.MMS", message);
  WriteWholeFile(
      a_ + "VASPQ/0A1B2C3D.INI",
      "[Routing]\r\nMessageID=20261219/16/0A1B2C3D@a.test\r\n"
      "SenderAddress=+447700900001\r\n[Recipients]\r\nR1=+447700900123/TYPE=VASP:to-b\r\n");
  relayA_ = StartMirelAndWait(a_, webA, &answering);
  ASSERT_TRUE(answering) << ReadTextFile(a_ + "mirel.out");

  ASSERT_TRUE(WaitFor([&] { return Notices(b_, "+447700900123") > 0; }, 60000))
      << ReadTextFile(a_ + "mirel.out") << ReadTextFile(b_ + "mirel.out");
  ASSERT_TRUE(WaitFor([&] { return !FilesBelow(sinkDir, ".eml").empty(); }, 60000))
      << ReadTextFile(b_ + "mirel.out");
  WriteWholeFile(b_ + "read_response.py", kReadResponse);
  EXPECT_EQ(PythonOutput(b_ + "read_response.py", {FilesBelow(sinkDir, ".eml")[0]}),
            "MM4_forward.RES Ok\n\"20261219.16.0A1B2C3D-p447700900123\"\n"
            "\"20261219.16.0A1B2C3D@a.test\"\n");
  EXPECT_TRUE(WaitFor([&] { return !fs::exists(a_ + "VASPQ/0A1B2C3D.MMS"); }, 30000));
}

}  // namespace

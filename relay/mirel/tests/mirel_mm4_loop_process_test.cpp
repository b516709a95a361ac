// Two running relays peering over MM4 both ways, each on its own home and
// each logged in to the other's SMTP server as its application account:
// relay A forwards a queued message to relay B, whose routing table sends
// that recipient straight back over its route to A.  B refuses the loop
// (nothing queued, nothing delivered) and answers with an MM4_forward.RES
// of Error-unspecified and the circular-routing text over its route back;
// A's inbound mail worker turns that negative response into a delivery
// report ("Rejected") pushed to the handset that sent the message.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "outside/ardent/ardent.h"
#include "outside/halden/halden.h"
#include "platform/shared_file.h"
#include "relay/mirel/tests/mirel_run.h"
#include "testing/peers.h"
#include "testing/test_files.h"
#include "testing/test_home.h"
#include "testing/wait_for.h"

namespace {

namespace fs = std::filesystem;

const std::string kMessage =
    std::string(QUOR_SOURCE_DIR) + "/core/mms/tests/data/m_retrieve_conf_mixed.mms";

// An application account `name` that may submit by SMTP, with its route
// back, in the Ardent store of the current home.
void AddPeer(const std::string& home, const std::string& name, const std::string& password,
             const std::string& route) {
  unsigned char vasp[kVaspAccountRecordSize] = {};
  std::strcpy(reinterpret_cast<char*>(vasp) + kVaspNameOffset, name.c_str());
  std::strcpy(reinterpret_cast<char*>(vasp) + kVaspPasswordOffset, password.c_str());
  vasp[kVaspSmtpInboundOffset] = 1;
  ASSERT_NE(VASPAddUser(vasp), 0);
  fs::create_directories(home + "VASPIN/" + name);
  WriteWholeFile(home + "VASPIN/" + name + "/VASP.INI", "[VASP]\r\nMM4AckRoute=" + route + "\r\n");
}

// An MM4 connection `name` to `port`, logged in as `user`.
void AddConnection(const std::string& home, const std::string& name, uint16_t port,
                   const std::string& domain, const std::string& user,
                   const std::string& password) {
  fs::create_directories(home + "VASPOUT/" + name);
  WriteWholeFile(home + "VASPOUT/" + name + "/VASP.INI",
                 "[VASP]\r\nProtocol=MM4\r\nServer=127.0.0.1:" + std::to_string(port) +
                     "\r\nDomain=" + domain + "\r\nUserName=" + user + "\r\nPassword=" + password +
                     "\r\nRequestAck=Yes\r\n");
}

class MirelMm4Loop : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_PEER("curl");
    a_ = MakeTestHome("mm4loop-a") + "/";
    b_ = MakeTestHome("mm4loop-b") + "/";
    ASSERT_NE(a_, "/");
    ASSERT_NE(b_, "/");
  }
  void TearDown() override {
    StopMirel(&relayA_);
    StopMirel(&relayB_);
    RemoveTestHome(a_.substr(0, a_.size() - 1));
    RemoveTestHome(b_.substr(0, b_.size() - 1));
  }
  // The SMS files of a home's gateway queue for `number`, and their text.
  std::string NoticesFor(const std::string& home, const std::string& number) const {
    std::string all;
    for (const std::string& file : FilesBelow(home, ".req")) {
      const std::string text = ReadTextFile(file);
      if (text.find("PhoneNumber=" + number) != std::string::npos) all += text;
    }
    return all;
  }

  std::string a_;
  std::string b_;
  int relayA_ = -1;
  int relayB_ = -1;
};

TEST_F(MirelMm4Loop, APeerRefusesAForwardThatWouldComeBackAndTheSenderHearsOfIt) {
  const uint16_t webA = FreeLoopbackPort();
  const uint16_t smtpA = FreeLoopbackPort();
  const uint16_t webB = FreeLoopbackPort();
  const uint16_t smtpB = FreeLoopbackPort();

  // Relay B: A's account with its route back, and a table that routes the
  // recipient back to A.
  WriteWholeFile(b_ + "MIREL.INI",
                 "[MIREL]\r\nDebug=Yes\r\nHostName=b.test\r\nDomainName=b.test\r\nWebPort=" +
                     std::to_string(webB) + "\r\nSMTPPort=" + std::to_string(smtpB) +
                     "\r\n[Outbound MMS Routing]\r\nback=+44770090099*\r\n");
  MirelIniSetFilename((b_ + "MIREL.INI").c_str());
  setenv("QUOR_HOME", b_.c_str(), 1);
  ASSERT_NO_FATAL_FAILURE(AddPeer(b_, "relay-a", "a-secret", "back"));
  AddConnection(b_, "back", smtpA, "a.test", "relay-b", "b-secret");

  // Relay A: the sender, B's account, the connection to B, the message in
  // the store and queued for B.
  WriteWholeFile(a_ + "MIREL.INI",
                 "[MIREL]\r\nDebug=Yes\r\nHostName=a.test\r\nDomainName=a.test\r\nWebPort=" +
                     std::to_string(webA) + "\r\nSMTPPort=" + std::to_string(smtpA) + "\r\n");
  MirelIniSetFilename((a_ + "MIREL.INI").c_str());
  setenv("QUOR_HOME", a_.c_str(), 1);
  AddMirelSubscriber("+447700900001", "secret");
  ASSERT_NO_FATAL_FAILURE(AddPeer(a_, "relay-b", "b-secret", "to-b"));
  AddConnection(a_, "to-b", smtpB, "b.test", "relay-a", "a-secret");
  std::string message;
  ASSERT_EQ(ReadWholeFile(kMessage, message), 1);
  fs::create_directories(a_ + "MIRELDATA/20261219/16");
  WriteWholeFile(a_ + "MIRELDATA/20261219/16/0A1B2C3D.MMS", message);
  WriteWholeFile(a_ + "MIRELDATA/20261219/16/0A1B2C3D.INI",
                 "[Message]\r\nSender=+447700900001\r\nSubject=Round trip\r\n");
  fs::create_directories(a_ + "VASPQ");
  WriteWholeFile(a_ + "VASPQ/0A1B2C3D.MMS", message);
  WriteWholeFile(
      a_ + "VASPQ/0A1B2C3D.INI",
      "[Routing]\r\nMessageID=20261219/16/0A1B2C3D@a.test\r\n"
      "SenderAddress=+447700900001\r\n[Recipients]\r\nR1=+447700900999/TYPE=VASP:to-b\r\n");

  bool answering = false;
  relayB_ = StartMirelAndWait(b_, webB, &answering);
  ASSERT_TRUE(answering) << ReadTextFile(b_ + "mirel.out");
  ASSERT_TRUE(WaitFor([&] { return LoopbackPortListening(smtpB); }, 15000));
  relayA_ = StartMirelAndWait(a_, webA, &answering);
  ASSERT_TRUE(answering) << ReadTextFile(a_ + "mirel.out");

  // The sender's handset is told: the m-delivery-ind pushed to it.
  ASSERT_TRUE(WaitFor([&] { return !NoticesFor(a_, "+447700900001").empty(); }, 90000))
      << ReadTextFile(b_ + "mirel.out") << ReadTextFile(a_ + "mirel.out");
  const std::string a = ReadTextFile(a_ + "mirel.out");
  EXPECT_NE(a.find("X-Mms-Message-Type: MM4_forward.RES"), std::string::npos) << a;
  EXPECT_NE(a.find("X-Mms-Request-Status-Code: Error-unspecified"), std::string::npos) << a;
  // B delivered nothing and queued nothing for the looping recipient.
  EXPECT_NE(ReadTextFile(b_ + "mirel.out").find("Message rejected for circular routing"),
            std::string::npos);
  EXPECT_TRUE(FilesBelow(b_ + "VASPQ", ".MMS").empty());
  EXPECT_TRUE(NoticesFor(b_, "+447700900999").empty());
  // A's queue entry went as delivered to B, once.
  EXPECT_FALSE(fs::exists(a_ + "VASPQ/0A1B2C3D.MMS"));
}

}  // namespace

// Messages in the outbound queue that belong to a local account, with an
// SMPP link thread running against npm's smpp SMSC: they go into the
// account's queue or the inbound queue and never reach the SMSC, while the
// other messages of the same queue still do; a delivery that cannot be
// written leaves its message queued for the next pass.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/base/day_counters.h"
#include "core/queue/queue_dirs.h"
#include "core/queue/unique_names.h"
#include "gateway/inbound/inbound_routing.h"
#include "gateway/inbound/inbound_routing_testing.h"
#include "gateway/links/tests/link_thread_fixture.h"
#include "outside/halden/halden.h"
#include "testing/smpp_peer.h"
#include "testing/test_files.h"
#include "testing/wait_for.h"

namespace {

namespace fs = std::filesystem;

// The text of the one file below `dir`, or "" (`name` gets its path).
std::string OnlyFile(const std::string& dir, std::string* name = nullptr) {
  const std::vector<std::string> found = FilesBelow(dir);
  // No file and several files both give "", with `name` left untouched, so a message delivered
  // twice fails a caller's text check just as a missing one does.
  if (found.size() != 1) return "";
  if (name != nullptr) *name = found[0];
  return ReadTextFile(found[0]);
}

class LocalDeliveryTest : public LinkThreadFixture {
 protected:
  LocalDeliveryTest() : LinkThreadFixture("local-delivery") {}
  void TearDown() override {
    LinkThreadFixture::TearDown();
    ResetInboundRoutingCache();
  }

  void StartLink(const std::string& routing) {
    // The cached routing table is dropped before the link starts, so the section written here is
    // the one that applies. This overload hides the fixture's StartLink that takes a link number.
    ResetInboundRoutingCache();
    StartSmscLink({}, "", "", "[Inbound SMS Routing]\r\n" + routing);
  }

  std::string Queue(const std::string& keys) {
    std::string name;
    // The section header is added here; `keys` supplies complete lines, each ending in CR LF. The
    // returned path lets a test watch for the file's removal.
    EXPECT_EQ(WriteUniqueQueueFile(name, GetQueueRootDir(), "REQ", "[SMS]\r\n" + keys), 1);
    AddCounter(kGaugeOutQueue, 1);  // as the producer counts it
    return name;
  }

  void GiveReceiveFlag(const std::string& account) {
    // The account's directory must exist first, since opening an ofstream creates the file but not
    // its parents. The flag file stays empty.
    fs::create_directories(home_ + "/USERS/" + account);
    std::ofstream(home_ + "/USERS/" + account + "/RECV.FLG");
  }
};

TEST_F(LocalDeliveryTest, MessagesForLocalAccountsStayHereAndTheOthersReachTheSmsc) {
  // The pattern matches both +447700900456 and +447700900459; the "!" entry takes the second out
  // again, so that message is the one left for the SMSC.
  ASSERT_NO_FATAL_FAILURE(StartLink("bob=+44770090045?, !+447700900459\r\n"));
  GiveReceiveFlag("alice");
  const std::vector<std::string> queued = {
      Queue("PhoneNumber=+447700900111\r\nRouteToLocalUser=alice\r\nData=for alice\r\n"),
      Queue("PhoneNumber=+447700900456\r\nSender=+447700900123\r\nData=for bob\r\n"),
      Queue(
          "PhoneNumber=+447700900222\r\nRouteToLocalUser=~SMSIN\r\nData=for the inbound queue\r\n"),
      Queue("PhoneNumber=+447700900459\r\nData=to the smsc\r\n"),  // bob excludes it
  };
  SmppPeerLine submit;
  ASSERT_TRUE(smsc_.NextOf("PDU", submit, "submit_sm", 15000));
  EXPECT_EQ(submit.Get("short_message"), TextToHex("to the smsc"));
  // All four files must be gone before the silence checked next proves anything: a message still
  // queued could yet be submitted.
  ASSERT_TRUE(WaitFor(
      [&] {
        for (const std::string& path : queued)
          if (fs::exists(path)) return false;
        return true;
      },
      10000))
      << "a message stayed queued";
  EXPECT_FALSE(smsc_.NextOf("PDU", submit, "submit_sm", 2000))
      << "a local message reached the SMSC: " << submit.Get("short_message");

  const std::string alice = OnlyFile(home_ + "/USERS/alice/Q");
  EXPECT_EQ(alice.rfind("[SMS]\r\n", 0), 0u) << alice;
  // RouteToLocalUser stood between these two lines when queued, so finding them adjacent shows
  // that the key was dropped on delivery.
  EXPECT_NE(alice.find("PhoneNumber=+447700900111\r\nData=for alice\r\n"), std::string::npos)
      << alice;
  // The table needs no RECV.FLG.
  const std::string bob = OnlyFile(home_ + "/USERS/bob/Q");
  // rfind from position 0 is a prefix test. Sender now comes before PhoneNumber, the reverse of
  // the order in which they were queued.
  EXPECT_EQ(
      bob.rfind("[SMS]\r\nSender=+447700900123\r\nPhoneNumber=+447700900456\r\nData=for bob\r\n",
                0),
      0u)
      << bob;
  std::string inboundPath;
  const std::string inbound = OnlyFile(GetSmsInDir(), &inboundPath);
  EXPECT_EQ(
      inbound.rfind("[SMS-IN]\r\nPhoneNumber=+447700900222\r\nData=for the inbound queue\r\n", 0),
      0u)
      << inbound;
  EXPECT_EQ(fs::path(inboundPath).extension(), ".in");

  // Queue counted four messages in and each departure takes one off. Only the ~SMSIN message
  // raises the inbound gauge; the deliveries to alice and bob do not.
  EXPECT_EQ(GetCounterValue(kGaugeOutQueue), 0u);
  EXPECT_EQ(GetCounterValue(kGaugeInQueue), 1u);
  std::string out;
  for (const std::string& log : FilesBelow(HaldenDirectory(GetLogDirectory)))
    if (log.find("SMSOUT-") != std::string::npos) out += ReadTextFile(log);
  EXPECT_NE(out.find("OK -- LocalUser:alice"), std::string::npos) << out;
  EXPECT_NE(out.find("OK -- LocalUser:bob"), std::string::npos) << out;
}

TEST_F(LocalDeliveryTest, ADeliveryThatCannotBeWrittenLeavesTheMessageForTheNextPass) {
  ASSERT_NO_FATAL_FAILURE(StartLink(""));
  GiveReceiveFlag("alice");
  const std::string blocker = home_ + "/USERS/alice/Q";
  std::ofstream(blocker) << "";  // a file where the account's queue belongs
  const std::string text =
      "[SMS]\r\nPhoneNumber=+447700900111\r\nRouteToLocalUser=alice\r\nData=later\r\n";
  std::string path;
  // Written without Queue so that the exact text is at hand for the unchanged-file comparison
  // below.
  ASSERT_EQ(WriteUniqueQueueFile(path, GetQueueRootDir(), "REQ", text), 1);
  AddCounter(kGaugeOutQueue, 1);
  SmppPeerLine submit;
  EXPECT_FALSE(smsc_.NextOf("PDU", submit, "submit_sm", 3000)) << "the message went to the SMSC";
  EXPECT_EQ(ReadTextFile(path), text) << "the queued message changed";
  EXPECT_EQ(GetCounterValue(kGaugeOutQueue), 1u);

  // Nothing is queued again: the same file has to be picked up by a later pass once the path is
  // free.
  fs::remove(blocker);
  ASSERT_TRUE(WaitFor([&] { return !fs::exists(path); }, 10000))
      << "the next pass did not deliver it";
  EXPECT_NE(OnlyFile(home_ + "/USERS/alice/Q").find("Data=later\r\n"), std::string::npos);
  EXPECT_EQ(GetCounterValue(kGaugeOutQueue), 0u);
}

}  // namespace

// The queue pass of an SMPP link, with the link thread as the gateway starts
// it, against npm's smpp SMSC on loopback: a queued message reaches the
// SMSC with its fields and its file goes; a temporary error puts it back
// with a retry section; a permanent one keeps a copy and queues a REJECTD
// receipt; the segments of a long message go in order; accounts' queue
// directories take turns, and files that change behind the pass's listing
// are handled.
#include "gateway/links/queue_pass.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "core/base/day_counters.h"
#include "core/base/library_binding.h"
#include "core/base/thread_table.h"
#include "core/gateway/gateway_settings.h"
#include "core/queue/queue_claim.h"
#include "core/queue/queue_dirs.h"
#include "core/queue/queue_walk_testing.h"
#include "core/queue/unique_names.h"
#include "gateway/links/link_helpers.h"
#include "gateway/links/link_threads.h"
#include "gateway/links/tests/link_thread_fixture.h"
#include "outside/halden/halden.h"
#include "platform/threads.h"
#include "testing/peers.h"
#include "testing/smpp_peer.h"
#include "testing/test_files.h"
#include "testing/test_home.h"
#include "testing/wait_for.h"

namespace {

namespace fs = std::filesystem;

class QueuePassTest : public LinkThreadFixture {
 protected:
  QueuePassTest() : LinkThreadFixture("queue-pass") {}

  // Starts the SMSC and link thread 1 towards it, with `linkKeys` in the
  // link's section.
  void StartLink(const std::vector<std::string>& smscOptions, const std::string& linkKeys = "") {
    StartSmscLink(smscOptions, linkKeys);
  }

  // Queues a message; result its path.
  std::string Queue(const std::string& keys) {
    std::string name;
    EXPECT_EQ(WriteUniqueQueueFile(name, GetQueueRootDir(), "REQ", "[SMS]\r\n" + keys), 1);
    return name;
  }

  // Writes Q/<account>/0000000<n>.REQ with the text "<account><n>", before
  // or while a link runs; result its path.
  std::string QueueFor(const std::string& account, int n) {
    const std::string dir = home_ + "/Q/" + account + "/";
    fs::create_directories(dir);
    const std::string path = dir + "0000000" + std::to_string(n) + ".REQ";
    std::ofstream(path, std::ios::binary)
        << "[SMS]\r\nPhoneNumber=+447700900456\r\nData=" << account << n << "\r\n";
    return path;
  }

  // The text of the next submit_sm, "" when none came in time.
  std::string NextText(int timeoutMs = 15000) {
    SmppPeerLine submit;
    if (!smsc_.NextOf("PDU", submit, "submit_sm", timeoutMs)) return "";
    const std::string hex = submit.Get("short_message");
    std::string text;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
      text += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return text;
  }
};

// UserQueueThreshold for one test.
struct ThresholdFor {
  explicit ThresholdFor(uint32_t value) : saved(gSettings.userQueueThreshold) {
    gSettings.userQueueThreshold = value;
  }
  ~ThresholdFor() { gSettings.userQueueThreshold = saved; }
  uint32_t saved;
};

TEST_F(QueuePassTest, AQueuedMessageReachesTheSmscAndItsFileGoes) {
  ASSERT_NO_FATAL_FAILURE(StartLink({}));
  const std::string path =
      Queue("PhoneNumber=+447700900456\r\nSender=+447700900123\r\nData=Hello there\r\n");
  SmppPeerLine submit;
  ASSERT_TRUE(smsc_.NextOf("PDU", submit, "submit_sm", 15000));
  EXPECT_EQ(submit.Get("destination_addr"), "447700900456");
  EXPECT_EQ(submit.Number("dest_addr_ton"), 1);
  EXPECT_EQ(submit.Get("source_addr"), "447700900123");
  EXPECT_EQ(submit.Get("short_message"), "48656C6C6F207468657265");
  EXPECT_TRUE(WaitFor([&] { return !fs::exists(path); }, 5000)) << "the file stayed";
  const std::vector<std::string> logs = FilesBelow(HaldenDirectory(GetLogDirectory), ".LOG");
  std::string out;
  for (const std::string& log : logs)
    if (log.find("SMSOUT-") != std::string::npos) out += ReadTextFile(log);
  EXPECT_NE(out.find("OK -- " + link_), std::string::npos) << out;
  EXPECT_EQ(GetCounterValue(kCounterSent), 1u);
}

TEST_F(QueuePassTest, ATemporaryErrorPutsTheMessageBackWithARetrySection) {
  ASSERT_NO_FATAL_FAILURE(StartLink({"submit_status=20"}));
  const std::string path = Queue("PhoneNumber=+447700900456\r\nData=Later\r\n");
  SmppPeerLine submit;
  ASSERT_TRUE(smsc_.NextOf("PDU", submit, "submit_sm", 15000));
  ASSERT_TRUE(
      WaitFor([&] { return ReadTextFile(path).find("[ErrorDetail]") != std::string::npos; }, 5000));
  const std::string text = ReadTextFile(path);
  EXPECT_NE(text.find("RetryCount=1\r\n"), std::string::npos) << text;
  EXPECT_NE(text.find("LastErrorInfo=ERROR: Message Queue Full - ESME_RMSGQFUL (0x14) -- " + link_),
            std::string::npos)
      << text;
  EXPECT_EQ(GetCounterValue(kCounterRetry), 1u);
}

TEST_F(QueuePassTest, APermanentErrorKeepsACopyAndQueuesAFailureReceipt) {
  ASSERT_NO_FATAL_FAILURE(StartLink({"submit_status=11"}));
  const std::string path = Queue(
      "PhoneNumber=+447700900456\r\nSender=+447700900123\r\nData=Never\r\n"
      "SubmitUser=alice\r\nReceiptRequested=Yes\r\n"
      "[ErrorDetail]\r\nRetryCount=1\r\nLastRetryTime=20200101000000\r\n");
  SmppPeerLine submit;
  ASSERT_TRUE(smsc_.NextOf("PDU", submit, "submit_sm", 15000));
  ASSERT_TRUE(WaitFor([&] { return !fs::exists(path); }, 5000));
  // The copy is the message as it was submitted, without its retry section.
  const std::string copy = ReadTextFile(GetFailedQueueFileName(path));
  EXPECT_NE(copy.find("Data=Never\r\n"), std::string::npos) << "no copy of the failed message";
  EXPECT_EQ(copy.find("[ErrorDetail]"), std::string::npos) << copy;
  std::vector<std::string> receipts;
  ASSERT_TRUE(WaitFor(
      [&] {
        receipts = FilesBelow(GetSmsInQueueDir(), ".REC");
        return receipts.size() == 1;
      },
      5000));
  const std::string receipt = ReadTextFile(receipts[0]);
  EXPECT_NE(receipt.find("RouteToLocalUser=alice\r\n"), std::string::npos) << receipt;
  EXPECT_NE(receipt.find("stat:REJECTD err:00B"), std::string::npos) << receipt;
  EXPECT_EQ(GetCounterValue(kCounterFailed), 1u);
}

TEST_F(QueuePassTest, TheSegmentsOfALongMessageGoInOrder) {
  ASSERT_NO_FATAL_FAILURE(StartLink({}));
  const std::string dir = GetQueueRootDir();
  auto segment = [&](int n) {
    NewQueueFile file;
    std::string name;
    EXPECT_EQ(CreateSarQueueFile(name, dir, "+447700900123", 0x2A, 2, static_cast<uint32_t>(n),
                                 "REQ", file),
              1);
    const std::string text =
        "[SMS]\r\nPhoneNumber=+447700900456\r\nSender=+447700900123\r\nData=part " +
        std::to_string(n) + "\r\n";
    EXPECT_EQ(WriteShared(file.file, text.data(), text.size()), static_cast<long>(text.size()));
    EXPECT_EQ(CommitQueueFile(file), 1);
    return name;
  };
  // Segment 1 is queued but held (as another worker would hold it): segment
  // 2 waits for it, and goes only after it.
  const std::string first = segment(1);
  QueueClaim held;
  ASSERT_EQ(held.Open(first), 1);
  segment(2);
  SmppPeerLine submit;
  EXPECT_FALSE(smsc_.NextOf("PDU", submit, "submit_sm", 2500)) << "segment 2 went before segment 1";
  held.Release();
  ASSERT_TRUE(smsc_.NextOf("PDU", submit, "submit_sm", 15000));
  EXPECT_EQ(submit.Get("short_message"), "706172742031");  // "part 1"
  ASSERT_TRUE(smsc_.NextOf("PDU", submit, "submit_sm", 15000));
  EXPECT_EQ(submit.Get("short_message"), "706172742032");  // "part 2"
}

// A turn ends once a directory's sends exceed the threshold: four of 3.
// The rests kept between turns are used however long the turns take (a
// loaded machine's four sends can outlast a rest's age, and the account
// whose rest aged would wait for the next pass).
TEST_F(QueuePassTest, AccountsTakeTurnsUntilBothAreDrained) {
  const ThresholdFor threshold(3);
  SetQueuePassRestMaxAgeForTests(600000);
  struct RestAgesBack {
    ~RestAgesBack() { SetQueuePassRestMaxAgeForTests(0); }
  } restAgesBack;
  std::vector<std::string> paths;
  for (int n = 1; n <= 7; ++n) paths.push_back(QueueFor("alice", n));
  for (int n = 1; n <= 5; ++n) paths.push_back(QueueFor("bob", n));
  ASSERT_NO_FATAL_FAILURE(StartLink({}));
  std::vector<std::string> texts;
  for (int n = 0; n < 12; ++n) texts.push_back(NextText());
  EXPECT_EQ(texts,
            (std::vector<std::string>{"alice1", "alice2", "alice3", "alice4", "bob1", "bob2",
                                      "bob3", "bob4", "alice5", "alice6", "alice7", "bob5"}));
  EXPECT_TRUE(WaitFor(
      [&] {
        for (const std::string& path : paths)
          if (fs::exists(path)) return false;
        return true;
      },
      5000))
      << "a message stayed queued";
}

TEST_F(QueuePassTest, FilesThatChangeBehindTheListingAreHandledInTheirTurn) {
  // The SMSC answers each submit only when told, so the queue can be
  // changed while the pass works from its listing of alice's directory.
  const ThresholdFor threshold(2);
  for (int n = 2; n <= 7; ++n) QueueFor("alice", n);
  QueueClaim held;  // another link's
  ASSERT_EQ(held.Open(home_ + "/Q/alice/00000004.REQ"), 1);
  ASSERT_NO_FATAL_FAILURE(StartLink({"submit_resp=hold"}));
  std::vector<std::string> texts;
  for (int n = 1; n <= 5; ++n) {
    texts.push_back(NextText());
    if (n == 1) {
      fs::remove(home_ + "/Q/alice/00000006.REQ");
      QueueFor("alice", 1);
    }
    smsc_.Send("{\"answer\": [" + std::to_string(n) + "]}");
  }
  // The held file and the deleted one are passed over; the new file comes
  // once the listing's rest is used up.
  EXPECT_EQ(texts, (std::vector<std::string>{"alice2", "alice3", "alice5", "alice7", "alice1"}));
  EXPECT_EQ(NextText(1500), "") << "a file went that was held or deleted";
  held.Release();
  EXPECT_EQ(NextText(), "alice4");
  smsc_.Send("{\"answer\": [6]}");
}

TEST_F(QueuePassTest, AnSmscThatDropsTheConnectionLosesNoMessage) {
  // The SMSC goes away with the fifth submit unanswered and takes the link
  // back at once: only that message is sent twice.
  ASSERT_NO_FATAL_FAILURE(StartLink({"close_at=5"}, "InitRetryDelay=1\r\nRetryDelay=0\r\n"));
  std::vector<std::string> paths;
  for (int i = 0; i < 10; ++i)
    paths.push_back(Queue("PhoneNumber=+447700900456\r\nData=m" + std::to_string(i) + "\r\n"));
  std::map<std::string, int> seen;
  SmppPeerLine submit;
  for (int n = 0; n < 11 && smsc_.NextOf("PDU", submit, "submit_sm", 20000); ++n)
    ++seen[submit.Get("short_message")];
  EXPECT_EQ(seen.size(), 10u);
  int twice = 0;
  for (const auto& [data, count] : seen) twice += count == 2 ? 1 : 0;
  EXPECT_EQ(twice, 1);
  EXPECT_TRUE(WaitFor(
      [&] {
        for (const std::string& path : paths)
          if (fs::exists(path)) return false;
        return true;
      },
      10000))
      << "a message stayed queued";
  EXPECT_FALSE(smsc_.NextOf("PDU", submit, "submit_sm", 1500)) << "a message went a third time";
}

}  // namespace

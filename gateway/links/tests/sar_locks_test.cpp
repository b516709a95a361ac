// Long-message locks between links: who may send a segment, the lock text
// other processes read, take-over of a pending claim, links racing on one
// message, the deferred deletion of a lock on given ticks, and the order in
// which the segments of a message may go.
#include "gateway/links/sar_locks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/queue/queue_dirs.h"
#include "core/queue/queue_dirs_testing.h"
#include "core/queue/unique_names.h"
#include "outside/halden/halden.h"
#include "testing/test_home.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kLinkA = "SMPP - alpha:2775";
constexpr const char* kLinkB = "UCP - beta:5000";

class SarLocksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = MakeTestHome("sarlocks");
    ASSERT_FALSE(home_.empty());
    std::ofstream(home_ + "/TOLVA.INI", std::ios::binary) << "[TOLVA]\r\n";
    SMSIniSetFilename((home_ + "/TOLVA.INI").c_str());
    ResetQueueDirKeys();
    queue_ = GetQueueRootDir();
    fs::create_directories(queue_);
  }
  void TearDown() override {
    DeferredLockFlush(1);
    RemoveTestHome(home_);
    unsetenv("QUOR_HOME");
  }

  void Put(const std::string& name) {
    std::ofstream(queue_ + name, std::ios::binary) << "[SMS]\r\n";
  }
  void Drop(const std::string& name) { fs::remove(queue_ + name); }
  bool Exists(const std::string& name) { return fs::exists(queue_ + name); }
  // The lock's bytes as other processes read them.
  std::string LockBytes(const std::string& name = "SAR-4477-1f.LCK") {
    std::ifstream in(queue_ + name, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // Acquire and release at once, as a link with a successful send.
  int SendOnce(const std::string& segment, const char* link, int failed = 0) {
    SharedFile lock;
    if (!SarLockAcquire(segment, "", link, lock)) return 0;
    SarLockRelease(segment, "", link, failed, lock);
    return 1;
  }

  std::string home_;
  std::string queue_;
};

const std::string kSeg1 = "SAR-4477-1f-3-1.req";
const std::string kSeg2 = "SAR-4477-1f-3-2.req";
const std::string kSeg3 = "SAR-4477-1f-3-3.req";

TEST_F(SarLocksTest, SegmentsStayOnTheLinkThatSentTheFirstOne) {
  Put(kSeg1);
  Put(kSeg2);
  Put(kSeg3);

  SharedFile lock;
  ASSERT_EQ(SarLockAcquire(kSeg1, "", kLinkA, lock), 1);
  EXPECT_TRUE(lock.IsOpen());
  EXPECT_EQ(LockBytes(), std::string("Pending:") + kLinkA + '\0');

  // While A sends segment 1 it holds the lock; B is refused meanwhile.
  SharedFile other;
  EXPECT_EQ(SarLockAcquire(kSeg2, "", kLinkB, other), 0);
  EXPECT_FALSE(other.IsOpen());

  Drop(kSeg1);
  SarLockRelease(kSeg1, "", kLinkA, 0, lock);
  EXPECT_FALSE(lock.IsOpen());
  EXPECT_EQ(LockBytes(), std::string(kLinkA) + '\0');

  EXPECT_EQ(SendOnce(kSeg2, kLinkB), 0);
  EXPECT_EQ(SendOnce(kSeg3, kLinkB), 0);
  EXPECT_EQ(SendOnce(kSeg2, kLinkA), 1);
  EXPECT_EQ(LockBytes(), std::string(kLinkA) + '\0');
  EXPECT_EQ(DeferredLockCount(), 0u);  // segments are still queued
}

TEST_F(SarLocksTest, AFailedSendLeavesThePendingClaimForAnotherLink) {
  Put(kSeg1);
  Put(kSeg2);
  ASSERT_EQ(SendOnce(kSeg1, kLinkA, 1), 1);
  EXPECT_EQ(LockBytes(), std::string("Pending:") + kLinkA + '\0');

  // B takes the claim over; the shorter text leaves nothing of A's behind.
  SharedFile lock;
  ASSERT_EQ(SarLockAcquire(kSeg1, "", kLinkB, lock), 1);
  EXPECT_EQ(LockBytes(), std::string("Pending:") + kLinkB + '\0');
  SarLockRelease(kSeg1, "", kLinkB, 0, lock);
  EXPECT_EQ(LockBytes(), std::string(kLinkB) + '\0');
  EXPECT_EQ(SendOnce(kSeg2, kLinkA), 0);
}

TEST_F(SarLocksTest, NamesWithoutALockAreGrantedWithoutOne) {
  Put("0000ABCD.req");
  for (const std::string name : {"0000ABCD.req", "SAR-nodashes.req", "SAR-1234-1f.req"}) {
    SharedFile lock;
    EXPECT_EQ(SarLockAcquire(name, "", kLinkA, lock), 1) << name;
    EXPECT_FALSE(lock.IsOpen()) << name;
    SarLockRelease(name, "", kLinkA, 0, lock);
  }
  SMSIniWriteProfileString("TOLVA", "DisableLongMessageSMSCCheck", "Yes");
  Put(kSeg1);
  SharedFile lock;
  EXPECT_EQ(SarLockAcquire(kSeg1, "", kLinkA, lock), 1);
  EXPECT_FALSE(lock.IsOpen());
  EXPECT_FALSE(Exists("SAR-4477-1f.LCK"));
}

TEST_F(SarLocksTest, LockNamesFollowTheSegmentNames) {
  struct Case {
    std::string segment, lock, pattern;
  };
  const Case cases[] = {
      {"SAR-4477-1f-3-1.req", "SAR-4477-1f.LCK", "SAR-4477-1f-*.REQ"},
      {"sar-+4477-ab-2-2.REQ", "sar-+4477-ab.LCK", "sar-+4477-ab-*.REQ"},
      // A sender with dashes of its own: the message's fields count from the end.
      {"SAR-My-Shop-1f-2-1.req", "SAR-My-Shop-1f.LCK", "SAR-My-Shop-1f-*.REQ"},
      // Only the two dashes after "SAR-": cut at the third as it stands.
      {"SAR-a-b-c.req", "SAR-a-b.LCK", "SAR-a-b-*.REQ"},
      {"SAR-a-b.req", "", ""},
      {"0000ABCD.req", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SarLockFileName(c.segment), c.lock) << c.segment;
    EXPECT_EQ(SarSegmentPattern(c.segment), c.pattern) << c.segment;
  }
}

TEST_F(SarLocksTest, LocksInSubdirectoriesSitBesideTheirSegments) {
  fs::create_directories(queue_ + "acct");
  std::ofstream(queue_ + "acct/" + kSeg1, std::ios::binary) << "[SMS]\r\n";
  SharedFile lock;
  ASSERT_EQ(SarLockAcquire(kSeg1, "acct", kLinkA, lock), 1);
  fs::remove(queue_ + "acct/" + kSeg1);
  SarLockRelease(kSeg1, "acct", kLinkA, 0, lock);
  EXPECT_TRUE(fs::exists(queue_ + "acct/SAR-4477-1f.LCK"));
  EXPECT_FALSE(Exists("SAR-4477-1f.LCK"));
  EXPECT_EQ(DeferredLockCount(), 1u);
  DeferredLockFlush(1);
  EXPECT_FALSE(fs::exists(queue_ + "acct/SAR-4477-1f.LCK"));
}

// Links racing for one message: however their opens interleave, every
// segment sent goes over the same link.
TEST_F(SarLocksTest, RacingLinksNeverShareAMessage) {
  Put(kSeg1);
  Put(kSeg2);
  Put(kSeg3);
  const std::vector<std::string> links = {kLinkA, kLinkB, "CIMD - gamma:9971", "HTTP - delta"};
  std::vector<std::atomic<int>> granted(links.size());
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (size_t i = 0; i < links.size(); ++i) {
    threads.emplace_back([&, i] {
      while (!go) std::this_thread::yield();
      for (int round = 0; round < 200; ++round) {
        const std::string& segment = round % 2 ? kSeg2 : kSeg3;
        SharedFile lock;
        if (SarLockAcquire(segment, "", links[i], lock)) {
          ++granted[i];
          SarLockRelease(segment, "", links[i], 0, lock);
        }
      }
    });
  }
  go = true;
  for (std::thread& t : threads) t.join();
  int owners = 0;
  size_t owner = 0;
  for (size_t i = 0; i < links.size(); ++i) {
    if (granted[i] > 0) {
      ++owners;
      owner = i;
    }
  }
  ASSERT_EQ(owners, 1);
  EXPECT_EQ(LockBytes(), links[owner] + '\0');
}

TEST_F(SarLocksTest, TheLastReleaseDefersTheLockDeletion) {
  Put(kSeg1);
  Put(kSeg2);
  ASSERT_EQ(SendOnce(kSeg1, kLinkA), 1);
  EXPECT_EQ(DeferredLockCount(), 0u);
  Drop(kSeg1);
  Drop(kSeg2);
  ASSERT_EQ(SendOnce(kSeg2, kLinkA), 1);
  EXPECT_EQ(DeferredLockCount(), 1u);
  EXPECT_TRUE(Exists("SAR-4477-1f.LCK"));
  DeferredLockFlush(1);  // the stop takes every lock whatever its age
  EXPECT_FALSE(Exists("SAR-4477-1f.LCK"));
  EXPECT_EQ(DeferredLockCount(), 0u);
}

TEST_F(SarLocksTest, DeferredLocksGoFiveSecondsAfterTheirLastCheck) {
  const std::string lockA = queue_ + "SAR-111-a.LCK";
  const std::string lockB = queue_ + "SAR-222-b.LCK";
  std::ofstream(lockA) << "x";
  std::ofstream(lockB) << "y";
  DeferredLockAddAt(queue_ + "SAR-111-a-*.REQ", lockA, 1000);
  DeferredLockAddAt(queue_ + "SAR-222-b-*.REQ", lockB, 4000);

  DeferredLockFlushAt(0, 6000);  // exactly 5 s: not yet
  EXPECT_TRUE(fs::exists(lockA));
  DeferredLockFlushAt(0, 6001);
  EXPECT_FALSE(fs::exists(lockA));
  EXPECT_TRUE(fs::exists(lockB));

  // A segment of B queued again keeps the lock and restarts its 5 seconds.
  Put("SAR-222-b-2-1.req");
  DeferredLockFlushAt(0, 9001);
  EXPECT_TRUE(fs::exists(lockB));
  Drop("SAR-222-b-2-1.req");
  DeferredLockFlushAt(0, 14001);
  EXPECT_TRUE(fs::exists(lockB));
  DeferredLockFlushAt(0, 14002);
  EXPECT_FALSE(fs::exists(lockB));
  EXPECT_EQ(DeferredLockCount(), 0u);

  // The tick count wraps at 2^32.
  std::ofstream(lockA) << "x";
  DeferredLockAddAt(queue_ + "SAR-111-a-*.REQ", lockA, 0xFFFFF000u);
  DeferredLockFlushAt(0, 100);
  EXPECT_TRUE(fs::exists(lockA));
  DeferredLockFlushAt(0, 0xFFFFF000u + 5001);
  EXPECT_FALSE(fs::exists(lockA));
}

TEST_F(SarLocksTest, AFreshNodeHoldsBackTheNodesAfterIt) {
  const std::string lockA = queue_ + "SAR-111-a.LCK";
  const std::string lockB = queue_ + "SAR-222-b.LCK";
  std::ofstream(lockA) << "x";
  std::ofstream(lockB) << "y";
  DeferredLockAddAt(queue_ + "SAR-111-a-*.REQ", lockA, 5000);
  DeferredLockAddAt(queue_ + "SAR-222-b-*.REQ", lockB, 1000);  // older, but later in the list
  DeferredLockFlushAt(0, 8000);
  EXPECT_TRUE(fs::exists(lockA));
  EXPECT_TRUE(fs::exists(lockB));
  DeferredLockFlushAt(0, 10001);
  EXPECT_FALSE(fs::exists(lockA));
  EXPECT_FALSE(fs::exists(lockB));
}

TEST_F(SarLocksTest, SegmentsGoInOrder) {
  // Segments named by the queue's own producer.
  std::vector<std::string> names;
  for (uint32_t n = 1; n <= 3; ++n) {
    NewQueueFile file;
    std::string name;
    ASSERT_EQ(CreateSarQueueFile(name, queue_, "4477", 0x1F, 3, n, "req", file), 1);
    ASSERT_EQ(CommitQueueFile(file), 1);
    names.push_back(fs::path(name).filename().string());
  }
  ASSERT_EQ(names[0], kSeg1);
  Put("SAR-4477-20-3-1.req");  // another message of the same sender

  EXPECT_EQ(SarSegmentReady(queue_, names[0]), 1);
  EXPECT_EQ(SarSegmentReady(queue_, names[1]), 0);
  EXPECT_EQ(SarSegmentReady(queue_, names[2]), 0);
  Drop(names[0]);
  EXPECT_EQ(SarSegmentReady(queue_, names[1]), 1);
  EXPECT_EQ(SarSegmentReady(queue_, names[2]), 0);
  Drop(names[1]);
  EXPECT_EQ(SarSegmentReady(queue_, names[2]), 1);

  Put("SAR-My-Shop-1f-2-1.req");
  EXPECT_EQ(SarSegmentReady(queue_, "SAR-My-Shop-1f-2-2.req"), 0);
  Put("SAR-4477-2a-3-1.req");
  for (const std::string name :
       {"SAR-4477-2a-0-3.req", "SAR-4477-2a-3-0.req", "SAR-4477-2a-3.req", "0000ABCD.req"}) {
    EXPECT_EQ(SarSegmentReady(queue_, name), 1) << name;
  }
}

}  // namespace

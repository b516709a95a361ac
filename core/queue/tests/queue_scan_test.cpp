// The queue walk: order and relative names, which subdirectories it enters,
// removal of stale empty subdirectories, the counts at start, and several
// link threads walking one queue that agree only through the share mode of
// their opens.
#include "core/queue/queue_scan.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/queue/queue_claim.h"
#include "core/queue/queue_walk_testing.h"
#include "platform/file_names.h"
#include "platform/shared_file.h"
#include "testing/test_home.h"

namespace {

namespace fs = std::filesystem;

class QueueScanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = MakeTestHome("scan");
    ASSERT_FALSE(home_.empty());
    queue_ = home_ + "/Q/";
    fs::create_directories(queue_);
  }
  void TearDown() override {
    RemoveTestHome(home_);
    unsetenv("QUOR_HOME");
  }

  void Put(const std::string& relative, const std::string& text = "[SMS]\r\nPhoneNumber=1\r\n") {
    const fs::path path = fs::path(queue_) / relative;
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }
  void AgeDir(const std::string& relative, time_t seconds) {
    ASSERT_EQ(SetFileTimes(queue_ + relative, time(nullptr) - seconds), 1);
  }

  std::vector<std::string> Walk(const std::string& dir, int choice, const std::string& mask) {
    std::vector<std::string> names;
    QueueScan scan;
    for (int more = QueueScanFirst(scan, dir, choice, mask); more; more = QueueScanNext(scan))
      names.push_back(scan.relativeName);
    return names;
  }

  std::string home_;
  std::string queue_;
};

TEST_F(QueueScanTest, HandsOutTopFilesThenEachSubdirectoryInNameOrder) {
  Put("00000002.REQ");
  Put("00000001.req");
  Put("notes.txt");
  Put("B/00000004.REQ");
  Put("a/00000003.REQ");
  Put("a/deeper/00000009.REQ");                // one level only
  fs::create_directories(queue_ + "a/x.REQ");  // a directory matching the mask is no file
  EXPECT_EQ(Walk(queue_, kQueueScanEverySubdir, "*.REQ"),
            (std::vector<std::string>{"00000001.req", "00000002.REQ", "a/00000003.REQ",
                                      "B/00000004.REQ"}));
  // The trailing separator is optional.
  EXPECT_EQ(Walk(home_ + "/Q", kQueueScanEverySubdir, "*.REQ").size(), 4u);

  QueueScan scan;
  ASSERT_EQ(QueueScanFirst(scan, queue_, kQueueScanEverySubdir, "*.REQ"), 1);
  EXPECT_EQ(scan.found.name, "00000001.req");
  EXPECT_EQ(scan.subDir, "");
  ASSERT_EQ(QueueScanNext(scan), 1);
  ASSERT_EQ(QueueScanNext(scan), 1);
  EXPECT_EQ(scan.subDir, "a");
  EXPECT_EQ(scan.found.name, "00000003.REQ");
  QueueScanClose(scan);
  EXPECT_EQ(QueueScanNext(scan), 0);

  EXPECT_EQ(QueueScanFirst(scan, home_ + "/missing/", kQueueScanEverySubdir, "*.REQ"), 0);
  EXPECT_TRUE(Walk(queue_, kQueueScanEverySubdir, "*.XYZ").empty());
}

TEST_F(QueueScanTest, AWalkOfEveryNameNeverHandsOutAProducersTemporary) {
  // A producer that died leaves "~<name>.tmp" half-written; no mask may
  // reach it, not even "*".
  Put("00000001.REQ");
  Put("~00000002.REQ.tmp", "[SMS]\r\nPhone");
  Put("a/~00000003.IN.TMP", "");
  Put("a/00000004.IN");
  EXPECT_EQ(Walk(queue_, kQueueScanEverySubdir, "*"),
            (std::vector<std::string>{"00000001.REQ", "a/00000004.IN"}));
}

TEST_F(QueueScanTest, SubdirectoriesWithADotAreWalkedOnlyWhenEveryOneIsChosen) {
  Put("00000001.IN");
  Put("00000010/00000002.IN");
  Put("old.dir/00000003.IN");
  EXPECT_EQ(
      Walk(queue_, kQueueScanEverySubdir, "*.IN"),
      (std::vector<std::string>{"00000001.IN", "00000010/00000002.IN", "old.dir/00000003.IN"}));
  EXPECT_EQ(Walk(queue_, kQueueScanPlainSubdirs, "*.IN"),
            (std::vector<std::string>{"00000001.IN", "00000010/00000002.IN"}));
}

TEST_F(QueueScanTest, WalkRemovesEmptySubdirectoriesUnusedForAMinute) {
  fs::create_directories(queue_ + "stale");
  fs::create_directories(queue_ + "fresh");
  Put("busy/00000001.REQ");
  Put("other/readme.txt");  // empty of queue files, but not empty
  AgeDir("stale", 120);
  AgeDir("fresh", 10);
  AgeDir("busy", 120);
  AgeDir("other", 120);
  EXPECT_EQ(Walk(queue_, kQueueScanEverySubdir, "*.REQ"),
            (std::vector<std::string>{"busy/00000001.REQ"}));
  EXPECT_FALSE(fs::exists(queue_ + "stale"));
  EXPECT_TRUE(fs::exists(queue_ + "fresh"));
  EXPECT_TRUE(fs::exists(queue_ + "busy/00000001.REQ"));
  EXPECT_TRUE(fs::exists(queue_ + "other/readme.txt"));

  // Directly: trailing separators are taken off; the queue's own files stay.
  fs::create_directories(queue_ + "late");
  AgeDir("late", 61);
  EXPECT_EQ(RemoveStaleQueueDir(queue_ + "late/"), 1);
  EXPECT_EQ(RemoveStaleQueueDir(queue_ + "late/"), 0);
}

TEST_F(QueueScanTest, RelayWalkGivesEveryFileOnceAndShedsSubdirsUnusedForFiveMinutes) {
  QueueWalkState walk;
  EXPECT_EQ(QueueWalkFirst(walk, queue_, "*.MMS"), 0);  // nothing matches yet
  Put("00000001.MMS");
  Put("00000001.INI");
  Put("a/00000002.MMS");
  Put("b/00000003.MMS");
  fs::create_directories(queue_ + "old");
  fs::create_directories(queue_ + "recent");
  Put("kept/00000004.INI");  // no match, but not empty
  for (const char* dir : {"old", "kept"}) AgeDir(dir, 360);
  AgeDir("recent", 120);

  std::vector<std::string> names;
  for (int more = QueueWalkFirst(walk, queue_, "*.MMS"); more; more = QueueWalkNext(walk))
    names.push_back(walk.relativeName);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"00000001.MMS", "a/00000002.MMS", "b/00000003.MMS"}));
  EXPECT_FALSE(fs::exists(queue_ + "old"));
  EXPECT_TRUE(fs::exists(queue_ + "recent"));
  EXPECT_TRUE(fs::exists(queue_ + "kept/00000004.INI"));

  // After the end the next call walks again from the start.
  ASSERT_EQ(QueueWalkNext(walk), 1);
  EXPECT_NE(std::find(names.begin(), names.end(), walk.relativeName), names.end());
  QueueScanClose(walk);

  // The gateway's walk keeps its minute; the relay's waits five.
  fs::create_directories(queue_ + "two");
  AgeDir("two", 120);
  EXPECT_EQ(RemoveStaleQueueSubdir(queue_ + "two"), 0);
  AgeDir("two", 301);
  EXPECT_EQ(RemoveStaleQueueSubdir(queue_ + "two"), 1);
}

// A walker that takes `share` files a visit and keeps the rest for later
// rounds.  Result the names in the order handed out.
std::vector<std::string> WalkInShares(const std::string& dir, size_t share, uint32_t maxAgeMs,
                                      const std::function<void(QueueScan&)>& onFile = {},
                                      uint32_t startShare = 0) {
  std::vector<std::string> names;
  QueueScan scan;
  scan.startShare = startShare;
  uint32_t turn = 0;
  size_t taken = 0;
  for (int more = QueueScanFirst(scan, dir, kQueueScanEverySubdir, "*.REQ"); more;
       more = QueueScanNext(scan)) {
    if (scan.dirTurn != turn) {
      turn = scan.dirTurn;
      taken = 0;
    }
    names.push_back(scan.relativeName);
    if (onFile) onFile(scan);
    if (!scan.subDir.empty() && ++taken == share) QueueScanKeepRest(scan, maxAgeMs);
  }
  return names;
}

std::string Name(const char* dir, int n) {
  char name[32];
  std::snprintf(name, sizeof name, "%s/%08d.REQ", dir, n);
  return dir[0] == '\0' ? name + 1 : name;
}

TEST_F(QueueScanTest, KeptRestsComeBackRoundByRoundWithoutListingAgain) {
  for (int n = 1; n <= 7; ++n) Put(Name("a", n));
  for (int n = 1; n <= 4; ++n) Put(Name("b", n));
  Put(Name("", 1));
  Put("c/readme.txt");  // listed, nothing to hand out, never kept
  fs::create_directories(queue_ + "stale");
  AgeDir("stale", 120);

  const uint64_t before = QueuePassListingsForTests();
  const std::vector<std::string> names = WalkInShares(queue_, 3, 60000);
  // The queue directory (which also gives the subdirectories), then a, b,
  // c and stale once each: the rounds after the first list nothing.
  EXPECT_EQ(QueuePassListingsForTests() - before, 5u);
  EXPECT_EQ(names,
            (std::vector<std::string>{Name("", 1), Name("a", 1), Name("a", 2), Name("a", 3),
                                      Name("b", 1), Name("b", 2), Name("b", 3), Name("a", 4),
                                      Name("a", 5), Name("a", 6), Name("b", 4), Name("a", 7)}));
  EXPECT_FALSE(fs::exists(queue_ + "stale")) << "a walk in rounds still sheds stale directories";

  // A walk that keeps no rest is the plain walk, listing once a directory.
  EXPECT_EQ(WalkInShares(queue_, 100, 60000), Walk(queue_, kQueueScanEverySubdir, "*.REQ"));
}

TEST_F(QueueScanTest, WalkersBeginListingsApartAndStillOfferEveryFile) {
  for (int n = 1; n <= 10; ++n) Put(Name("a", n));
  for (int n = 1; n <= 3; ++n) Put(Name("b", n));
  Put(Name("", 1));
  Put(Name("", 2));
  std::vector<std::string> every = Walk(queue_, kQueueScanEverySubdir, "*.REQ");
  std::sort(every.begin(), every.end());
  ASSERT_EQ(every.size(), 15u);

  EXPECT_EQ(QueueScanSpreadStart(0), 0u) << "a lone walker keeps the listing order";
  std::set<std::string> firstOfA;
  for (uint32_t walker = 0; walker < 4; ++walker) {
    SCOPED_TRACE(walker);
    const uint32_t share = QueueScanSpreadStart(walker);
    // Whole directories, and directories cut short into kept rests.
    for (const size_t cut : {size_t{100}, size_t{3}}) {
      std::vector<std::string> names = WalkInShares(queue_, cut, 60000, {}, share);
      if (cut == 100) {
        const auto a = std::find_if(names.begin(), names.end(),
                                    [](const std::string& n) { return n.rfind("a/", 0) == 0; });
        ASSERT_NE(a, names.end());
        firstOfA.insert(*a);
        // From its start the listing runs on in order and wraps round.
        for (auto next = a + 1; next != names.end() && next->rfind("a/", 0) == 0; ++next) {
          const int prev = std::stoi(next[-1].substr(2));
          EXPECT_EQ(std::stoi(next->substr(2)), prev % 10 + 1);
        }
      }
      std::sort(names.begin(), names.end());
      EXPECT_EQ(names, every) << "cut " << cut;
    }
  }
  EXPECT_EQ(firstOfA.size(), 4u) << "four walkers, four places to begin";
}

TEST_F(QueueScanTest, AKeptRestHoldsItsListingUntilItIsUsedUpOrTooOld) {
  for (int n = 2; n <= 5; ++n) Put(Name("a", n));
  // A file made while the walk runs is not in the rest: the next walk has it.
  bool added = false;
  auto addOne = [&](QueueScan&) {
    if (!added) Put(Name("a", 1));
    added = true;
  };
  EXPECT_EQ(WalkInShares(queue_, 2, 60000, addOne),
            (std::vector<std::string>{Name("a", 2), Name("a", 3), Name("a", 4), Name("a", 5)}));
  EXPECT_EQ(Walk(queue_, kQueueScanEverySubdir, "*.REQ").front(), Name("a", 1));

  // A rest older than its age is dropped unseen and the walk ends; the
  // next walk lists the directory afresh.
  auto wait = [](QueueScan& scan) {
    if (scan.relativeName == Name("a", 2))
      std::this_thread::sleep_for(std::chrono::milliseconds(60));
  };
  EXPECT_EQ(WalkInShares(queue_, 2, 20, wait),
            (std::vector<std::string>{Name("a", 1), Name("a", 2)}));

  // Keeping on a closed walk does nothing.
  QueueScan closed;
  QueueScanKeepRest(closed);
  EXPECT_EQ(QueueScanNext(closed), 0);
}

TEST_F(QueueScanTest, CountsLeaveOutRelayDirectoriesAndDottedInboundOnes) {
  Put("00000001.REQ");
  Put("user1/00000002.REQ");
  Put("RT_-_route_-_/00000003.REQ");
  Put("MMSQ__relay/00000004.REQ");
  Put("mmsq__Other/00000005.REQ");
  Put("00000006.rct");  // not a queued outbound message
  const std::string in = home_ + "/SMS-IN/";
  auto putIn = [&](const std::string& relative) {
    fs::create_directories((fs::path(in) / relative).parent_path());
    std::ofstream(fs::path(in) / relative) << "[SMS-IN]\r\n";
  };
  putIn("00000001.in");
  putIn("00000002.REC");
  putIn("5F000001/00000003.IN");
  putIn("5F000001/00000004.RCT");
  putIn("00000005.RCT");
  putIn("keep.old/00000006.IN");
  putIn("00000007.tmp");
  uint32_t outbound = 0;
  uint32_t inbound = 0;
  uint32_t receipts = 0;
  CountQueueFiles(queue_, in, outbound, inbound, receipts);
  EXPECT_EQ(outbound, 3u);
  EXPECT_EQ(inbound, 3u);
  EXPECT_EQ(receipts, 2u);
}

// Walks `queue` until it is empty, claiming every file it meets the way the
// link threads do; reports each message it claimed through `sent` (its
// number) and counts the claims refused because another walker held the
// file.  A claimed file is "sent" and completed; a file that loads as no
// message (emptied by a claimer whose delete was refused) is completed too.
void WalkAndClaim(const std::string& queue, const std::function<void(int)>& sent,
                  std::atomic<int>& refused, std::atomic<int>& failures) {
  for (int pass = 0; pass < 50; ++pass) {
    int seen = 0;
    QueueScan scan;
    for (int more = QueueScanFirst(scan, queue, kQueueScanEverySubdir, "*.REQ"); more;
         more = QueueScanNext(scan)) {
      ++seen;
      QueueClaim claim;
      int error = 0;
      if (!claim.Open(queue + scan.relativeName, &error)) {
        if (error == kErrSharingViolation) ++refused;
        continue;
      }
      SmsQueueMessage msg;
      if (claim.Load(msg)) {
        sent(atoi(msg.PhoneNumber));
        std::this_thread::sleep_for(std::chrono::microseconds(300));  // "sending"
      }
      if (!claim.Complete()) ++failures;
    }
    if (seen == 0) return;
  }
}

// Link threads and gateways on other processes walk the same queue at once.
// Each claims a file by opening it with read and write access and read
// sharing only; a second claimer fails and passes the file over.  No file may
// ever be claimed twice and every file must be claimed once.
TEST_F(QueueScanTest, WalkersInThreadsAndProcessesClaimEveryFileExactlyOnce) {
  constexpr int kFiles = 240;
  const char* dirs[] = {"", "user1/", "RT_-_r_-_/", "###0001/"};
  auto fill = [&] {
    for (int i = 0; i < kFiles; ++i) {
      char name[32];
      snprintf(name, sizeof name, "%s%08X.REQ", dirs[i % 4], static_cast<unsigned>(i));
      Put(name, "[SMS]\r\nPhoneNumber=" + std::to_string(i) + "\r\n");
    }
  };

  // Four threads of one process.
  fill();
  std::vector<std::atomic<int>> claims(kFiles);
  std::atomic<int> refused{0};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      WalkAndClaim(
          queue_, [&](int i) { ++claims[i]; }, refused, failures);
    });
  for (std::thread& t : threads) t.join();
  for (int i = 0; i < kFiles; ++i) EXPECT_EQ(claims[i].load(), 1) << "file " << i;
  EXPECT_TRUE(Walk(queue_, kQueueScanEverySubdir, "*.REQ").empty());
  EXPECT_EQ(failures.load(), 0);
  EXPECT_GT(refused.load(), 0) << "the walks overlapped: some opens met another's claim";

  // Two processes of two threads each, reporting their claims by pipe.
  fill();
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::vector<pid_t> children;
  for (int p = 0; p < 2; ++p) {
    const pid_t pid = fork();
    if (pid == 0) {
      close(fds[0]);
      std::atomic<int> childRefused{0};
      std::atomic<int> childFailures{0};
      std::mutex pipeLock;
      auto report = [&](int i) {
        const int32_t value = i;
        std::lock_guard<std::mutex> lock(pipeLock);
        if (write(fds[1], &value, sizeof value) != sizeof value) _exit(3);
      };
      std::vector<std::thread> walkers;
      for (int t = 0; t < 2; ++t)
        walkers.emplace_back([&] { WalkAndClaim(queue_, report, childRefused, childFailures); });
      for (std::thread& t : walkers) t.join();
      _exit(childFailures.load() == 0 ? 0 : 4);
    }
    children.push_back(pid);
  }
  close(fds[1]);
  std::vector<int> byProcess(kFiles, 0);
  int32_t value = 0;
  while (read(fds[0], &value, sizeof value) == sizeof value) {
    ASSERT_GE(value, 0);
    ASSERT_LT(value, kFiles);
    ++byProcess[value];
  }
  close(fds[0]);
  for (pid_t pid : children) {
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  for (int i = 0; i < kFiles; ++i) EXPECT_EQ(byProcess[i], 1) << "file " << i;
  EXPECT_TRUE(Walk(queue_, kQueueScanEverySubdir, "*.REQ").empty());
}

}  // namespace

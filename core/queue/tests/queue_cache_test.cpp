// The queue directory cache: the six find look-alikes over the disk (cache
// off) and over the snapshot (cache on), what a snapshot holds and how long
// it lags the disk, and the rebuild thread publishing whole snapshots while
// link threads walk them.
#include "core/queue/queue_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/base/thread_table.h"
#include "core/queue/queue_scan.h"
#include "core/queue/queue_settings.h"
#include "outside/halden/halden.h"
#include "platform/file_names.h"
#include "platform/threads.h"
#include "testing/test_home.h"

// The stop flag the code under test is handed.
static std::atomic<int> gStopFlag{0};

namespace {

namespace fs = std::filesystem;

class QueueCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = MakeTestHome("qcache");
    ASSERT_FALSE(home_.empty());
    std::ofstream(home_ + "/TOLVA.INI") << "[TOLVA]\r\n";
    SMSIniSetFilename((home_ + "/TOLVA.INI").c_str());
    queue_ = home_ + "/Q/";
    fs::create_directories(queue_);
    gQueueSettings.useQCache = 1;
  }
  void TearDown() override {
    gQueueSettings.useQCache = 0;
    RemoveTestHome(home_);
    unsetenv("QUOR_HOME");
  }

  void Put(const std::string& relative) {
    const fs::path path = fs::path(queue_) / relative;
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "[SMS]\r\n";
  }

  // The directory walk as a queue pass makes it.
  std::vector<std::string> Dirs() {
    std::vector<std::string> names;
    QCacheFindHandle handle;
    FoundFile data;
    for (int more = QCacheFindFirstDir(queue_ + "*", handle, data); more;
         more = QCacheFindNextDir(handle, data)) {
      EXPECT_TRUE(data.isDirectory || !gQueueSettings.useQCache) << data.name;
      names.push_back(data.name);
    }
    QCacheFindCloseDir(handle);
    return names;
  }
  // The file walk of one directory ("." for the queue directory).
  std::vector<std::string> Files(const std::string& dir) {
    std::vector<std::string> names;
    FoundFile dirData;
    dirData.name = dir;
    dirData.isDirectory = true;
    const std::string pattern = queue_ + (dir == "." ? "" : dir + "/") + "*.REQ";
    QCacheFindHandle handle;
    FoundFile data;
    for (int more = QCacheFindFirstFile(pattern, handle, data, dirData); more;
         more = QCacheFindNextFile(handle, data))
      names.push_back(data.name);
    QCacheFindCloseFile(handle);
    return names;
  }
  // Every file a full queue pass meets, as relative names.
  std::vector<std::string> Pass() {
    std::vector<std::string> all;
    for (const std::string& dir : Dirs()) {
      if (dir == "..") continue;
      for (const std::string& name : Files(dir))
        all.push_back(dir == "." ? name : dir + "/" + name);
    }
    return all;
  }

  std::string home_;
  std::string queue_;
};

using Names = std::vector<std::string>;

TEST_F(QueueCacheTest, BeforeTheFirstSnapshotWalksAreEmpty) {
  if (GetQueueSnapshot()) GTEST_SKIP() << "a snapshot was published by an earlier test";
  Put("00000001.REQ");
  EXPECT_EQ(IsQCacheReady(), 0);
  EXPECT_TRUE(Dirs().empty());
  EXPECT_TRUE(Files(".").empty());
}

TEST_F(QueueCacheTest, WithTheCacheOffTheDiskIsListedAsFindFirstDoes) {
  gQueueSettings.useQCache = 0;
  Put("00000001.REQ");
  Put("sub/00000002.REQ");
  Put("sub/00000003.req");
  Put("sub/readme.txt");
  EXPECT_EQ(Dirs(), (Names{".", "..", "00000001.REQ", "sub"}));
  EXPECT_EQ(Files("sub"), (Names{"00000002.REQ", "00000003.req"}));
  EXPECT_EQ(Files("."), (Names{"00000001.REQ"}));
  EXPECT_TRUE(Files("none").empty());
}

TEST_F(QueueCacheTest, SnapshotGroupsFilesByDirectoryAndLagsTheDiskByOneRebuild) {
  Put("00000001.REQ");
  Put("00000002.REQ");
  Put("user1/00000003.REQ");
  Put("user1/00000004.REQ");
  Put("RT_-_r_-_/00000005.REQ");
  Put("only-text/readme.txt");
  fs::create_directories(queue_ + "stale");
  fs::create_directories(queue_ + "fresh");
  ASSERT_EQ(SetFileTimes(queue_ + "stale", time(nullptr) - 120), 1);
  ASSERT_EQ(RebuildQueueSnapshot(queue_, gStopFlag), 1);
  EXPECT_EQ(IsQCacheReady(), 1);

  EXPECT_EQ(Dirs(), (Names{".", "RT_-_r_-_", "user1"}));
  EXPECT_EQ(Files("."), (Names{"00000001.REQ", "00000002.REQ"}));
  EXPECT_EQ(Files("USER1"), (Names{"00000003.REQ", "00000004.REQ"}));
  EXPECT_EQ(Files("RT_-_r_-_"), (Names{"00000005.REQ"}));
  EXPECT_TRUE(Files("only-text").empty());
  EXPECT_FALSE(fs::exists(queue_ + "stale"));  // removed within one rebuild
  EXPECT_TRUE(fs::exists(queue_ + "fresh"));

  // Deleted and new files show only after the next rebuild.
  fs::remove(queue_ + "user1/00000003.REQ");
  Put("user1/00000006.REQ");
  EXPECT_EQ(Files("user1"), (Names{"00000003.REQ", "00000004.REQ"}));
  ASSERT_EQ(RebuildQueueSnapshot(queue_, gStopFlag), 1);
  EXPECT_EQ(Files("user1"), (Names{"00000004.REQ", "00000006.REQ"}));

  // A walk keeps the snapshot it started on.
  QCacheFindHandle handle;
  FoundFile data;
  FoundFile root;
  root.name = ".";
  ASSERT_EQ(QCacheFindFirstFile(queue_ + "*.REQ", handle, data, root), 1);
  fs::remove(queue_ + "00000002.REQ");
  ASSERT_EQ(RebuildQueueSnapshot(queue_, gStopFlag), 1);
  ASSERT_EQ(QCacheFindNextFile(handle, data), 1);
  EXPECT_EQ(data.name, "00000002.REQ");
  EXPECT_EQ(QCacheFindNextFile(handle, data), 0);
  EXPECT_EQ(Files("."), (Names{"00000001.REQ"}));

  // Patterns outside the outbound queue give the invalid handle.
  EXPECT_EQ(QCacheFindFirstFile(home_ + "/SMS-IN/*.REQ", handle, data, root), 0);
}

// A subdirectory whose name the file mask takes is walked as a directory;
// the snapshot never hands it out as a file of its parent.
TEST_F(QueueCacheTest, SnapshotHoldsNoDirectoryAsAFile) {
  Put("00000001.REQ");
  Put("BOX.REQ/00000002.REQ");
  Put("user1/INNER.REQ/00000003.REQ");
  ASSERT_EQ(RebuildQueueSnapshot(queue_, gStopFlag), 1);
  EXPECT_EQ(Pass(), (Names{"00000001.REQ", "BOX.REQ/00000002.REQ"}));
  EXPECT_EQ(GetQueueSnapshot()->FileCount(), 2u);
}

// The rebuild thread replaces the snapshot every 250 ms while link threads
// walk it; every walk sees the whole queue, never a snapshot half built.
TEST_F(QueueCacheTest, RebuildThreadPublishesWholeSnapshotsWhileLinksWalk) {
  constexpr int kPerDir = 60;
  const char* dirs[] = {"", "a/", "b/", "c/"};
  for (const char* dir : dirs) {
    for (int i = 0; i < kPerDir; ++i) Put(std::string(dir) + std::to_string(10000000 + i) + ".REQ");
  }
  const size_t expected = 4 * kPerDir;
  gStopFlag = 0;
  const int runningBefore = GetActiveThreadCount();
  ASSERT_EQ(StartThread(ThreadProcessQCache, &gStopFlag), 1);
  for (int i = 0; i < 100 && (!GetQueueSnapshot() || GetQueueSnapshot()->queueDir != queue_); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(IsQCacheReady(), 1);

  std::atomic<int> partial{0};
  std::atomic<int> passes{0};
  std::atomic<bool> walking{true};
  std::vector<std::thread> links;
  for (int t = 0; t < 3; ++t) {
    links.emplace_back([&] {
      while (walking.load()) {
        // The whole queue, with or without the file added below.
        const size_t met = Pass().size();
        if (met != expected && met != expected + 1) ++partial;
        ++passes;
      }
    });
  }
  // A file added now is met within one rebuild and its pause.
  Put("d/20000000.REQ");
  const auto added = std::chrono::steady_clock::now();
  bool seen = false;
  while (!seen && std::chrono::steady_clock::now() - added < std::chrono::seconds(2)) {
    seen = Files("d") == Names{"20000000.REQ"};
    if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(seen);
  EXPECT_LT(std::chrono::steady_clock::now() - added, std::chrono::milliseconds(1000));
  std::this_thread::sleep_for(std::chrono::milliseconds(600));  // a few more rebuilds
  walking = false;
  for (std::thread& t : links) t.join();
  EXPECT_EQ(partial.load(), 0);
  EXPECT_GT(passes.load(), 0);

  gStopFlag = 1;
  for (int i = 0; i < 100 && GetActiveThreadCount() > runningBefore; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(GetActiveThreadCount(), runningBefore);
  gStopFlag = 0;
}

// A link's pass with the cache on takes the snapshot's listings: a file
// deleted after the rebuild is still handed out (its claim then fails), a
// new one is met only after the next rebuild, and the rounds of kept rests
// work as over the disk.  With the cache off, or another mask, the same
// call walks the disk.
TEST_F(QueueCacheTest, CachedPassHandsOutTheSnapshotsFiles) {
  Put("00000001.REQ");
  Put("00000002.REQ");
  Put("alice/00000003.REQ");
  Put("alice/00000004.REQ");
  Put("bob/00000005.REQ");
  Put("alice/note.txt");
  ASSERT_EQ(RebuildQueueSnapshot(queue_, gStopFlag), 1);
  fs::remove(queue_ + "alice/00000003.REQ");
  Put("bob/00000006.REQ");

  // Each directory cut short after its first file, as a link does per visit.
  auto walk = [this](const std::string& mask) {
    std::vector<std::string> names;
    QueueScan scan;
    uint32_t turn = 0;
    for (int more = QueueScanFirstCached(scan, queue_, kQueueScanEverySubdir, mask); more;
         more = QueueScanNext(scan)) {
      names.push_back(scan.relativeName);
      if (scan.dirTurn != turn) {
        turn = scan.dirTurn;
        QueueScanKeepRest(scan);
      }
    }
    return names;
  };
  const std::vector<std::string> cached = {"00000001.REQ", "alice/00000003.REQ", "bob/00000005.REQ",
                                           "00000002.REQ", "alice/00000004.REQ"};
  EXPECT_EQ(walk("*.REQ"), cached);
  EXPECT_EQ(walk("*.req"), cached) << "the mask is matched ignoring case";

  const std::vector<std::string> disk = {"00000001.REQ", "alice/00000004.REQ", "bob/00000005.REQ",
                                         "00000002.REQ", "bob/00000006.REQ"};
  gQueueSettings.useQCache = 0;
  EXPECT_EQ(walk("*.REQ"), disk);
  gQueueSettings.useQCache = 1;
  EXPECT_EQ(walk("*.TXT"), std::vector<std::string>{"alice/note.txt"}) << "not in the snapshot";

  ASSERT_EQ(RebuildQueueSnapshot(queue_, gStopFlag), 1);
  EXPECT_EQ(walk("*.REQ"), disk);
}

}  // namespace

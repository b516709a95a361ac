// Counting the outbound queue: one tree of every kind of subdirectory, and
// which files each of the three counters takes from it.
#include "core/queue/queue_count.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "testing/test_home.h"

namespace {

namespace fs = std::filesystem;

class QueueCountTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = MakeTestHome("queue_count");
    ASSERT_FALSE(home_.empty());
    queue_ = home_ + "/Q/";
    fs::create_directories(queue_);
    const char* files[] = {
        "00000001.REQ",
        "00000002.req",
        "RT_-_fast_-_/00000003.REQ",
        "alice/00000004.REQ",
        "alice###0001/00000005.REQ",  // an account's overflow bucket
        "####0002/00000006.REQ",      // a bulk bucket
        "MMSQ__/00000007.req",        // the relay's
        "mmsq__VASP-acme###2/00000008.req",
        "MMSQ__/SAR-1-2-3.req",
        "alice/deeper/00000009.REQ",  // two levels down
        "DELAYQ/20260101/1200/0000000A.REQ",
        "0000000B.ERR",       // no queued message
        "~0000000C.REQ.tmp",  // a producer's temporary
        "MMSQ__/~0000000D.req.tmp",
    };
    for (const char* name : files) {
      const fs::path path = fs::path(queue_) / name;
      fs::create_directories(path.parent_path());
      std::ofstream(path) << "[SMS]\r\n";
    }
    fs::create_directories(queue_ + "E.REQ");  // a directory is no file
    fs::create_directories(queue_ + "MMSQ__/F.REQ");
  }
  void TearDown() override {
    RemoveTestHome(home_);
    unsetenv("QUOR_HOME");
  }

  std::string home_;
  std::string queue_;
};

const std::atomic<int> kStopped{1};

TEST_F(QueueCountTest, EachCounterTakesTheRelaysSubdirectoriesAsItSays) {
  const struct {
    RelayQueueFiles relay;
    uint32_t count;
  } cases[] = {
      {RelayQueueFiles::kLeftOut, 6},  // 1-6
      {RelayQueueFiles::kOnly, 3},     // 7, 8 and the segment
      {RelayQueueFiles::kIncluded, 9},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CountOutboundQueueFiles(queue_, c.relay), c.count) << static_cast<int>(c.relay);
    std::string noSlash = queue_;
    noSlash.pop_back();
    EXPECT_EQ(CountOutboundQueueFiles(noSlash, c.relay), c.count) << static_cast<int>(c.relay);
  }
  // Asked to stop, the count ends before the first subdirectory.
  EXPECT_EQ(CountOutboundQueueFiles(queue_, RelayQueueFiles::kIncluded, &kStopped), 2u);
  EXPECT_EQ(CountOutboundQueueFiles(home_ + "/missing/", RelayQueueFiles::kIncluded), 0u);
  EXPECT_EQ(IsRelayQueueDir("Mmsq__x"), 1);
  EXPECT_EQ(IsRelayQueueDir("MMSQ_x"), 0);
  EXPECT_EQ(IsRelayQueueDir("x-MMSQ__"), 0);
}

}  // namespace

// The bulk queue threads: a job expanded into one queue file per recipient
// and segment, its start time, a job still being built, the throttle on a
// full bucket, two threads on one bulk directory, and a thread that dies
// in the middle of a block.
#include "core/queue/bulk_queue.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/base/day_counters.h"
#include "core/queue/bulk_queue_testing.h"
#include "core/queue/queue_dirs.h"
#include "core/queue/queue_dirs_testing.h"
#include "core/queue/queue_settings.h"
#include "core/queue/unique_names.h"
#include "core/queue/unique_names_testing.h"
#include "outside/halden/halden.h"
#include "platform/clock.h"
#include "platform/clock_testing.h"
#include "platform/shared_file.h"
#include "testing/fake_clock.h"
#include "testing/test_home.h"

// The stop flag the code under test is handed.
static std::atomic<int> gStopFlag{0};

namespace {

namespace fs = std::filesystem;

class BulkQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = MakeTestHome("bulkq");
    ASSERT_FALSE(home_.empty());
    std::ofstream(home_ + "/TOLVA.INI", std::ios::binary) << "[TOLVA]\r\n";
    SMSIniSetFilename((home_ + "/TOLVA.INI").c_str());
    ResetQueueDirKeys();
    ResetUniqueIdState();
    InitCounters();
    savedMax_ = gQueueSettings.maxQDirEntries;
    gQueueSettings.maxQDirEntries = 10000;
  }
  void TearDown() override {
    SetBulkQueueStageHookForTests(nullptr);
    SetClockForTests(nullptr);
    gStopFlag = 0;
    gQueueSettings.maxQDirEntries = savedMax_;
    CloseCounters();
    RemoveTestHome(home_);
    unsetenv("QUOR_HOME");
  }

  std::string JobDir(const std::string& job) const { return home_ + "/BULKQ/" + job + "/"; }

  // A job with its templates and blocks (each block a list of lines).
  std::string MakeJob(const std::string& job, const std::vector<std::string>& templates,
                      const std::vector<std::vector<std::string>>& blocks) {
    const std::string dir = JobDir(job);
    fs::create_directories(dir);
    for (size_t k = 0; k < templates.size(); ++k)
      std::ofstream(dir + "M" + std::to_string(k + 1) + ".REQ", std::ios::binary) << templates[k];
    for (size_t b = 0; b < blocks.size(); ++b) {
      char name[32];
      snprintf(name, sizeof name, "R%07zu.BLK", b + 1);
      std::ofstream out(dir + name, std::ios::binary);
      for (const std::string& line : blocks[b]) out << line << "\r\n";
    }
    return dir;
  }

  // Every file of the outbound queue (temporaries included) by its path
  // below the queue root, with its text.
  std::map<std::string, std::string> Queue() const {
    std::map<std::string, std::string> files;
    const fs::path root = fs::path(home_) / "Q";
    if (!fs::exists(root)) return files;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
      if (!e.is_regular_file()) continue;
      std::ifstream in(e.path(), std::ios::binary);
      std::stringstream s;
      s << in.rdbuf();
      files[fs::relative(e.path(), root).string()] = s.str();
    }
    return files;
  }

  // The file names (no directory) of the queue.
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& [path, text] : Queue()) names.push_back(fs::path(path).filename().string());
    return names;
  }

  std::string home_;
  uint32_t savedMax_ = 0;
};

const char kTemplate1[] = "[SMS]\r\nData=part one\r\n";
const char kTemplate2[] = "[SMS]\r\nData=part two\r\n";

std::vector<std::string> Lines(int count, const std::string& nameStem = "SAR-") {
  std::vector<std::string> lines;
  for (int i = 0; i < count; ++i) {
    const std::string number = "+4477009" + std::to_string(10000 + i);
    lines.push_back(nameStem + number + "-1f-2-@@CTR@@.req=" + number);
  }
  return lines;
}

}  // namespace

// Two templates and a block: each recipient gets both segments, numbered in
// their names, with the template text and then the recipient's lines; a
// route after ";" adds its line, an empty one does not.  The job is gone
// afterwards and the gauge counts every file.
TEST_F(BulkQueueTest, ExpandsOneFilePerRecipientAndSegment) {
  const std::string dir =
      MakeJob("JOB1", {kTemplate1, kTemplate2},
              {{"SAR-a-1-2-@@CTR@@.req=+111;LinkA", "  SAR-b-1-2-@@ctr@@.req= +222;", "",
                "no equals sign here", "SAR-c-1-2-@@CTR@@.req=+333"}});
  EXPECT_EQ(ProcessBulkJob(dir, gStopFlag), 1);
  EXPECT_FALSE(fs::exists(dir));

  std::map<std::string, std::string> queue = Queue();
  ASSERT_EQ(queue.size(), 6u);
  std::string bucket;
  std::map<std::string, std::string> byName;
  for (const auto& [path, text] : queue) {
    fs::path p(path);
    if (bucket.empty()) bucket = p.parent_path().string();
    EXPECT_EQ(p.parent_path().string(), bucket);  // one bucket for the block
    byName[p.filename().string()] = text;
  }
  EXPECT_EQ(bucket.size(), 8u);
  EXPECT_EQ(bucket.rfind("####", 0), 0u);
  EXPECT_EQ(byName["SAR-a-1-2-1.req"],
            std::string(kTemplate1) + "PhoneNumber=+111\r\nSMSCRoute=LinkA\r\n");
  EXPECT_EQ(byName["SAR-a-1-2-2.req"],
            std::string(kTemplate2) + "PhoneNumber=+111\r\nSMSCRoute=LinkA\r\n");
  EXPECT_EQ(byName["SAR-b-1-2-1.req"], std::string(kTemplate1) + "PhoneNumber=+222\r\n");
  EXPECT_EQ(byName["SAR-c-1-2-2.req"], std::string(kTemplate2) + "PhoneNumber=+333\r\n");
  EXPECT_EQ(GetCounterValue(kGaugeOutQueue), 6u);
}

// A job whose minute lies ahead is left with its flag; once the minute has
// come it runs and the flag is gone.  A flag without 12 digits holds nothing.
TEST_F(BulkQueueTest, DeferredJobStartsAtItsMinute) {
  gFakeNow = Day(2030, 6, 1);  // 12:00
  SetClockForTests(FakeNow);
  const std::string dir = MakeJob("LATER", {kTemplate1}, {{"A1.req=+111"}});
  std::ofstream(dir + "QDelay-203006011201.FLG");
  EXPECT_EQ(ProcessBulkJob(dir, gStopFlag), 0);
  EXPECT_TRUE(Queue().empty());
  EXPECT_TRUE(fs::exists(dir + "QDelay-203006011201.FLG"));

  gFakeNow.minute = 1;
  EXPECT_EQ(ProcessBulkJob(dir, gStopFlag), 1);
  EXPECT_EQ(Names(), std::vector<std::string>{"A1.req"});

  const std::string odd = MakeJob("ODDFLAG", {kTemplate1}, {{"B1.req=+222"}});
  std::ofstream(odd + "QDelay-2099.FLG");
  EXPECT_EQ(ProcessBulkJob(odd, gStopFlag), 1);
  EXPECT_EQ(Queue().size(), 2u);
}

// While the writer holds the build lock the job stays after its closed
// blocks are expanded, and a block it still writes is not touched; once it
// lets go, the next visit finishes the job.
TEST_F(BulkQueueTest, JobStillBeingBuiltIsLeftAlone) {
  const std::string dir = MakeJob("BUILDING", {kTemplate1}, {{"C1.req=+111"}, {"C2.req=+222"}});
  SharedFile buildLock;
  ASSERT_EQ(OpenShared(dir + "BUILD.LCK", kAccessRead | kAccessWrite, kShareRead,
                       Disposition::kCreateNew, buildLock),
            1);
  SharedFile writing;
  ASSERT_EQ(OpenShared(dir + "R0000002.BLK", kAccessRead | kAccessWrite, kShareRead,
                       Disposition::kOpenExisting, writing),
            1);
  EXPECT_EQ(ProcessBulkJob(dir, gStopFlag), 0);
  EXPECT_EQ(Names(), std::vector<std::string>{"C1.req"});
  EXPECT_TRUE(fs::exists(dir + "R0000002.BLK"));
  EXPECT_TRUE(fs::exists(dir + "BUILD.LCK"));

  writing.Close();
  EXPECT_EQ(ProcessBulkJob(dir, gStopFlag), 0);  // the build lock still holds it
  EXPECT_EQ(Queue().size(), 2u);
  EXPECT_TRUE(fs::exists(dir));

  DeleteHeldFile(buildLock);
  buildLock.Close();
  EXPECT_EQ(ProcessBulkJob(dir, gStopFlag), 1);
  EXPECT_FALSE(fs::exists(dir));

  // A job directory just made, before its build lock, is not taken for done.
  fs::create_directories(JobDir("FRESH"));
  EXPECT_EQ(ProcessBulkJob(JobDir("FRESH"), gStopFlag), 0);
  EXPECT_TRUE(fs::exists(JobDir("FRESH")));
}

// A job with blocks but no template is deleted without sending.
TEST_F(BulkQueueTest, JobWithoutTemplatesIsDeleted) {
  const std::string dir = MakeJob("BROKEN", {}, {{"D1.req=+111"}});
  EXPECT_EQ(ProcessBulkJob(dir, gStopFlag), 1);
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_TRUE(Queue().empty());
}

// Names from a block stay inside the bucket.
TEST_F(BulkQueueTest, BlockNamesCannotLeaveTheBucket) {
  const std::string dir =
      MakeJob("ESCAPE", {kTemplate1}, {{"../../escaped.req=+111", "..=+222", "fine.req=+333"}});
  EXPECT_EQ(ProcessBulkJob(dir, gStopFlag), 1);
  EXPECT_EQ(Names(), std::vector<std::string>{"fine.req"});
  EXPECT_FALSE(fs::exists(home_ + "/escaped.req"));
  EXPECT_FALSE(fs::exists(home_ + "/Q/escaped.req"));
}

// After a block the thread waits while its bucket holds half of
// MaxQDirEntries files, and goes on once the links have drained it.
TEST_F(BulkQueueTest, WaitsWhileTheBucketIsHalfFull) {
  gQueueSettings.maxQDirEntries = 10;
  const std::string dir =
      MakeJob("THROTTLE", {kTemplate1},
              {{"E1.REQ=+1", "E2.REQ=+2", "E3.REQ=+3", "E4.REQ=+4", "E5.REQ=+5"}, {"F1.REQ=+6"}});
  std::atomic<int> result{-1};
  std::thread worker([&] { result = ProcessBulkJob(dir, gStopFlag); });
  // The first block is placed (however slow the machine), and then the
  // thread waits: a while later nothing more has come.
  for (int i = 0; i < 300 && Queue().size() < 5u; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(Queue().size(), 5u);  // waiting after the first block
  EXPECT_EQ(result.load(), -1);
  // A link takes one file: the bucket is below half.
  const std::map<std::string, std::string> queue = Queue();
  fs::remove(fs::path(home_) / "Q" / queue.begin()->first);
  worker.join();
  EXPECT_EQ(result.load(), 1);
  EXPECT_EQ(Queue().size(), 5u);
}

// Three threads over many jobs: each recipient's file is placed once (the
// gauge would count a second placing).
TEST_F(BulkQueueTest, ThreadsNeverExpandTheSameBlock) {
  constexpr int kJobs = 6;
  constexpr int kLines = 150;
  for (int j = 0; j < kJobs; ++j) {
    std::vector<std::string> lines;
    for (int i = 0; i < kLines; ++i)
      lines.push_back("J" + std::to_string(j) + "-" + std::to_string(i) + ".req=+" +
                      std::to_string(i));
    MakeJob("MANY" + std::to_string(j), {kTemplate1}, {lines, lines});
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t)
    threads.emplace_back([] {
      for (int pass = 0; pass < 3; ++pass) ProcessBulkQueueOnce(gStopFlag);
    });
  for (std::thread& t : threads) t.join();
  // Two blocks of the same names per job: each block in its own bucket.
  EXPECT_EQ(Queue().size(), static_cast<size_t>(2 * kJobs * kLines));
  EXPECT_EQ(GetCounterValue(kGaugeOutQueue), static_cast<uint32_t>(2 * kJobs * kLines));
  EXPECT_TRUE(fs::is_empty(fs::path(home_) / "BULKQ"));
}

namespace {
std::atomic<int> gDieAtStage{0};
std::atomic<int> gDieAtCall{0};
std::atomic<int> gCalls{0};
void DieAt(int stage) {
  if (stage == gDieAtStage.load() && ++gCalls == gDieAtCall.load()) _exit(3);
}
}  // namespace

// A thread that dies at any stage of a block line, and a restart that picks
// the job up: every recipient's two files end up queued exactly once, also
// when a link had already sent (and deleted) what was in place before the
// death.
TEST_F(BulkQueueTest, DeathMidBlockNeitherLosesNorDoubles) {
  constexpr int kLinesPerJob = 6;
  for (int stage : {1, 2, 3}) {
    for (bool sentMeanwhile : {false, true}) {
      SCOPED_TRACE("stage " + std::to_string(stage) + (sentMeanwhile ? ", sent meanwhile" : ""));
      fs::remove_all(fs::path(home_) / "Q");
      const std::string job = "CRASH" + std::to_string(stage) + (sentMeanwhile ? "S" : "");
      const std::string dir =
          MakeJob(job, {kTemplate1, kTemplate2}, {Lines(kLinesPerJob, "SAR-" + job)});
      pid_t child = fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        gDieAtStage = stage;
        gDieAtCall = 3;  // in the third recipient
        gCalls = 0;
        SetBulkQueueStageHookForTests(DieAt);
        ProcessBulkJob(dir, gStopFlag);
        _exit(0);
      }
      int status = 0;
      waitpid(child, &status, 0);
      ASSERT_TRUE(WIFEXITED(status));
      ASSERT_EQ(WEXITSTATUS(status), 3);

      // What a link may have sent between the death and the restart.
      std::multiset<std::string> sent;
      if (sentMeanwhile) {
        for (const auto& [path, text] : Queue()) {
          const std::string name = fs::path(path).filename().string();
          if (IsQueueTemporaryName(name)) continue;
          sent.insert(name);
          fs::remove(fs::path(home_) / "Q" / path);
        }
      }
      EXPECT_EQ(ProcessBulkJob(dir, gStopFlag), 1);
      std::multiset<std::string> placed(sent);
      for (const auto& [path, text] : Queue()) {
        const std::string name = fs::path(path).filename().string();
        EXPECT_FALSE(IsQueueTemporaryName(name)) << name;
        placed.insert(name);
      }
      std::multiset<std::string> expected;
      for (int i = 0; i < kLinesPerJob; ++i)
        for (int k = 1; k <= 2; ++k)
          expected.insert("SAR-" + job + "+4477009" + std::to_string(10000 + i) + "-1f-2-" +
                          std::to_string(k) + ".req");
      EXPECT_EQ(placed, expected);
    }
  }
}

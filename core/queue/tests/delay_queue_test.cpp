// The delay queue: when a deferred minute's files move into the outbound
// queue (and which directory shapes are never touched), route
// subdirectories, names already taken at the target, files still held by
// their producer, the queue-size gauge, and the thread's own clock.
#include "core/queue/delay_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "core/base/day_counters.h"
#include "core/base/thread_table.h"
#include "core/queue/queue_dirs.h"
#include "core/queue/queue_dirs_testing.h"
#include "outside/halden/halden.h"
#include "platform/clock.h"
#include "platform/clock_testing.h"
#include "platform/shared_file.h"
#include "platform/threads.h"
#include "testing/fake_clock.h"
#include "testing/test_home.h"
#include "testing/wait_for.h"

// The stop flag the code under test is handed.
static std::atomic<int> gStopFlag{0};

namespace {

namespace fs = std::filesystem;

LocalTime At(int year, int month, int day, int hour, int minute, int second) {
  LocalTime t = Day(year, month, day);
  t.hour = static_cast<uint16_t>(hour);
  t.minute = static_cast<uint16_t>(minute);
  t.second = static_cast<uint16_t>(second);
  return t;
}

class DelayQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = MakeTestHome("delayq");
    ASSERT_FALSE(home_.empty());
    std::ofstream(home_ + "/TOLVA.INI", std::ios::binary) << "[TOLVA]\r\n";
    SMSIniSetFilename((home_ + "/TOLVA.INI").c_str());
    ResetQueueDirKeys();
    InitCounters();
    queue_ = GetQueueRootDir();
  }
  void TearDown() override {
    SetClockForTests(nullptr);
    gStopFlag = 0;
    CloseCounters();
    RemoveTestHome(home_);
    unsetenv("QUOR_HOME");
  }

  // Writes a file below "DELAYQ/" (or, with `deferred` false, below the
  // outbound queue) with its own path as text.
  std::string Put(const std::string& relative, bool deferred = true) {
    const std::string path = queue_ + (deferred ? "DELAYQ/" : "") + relative;
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << relative;
    return path;
  }
  bool Deferred(const std::string& relative) const {
    return fs::exists(queue_ + "DELAYQ/" + relative);
  }
  bool Queued(const std::string& relative) const { return fs::exists(queue_ + relative); }
  std::string QueuedText(const std::string& relative) const {
    return ReadTextFile(queue_ + relative);
  }
  uint32_t Gauge() const { return GetCounterValue(kGaugeOutQueue); }

  std::string home_;
  std::string queue_;
};

// Each case defers one file and takes one pass at `now`; the file moves
// exactly when its minute has come, and directories of other shapes are
// never touched, whatever the time.
TEST_F(DelayQueueTest, FileMovesOnlyOnceItsMinuteHasCome) {
  struct Case {
    const char* deferred;  // below "DELAYQ/"
    LocalTime now;
    bool moves;
  };
  const Case cases[] = {
      {"20261217/1015/A.req", At(2026, 12, 17, 10, 14, 59), false},
      {"20261217/1015/A.req", At(2026, 12, 17, 10, 15, 0), true},
      {"20261217/1015/A.req", At(2026, 12, 17, 11, 2, 0), true},
      {"20261217/0959/A.req", At(2026, 12, 17, 10, 0, 0), true},  // hour carries
      // Yesterday's minutes, however late, are due at once.
      {"20261216/2359/A.req", At(2026, 12, 17, 0, 0, 0), true},
      {"20261130/2359/A.req", At(2026, 12, 1, 0, 0, 0), true},
      {"20261218/0000/A.req", At(2026, 12, 17, 23, 59, 59), false},
      // Across the year's end.
      {"20270101/0000/A.req", At(2026, 12, 31, 23, 59, 59), false},
      {"20270101/0000/A.req", At(2027, 1, 1, 0, 0, 0), true},
      {"20261231/2359/A.req", At(2027, 1, 1, 0, 0, 0), true},
      // Only the first four characters of a minute name are its time.
      {"20261217/1015x7/A.req", At(2026, 12, 17, 10, 15, 0), true},
      {"20261217/1015x7/A.req", At(2026, 12, 17, 10, 14, 0), false},
      // Other shapes stay, even long after every date they might mean.
      {"2026121/0000/A.req", At(2030, 1, 1, 12, 0, 0), false},
      {"202612170/0000/A.req", At(2030, 1, 1, 12, 0, 0), false},
      {"2026121x/0000/A.req", At(2030, 1, 1, 12, 0, 0), false},
      {"20261217/10a5/A.req", At(2030, 1, 1, 12, 0, 0), false},
      {"20261217/101/A.req", At(2030, 1, 1, 12, 0, 0), false},
      {"20261217/x1015/A.req", At(2030, 1, 1, 12, 0, 0), false},
      {"A.req", At(2030, 1, 1, 12, 0, 0), false},
      {"20261217/A.req", At(2030, 1, 1, 12, 0, 0), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << c.deferred << " at " << c.now.year << "-" << c.now.month << "-" << c.now.day
                 << " " << c.now.hour << ":" << c.now.minute << ":" << c.now.second);
    fs::remove_all(queue_);
    CloseCounters();
    InitCounters();
    Put(c.deferred);
    EXPECT_EQ(ProcessDelayQueuePass(c.now, gStopFlag), c.moves ? 1 : 0);
    EXPECT_EQ(Queued("A.req"), c.moves);
    EXPECT_EQ(Deferred(c.deferred), !c.moves);
    EXPECT_EQ(Gauge(), c.moves ? 1u : 0u);
    if (c.moves) {
      EXPECT_EQ(QueuedText("A.req"), c.deferred);
      // Everything that held the file is gone with it.
      EXPECT_FALSE(fs::exists(queue_ + "DELAYQ/" + std::string(c.deferred).substr(0, 8)));
    } else {
      EXPECT_TRUE(fs::exists(fs::path(queue_ + "DELAYQ/" + c.deferred).parent_path()));
    }
  }
}

// Files of a subdirectory go to the outbound queue's subdirectory of that
// name, made when missing; queue temporaries stay with the directories that
// hold them, and the gauge counts each moved file exactly once.
TEST_F(DelayQueueTest, SubdirectoriesKeepTheirPlaceAndEmptiedDirectoriesGo) {
  Put("20261217/1015/TOP1.req");
  Put("20261217/1015/RT_-_Vodafone_-_/R1.req");
  Put("20261217/1015/RT_-_Vodafone_-_/R2.req");
  Put("20261217/1015/alice/U1.req");
  Put("20261217/1015/bob/~B1.req.tmp");
  Put("20261217/1015/bob/nested/N1.req");  // no shape of the queue: stays
  Put("20261217/1015/delayq/D1.req");      // would hide it from every walker
  Put("20261217/1100/LATER.req");
  Put("RT_-_Vodafone_-_/OLD.req", false);  // the target exists already

  EXPECT_EQ(ProcessDelayQueuePass(At(2026, 12, 17, 10, 15, 0), gStopFlag), 4);
  EXPECT_EQ(Gauge(), 4u);
  EXPECT_EQ(QueuedText("TOP1.req"), "20261217/1015/TOP1.req");
  EXPECT_EQ(QueuedText("RT_-_Vodafone_-_/R1.req"), "20261217/1015/RT_-_Vodafone_-_/R1.req");
  EXPECT_TRUE(Queued("RT_-_Vodafone_-_/R2.req"));
  EXPECT_TRUE(Queued("RT_-_Vodafone_-_/OLD.req"));
  EXPECT_TRUE(Queued("alice/U1.req"));
  EXPECT_FALSE(Deferred("20261217/1015/RT_-_Vodafone_-_"));
  EXPECT_FALSE(Deferred("20261217/1015/alice"));
  EXPECT_TRUE(Deferred("20261217/1015/bob/~B1.req.tmp"));
  EXPECT_FALSE(Queued("bob/~B1.req.tmp"));
  EXPECT_TRUE(Deferred("20261217/1015/bob/nested/N1.req"));
  EXPECT_FALSE(Queued("N1.req"));
  EXPECT_FALSE(Queued("bob/N1.req"));
  EXPECT_TRUE(Deferred("20261217/1015/delayq/D1.req"));
  EXPECT_FALSE(Queued("delayq/D1.req"));
  EXPECT_TRUE(Deferred("20261217/1100/LATER.req"));

  // A second pass finds nothing more to do and counts nothing twice.
  EXPECT_EQ(ProcessDelayQueuePass(At(2026, 12, 17, 10, 15, 30), gStopFlag), 0);
  EXPECT_EQ(Gauge(), 4u);
}

// A name taken at the target keeps the deferred file where it is, both
// files intact, until the name is free again.
TEST_F(DelayQueueTest, NameTakenAtTargetStaysDeferredUntilFree) {
  Put("20261217/1015/SAME.req");
  Put("20261217/1015/RT_-_x_-_/SUB.req");
  Put("SAME.req", false);
  Put("RT_-_x_-_/SUB.req", false);
  const LocalTime now = At(2026, 12, 17, 10, 20, 0);

  EXPECT_EQ(ProcessDelayQueuePass(now, gStopFlag), 0);
  EXPECT_EQ(Gauge(), 0u);
  EXPECT_EQ(QueuedText("SAME.req"), "SAME.req");
  EXPECT_EQ(QueuedText("RT_-_x_-_/SUB.req"), "RT_-_x_-_/SUB.req");
  EXPECT_TRUE(Deferred("20261217/1015/SAME.req"));
  EXPECT_TRUE(Deferred("20261217/1015/RT_-_x_-_/SUB.req"));

  fs::remove(queue_ + "SAME.req");
  fs::remove(queue_ + "RT_-_x_-_/SUB.req");
  EXPECT_EQ(ProcessDelayQueuePass(now, gStopFlag), 2);
  EXPECT_EQ(Gauge(), 2u);
  EXPECT_EQ(QueuedText("SAME.req"), "20261217/1015/SAME.req");
  EXPECT_EQ(QueuedText("RT_-_x_-_/SUB.req"), "20261217/1015/RT_-_x_-_/SUB.req");
  EXPECT_FALSE(fs::exists(queue_ + "DELAYQ/20261217"));
}

// A producer that still holds its file without sharing keeps it out of
// the outbound queue; the file moves whole in the first pass after.
TEST_F(DelayQueueTest, FileHeldByItsProducerWaitsUntilReleased) {
  const std::string path = Put("20261217/1015/HELD.req");
  const LocalTime now = At(2026, 12, 17, 10, 15, 0);
  {
    SharedFile producer;
    ASSERT_EQ(OpenShared(path, kAccessRead | kAccessWrite, 0, Disposition::kOpenExisting, producer),
              1);
    ASSERT_EQ(SeekShared(producer, 0, 2), 22);
    ASSERT_EQ(WriteShared(producer, "+rest", 5), 5);
    EXPECT_EQ(ProcessDelayQueuePass(now, gStopFlag), 0);
    EXPECT_FALSE(Queued("HELD.req"));
    EXPECT_TRUE(Deferred("20261217/1015/HELD.req"));
    EXPECT_EQ(Gauge(), 0u);
  }
  EXPECT_EQ(ProcessDelayQueuePass(now, gStopFlag), 1);
  EXPECT_EQ(QueuedText("HELD.req"), "20261217/1015/HELD.req+rest");
  EXPECT_EQ(Gauge(), 1u);
}

// The thread takes its local time from the platform clock, moves what is
// due within a second, and ends with the stop flag.
TEST_F(DelayQueueTest, ThreadMovesWhatIsDueByTheClockAndStops) {
  gFakeNow = At(2026, 12, 31, 23, 59, 0);
  SetClockForTests(FakeNow);
  Put("20261231/2359/NOW.req");
  Put("20270101/0000/NEXT.req");
  gStopFlag = 0;
  const int runningBefore = GetActiveThreadCount();
  ASSERT_EQ(StartThread(ThreadProcessDelayQ, &gStopFlag), 1);
  EXPECT_TRUE(WaitFor([&] { return Queued("NOW.req"); }, 3000));
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));  // at least one more pass
  EXPECT_FALSE(Queued("NEXT.req"));
  gFakeNow = At(2027, 1, 1, 0, 0, 0);
  EXPECT_TRUE(WaitFor([&] { return Queued("NEXT.req"); }, 3000));
  EXPECT_EQ(Gauge(), 2u);
  gStopFlag = 1;
  EXPECT_TRUE(WaitFor([&] { return GetActiveThreadCount() == runningBefore; }, 3000));
}

}  // namespace

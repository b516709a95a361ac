// The thread table: numbers, descriptions, a full table, the running count
// and the worker frame.
#include "core/base/thread_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <latch>
#include <string>
#include <thread>
#include <vector>

// Tests the table that gives threads their numbers and descriptions, together with the count of
// running workers. Both are shared by the whole process, so the fixture clears them around each
// test, and the tests rely on numbers starting at 1 and the count at 0. A thread claims a slot,
// looks itself up without passing the number, and releases the slot again. BeginWorkerThread and
// EndWorkerThread join this with the count, and StartWorkerThread counts a worker even before it
// runs.
class ThreadTableTest : public ::testing::Test {
 protected:
  void SetUp() override { ClearThreadTable(); }
  void TearDown() override { ClearThreadTable(); }
};

TEST_F(ThreadTableTest, ConcurrentThreadsGetDistinctNumbersAndFindTheirOwn) {
  constexpr int kThreads = 32;
  std::vector<int> numbers(kThreads, -1);
  std::vector<int> found(kThreads, -1);
  std::vector<int> released(kThreads, -1);
  std::vector<int> afterwards(kThreads, -1);
  std::latch allRegistered(kThreads);  // all hold their slots at once
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The index is captured by value because the loop goes on changing it. Each thread writes only
    // its own elements, so the vectors need no lock until the joins.
    threads.emplace_back([&, t] {
      numbers[t] = AssignThreadNumber(("Worker" + std::to_string(t)).c_str());
      // Without this wait an early thread could release its slot and a later one rightly get the
      // same number, which would fail the check for distinct numbers.
      allRegistered.arrive_and_wait();
      found[t] = GetThreadNumber();
      char description[100];
      GetThreadDescription(found[t], description, sizeof description);
      EXPECT_EQ(std::string(description), "Worker" + std::to_string(t));
      released[t] = ReleaseThreadNumber();
      afterwards[t] = GetThreadNumber();
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(found, numbers);
  EXPECT_EQ(released, numbers);
  EXPECT_EQ(afterwards, std::vector<int>(kThreads, 0));
  std::vector<int> sorted = numbers;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(std::unique(sorted.begin(), sorted.end()), sorted.end());
  EXPECT_GE(sorted.front(), 1);
  EXPECT_LE(sorted.back(), kThreadTableSlots);
}

TEST_F(ThreadTableTest, FullTableGivesZeroAndAFreedSlotIsClaimedFirst) {
  // One thread may hold many slots: each call claims a new one, lowest first.
  for (int i = 1; i <= kThreadTableSlots; ++i) ASSERT_EQ(AssignThreadNumber("Filler"), i);
  EXPECT_EQ(AssignThreadNumber("OneTooMany"), 0);
  EXPECT_EQ(ReleaseThreadNumber(), 1);  // this thread's first slot
  EXPECT_EQ(AssignThreadNumber("Again"), 1);
}

TEST_F(ThreadTableTest, UnregisteredThreadHasNumberZeroAndNoDescription) {
  EXPECT_EQ(GetThreadNumber(), 0);
  EXPECT_EQ(ReleaseThreadNumber(), 0);
  char description[100] = "junk";
  GetThreadDescription(0, description, sizeof description);
  EXPECT_STREQ(description, "");
}

TEST_F(ThreadTableTest, LongDescriptionIsCutTo99Characters) {
  const std::string name(150, 'x');
  int number = AssignThreadNumber(name.c_str());
  // Larger than the description, so the cut comes from the table and not from this buffer.
  char description[200];
  GetThreadDescription(number, description, sizeof description);
  EXPECT_EQ(std::string(description), std::string(99, 'x'));
}

TEST_F(ThreadTableTest, RunningCountStopsAtZero) {
  // If this went to -1, the calls below would end at 0 instead of 1.
  DecrementActiveThreads();
  EXPECT_EQ(GetActiveThreadCount(), 0);
  IncrementActiveThreads();
  IncrementActiveThreads();
  DecrementActiveThreads();
  EXPECT_EQ(GetActiveThreadCount(), 1);
}

TEST_F(ThreadTableTest, WorkerFrameCountsAndRegistersTheThreadWhileItRuns) {
  int numberInside = -1;
  int countInside = -1;
  std::thread worker([&] {
    int begun = BeginWorkerThread("ThreadFlushCounters");
    numberInside = GetThreadNumber();
    EXPECT_EQ(begun, numberInside);
    countInside = GetActiveThreadCount();
    EndWorkerThread();
    EXPECT_EQ(GetThreadNumber(), 0);
  });
  worker.join();
  EXPECT_EQ(numberInside, 1);
  EXPECT_EQ(countInside, 1);
  EXPECT_EQ(GetActiveThreadCount(), 0);
}

namespace {

std::atomic<int> gStartedRan{0};

// A worker slow to reach its frame, as a thread is when the stop comes while
// the service is still starting its workers.
void SlowToBegin(void* gate) {
  static_cast<std::latch*>(gate)->wait();
  BeginWorkerThread("SlowToBegin");
  gStartedRan.fetch_add(1);
  EndWorkerThread();
}

// Never calls the frame functions, so StartWorkerThread itself has to take the thread off the
// count.
void ReturnsWithoutFrame(void* gate) {
  static_cast<std::latch*>(gate)->wait();
  gStartedRan.fetch_add(1);
}

int WaitForNoThreads() {
  // There is no thread object to join, so this polls for about five seconds and then returns
  // whatever count is left.
  for (int i = 0; i < 500 && GetActiveThreadCount() > 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return GetActiveThreadCount();
}

}  // namespace

TEST_F(ThreadTableTest, AStartedWorkerCountsAsRunningBeforeItsFrameBeginsAndUntilItReturns) {
  for (ThreadProc proc : {SlowToBegin, ReturnsWithoutFrame}) {
    gStartedRan.store(0);
    // The worker uses this gate through a pointer, so each turn has to wait for the worker before
    // the gate goes out of scope.
    std::latch gate(1);
    ASSERT_EQ(StartWorkerThread(proc, &gate), 1);
    // Not yet in its frame, yet a stop waiting on the count waits for it.
    EXPECT_EQ(GetActiveThreadCount(), 1);
    gate.count_down();
    EXPECT_EQ(WaitForNoThreads(), 0);
    EXPECT_EQ(gStartedRan.load(), 1);
  }
}

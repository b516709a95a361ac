// Reads and writes that ride out a lack of system resources, and opens that
// wait for a file held without sharing.
#include "core/base/file_retry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "core/base/base_settings.h"
#include "core/base/debug_log.h"
#include "core/base/debug_log_testing.h"
#include "core/base/file_retry_testing.h"
#include "platform/file_names.h"
#include "platform/shared_file_testing.h"
#include "testing/test_home.h"

namespace {

using Clock = std::chrono::steady_clock;

// One program-data directory for the program (the debug log lands there);
// each test works in a directory of its own inside it.
const auto* const kHome = ::testing::AddGlobalTestEnvironment(new TestHomeEnvironment("fileretry"));

// Shortens the waits and turns the debug log on, because the retry rule reports through it. These
// are settings of the whole process, so TearDown puts the step back to 100 ms and switches the log
// off. Each test gets a fresh directory, which lets several of them use the same file name.
class FileRetryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pattern is appended directly, so QUOR_HOME has to end in a separator. mkdtemp writes the
    // chosen name over the X characters in this buffer, which is why dir_ is taken from it
    // afterwards.
    std::string pattern = std::string(getenv("QUOR_HOME")) + "work-XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    SetFileRetryStepMs(1);
    SetDebugLogRolloverPauseMs(1);
    gBaseSettings.debug = 1;
  }
  void TearDown() override {
    ResetDebugLogState();
    gBaseSettings.debug = 0;
    SetFileRetryStepMs(100);
  }
  std::string dir_;
};

}  // namespace

TEST_F(FileRetryTest, RetryRuleLogsHowManyResourceFailuresItRodeOut) {
  struct Case {
    int failuresBeforeSuccess;  // -1: never succeeds
    int otherError;             // fail at once with this error instead
    int result;
    int attempts;
    const char* logged;  // "" for no line
  };
  // The number of attempts is the failures plus the one that succeeds: 3 failures give 4 attempts
  // and a line that says 3. A lack that never ends is given up after 20 attempts, and another
  // error ends the matter at the first, with no line logged.
  const Case cases[] = {
      {0, 0, 1, 1, ""},
      {1, 0, 1, 2, "R: Debug:  ERROR_NO_SYSTEM_RESOURCES triggered 1 retry attempt\n"},
      {3, 0, 1, 4, "R: Debug:  ERROR_NO_SYSTEM_RESOURCES triggered 3 retry attempts\n"},
      {-1, 0, 0, 20, "R: Debug:  ERROR_NO_SYSTEM_RESOURCES failed\n"},
      {0, kErrAccessDenied, 0, 1, ""},
  };
  for (const Case& c : cases) {
    int attempts = 0;
    // Starts at a value no case expects, so the check below shows that the error is set on success
    // too, although the successful attempt leaves its own error untouched.
    int error = -1;
    // The debug log echoes its lines to standard error, so they can be compared here without
    // reading the file.
    testing::internal::CaptureStderr();
    auto begin = Clock::now();
    int result = RetryWhileNoSystemResources(
        "R",
        [&](int* attemptError) {
          ++attempts;
          if (c.otherError) {
            *attemptError = c.otherError;
            return 0;
          }
          // With failuresBeforeSuccess at 3, attempts 1 to 3 fail and attempt 4 gets past this
          // test.
          if (c.failuresBeforeSuccess < 0 || attempts <= c.failuresBeforeSuccess) {
            *attemptError = kErrNoSystemResources;
            return 0;
          }
          return 1;
        },
        &error);
    auto spent = Clock::now() - begin;
    std::string logged = testing::internal::GetCapturedStderr();
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(attempts, c.attempts);
    EXPECT_EQ(logged, c.logged);
    EXPECT_EQ(error, c.result ? kErrNone : (c.otherError ? c.otherError : kErrNoSystemResources));
    if (c.failuresBeforeSuccess < 0) {
      // 1 + 2 + ... + 20 steps: 21 seconds at the real 100 ms step.
      EXPECT_GE(spent, std::chrono::milliseconds(210));
    }
  }
}

TEST_F(FileRetryTest, WritesAndReadsWholeData) {
  SharedFile file;
  ASSERT_TRUE(OpenShared(dir_ + "/DATA.BIN", kAccessRead | kAccessWrite, kShareRead,
                         Disposition::kCreateAlways, file));
  std::string data(300000, 'q');
  size_t done = 0;
  ASSERT_EQ(WriteFileWithRetry(file, data.data(), data.size(), &done), 1);
  EXPECT_EQ(done, data.size());
  EXPECT_EQ(WriteFileString(file, "tail"), 4u);
  EXPECT_EQ(WriteFileString(file, ""), 0u);
  SeekShared(file, 0, 0);
  // Ten bytes of room beyond the data, so that surplus content would show. After 300004 bytes
  // there is still room for 6, and the last read is a real one that finds the end of the file
  // rather than a request for nothing.
  std::string back(data.size() + 10, '\0');
  size_t total = 0;
  // A read that succeeds with done at 0 marks the end of the file; without that test the loop
  // would go on for ever.
  while (ReadFileWithRetry(file, back.data() + total, back.size() - total, &done) && done > 0) {
    total += done;
  }
  EXPECT_EQ(back.substr(0, total), data + "tail");
}

namespace {

// Counts the opens of one path that got as far as the share check.
std::atomic<int> gTriesOfHeld{0};
std::string gHeldPath;
// Called for each shared open while it is installed. Opens of other paths must not count, or the
// bounds on the number of tries would mean nothing.
void CountTriesOfHeld(const std::string& path) {
  if (path == gHeldPath) ++gTriesOfHeld;
}

}  // namespace

TEST_F(FileRetryTest, OpenOfAFileHeldWithoutSharingGivesUpAfterTheTimeOut) {
  const std::string path = dir_ + "/HELD.DAT";
  SharedFile holder;
  // Share mode 0 lets nobody else open the file for as long as holder is open.
  ASSERT_TRUE(OpenShared(path, kAccessRead | kAccessWrite, 0, Disposition::kCreateAlways, holder));
  // Path and counter are set before the hook goes in, because the hook reads both.
  gHeldPath = path;
  gTriesOfHeld = 0;
  SetOpenSharedPauseForTests(CountTriesOfHeld);
  auto begin = Clock::now();
  int error = 0;
  SharedFile file = CreateFileWithRetry(path, kAccessRead, kShareRead | kShareWrite,
                                        Disposition::kOpenExisting, 300, &error);
  auto spent = Clock::now() - begin;
  // Taken out before the checks, so that later opens no longer reach the counter.
  SetOpenSharedPauseForTests(nullptr);
  EXPECT_FALSE(file.IsOpen());
  EXPECT_EQ(error, kErrSharingViolation);
  EXPECT_GE(spent, std::chrono::milliseconds(298)) << "the tick counts whole milliseconds";
  EXPECT_LT(spent, std::chrono::milliseconds(2000));
  // The waits grow: a handful of tries, not one every millisecond.
  EXPECT_GE(gTriesOfHeld.load(), 3);
  // Waits of a constant millisecond would make about 300 tries in the 300 ms allowed.
  EXPECT_LE(gTriesOfHeld.load(), 12);
}

TEST_F(FileRetryTest, OnlyASharingViolationIsWaitedFor) {
  struct Case {
    const char* name;
    bool directoryInItsPlace;  // else a plain file exists
    Disposition disposition;
    int error;
  };
  // None of these can be cured by waiting. The 5000 ms allowed against the 1000 ms checked below
  // tells an immediate failure from one that sat out the time. The names serve as file names too,
  // so they must differ.
  const Case cases[] = {
      {"directory in the file's place", true, Disposition::kOpenAlways, kErrAccessDenied},
      {"directory, open existing", true, Disposition::kOpenExisting, kErrAccessDenied},
      {"file exists, create new", false, Disposition::kCreateNew, kErrFileExists},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_ + "/" + c.name;
    if (c.directoryInItsPlace) {
      ASSERT_TRUE(CreateDirectoriesShared(path));
    } else {
      ASSERT_EQ(WriteWholeFile(path, "x"), 1);
    }
    auto begin = Clock::now();
    int error = 0;
    SharedFile file = CreateFileWithRetry(path, kAccessRead | kAccessWrite, kShareRead,
                                          c.disposition, 5000, &error);
    EXPECT_FALSE(file.IsOpen());
    EXPECT_EQ(error, c.error);
    EXPECT_LT(Clock::now() - begin, std::chrono::milliseconds(1000)) << "fails at once";
  }
}

TEST_F(FileRetryTest, CallerCanEndTheWaitEarly) {
  const std::string path = dir_ + "/HELD.DAT";
  SharedFile holder;
  ASSERT_TRUE(OpenShared(path, kAccessRead | kAccessWrite, 0, Disposition::kCreateAlways, holder));
  int asked = 0;
  int error = 0;
  auto begin = Clock::now();
  // The last argument is asked between tries whether to go on waiting. It says yes at the calls
  // that make asked 1 and 2 and no at the third, and the caller still gets the sharing violation
  // as the error.
  SharedFile file = CreateFileWithRetry(path, kAccessRead, kShareRead, Disposition::kOpenExisting,
                                        5000, &error, [&] { return ++asked < 3; });
  EXPECT_FALSE(file.IsOpen());
  EXPECT_EQ(error, kErrSharingViolation);
  EXPECT_EQ(asked, 3);
  EXPECT_LT(Clock::now() - begin, std::chrono::milliseconds(1000));
}

TEST_F(FileRetryTest, OpenWaitsForTheHolderToLetGo) {
  const std::string path = dir_ + "/HELD.DAT";
  SharedFile holder;
  ASSERT_TRUE(OpenShared(path, kAccessWrite, 0, Disposition::kCreateAlways, holder));
  // The open below starts while the file is still held and can succeed only after this Close. The
  // lambda refers to holder, so the thread must be joined before the test returns.
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    holder.Close();
  });
  SharedFile file = CreateFileWithRetry(path, kAccessRead | kAccessWrite, kShareRead | kShareWrite,
                                        Disposition::kOpenAlways, 5000);
  release.join();
  EXPECT_TRUE(file.IsOpen());
}

TEST_F(FileRetryTest, OpenAlwaysCreatesMissingDirectoriesOpenExistingFailsAtOnce) {
  const std::string path = dir_ + "/A/B/C/NEW.DAT";
  auto begin = Clock::now();
  int error = 0;
  // Runs first, while the directories are still missing: opening an existing file must neither
  // wait nor create any part of the path, which the check for A confirms.
  SharedFile missing =
      CreateFileWithRetry(path, kAccessRead, kShareRead, Disposition::kOpenExisting, 5000, &error);
  EXPECT_FALSE(missing.IsOpen());
  EXPECT_NE(error, kErrNone);
  EXPECT_LT(Clock::now() - begin, std::chrono::milliseconds(500));
  EXPECT_FALSE(PathExists(dir_ + "/A"));

  SharedFile created = CreateFileWithRetry(
      path, kAccessRead | kAccessWrite, kShareRead | kShareWrite, Disposition::kOpenAlways, 5000);
  EXPECT_TRUE(created.IsOpen());
  EXPECT_TRUE(IsRegularFile(path));
}

// The event log file: entries read back exactly, in order, across processes,
// and a clear empties it.
#include "platform/event_log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>

namespace {

// Exercises the event log through its public calls on a real file, with a fresh temporary
// directory per test so that numbering starts from an empty log. Entries go in through
// ReportEventLogEntry and come back through ReadEventLogEntries, and the tests compare number,
// type, source, time and text. The last test forks several writers onto one log and counts what
// each left there.
class EventLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    EnableEventLogSyslog(0);
    // mkdtemp overwrites the X's in place, so this has to be a writable array and not a pointer to
    // a literal.
    char pattern[] = "/tmp/quor-eventlog-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    // The slash is needed because the file name is appended to dir_ directly.
    dir_ = std::string(pattern) + "/";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_;
};

TEST_F(EventLogTest, EntriesReadBackExactlyWithTheirTypeAndTime) {
  const struct {
    int type;
    std::string text;
  } cases[] = {
      {kEventTypeInformation, "Quor Messaging Gateway 1.0 service started."},
      {kEventTypeError, "line one\r\nline two\ttabbed"},
      {kEventTypeWarning, "a backslash \\r that is not a break, and \\\\ two"},
      {kEventTypeError, ""},
  };
  time_t before = time(nullptr);
  for (const auto& c : cases) ASSERT_EQ(ReportEventLogEntry(dir_, "Quorlink", c.type, c.text), 1);

  std::vector<EventLogRecord> records;
  ASSERT_EQ(ReadEventLogEntries(dir_, 0, records), 4);
  for (size_t i = 0; i < records.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(records[i].recordNumber, i + 1);
    EXPECT_EQ(records[i].type, cases[i].type);
    EXPECT_EQ(records[i].source, "Quorlink");
    EXPECT_EQ(records[i].text, cases[i].text);
    // A second of slack on both sides allows for clocks that round differently.
    EXPECT_GE(records[i].timeGenerated, before - 1);
    EXPECT_LE(records[i].timeGenerated, time(nullptr) + 1);
  }

  // One line per entry, whatever the text held.
  FILE* f = fopen((dir_ + kEventLogFileName).c_str(), "rb");
  ASSERT_NE(f, nullptr);
  int lines = 0;
  // The second entry holds a line break of its own, so writing it raw would give 5 newlines here
  // instead of 4.
  for (int ch; (ch = fgetc(f)) != EOF;) lines += ch == '\n';
  fclose(f);
  EXPECT_EQ(lines, 4);

  // Reading from a record number skips the older ones.
  ASSERT_EQ(ReadEventLogEntries(dir_, 3, records), 2);
  // Of the records 1 to 4 only 3 and 4 are left, and they replace the earlier contents of the
  // vector.
  EXPECT_EQ(records[0].recordNumber, 3u);
}

TEST_F(EventLogTest, ClearEmptiesTheLogAndNumberingStartsAgain) {
  std::vector<EventLogRecord> records;
  EXPECT_EQ(ReadEventLogEntries(dir_, 0, records), 0);  // no file yet
  EXPECT_EQ(ClearEventLog(dir_), 1);                    // nothing to clear
  ReportEventLogEntry(dir_, "Quorlink", kEventTypeWarning, "first");
  ReportEventLogEntry(dir_, "Quorlink", kEventTypeWarning, "second");
  ASSERT_EQ(ClearEventLog(dir_), 1);
  EXPECT_EQ(ReadEventLogEntries(dir_, 0, records), 0);
  ReportEventLogEntry(dir_, "Quorlink", kEventTypeInformation, "after clear");
  ASSERT_EQ(ReadEventLogEntries(dir_, 0, records), 1);
  EXPECT_EQ(records[0].recordNumber, 1u);
  EXPECT_EQ(records[0].text, "after clear");
}

TEST_F(EventLogTest, ALogThatCannotBeReadIsToldApartFromAnEmptyOne) {
  // A directory where the file should be: it opens, but reads fail.
  ASSERT_EQ(mkdir((dir_ + kEventLogFileName).c_str(), 0700), 0);
  // Starts with one element, so that the check for empty proves a failed read clears the vector
  // too.
  std::vector<EventLogRecord> records(1);
  EXPECT_EQ(ReadEventLogEntries(dir_, 0, records), -1);
  EXPECT_TRUE(records.empty());
  EXPECT_EQ(ClearEventLog(dir_), 0);
}

TEST_F(EventLogTest, ProcessesWritingAtOnceLoseNoEntry) {
  constexpr int kChildren = 4;
  constexpr int kEach = 200;
  const std::string longText(700, 'x');  // several entries per pipe-sized write
  pid_t pids[kChildren];
  for (int c = 0; c < kChildren; ++c) {
    pids[c] = fork();
    ASSERT_GE(pids[c], 0);
    if (pids[c] == 0) {
      for (int i = 0; i < kEach; ++i)
        ReportEventLogEntry(dir_, "Quorlink", c % 3, std::to_string(c) + ":" + longText);
      // Leaves without returning into the test, where TearDown would remove the directory the
      // other children still write to.
      _exit(0);
    }
  }
  for (pid_t pid : pids) {
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  std::vector<EventLogRecord> records;
  ASSERT_EQ(ReadEventLogEntries(dir_, 0, records), kChildren * kEach);
  int perChild[kChildren] = {};
  for (const auto& r : records) {
    // One digit, a colon and 700 x's make 702; a torn or mixed entry would differ. The single
    // digit needs kChildren to stay at 10 or less.
    ASSERT_EQ(r.text.size(), 2 + longText.size());
    int child = r.text[0] - '0';
    // These stop the test before a bad digit can index outside perChild.
    ASSERT_GE(child, 0);
    ASSERT_LT(child, kChildren);
    EXPECT_EQ(r.type, child % 3);
    ++perChild[child];
  }
  for (int n : perChild) EXPECT_EQ(n, kEach);
}

}  // namespace

// The debug log: line layout, the Debug switch, roll-over at start, by day
// and by size, the hex dump, and lines of many threads kept whole.
#include "core/base/debug_log.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <latch>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/base/base_settings.h"
#include "core/base/debug_log_testing.h"
#include "core/base/thread_table.h"
#include "outside/halden/halden.h"
#include "platform/file_names.h"
#include "testing/test_home.h"

namespace {

// Each test writes through the real log functions into a home directory set up for this program,
// then reads the files back. LogPath and BackupPath ask the log where it lives, ReadAll and
// WriteAll move raw bytes, Lines splits at CRLF and ParseLine takes the fixed layout apart. The
// settings, the thread table and the log state belong to the whole process, so the fixture resets
// them and removes both files before each test; the next write then counts as the first after a
// start. The pointer exists so that the registration runs before main.
const auto* const kHome = ::testing::AddGlobalTestEnvironment(new TestHomeEnvironment("debuglog"));

// The file name is appended with nothing in between, so the directory has to come back ending in a
// separator.
std::string LogPath() {
  char directory[260] = {};
  GetDebugLogDirectory(directory);
  return std::string(directory) + "SMSDEBUG.LOG";
}

// Swaps the last four characters, so SMSDEBUG.LOG becomes SMSDEBUG.BAK in the same directory.
std::string BackupPath() {
  std::string path = LogPath();
  return path.substr(0, path.size() - 4) + ".BAK";
}

// Binary mode keeps CR and LF as they are on disk. A file that cannot be opened gives an empty
// string, just as an empty file does, so tests of absence use PathExists.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

void WriteAll(const std::string& path, const std::string& data) {
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the log code looks at the file.
  std::ofstream(path, std::ios::binary) << data;
}

struct ParsedLine {
  bool ok = false;
  unsigned thread = 0;
  std::string rest;  // "realm:  text"
};

// Takes a line apart as "hh:mm:ss:mmm [n] rest", checking the fixed-width time.
ParsedLine ParseLine(const std::string& line) {
  ParsedLine parsed;
  // A 9 stands for a digit, other characters for themselves. The shape is 14 characters long,
  // which is why the thread number starts at index 14 below.
  const char* shape = "99:99:99:999 [";
  for (size_t i = 0; shape[i]; ++i) {
    if (i >= line.size()) return parsed;
    if (shape[i] == '9' ? !isdigit(static_cast<unsigned char>(line[i])) : line[i] != shape[i]) {
      return parsed;
    }
  }
  size_t close = line.find("] ", 14);
  // A bracket closing at 14 would mean no digits; with the loop after it, this leaves stoul at
  // least one digit and nothing else.
  if (close == std::string::npos || close == 14) return parsed;
  for (size_t i = 14; i < close; ++i) {
    if (!isdigit(static_cast<unsigned char>(line[i]))) return parsed;
  }
  parsed.thread = static_cast<unsigned>(std::stoul(line.substr(14, close - 14)));
  parsed.rest = line.substr(close + 2);
  parsed.ok = true;
  return parsed;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2) {
    lines.push_back(text.substr(start, end - start));
  }
  // After the loop, start sits just past the last CRLF, so it equals the size when the text ends
  // in one. Empty text gives no lines and passes.
  EXPECT_EQ(start, text.size()) << "last line lacks CRLF";
  return lines;
}

class DebugLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gBaseSettings.debug = 1;
    gBaseSettings.debug2 = 0;
    // 512 MiB is far more than these tests write, so no roll-over by size happens unless a test
    // lowers the limit.
    gBaseSettings.debugMaxSize = uint64_t{512} << 20;
    SetDebugLogRolloverPauseMs(1);
    ClearThreadTable();
    ResetDebugLogState();
    std::remove(LogPath().c_str());
    std::remove(BackupPath().c_str());
  }
  void TearDown() override {
    ResetDebugLogState();
    gBaseSettings.debug = 0;
  }
};

}  // namespace

TEST_F(DebugLogTest, LineCarriesTimeThreadNumberRealmAndText) {
  // Two live threads hold slots 1 and 2 (live, so no new thread reuses their ids).
  std::latch registered(2);
  // Keeps the fillers alive, and their slots taken, until both log lines are written. It must be
  // counted down before the joins, or they would wait for ever.
  std::latch finished(1);
  std::vector<std::thread> fillers;
  for (int i = 0; i < 2; ++i) {
    fillers.emplace_back([&] {
      AssignThreadNumber("Filler");
      registered.count_down();
      finished.wait();
    });
  }
  registered.wait();
  // With 1 and 2 taken the next number is 3. A failed ASSERT here leaves the lambda, not the test.
  std::thread([] {
    ASSERT_EQ(AssignThreadNumber("ThreadProcessModem"), 3);
    WriteDebugLog("ThreadProcessModem", "Opening COM3");
    ReleaseThreadNumber();
  }).join();
  std::string echoed;
  // This thread asks for no number, so its line carries 0. The %s must come out unchanged:
  // WriteDebugLog takes plain text, while DebugLog takes a format.
  std::thread([&] {
    testing::internal::CaptureStderr();
    WriteDebugLog("main", "text with %s and  blanks");
    echoed = testing::internal::GetCapturedStderr();
  }).join();
  finished.count_down();
  for (std::thread& filler : fillers) filler.join();
  EXPECT_EQ(echoed, "main: text with %s and  blanks\n");

  std::vector<std::string> lines = Lines(ReadAll(LogPath()));
  ASSERT_EQ(lines.size(), 2u);
  ParsedLine first = ParseLine(lines[0]);
  ASSERT_TRUE(first.ok) << lines[0];
  EXPECT_EQ(first.thread, 3u);
  EXPECT_EQ(first.rest, "ThreadProcessModem:  Opening COM3");
  ParsedLine second = ParseLine(lines[1]);
  ASSERT_TRUE(second.ok) << lines[1];
  EXPECT_EQ(second.thread, 0u);
  EXPECT_EQ(second.rest, "main:  text with %s and  blanks");
}

TEST_F(DebugLogTest, DebugOffWritesNeitherFileNorStandardError) {
  gBaseSettings.debug = 0;
  // Switched on to show that it brings out nothing while debug is 0.
  gBaseSettings.debug2 = 1;
  testing::internal::CaptureStderr();
  WriteDebugLog("main", "nothing");
  DebugLog("main", "nothing %d", 1);
  DebugHexDump("main", "abc", 3);
  AssignThreadNumber("Quiet");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_FALSE(PathExists(LogPath()));
}

TEST_F(DebugLogTest, FirstLineAfterStartMovesTheOldLogToTheBackupLaterLinesAppend) {
  WriteAll(BackupPath(), "older backup\r\n");
  WriteAll(LogPath(), "left by the last run\r\n");  // from today, still moved
  WriteDebugLog("main", "first");
  WriteDebugLog("main", "second");
  // The older backup is replaced, and the second write does not roll again, or this file would
  // hold "first".
  EXPECT_EQ(ReadAll(BackupPath()), "left by the last run\r\n");
  std::vector<std::string> lines = Lines(ReadAll(LogPath()));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[1].find("main:  second"), std::string::npos);
}

TEST_F(DebugLogTest, SizeLimitRollsOnTheFirstLineAfterTheFilePassedIt) {
  gBaseSettings.debugMaxSize = uint64_t{1} << 20;  // DebugMaxSize=1
  // "hh:mm:ss:mmm [0] " + "T" + ":  " + text + CRLF makes the file exactly 1 MiB.
  const size_t overhead = 17 + 1 + 3 + 2;
  testing::internal::CaptureStderr();
  WriteDebugLog("T", std::string((1u << 20) - overhead, 'a').c_str());
  testing::internal::GetCapturedStderr();
  ASSERT_EQ(GetFileSizeByName(LogPath()), int64_t{1} << 20);
  std::remove(BackupPath().c_str());

  WriteDebugLog("T", "at the limit, not past it");
  EXPECT_FALSE(PathExists(BackupPath()));
  WriteDebugLog("T", "past it");
  // The line written at the limit has 25 characters of text, so the old file ended at 1048576 + 23
  // + 25 = 1048624 bytes. The limit is held against the size before a line is added.
  EXPECT_EQ(GetFileSizeByName(BackupPath()), (int64_t{1} << 20) + overhead + 25);
  std::vector<std::string> lines = Lines(ReadAll(LogPath()));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("T:  past it"), std::string::npos);
}

TEST_F(DebugLogTest, SizeLimitZeroNeverRolls) {
  gBaseSettings.debugMaxSize = 0;
  testing::internal::CaptureStderr();
  WriteDebugLog("T", std::string(1100000, 'a').c_str());
  testing::internal::GetCapturedStderr();
  std::remove(BackupPath().c_str());
  // Taken as a size, a limit of zero would roll the file at this line.
  WriteDebugLog("T", "still here");
  EXPECT_FALSE(PathExists(BackupPath()));
  EXPECT_EQ(Lines(ReadAll(LogPath())).size(), 2u);
}

TEST_F(DebugLogTest, OpenRollsAFileFromAnEarlierDayAndKeepsOneFromToday) {
  WriteAll(LogPath(), "yesterday\r\n");
  // Two days back is an earlier date at whatever hour the test runs.
  ASSERT_TRUE(SetFileTimes(LogPath(), time(nullptr) - 2 * 86400));
  ASSERT_EQ(OpenDebugLog(), 1);
  EXPECT_EQ(ReadAll(BackupPath()), "yesterday\r\n");
  time_t created = 0;
  time_t modified = 0;
  ASSERT_TRUE(GetFileTimes(LogPath(), created, modified));
  EXPECT_LE(std::labs(static_cast<long>(time(nullptr) - created)), 5);

  // Stands for a new start, now with a file dated today. OpenDebugLog keeps that file, whereas a
  // first write without it would move the file to the backup.
  ResetDebugLogState();
  std::remove(BackupPath().c_str());
  WriteAll(LogPath(), "today\r\n");
  ASSERT_EQ(OpenDebugLog(), 1);  // the day is now remembered: lines append
  WriteDebugLog("main", "appended");
  EXPECT_FALSE(PathExists(BackupPath()));
  std::vector<std::string> lines = Lines(ReadAll(LogPath()));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "today");
}

TEST_F(DebugLogTest, ClosedLogStillEchoesToStandardError) {
  WriteDebugLog("main", "before close");
  CloseDebugLog();
  testing::internal::CaptureStderr();
  WriteDebugLog("main", "after close");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "main: after close\n");
  EXPECT_EQ(Lines(ReadAll(LogPath())).size(), 1u);
}

TEST_F(DebugLogTest, HexDumpLaysOutSixteenBytesALine) {
  std::string data = "Hello, \x01world!\x7F\x80XYZ\n";  // 20 bytes
  ASSERT_EQ(data.size(), 20u);
  DebugHexDump("ThreadWapPush", data.data(), data.size());
  std::vector<std::string> lines = Lines(ReadAll(LogPath()));
  ASSERT_EQ(lines.size(), 3u);
  auto textOf = [](const std::string& line) {
    return line.substr(line.find("ThreadWapPush:  ") + 16);
  };
  EXPECT_EQ(textOf(lines[0]), "Packet Length is 20 bytes");
  // A row is 78 characters wide: eight bytes as hex take 8 * 3 - 1 = 23 columns from 0, the next
  // eight the same from 26, and the text starts at 60. Bytes 01, 7F and 80 show as blanks there.
  std::string first(78, ' ');
  first.replace(0, 23, "48 65 6C 6C 6F 2C 20 01");
  first.replace(26, 23, "77 6F 72 6C 64 21 7F 80");
  first.replace(60, 16, "Hello,  world!  ");
  EXPECT_EQ(textOf(lines[1]), first);
  std::string last(78, ' ');
  // The 4 bytes left over keep the same columns, with blanks up to the full width; the line feed
  // shows as 0A and as a blank.
  last.replace(0, 11, "58 59 5A 0A");
  last.replace(60, 3, "XYZ");
  EXPECT_EQ(textOf(lines[2]), last);
}

TEST_F(DebugLogTest, LinesOfManyThreadsNeverInterleave) {
  constexpr int kThreads = 8;
  constexpr int kLines = 200;
  testing::internal::CaptureStderr();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      // Letter and length both follow from t: thread 0 writes 100 times 'a', thread 7 writes 359
      // times 'h'.
      std::string text(100 + t * 37, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i) WriteDebugLog("Worker", text.c_str());
    });
  }
  for (std::thread& thread : threads) thread.join();
  testing::internal::GetCapturedStderr();
  std::vector<std::string> lines = Lines(ReadAll(LogPath()));
  ASSERT_EQ(lines.size(), size_t{kThreads * kLines});
  for (const std::string& line : lines) {
    ParsedLine parsed = ParseLine(line);
    ASSERT_TRUE(parsed.ok) << line;
    ASSERT_EQ(parsed.rest.compare(0, 9, "Worker:  "), 0) << line;
    const std::string text = parsed.rest.substr(9);
    ASSERT_FALSE(text.empty());
    // The first letter tells which thread wrote the line, so the whole text can be rebuilt; a
    // foreign letter or a lost piece makes it differ.
    const int t = text[0] - 'a';
    ASSERT_EQ(text, std::string(100 + t * 37, text[0])) << line;
  }
}

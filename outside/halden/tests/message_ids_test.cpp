// The SMSC message-id store: entries survive a close, the files are plain
// SQLite databases the sqlite3 shell reads, connection names cannot lead a
// file out of the tracking directory, and threads may add at once.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "outside/halden/halden.h"
#include "platform/process.h"
#include "testing/test_home.h"

namespace {

namespace fs = std::filesystem;

// Stores and looks up message ids per connection, with the settings file and the databases inside
// a temporary home. Entries go in through SMSCMessageIdAdd and come back through Lookup, while
// some tests also inspect the files on disk or through the sqlite3 shell. The store keeps
// databases open between calls, so tests close them all to force a reopen, and TearDown closes
// them before the home is deleted.
class MessageIdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = MakeTestHome("msgids");
    ASSERT_FALSE(home_.empty());
    SMSIniSetFilename((home_ + "/TOLVA.INI").c_str());
  }
  void TearDown() override {
    SMSCMessageIdCloseAll();
    RemoveTestHome(home_);
  }
  std::string home_;
};

struct Found {
  char localId[256], account[256], sender[256], recipient[256], added[256];
};

// Clearing the buffers first keeps a failed lookup from showing the texts of the one before.
int Lookup(const char* connection, const char* id, Found& f) {
  std::memset(&f, 0, sizeof f);
  return SMSCMessageIdGet2(connection, id, f.localId, f.account, f.sender, f.recipient, f.added);
}

TEST_F(MessageIdTest, EntriesSurviveAReopenAndTheShellReadsTheFile) {
  ASSERT_EQ(SMSCMessageIdAdd("SMPP - Main", "0A1B2C", "00000042", "alice", "+4410", "+4420"), 1);
  ASSERT_EQ(SMSCMessageIdAdd("SMPP - Main", "FF", "00000043", "", "s", "r"), 1);
  ASSERT_EQ(SMSCMessageIdAdd("SMPP - Main", "FF", "00000044", "bob", "s2", "r2"), 1);  // replaced
  SMSCMessageIdCloseAll();

  Found f;
  ASSERT_EQ(Lookup("SMPP - Main", "0A1B2C", f), 1);
  EXPECT_STREQ(f.localId, "00000042");
  EXPECT_STREQ(f.account, "alice");
  EXPECT_STREQ(f.sender, "+4410");
  EXPECT_STREQ(f.recipient, "+4420");
  // The time differs from run to run, so only its form is checked: 14 characters, all of them
  // digits.
  EXPECT_EQ(std::strlen(f.added), 14u);
  EXPECT_EQ(std::strspn(f.added, "0123456789"), 14u);
  ASSERT_EQ(Lookup("SMPP - Main", "FF", f), 1);
  EXPECT_STREQ(f.localId, "00000044");
  // Message ids match by exact case, unlike the account names of the user file.
  EXPECT_EQ(Lookup("SMPP - Main", "0a1b2c", f), 0);
  EXPECT_EQ(Lookup("SMPP - Other", "0A1B2C", f), 0);
  EXPECT_EQ(SMSCMessageIdGet("SMPP - Main", "FF", f.localId, f.account, f.sender, f.recipient), 1);
  EXPECT_STREQ(f.account, "bob");
  EXPECT_EQ(SMSCMessageIdAdd("SMPP - Main", "", "x", "", "", ""), 0);

  const std::string db = home_ + "/SMPPData/SMPP - Main.DB";
  ASSERT_TRUE(fs::is_regular_file(db));
  // The lookups above opened the database again, so it is closed once more before the shell reads
  // it.
  SMSCMessageIdCloseAll();
  std::string output;
  int exitCode = -1;
  ASSERT_EQ(RunProcessCapture({"sqlite3", db, ".dump"}, "", output, 20000, &exitCode), 1);
  EXPECT_EQ(exitCode, 0);
  EXPECT_NE(output.find("CREATE TABLE MessageIds"), std::string::npos) << output;
  // The dump prints a row's values in column order, so this text also fixes the order id, local
  // id, account.
  EXPECT_NE(output.find("'0A1B2C','00000042','alice'"), std::string::npos) << output;
}

TEST_F(MessageIdTest, HostileConnectionNamesStayInTheTrackingDirectory) {
  const char* names[] = {"../x", "..", "a/b", "a\\b", "\x01\x1f", "", "/etc/passwd", "."};
  for (const char* name : names) {
    ASSERT_EQ(SMSCMessageIdAdd(name, "id", name, "", "", ""), 1) << name;
  }
  // Looking up after all the adds shows that no later name made an earlier one unreachable. Only
  // the presence of "id" is checked, since names that share a file would replace each other's
  // entry.
  for (const char* name : names) {
    Found f;
    ASSERT_EQ(Lookup(name, "id", f), 1) << name;
  }
  const fs::path tracking = fs::path(home_) / "SMPPData";
  int databases = 0;
  // The walk covers the whole home, so a database that landed beside the tracking directory or in
  // a subdirectory of it is noticed.
  for (const auto& entry : fs::recursive_directory_iterator(home_)) {
    if (entry.path().extension() != ".DB") continue;
    EXPECT_EQ(entry.path().parent_path(), tracking) << entry.path();
    ++databases;
  }
  // Eight names need not give eight files, as several may be reduced to the same file name.
  EXPECT_GE(databases, 5);
  // From inside SMPPData, "../x" would lead to this path, and "a/b" would need the directory
  // tested next.
  EXPECT_FALSE(fs::exists(fs::path(home_) / "x.DB"));
  EXPECT_FALSE(fs::exists(fs::path(home_) / "SMPPData" / "a"));
}

TEST_F(MessageIdTest, TrackingDirectorySettingIsUsed) {
  const std::string tracking = home_ + "/track";
  // The temporary stream is closed at the end of this statement, so the setting is on disk before
  // the add reads it.
  std::ofstream(home_ + "/TOLVA.INI") << "[TOLVA]\r\nMessageIDTrackingDir=" << tracking << "\r\n";
  ASSERT_EQ(SMSCMessageIdAdd("HTTP", "1", "2", "", "", ""), 1);
  EXPECT_TRUE(fs::is_regular_file(tracking + "/HTTP.DB"));
}

TEST_F(MessageIdTest, AddedEntriesSurviveAKilledProcess) {
  constexpr int kEntries = 40;
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    for (int i = 0; i < kEntries; ++i) {
      std::string id = "crash" + std::to_string(i);
      if (SMSCMessageIdAdd("SMPP - Crash", id.c_str(), id.c_str(), "a", "s", "r") != 1) _exit(1);
    }
    char done = 'k';
    // The byte goes out only after all 40 adds have returned, so the kill cannot come in the
    // middle of one.
    if (write(ready[1], &done, 1) != 1) _exit(1);
    // The child waits here instead of exiting, so no close or exit handler can finish work that
    // the adds left undone.
    for (;;) pause();
  }
  // With the parent's write end closed, a child that fails early makes the read return 0 instead
  // of blocking for good.
  close(ready[1]);
  char done = 0;
  ASSERT_EQ(read(ready[0], &done, 1), 1);
  close(ready[0]);
  kill(child, SIGKILL);
  int status = 0;
  // Once the child is reaped its file locks are gone, and the lookups below read only what it left
  // on disk.
  ASSERT_EQ(waitpid(child, &status, 0), child);

  for (int i = 0; i < kEntries; ++i) {
    std::string id = "crash" + std::to_string(i);
    Found f;
    ASSERT_EQ(Lookup("SMPP - Crash", id.c_str(), f), 1) << id;
    EXPECT_EQ(f.localId, id);
  }
  SMSCMessageIdCloseAll();
  // Still one plain file: no journal left behind, and the shell finds it whole.
  const std::string db = home_ + "/SMPPData/SMPP - Crash.DB";
  EXPECT_FALSE(fs::exists(db + "-journal"));
  EXPECT_FALSE(fs::exists(db + "-wal"));
  std::string output;
  int exitCode = -1;
  ASSERT_EQ(RunProcessCapture({"sqlite3", db, "PRAGMA integrity_check; PRAGMA journal_mode;"}, "",
                              output, 20000, &exitCode),
            1);
  EXPECT_EQ(output, "ok\ndelete\n");
}

TEST_F(MessageIdTest, ThreadsAddAtOnceWithoutLosingEntries) {
  constexpr int kThreads = 4;
  constexpr int kEach = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kEach; ++i) {
        std::string id = std::to_string(t) + ":" + std::to_string(i);
        // The result is not checked here; a failed add shows up below as a missing id.
        SMSCMessageIdAdd("SMPP - Busy", id.c_str(), id.c_str(), "", "", "");
      }
    });
  }
  // The lookups start only after every writer has ended, so each of the 4 * 25 ids, such as "2:7",
  // must be there.
  for (auto& t : threads) t.join();
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kEach; ++i) {
      std::string id = std::to_string(t) + ":" + std::to_string(i);
      Found f;
      ASSERT_EQ(Lookup("SMPP - Busy", id.c_str(), f), 1) << id;
      EXPECT_EQ(f.localId, id);
    }
  }
}

}  // namespace

// The message-id database repair at start: a damaged database is rebuilt
// from what the sqlite3 shell can still read and its rows are found again by
// the store, the damaged file is kept beside it, a sound one is left alone,
// one a crashed writer left with a hot journal is rolled back rather than
// "repaired", and without the shell nothing is moved.  The tests run twice:
// without the SQL library, and with the real one bound (QUOR_EXPECT_DALTRY),
// whose soundness test the repair then asks.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/base/base_settings.h"
#include "core/base/debug_log.h"
#include "core/base/debug_log_testing.h"
#include "core/base/library_binding.h"
#include "core/queue/housekeeping.h"
#include "outside/halden/halden.h"
#include "testing/debug_log_text.h"
#include "testing/killed_sqlite_writer.h"
#include "testing/test_home.h"
#include "testing/wait_for.h"

// The stop flag the code under test is handed.
static std::atomic<int> gStopFlag{0};

namespace {

namespace fs = std::filesystem;

// The debug log keeps its path for the life of the process: one home for all.
auto* const kHome = static_cast<TestHomeEnvironment*>(
    ::testing::AddGlobalTestEnvironment(new TestHomeEnvironment("midrep")));

constexpr char kConnection[] = "SMPP - Main";
constexpr int kRows = 300;

std::string Id(const char* prefix, int n) {
  char text[32];
  snprintf(text, sizeof text, "%s-%04d", prefix, n);
  return text;
}

bool IntegrityOk(const std::string& path) {
  sqlite3* db = nullptr;
  bool ok = false;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &stmt, nullptr) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW) {
      const unsigned char* text = sqlite3_column_text(stmt, 0);
      ok = text != nullptr && std::strcmp(reinterpret_cast<const char*>(text), "ok") == 0;
    }
    sqlite3_finalize(stmt);
  }
  sqlite3_close(db);
  return ok;
}

// A database outside the store's own naming (a subdirectory), with rows.
void MakeDatabase(const std::string& path) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  std::string sql = "CREATE TABLE T (Id TEXT PRIMARY KEY, Body TEXT); BEGIN;";
  for (int i = 1; i <= kRows; ++i)
    sql += "INSERT INTO T VALUES ('" + Id("id", i) + "', '" + Id("body", i) + "');";
  sql += "COMMIT;";
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
}

// The page (counted from 0) that holds `text`, -1 when none does.
long PageOf(const std::string& bytes, const std::string& text, size_t pageSize) {
  const size_t at = bytes.find(text);
  return at == std::string::npos ? -1 : static_cast<long>(at / pageSize);
}

// Overwrites part of the middle of the page holding `rowText` (a value that
// only the table's rows hold, not its index), well away from the file
// header.
void DamagePageOf(const std::string& path, const std::string& rowText) {
  std::string bytes = ReadTextFile(path);
  ASSERT_GT(bytes.size(), 100u);
  const size_t pageSize =
      (static_cast<unsigned char>(bytes[16]) << 8) | static_cast<unsigned char>(bytes[17]);
  const long page = PageOf(bytes, rowText, pageSize);
  ASSERT_GT(page, 0);
  const size_t from = page * pageSize + pageSize / 2;
  std::memset(bytes.data() + from, 0xFF, 200);
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  ASSERT_FALSE(IntegrityOk(path)) << "the damage went unnoticed";
}

std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

class MessageIdRepairTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SMSIniSetFilename((kHome->Home() + "/TOLVA.INI").c_str());
    dir_ = GetMessageIdTrackingDir();
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
    fs::create_directories(dir_);
    path_ = dir_ + kConnection + ".DB";
    gBaseSettings.debug = 1;
    SetDebugLogRolloverPauseMs(1);
    ResetDebugLogState();
    char directory[260] = {};
    GetDebugLogDirectory(directory);
    std::remove((std::string(directory) + "SMSDEBUG.LOG").c_str());
    if (getenv("QUOR_EXPECT_DALTRY") != nullptr) {
      ASSERT_NE(LoadSQLLibrary(), nullptr)
          << "libdaltry.so not bound from " << getenv("QUOR_LIB_DIR");
      ASSERT_NE(GetDaltryLibrary()->sqlTestDatabaseOK, nullptr);
    }
  }
  void TearDown() override {
    SMSCMessageIdCloseAll();
    ResetDebugLogState();
    gBaseSettings.debug = 0;
  }
  // Fills the store's database for kConnection and closes it.
  void FillStore() {
    for (int i = 1; i <= kRows; ++i)
      ASSERT_EQ(SMSCMessageIdAdd(kConnection, Id("smsc", i).c_str(), Id("local", i).c_str(),
                                 "alice", "+4410", "+4420"),
                1);
    SMSCMessageIdCloseAll();
  }
  std::string dir_;
  std::string path_;
};

TEST_F(MessageIdRepairTest, DamagedDatabaseIsRebuiltAndItsSurvivingRowsAreFoundAgain) {
  FillStore();
  const std::string middle = Id("local", kRows / 2);
  {
    const std::string bytes = ReadTextFile(path_);
    const size_t pageSize =
        (static_cast<unsigned char>(bytes[16]) << 8) | static_cast<unsigned char>(bytes[17]);
    // The rows looked up afterwards must lie on other pages than the damage.
    ASSERT_NE(PageOf(bytes, Id("local", 1), pageSize), PageOf(bytes, middle, pageSize));
    ASSERT_NE(PageOf(bytes, Id("local", kRows), pageSize), PageOf(bytes, middle, pageSize));
  }
  DamagePageOf(path_, middle);
  const std::string damagedBytes = ReadTextFile(path_);

  RepairMessageIdDatabases(gStopFlag);

  EXPECT_TRUE(IntegrityOk(path_));
  for (int n : {1, kRows}) {
    char localId[256] = {}, account[256] = {}, sender[256] = {}, recipient[256] = {};
    ASSERT_EQ(
        SMSCMessageIdGet(kConnection, Id("smsc", n).c_str(), localId, account, sender, recipient),
        1)
        << n;
    EXPECT_EQ(std::string(localId), Id("local", n));
    EXPECT_STREQ(account, "alice");
    EXPECT_STREQ(sender, "+4410");
    EXPECT_STREQ(recipient, "+4420");
  }
  // The damaged file is kept beside it, as it was, and nothing else is left.
  const std::vector<std::string> names = Names(dir_);
  ASSERT_EQ(names.size(), 2u) << ::testing::PrintToString(names);
  EXPECT_EQ(names[0], std::string(kConnection) + ".DB");
  const std::string kept = names[1];
  const std::string stem = std::string(kConnection) + ".DB";
  ASSERT_EQ(kept.size(), stem.size() + 14 + std::strlen(".damaged")) << kept;
  EXPECT_TRUE(kept.starts_with(stem) && kept.ends_with(".damaged")) << kept;
  EXPECT_TRUE(std::all_of(kept.begin() + stem.size(), kept.begin() + stem.size() + 14, [](char c) {
    return c >= '0' && c <= '9';
  })) << kept;
  EXPECT_EQ(ReadTextFile(dir_ + names[1]), damagedBytes);
  EXPECT_NE(DebugLogText().find("DatabaseIsCorrupt"), std::string::npos);
}

// Far more rows than the writer's page cache holds, so that SQLite spills
// them into the database file behind a journal before the writer is killed.
void KillWriterMidTransaction(const std::string& path) {
  KillSqliteWriterInTransaction(path, 3000, [](int i) {
    return "INSERT INTO MessageIds VALUES ('" + Id("torn", i) + "', '" + std::string(200, 'x') +
           "', 'a', 'b', 'c', 'd');";
  });
}

TEST_F(MessageIdRepairTest, HotJournalIsRolledBackNotRepaired) {
  FillStore();
  KillWriterMidTransaction(path_);
  ASSERT_GT(fs::file_size(path_ + "-journal"), 0u) << "no hot journal to test with";

  RepairMessageIdDatabases(gStopFlag);

  EXPECT_EQ(Names(dir_), std::vector<std::string>{std::string(kConnection) + ".DB"})
      << "copied or renamed away from its journal";
  EXPECT_TRUE(IntegrityOk(path_));
  char localId[256] = {}, account[256] = {}, sender[256] = {}, recipient[256] = {};
  for (int n : {1, kRows}) {
    EXPECT_EQ(
        SMSCMessageIdGet(kConnection, Id("smsc", n).c_str(), localId, account, sender, recipient),
        1)
        << "committed row " << n;
  }
  EXPECT_EQ(
      SMSCMessageIdGet(kConnection, Id("torn", 1).c_str(), localId, account, sender, recipient), 0)
      << "a row of the transaction that never committed";
  EXPECT_EQ(DebugLogText().find("DatabaseIsCorrupt"), std::string::npos) << DebugLogText();
}

TEST_F(MessageIdRepairTest, SoundDatabaseIsLeftUntouched) {
  FillStore();
  const std::string before = ReadTextFile(path_);
  const auto modified = fs::last_write_time(path_);

  RepairMessageIdDatabases(gStopFlag);

  EXPECT_EQ(ReadTextFile(path_), before);
  EXPECT_EQ(fs::last_write_time(path_), modified);
  EXPECT_EQ(Names(dir_), std::vector<std::string>{std::string(kConnection) + ".DB"});
  EXPECT_EQ(DebugLogText().find("DatabaseIsCorrupt"), std::string::npos);
}

TEST_F(MessageIdRepairTest, WithoutTheShellTheDamagedDatabaseStaysInPlace) {
  FillStore();
  DamagePageOf(path_, Id("local", kRows / 2));
  const std::string damagedBytes = ReadTextFile(path_);
  const std::string emptyBin = kHome->Home() + "/nobin";
  fs::create_directories(emptyBin);
  const std::string oldPath = getenv("PATH") ? getenv("PATH") : "";
  setenv("PATH", emptyBin.c_str(), 1);

  RepairMessageIdDatabases(gStopFlag);

  setenv("PATH", oldPath.c_str(), 1);
  EXPECT_EQ(Names(dir_), std::vector<std::string>{std::string(kConnection) + ".DB"});
  EXPECT_EQ(ReadTextFile(path_), damagedBytes);
  EXPECT_NE(DebugLogText().find("No sqlite3 program on PATH"), std::string::npos) << DebugLogText();
}

TEST_F(MessageIdRepairTest, ImmediateSubdirectoriesAreExaminedDeeperOnesAreNot) {
  const std::string sub = dir_ + "old links/";
  const std::string deeper = sub + "deeper/";
  fs::create_directories(deeper);
  for (const std::string& path : {sub + "A.DB", deeper + "B.DB"}) {
    MakeDatabase(path);
    DamagePageOf(path, Id("body", kRows / 2));
  }
  const std::string deeperBytes = ReadTextFile(deeper + "B.DB");

  RepairMessageIdDatabases(gStopFlag);

  EXPECT_TRUE(IntegrityOk(sub + "A.DB"));
  const std::vector<std::string> names = Names(sub);
  ASSERT_EQ(names.size(), 3u) << ::testing::PrintToString(names);
  EXPECT_EQ(names[0], "A.DB");
  EXPECT_TRUE(names[1].ends_with(".damaged")) << names[1];
  EXPECT_EQ(names[2], "deeper");
  EXPECT_EQ(Names(deeper), std::vector<std::string>{"B.DB"});
  EXPECT_EQ(ReadTextFile(deeper + "B.DB"), deeperBytes);
}

}  // namespace

// Daltry's stores: MMS ids, short links and the subscriber copy keep what
// they are given, as data, whatever the text; the copy follows Ardent; the
// sqlite3 shell reads every file; two threads and two processes adding at
// once lose nothing; the soundness test tells damaged files from sound ones.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "outside/ardent/ardent.h"
#include "outside/daltry/daltry.h"
#include "outside/daltry/store_db.h"
#include "outside/halden/halden.h"
#include "testing/fake_clock.h"
#include "testing/killed_sqlite_writer.h"
#include "testing/run_command.h"
#include "testing/test_home.h"
#include "testing/wait_for.h"

namespace {

namespace fs = std::filesystem;

// Drives the entry points against real files in a test home and checks the results from three
// sides: through the library's own gets, through the sqlite3 shell, and through Ardent for the
// subscribers. The MMS id and link stores are not emptied between tests, so tests use keys of
// their own or compare row counts with a baseline taken first. The subscriber tests empty Ardent
// instead and let the copy follow at the next open. The soundness tests build their own database
// files, damage them or leave a journal beside them, and ask for a verdict. GoogleTest owns the
// environment object registered here.
auto* const kHome = static_cast<TestHomeEnvironment*>(
    ::testing::AddGlobalTestEnvironment(new TestHomeEnvironment("daltry")));

// Builds the path the way OpenStore does, so the shell and the raw connections open the same file
// the library writes.
std::string PrivateFile(const char* name) {
  return HaldenDirectory(GetPrivateDataDirectory) + name;
}

// The shell's answer to `sql` on `file`, read-only.
std::string Shell(const std::string& file, const std::string& sql, bool* ok = nullptr) {
  // The SQL stands between double quotes on a shell command line, so statements passed here must
  // hold no double quote, dollar sign or backtick; their literals use single quotes. Error output
  // is merged in, so a failed query shows its message in the comparison.
  return RunCommand("sqlite3 -readonly '" + file + "' \"" + sql + "\" 2>&1", ok);
}

// Texts that would change a statement built by pasting them into SQL.
std::vector<std::string> HostileTexts() {
  // No text may be empty or hold a NUL: the tests store each one as a link and as a local id,
  // where "" is refused, and hand it over as a C string.
  std::vector<std::string> texts = {
      "plain",
      "it's",
      "'",
      "''",
      "\"",
      "x'; DROP TABLE LocalIds; --",
      "x\"; DELETE FROM ShortUrls; --",
      "a;b;c",
      "-- comment",
      "/* open comment",
      "?1",
      ":name",
      "%s%s%n",
      "\\",
      "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80",  // UTF-8
      "\xFF\xFE\x80",                          // not UTF-8
      std::string(200, 'L'),
  };
  // Bytes 1 to 31 in one text, tab and newline among them. Zero is left out because it would end
  // the text.
  std::string controls;
  for (int c = 1; c < 32; ++c) controls += static_cast<char>(c);
  texts.push_back(controls);
  return texts;
}

class DaltryStoresTest : public ::testing::Test {
 protected:
  // Retention is read from the ini file, so it must be the one in the test home before a store
  // call looks at it.
  void SetUp() override { MirelIniSetFilename((kHome->Home() + "/MIREL.INI").c_str()); }
  // The clock is global to the process, so a fake time must not carry over into the next test.
  void TearDown() override { SetClockForTests(nullptr); }
};

// Covers the id tables' contract: exact keys, replacement by the latest add, null stored as "",
// and input and output sharing one buffer.
TEST_F(DaltryStoresTest, MmsIdsAreKeptReplacedAndTranslatedInPlace) {
  EXPECT_EQ(sqlMMSLocalIDAdd("0012/ABCD@relay", "+4470001", "shop"), 1);
  EXPECT_EQ(sqlMMSLocalIDAdd("0013/ABCD@relay", "+4470002", nullptr), 1);
  char sender[kDaltryTextSize], route[kDaltryTextSize];
  ASSERT_EQ(sqlMMSLocalIDGet("0012/ABCD@relay", sender, route), 1);
  EXPECT_STREQ(sender, "+4470001");
  EXPECT_STREQ(route, "shop");
  ASSERT_EQ(sqlMMSLocalIDGet("0013/ABCD@relay", sender, route), 1);
  EXPECT_STREQ(route, "");
  // The replacement takes the place of the whole row, so the route turns from "shop" to "" and is
  // not kept from the first add.
  EXPECT_EQ(sqlMMSLocalIDAdd("0012/ABCD@relay", "+4470009", ""), 1);  // the latest stands
  ASSERT_EQ(sqlMMSLocalIDGet("0012/ABCD@relay", sender, route), 1);
  EXPECT_STREQ(sender, "+4470009");
  EXPECT_STREQ(route, "");
  // The key column has SQLite's default collation, which compares bytes, so a change of case makes
  // a different id.
  EXPECT_EQ(sqlMMSLocalIDGet("0012/abcd@relay", sender, route), 0) << "ids are exact";

  // The relay hands one buffer for the far side's id and the answer.
  ASSERT_EQ(sqlMMSRemoteIDAdd("peer-77", "0012/ABCD@relay"), 1);
  char id[kDaltryTextSize] = "peer-77";
  ASSERT_EQ(sqlMMSRemoteIDGet(id, id), 1);
  EXPECT_STREQ(id, "0012/ABCD@relay");
  EXPECT_EQ(sqlMMSRemoteIDGet("peer-78", id), 0);
  EXPECT_STREQ(id, "0012/ABCD@relay") << "a miss leaves the buffer alone";
}

TEST_F(DaltryStoresTest, WhatCouldNotComeBackWholeIsRefusedNotCut) {
  // One character too many: the text fills the buffer and leaves no place for the NUL. The text in
  // fits is the longest that can come back.
  const std::string tooLong(kDaltryTextSize, 's');
  const std::string fits(kDaltryTextSize - 1, 's');
  EXPECT_EQ(sqlMMSLocalIDAdd("long-1", tooLong.c_str(), ""), 0);
  EXPECT_EQ(sqlMMSLocalIDAdd("long-1", "", tooLong.c_str()), 0);
  EXPECT_EQ(sqlMMSRemoteIDAdd("long-1", tooLong.c_str()), 0);
  char sender[kDaltryTextSize], route[kDaltryTextSize];
  // Shows that neither refused local add left a row behind, not even one with the text cut.
  EXPECT_EQ(sqlMMSLocalIDGet("long-1", sender, route), 0);
  ASSERT_EQ(sqlMMSLocalIDAdd("long-2", fits.c_str(), ""), 1);
  ASSERT_EQ(sqlMMSLocalIDGet("long-2", sender, route), 1);
  EXPECT_EQ(std::string(sender), fits);

  // The slash and the x's together make kDaltryLinkSize characters, one too many. Dropping the
  // slash with substr(1) gives the longest link that is accepted, under the same code the refused
  // add left free.
  const std::string longLink = "/" + std::string(kDaltryLinkSize - 1, 'x');
  EXPECT_EQ(sqlShortURLAdd("LongLink", longLink.c_str()), 0);
  EXPECT_EQ(sqlShortURLAdd("LongLink", longLink.substr(1).c_str()), 1);
  // One byte over the limit. ReadKey counts up to one past the limit, which is enough to tell this
  // key from the longest permitted one.
  const std::string longKey(kDaltryMaxKeyBytes + 1, 'k');
  EXPECT_EQ(sqlShortURLAdd(longKey.c_str(), "/a"), 0);
  EXPECT_EQ(sqlShortURLAdd("", "/a"), 0);
  EXPECT_EQ(sqlShortURLAdd(nullptr, "/a"), 0);
  EXPECT_EQ(sqlShortURLAdd("NoLink", ""), 0);
}

TEST_F(DaltryStoresTest, ShortLinksKeepTheirFirstLinkAndAgeOut) {
  gFakeNow = Day(2026, 3, 1);
  SetClockForTests(FakeNow);
  // The row takes its age from the fake clock, so the time has to be set before the add.
  ASSERT_EQ(sqlShortURLAdd("AbCdEf-.", "/20260301/12/0000ABCD.MMS?web"), 1);
  EXPECT_EQ(sqlShortURLAdd("AbCdEf-.", "/other"), 0) << "a taken code";
  char buffer[kDaltryLinkSize] = "AbCdEf-.";
  ASSERT_EQ(sqlShortURLGet(buffer, buffer), 1);  // code in, link out, one buffer
  // Also proves that the refused second add did not overwrite the first link.
  EXPECT_STREQ(buffer, "/20260301/12/0000ABCD.MMS?web");
  EXPECT_EQ(sqlShortURLGet("abcdef-.", buffer), 0) << "codes are exact";

  gFakeNow = Day(2026, 3, 20);
  ASSERT_EQ(sqlShortURLAdd("Younger1", "/younger"), 1);
  // 30 days by default: on 1 April the link of 1 March is past them, the
  // one of 20 March is not.
  gFakeNow = Day(2026, 4, 1);
  // The cut-off is 1 April less 30 days, which is 2 March. The row of 1 March lies before it and
  // goes; the row of 20 March stays.
  sqlShortURLCleanUp();
  EXPECT_EQ(sqlShortURLGet("AbCdEf-.", buffer), 0);
  EXPECT_EQ(sqlShortURLGet("Younger1", buffer), 1);
  // A shorter retention from the settings.
  ASSERT_EQ(MirelIniWriteProfileString("MIREL", "DataRetainDays", "5"), 1);
  // With 5 days the cut-off moves to 27 March, so the same row of 20 March is now too old although
  // the clock has not moved.
  sqlShortURLCleanUp();
  EXPECT_EQ(sqlShortURLGet("Younger1", buffer), 0);
  ASSERT_EQ(MirelIniWriteProfileString("MIREL", "DataRetainDays", nullptr), 1);
}

TEST_F(DaltryStoresTest, NoTextChangesTheSqlThatRuns) {
  const std::string ids = PrivateFile("MMSIDS.DB");
  const std::string links = PrivateFile("SHORTURLS.DB");
  // The seeds make sure both files and their tables exist before the read-only shell takes the
  // schema and the counts.
  ASSERT_EQ(sqlMMSLocalIDAdd("seed", "s", ""), 1);
  ASSERT_EQ(sqlShortURLAdd("seed", "/seed"), 1);
  const std::string schemaBefore = Shell(ids, ".schema") + Shell(links, ".schema");
  const std::string countSql = "SELECT count(*) FROM LocalIds; SELECT count(*) FROM RemoteIds;";
  const std::string idsBefore = Shell(ids, countSql);
  const std::string linksBefore = Shell(links, "SELECT count(*) FROM ShortUrls;");

  int n = 0;
  for (const std::string& text : HostileTexts()) {
    // Names the text in a failure message, since the assertions in the loop are the same for all
    // of them.
    SCOPED_TRACE(::testing::PrintToString(text));
    // Each text as a key and as every value, under a key of its own.
    const std::string key = text + "#" + std::to_string(++n);
    // The number gives each text its own key, such as "plain#1". ShortUrls needs that because a
    // taken code is refused, and the row counts need it because a repeated id would replace a row
    // instead of adding one.
    ASSERT_EQ(sqlMMSLocalIDAdd(key.c_str(), text.c_str(), text.c_str()), 1);
    ASSERT_EQ(sqlMMSRemoteIDAdd(key.c_str(), text.c_str()), 1);
    ASSERT_EQ(sqlShortURLAdd(key.c_str(), text.c_str()), 1);
    char sender[kDaltryTextSize], route[kDaltryTextSize], local[kDaltryTextSize];
    char link[kDaltryLinkSize];
    ASSERT_EQ(sqlMMSLocalIDGet(key.c_str(), sender, route), 1);
    EXPECT_EQ(std::string(sender), text);
    EXPECT_EQ(std::string(route), text);
    ASSERT_EQ(sqlMMSRemoteIDGet(key.c_str(), local), 1);
    EXPECT_EQ(std::string(local), text);
    ASSERT_EQ(sqlShortURLGet(key.c_str(), link), 1);
    EXPECT_EQ(std::string(link), text);
    // The text alone is no key that was stored; nothing matches a pattern.
    EXPECT_EQ(sqlShortURLGet(text.c_str(), link), 0);
    EXPECT_EQ(sqlShortURLGet("%", link), 0);
  }
  // A text ends at its NUL: what follows is never read.
  const char withNul[] = "cut\0; DROP TABLE ShortUrls";
  // Code and link both arrive as "cut", which is why the lookup below asks for that.
  ASSERT_EQ(sqlShortURLAdd(withNul, withNul), 1);
  char link[kDaltryLinkSize];
  ASSERT_EQ(sqlShortURLGet("cut", link), 1);
  EXPECT_STREQ(link, "cut");

  EXPECT_EQ(Shell(ids, ".schema") + Shell(links, ".schema"), schemaBefore);
  const int added = n;
  int localBefore = 0, remoteBefore = 0;
  // The two counts come back on a line each, LocalIds first, and are read in that order.
  std::istringstream(idsBefore) >> localBefore >> remoteBefore;
  // Each text added one row to each id table. The seed is already in the baseline, so it is not
  // counted again.
  EXPECT_EQ(Shell(ids, countSql), std::to_string(localBefore + added) + "\n" +
                                      std::to_string(remoteBefore + added) + "\n")
      << "one row per add, no more, no fewer";
  // The extra one is the "cut" link added after the loop. Starting from the seed alone, 18 texts
  // give 1 + 18 + 1 = 20 rows.
  EXPECT_EQ(std::stoi(Shell(links, "SELECT count(*) FROM ShortUrls;")),
            std::stoi(linksBefore) + added + 1);
}

TEST_F(DaltryStoresTest, TheShellReadsEveryDatabaseDaltryWrites) {
  ASSERT_EQ(sqlMMSLocalIDAdd("shell-1", "+4471", "acme"), 1);
  ASSERT_EQ(sqlMMSRemoteIDAdd("far-1", "shell-1"), 1);
  ASSERT_EQ(sqlShortURLAdd("ShellLnk", "/shell/link"), 1);
  ASSERT_EQ(sqlSMSCMessageIdAdd("SMPP - Shell", "smsc-1", "local-1", "alice", "+1", "+2"), 1);
  unsigned char record[kMmsUserRecordSize] = {};
  // The record starts out zeroed, so the copied number and alias are ended by the bytes after
  // them. The number stands at the very start of the record.
  std::memcpy(record, "+4471", 5);
  std::memcpy(record + kMmsUserAliasOffset, "shelly", 6);
  void* db = sqlMirelOpenUserDB();
  ASSERT_NE(db, nullptr);
  // The add goes to Ardent first and the copy is then rebuilt from its listing, so the row the
  // shell sees has made the whole trip.
  ASSERT_EQ(sqlMirelAddOrModifyUser(db, record), 1);
  sqlMirelCloseUserDB(db);

  struct Case {
    std::string file, sql, expected;
  };
  const std::string tracking = HaldenDirectory(GetMessageIdTrackingDirectory);
  // The subscriber and SMSC queries have no WHERE and expect a single line, so no other
  // subscriber, and no other id on this connection, may be stored when the test runs.
  const Case cases[] = {
      {PrivateFile("MMSIDS.DB"), "SELECT Sender, Route FROM LocalIds WHERE MessageId='shell-1'",
       "+4471|acme\n"},
      {PrivateFile("MMSIDS.DB"), "SELECT LocalId FROM RemoteIds WHERE RemoteId='far-1'",
       "shell-1\n"},
      {PrivateFile("SHORTURLS.DB"), "SELECT Link FROM ShortUrls WHERE Code='ShellLnk'",
       "/shell/link\n"},
      {PrivateFile("MIRELUSERS.DB"), "SELECT Number, Alias, length(Record) FROM Users",
       "+4471|shelly|512\n"},
      {tracking + "SMPP - Shell.DB", "SELECT LocalId, Account FROM MessageIds", "local-1|alice\n"},
  };
  for (const Case& c : cases) {
    bool ok = false;
    // Nothing has closed Daltry's stores at this point, so the shell has to read rows that may
    // still be in the write-ahead log alone.
    EXPECT_EQ(Shell(c.file, c.sql, &ok), c.expected) << c.file;
    EXPECT_TRUE(ok) << c.file;
    EXPECT_TRUE(ok && Shell(c.file, "PRAGMA integrity_check") == "ok\n") << c.file;
    // The shell ends a dump with COMMIT when it could read everything; after an error it writes a
    // ROLLBACK line instead.
    const std::string dump = Shell(c.file, ".dump");
    EXPECT_NE(dump.find("COMMIT;"), std::string::npos) << dump;
  }
}

// Adds `count` entries of every kind under keys of `tag`.
int AddMany(const std::string& tag, int count) {
  int added = 0;
  for (int i = 0; i < count; ++i) {
    const std::string key = tag + "-" + std::to_string(i);
    // Each call returns 1 or 0, so the sum counts stored entries: 150 rounds with no loss give
    // 600. A plain total instead of assertions lets a forked child report it through its exit
    // status.
    added += sqlMMSLocalIDAdd(key.c_str(), "+44", "") + sqlMMSRemoteIDAdd(key.c_str(), "l") +
             sqlShortURLAdd(key.c_str(), "/l") +
             sqlSMSCMessageIdAdd("SMPP - Busy", key.c_str(), "l", "a", "s", "r");
  }
  return added;
}

// Four writers, two of them processes, fill the same four stores at once; afterwards the parent
// looks up each key. The threads contend for a store's mutex, the processes for SQLite's file
// locks.
TEST_F(DaltryStoresTest, TwoThreadsAndTwoProcessesAddingAtOnceLoseNothing) {
  constexpr int kEach = 150;
  std::vector<pid_t> children;
  for (const char* tag : {"proc-a", "proc-b"}) {
    // The children are forked before this test starts its threads. A fork copies the calling
    // thread alone, so a mutex held by another thread at that moment would stay locked in the
    // child for good.
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The child's own connections: none inherited from the parent.
      CloseAllStores();
      // The SMSC ids are in Halden's connections, which CloseAllStores does not reach, so they are
      // closed separately.
      SMSCMessageIdCloseAll();
      // _exit leaves without running the parent's exit handlers or flushing its copied output
      // buffers, so the child neither repeats test output nor goes on into the remaining tests.
      _exit(AddMany(tag, kEach) == 4 * kEach ? 0 : 1);
    }
    children.push_back(pid);
  }
  // Each thread writes an element of its own, and both are read after the joins, so no lock is
  // needed.
  int threadAdded[2] = {};
  std::thread a([&] { threadAdded[0] = AddMany("thread-a", kEach); });
  std::thread b([&] { threadAdded[1] = AddMany("thread-b", kEach); });
  a.join();
  b.join();
  EXPECT_EQ(threadAdded[0], 4 * kEach);
  EXPECT_EQ(threadAdded[1], 4 * kEach);
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a child lost an add";
  }
  int found = 0;
  for (const char* tag : {"proc-a", "proc-b", "thread-a", "thread-b"}) {
    for (int i = 0; i < kEach; ++i) {
      const std::string key = std::string(tag) + "-" + std::to_string(i);
      char a1[kDaltryTextSize], a2[kDaltryTextSize], a3[kDaltryTextSize], a4[kDaltryTextSize];
      char link[kDaltryLinkSize];
      // Only the return values count here, which is why a1 can serve several calls. The parent
      // reads the children's rows through its own connections, so this checks what was really
      // committed.
      found += sqlMMSLocalIDGet(key.c_str(), a1, a2) + sqlMMSRemoteIDGet(key.c_str(), a1) +
               sqlShortURLGet(key.c_str(), link) +
               sqlSMSCMessageIdGet2("SMPP - Busy", key.c_str(), a1, a2, a3, a4, nullptr);
    }
  }
  // Four writers, four kinds of entry and 150 rounds make 2400 rows to find.
  EXPECT_EQ(found, 4 * 4 * kEach);
}

// A writer of another process that holds the store longer than a busy
// machine's usual wait (here 12 s, as a stalled disk may) delays an add,
// and the add is stored once the writer is done, never given up.
TEST_F(DaltryStoresTest, AnAddWaitsOutAWriterThatHoldsTheStoreForLong) {
  ASSERT_EQ(sqlMMSLocalIDAdd("before-hold", "+44", ""), 1);  // the file and its tables
  sqlite3* other = nullptr;
  // A connection opened directly, outside the library, does not share the store's mutex. It shuts
  // the add out through SQLite's locks, as a writer in another process would.
  ASSERT_EQ(sqlite3_open(PrivateFile("MMSIDS.DB").c_str(), &other), SQLITE_OK);
  // IMMEDIATE takes the write lock at once, although this transaction never writes a row.
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  // The add returns 0 or 1, so -1 can only mean that it has not returned yet.
  std::atomic<int> added{-1};
  std::thread adder([&] { added = sqlMMSLocalIDAdd("during-hold", "+44", ""); });
  std::this_thread::sleep_for(std::chrono::seconds(12));
  // An add that had given up would have left 0 here, and one that had ignored the lock would have
  // left 1.
  EXPECT_EQ(added, -1) << "the add did not wait for the writer";
  // Must come before the join: the adder is waiting for this lock, and the join waits for the
  // adder.
  EXPECT_EQ(sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(other);
  adder.join();
  EXPECT_EQ(added, 1);
  char sender[kDaltryTextSize], route[kDaltryTextSize];
  EXPECT_EQ(sqlMMSLocalIDGet("during-hold", sender, route), 1);
}

// --- The subscriber copy ---------------------------------------------------------

struct Subscriber {
  // Zeroed, so text copied in without a terminator still ends properly and unused bytes compare
  // equal.
  unsigned char bytes[kMmsUserRecordSize] = {};
};

// Copies the texts without a terminator or a length check, so each must be shorter than its field;
// the zeroed bytes behind it end it.
Subscriber MakeSubscriber(const std::string& number, const std::string& alias,
                          const std::string& fullName) {
  Subscriber s;
  std::memcpy(s.bytes, number.data(), number.size());
  std::memcpy(s.bytes + kMmsUserAliasOffset, alias.data(), alias.size());
  std::memcpy(s.bytes + kMmsUserFullNameOffset, fullName.data(), fullName.size());
  s.bytes[kMmsUserVersionMarkOffset] = kMmsUserVersionKnown;
  s.bytes[kMmsUserVersionOffset] = 0x92;
  s.bytes[400] = 0x5A;  // a byte of no field Daltry knows
  return s;
}

// Ardent's listing, record by record.
std::vector<std::string> ArdentListing() {
  std::vector<std::string> out;
  unsigned char handle[kArdentHandleSize];
  // A failed open gives an empty list, the same result as a store with no subscribers.
  if (!MirelOpenUserFile(handle, kHaldenRead)) return out;
  std::string record(kMmsUserRecordSize, '\0');
  // One buffer serves all reads; push_back copies it, so later reads do not change records already
  // listed.
  for (int i = 0; MirelGetUserRecord(handle, i, record.data()); ++i) out.push_back(record);
  MirelCloseUserFile(handle);
  return out;
}

// Positions run from 0 without gaps because a rebuild numbers the rows by their place in Ardent's
// listing, so the first miss is the end.
std::vector<std::string> DaltryListing(void* db) {
  std::vector<std::string> out;
  std::string record(kMmsUserRecordSize, '\0');
  for (int i = 0; sqlMirelGetUserRecord(db, i, record.data()); ++i) out.push_back(record);
  return out;
}

// Starts each test with no subscribers in Ardent. The copy itself is left alone and catches up
// when the test opens it, since the listing no longer matches the stored digest.
class SubscriberCopyTest : public DaltryStoresTest {
 protected:
  void SetUp() override {
    DaltryStoresTest::SetUp();
    // The whole listing is read before the first deletion, so removing records cannot upset the
    // walk. Passing the record as a C string yields its number, which stands first and ends at a
    // NUL.
    for (const std::string& record : ArdentListing()) MirelDeleteUser(record.c_str());
  }
};

TEST_F(SubscriberCopyTest, CopyFollowsArdentInItsOrderByteForByte) {
  // Added in neither rising nor falling order of number, so a copy that sorted its rows by number
  // could be told from one that keeps Ardent's order.
  for (const auto& [number, alias] :
       {std::pair{"+447000003", "carol"}, {"+447000001", "alice"}, {"+447000002", "bob"}}) {
    const Subscriber s = MakeSubscriber(number, alias, std::string("Name of ") + alias);
    ASSERT_EQ(MirelAddUser(s.bytes), 1);
  }
  void* db = sqlMirelOpenUserDB();
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(sqlMirelGetUserCount(db), 3);
  // Compares all 512 bytes of each record, including the one at offset 400 that no column of the
  // copy holds.
  EXPECT_EQ(DaltryListing(db), ArdentListing());

  // Changes made through Ardent elsewhere show at the next open.
  ASSERT_EQ(MirelDeleteUser("+447000003"), 1);
  const Subscriber renamed = MakeSubscriber("+447000001", "alice", "Alice Changed");
  ASSERT_EQ(MirelAddUser(renamed.bytes), 1);
  sqlMirelCloseUserDB(db);
  // A handle carries no snapshot. Opening is what compares the digest and rebuilds, so changes
  // made directly in Ardent need this second open to show.
  db = sqlMirelOpenUserDB();
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(DaltryListing(db), ArdentListing());
  // Three less the deleted one: adding a number that exists changed its record and did not append
  // another.
  ASSERT_EQ(sqlMirelGetUserCount(db), 2);
  Subscriber found;
  ASSERT_EQ(sqlMirelFindUserRecord(db, "+447000001", found.bytes), 1);
  EXPECT_EQ(std::memcmp(found.bytes, renamed.bytes, kMmsUserRecordSize), 0);
  sqlMirelCloseUserDB(db);
}

TEST_F(SubscriberCopyTest, LookupsAndChangesGoThroughArdent) {
  void* db = sqlMirelOpenUserDB();
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(sqlMirelGetUserCount(db), 0);
  const Subscriber dora = MakeSubscriber("+447100001", "Dora", "Dora D");
  const Subscriber ed = MakeSubscriber("+447100002", "ed", "Ed E");
  ASSERT_EQ(sqlMirelAddUser(db, dora.bytes), 1);
  ASSERT_EQ(sqlMirelAddUser(db, ed.bytes), 1);
  // sqlMirelAddUser looks for the number first and refuses it, where sqlMirelAddOrModifyUser would
  // replace the record.
  EXPECT_EQ(sqlMirelAddUser(db, dora.bytes), 0) << "the number is taken";
  Subscriber found;
  EXPECT_EQ(MirelFindUserRecord("+447100002", found.bytes), 1) << "stored in Ardent";

  // The alias column ignores ASCII case, so "DORA" finds "Dora"; the record comes back with the
  // spelling it was stored in.
  EXPECT_EQ(sqlMirelFindAlias(db, "DORA", found.bytes), 1);
  EXPECT_EQ(std::memcmp(found.bytes, dora.bytes, kMmsUserRecordSize), 0);
  // Positions count from 0: Dora is 0 and Ed is 1. Because 0 is a real position, a miss is
  // reported as -1.
  EXPECT_EQ(sqlMirelFindUserRecordNumber(db, "+447100002"), 1);
  EXPECT_EQ(sqlMirelFindUserRecordNumber(db, "+447100009"), -1);
  EXPECT_EQ(sqlMirelFindUserRecord(db, "+447100009", found.bytes), 0);
  EXPECT_EQ(sqlMirelFindAlias(db, "'; DELETE FROM Users; --", found.bytes), 0);

  Subscriber changed = MakeSubscriber("+447100001", "dora2", "Dora Two");
  ASSERT_EQ(sqlMirelAddOrModifyUser(db, changed.bytes), 1);
  // A null record asks only whether the alias exists.
  EXPECT_EQ(sqlMirelFindAlias(db, "dora2", nullptr), 1);
  // The rebuild empties the table and fills it again, so no row with the former alias is left
  // behind.
  EXPECT_EQ(sqlMirelFindAlias(db, "Dora", nullptr), 0);
  ASSERT_EQ(sqlMirelDeleteUser(db, "+447100002"), 1);
  // Ardent no longer has the number, so its refusal is passed on as 0.
  EXPECT_EQ(sqlMirelDeleteUser(db, "+447100002"), 0);
  EXPECT_EQ(MirelFindUserRecord("+447100002", nullptr), 0);
  EXPECT_EQ(DaltryListing(db), ArdentListing());

  // A record Ardent could not key is refused; so is a closed handle.
  Subscriber nameless = MakeSubscriber("", "x", "x");
  // Refused for its empty number before Ardent is called.
  EXPECT_EQ(sqlMirelAddOrModifyUser(db, nameless.bytes), 0);
  sqlMirelCloseUserDB(db);
  // The closed handle is looked up by address in the set of open ones and is not dereferenced, so
  // using it here is harmless and gives 0.
  EXPECT_EQ(sqlMirelGetUserCount(db), 0);
  EXPECT_EQ(sqlMirelGetUserRecord(db, 0, found.bytes), 0);
  EXPECT_EQ(sqlMirelAddUser(nullptr, ed.bytes), 0);
  sqlMirelCloseUserDB(db);  // twice: ignored
}

// --- The soundness test --------------------------------------------------------------

void MakeDatabase(const std::string& path, int rows) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE T (Id INTEGER PRIMARY KEY, Body TEXT)", nullptr, nullptr,
                         nullptr),
            SQLITE_OK);
  sqlite3_stmt* insert = nullptr;
  // One transaction around the loop spares a commit, and its disk sync, for each row.
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_prepare_v2(db, "INSERT INTO T (Body) VALUES (?1)", -1, &insert, nullptr);
  const std::string body(100, 'b');
  for (int i = 0; i < rows; ++i) {
    // SQLITE_STATIC makes SQLite keep the pointer instead of copying the text, which works because
    // body outlives the statement.
    sqlite3_bind_text(insert, 1, body.c_str(), -1, SQLITE_STATIC);
    sqlite3_step(insert);
    sqlite3_reset(insert);
  }
  // Finalized before the close, because sqlite3_close refuses to close a connection that still has
  // a statement.
  sqlite3_finalize(insert);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(db);
}

TEST_F(DaltryStoresTest, SoundnessTestTellsDamagedFilesFromSoundOnes) {
  const std::string dir = kHome->Home() + "/check/";
  fs::create_directories(dir);
  // 500 rows of 100 characters, about 50 KB of text, spread over many pages, so the middle of the
  // file is table data and not the header.
  MakeDatabase(dir + "SOUND.DB", 500);
  const std::string soundBytes = ReadTextFile(dir + "SOUND.DB");
  {
    // Works on a copy, as the untouched bytes are compared with the file again at the end.
    std::string bytes = soundBytes;
    std::memset(bytes.data() + bytes.size() / 2, 0xFF, 300);  // a page in the middle
    std::ofstream(dir + "PAGE.DB", std::ios::binary) << bytes;
    // The first third ends before the overwritten middle, so this file is damaged by its missing
    // pages alone.
    std::ofstream(dir + "SHORT.DB", std::ios::binary) << bytes.substr(0, bytes.size() / 3);
  }
  std::ofstream(dir + "TEXT.DB", std::ios::binary) << "this is no database at all\n";
  // Creates a file of no bytes, which SQLite takes for a database without tables; that is why the
  // verdict expected below is 1.
  std::ofstream(dir + "EMPTY.DB", std::ios::binary).flush();

  struct Case {
    const char* name;
    int sound;
  };
  // The missing file is turned away by the existence check, before SQLite is asked to open
  // anything.
  for (const Case& c : {Case{"SOUND.DB", 1}, Case{"EMPTY.DB", 1}, Case{"PAGE.DB", 0},
                        Case{"SHORT.DB", 0}, Case{"TEXT.DB", 0}, Case{"MISSING.DB", 0}}) {
    EXPECT_EQ(sqlTestDatabaseOK((dir + c.name).c_str()), c.sound) << c.name;
  }
  EXPECT_EQ(sqlTestDatabaseOK(""), 0);
  EXPECT_EQ(sqlTestDatabaseOK(nullptr), 0);
  EXPECT_EQ(ReadTextFile(dir + "SOUND.DB"), soundBytes) << "a sound file is only read";
  // A journal left here would mean that the check had opened a sound file for writing.
  EXPECT_FALSE(fs::exists(dir + "SOUND.DB-journal"));
}

// A writer killed inside a transaction that had spilled pages into the
// file: the journal beside it undoes them.  The test rolls it back, as the
// next writer would, and then finds the committed rows sound.
TEST_F(DaltryStoresTest, AJournalLeftByAKilledWriterIsRolledBackNotCalledDamage) {
  const std::string dir = kHome->Home() + "/hot/";
  fs::create_directories(dir);
  const std::string path = dir + "HOT.DB";
  MakeDatabase(path, 50);
  // A fatal assertion inside the helper returns from the helper alone; the wrapper makes it end
  // this test too.
  ASSERT_NO_FATAL_FAILURE(KillSqliteWriterInTransaction(path, 3000, [](int) {
    return "INSERT INTO T (Body) VALUES ('" + std::string(200, 't') + "');";
  }));
  // With no journal, or an empty one, the checks below would pass without a rollback having taken
  // place.
  ASSERT_GT(fs::file_size(path + "-journal"), 0u) << "no hot journal to test with";

  // The read-only check meets the journal and reports that it needs a rollback; the second,
  // read-write check performs it and then gives the verdict.
  EXPECT_EQ(sqlTestDatabaseOK(path.c_str()), 1);
  // Just the 50 committed rows remain. The shell opens the file read-only and could not roll the
  // journal back itself, so a plain answer also shows that the rollback is done.
  EXPECT_EQ(Shell(path, "SELECT count(*) FROM T"), "50\n");
}

}  // namespace

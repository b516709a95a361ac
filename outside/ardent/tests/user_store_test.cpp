// MMS subscribers, aliases, application accounts and the outbound
// connection listing: round trips through the files and handle blocks.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "outside/ardent/ardent.h"
#include "testing/test_home.h"

namespace {

namespace fs = std::filesystem;

// Drives the subscriber, alias, application account and outbound connection calls against real
// files in a test home made for each test. The first two tests cover single calls and read-only
// listings, where a handle is opened, read by index and closed. The last two cover the writer
// open, which takes the subscriber and alias locks and keeps them until its close; a second
// process and a second thread show that changes made under it are not lost.
class UserStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = MakeTestHome("ardent");
    ASSERT_FALSE(home_.empty());
    MirelIniSetFilename((home_ + "/MIREL.INI").c_str());
  }
  void TearDown() override { RemoveTestHome(home_); }
  std::string home_;
};

// As long as a stored record, since the add calls copy 512 bytes from the pointer and the find
// calls write 512 to it.
struct Block {
  unsigned char bytes[512] = {};
};

// strcpy checks no length, so the texts must fit their fields. The limit is a 32-bit value copied
// by bytes, which needs no alignment.
Block Subscriber(const char* number, const char* alias, const char* password, uint32_t daily) {
  Block b;
  std::strcpy(reinterpret_cast<char*>(b.bytes) + kMmsUserNumberOffset, number);
  std::strcpy(reinterpret_cast<char*>(b.bytes) + kMmsUserAliasOffset, alias);
  std::strcpy(reinterpret_cast<char*>(b.bytes) + kMmsUserPasswordOffset, password);
  std::memcpy(b.bytes + kMmsUserDailyLimitOffset, &daily, 4);
  b.bytes[kMmsUserVersionMarkOffset] = kMmsUserVersionKnown;
  b.bytes[kMmsUserVersionOffset] = 0x92;
  return b;
}

const char* Text(const Block& b, size_t offset) {
  return reinterpret_cast<const char*>(b.bytes) + offset;
}

TEST_F(UserStoreTest, SubscribersAndAliasesRoundTrip) {
  // A service group's mask, which leaves new files group-writable.
  const mode_t mask = umask(002);
  EXPECT_EQ(MirelGetUserCount(), 0);
  Block found;
  EXPECT_EQ(MirelFindUserRecord("+4410", found.bytes), 0);

  Block first = Subscriber("+4410", "anna", "pw", 7);
  ASSERT_EQ(MirelAddUser(first.bytes), 1);
  ASSERT_EQ(MirelAddUser(Subscriber("+4420", "ben", "x", 0).bytes), 1);
  ASSERT_EQ(MirelAddAlias("Anna", "+4410"), 1);
  ASSERT_EQ(MirelFindUserRecord("+4410", found.bytes), 1);
  EXPECT_EQ(std::memcmp(found.bytes, first.bytes, kMmsUserRecordSize), 0);

  char number[kMmsUserTextSize];
  ASSERT_EQ(MirelFindAlias("ANNA", number), 1);
  EXPECT_STREQ(number, "+4410");
  // Keys match ignoring case, so this replaces the record of Anna rather than adding one.
  ASSERT_EQ(MirelAddAlias("anna", "+4420"), 1);  // the alias moves
  ASSERT_EQ(MirelFindAlias("Anna", number), 1);
  EXPECT_STREQ(number, "+4420");
  EXPECT_EQ(MirelDeleteAlias("anna"), 1);
  EXPECT_EQ(MirelFindAlias("anna", number), 0);

  // A change replaces the record of that number; the count stays.
  ASSERT_EQ(MirelAddUser(Subscriber("+4410", "anna", "new", 9).bytes), 1);
  EXPECT_EQ(MirelGetUserCount(), 2);
  ASSERT_EQ(MirelFindUserRecord("+4410", found.bytes), 1);
  EXPECT_STREQ(Text(found, kMmsUserPasswordOffset), "new");

  unsigned char handle[kArdentHandleSize];
  // A read open keeps the records as loaded at this moment. The replaced +4410 kept its place, so
  // index 0 is +4410, index 1 is +4420 and index 2 is past the end even after +4430 is added.
  ASSERT_EQ(MirelOpenUserFile(handle, kHaldenRead), 1);
  ASSERT_EQ(MirelAddUser(Subscriber("+4430", "", "", 0).bytes), 1);  // not in this listing
  ASSERT_EQ(MirelGetUserRecord(handle, 1, found.bytes), 1);
  EXPECT_STREQ(Text(found, 0), "+4420");
  EXPECT_EQ(MirelGetUserRecord(handle, 2, found.bytes), 0);
  MirelCloseUserFile(handle);
  EXPECT_EQ(MirelGetUserRecord(handle, 0, found.bytes), 0);  // closed block is refused

  EXPECT_EQ(MirelDeleteUser("+4420"), 1);
  EXPECT_EQ(MirelDeleteUser("+4420"), 0);
  EXPECT_EQ(MirelGetUserCount(), 2);
  // Succeeds when the subscriber file can be loaded; no record is changed.
  EXPECT_EQ(MirelMigrateUserDB(), 1);
  EXPECT_EQ(MirelAddUser(Block().bytes), 0);  // no number
  // 60 characters exceed the 50 that fit beside the NUL in the 51-byte alias field.
  EXPECT_EQ(MirelAddAlias(std::string(60, 'a').c_str(), "+4410"), 0);
  // The file of passwords is its owner's and group's to read only.
  EXPECT_EQ(fs::status(home_ + "/PRIVATE/MIRELUSERS.DAT").permissions() &
                (fs::perms::group_write | fs::perms::others_all),
            fs::perms::none);
  umask(mask);
}

TEST_F(UserStoreTest, ApplicationAccountsAndOutboundConnections) {
  Block account;
  char* bytes = reinterpret_cast<char*>(account.bytes);
  std::strcpy(bytes + kVaspNameOffset, "shop");
  std::strcpy(bytes + kVaspPasswordOffset, "secret");
  account.bytes[kVaspInboundOffset] = 1;
  std::strcpy(bytes + kVaspSenderOffset, "+4499");
  ASSERT_EQ(VASPAddUser(account.bytes), 1);
  Block found;
  ASSERT_EQ(VASPFindUserRecord("SHOP", found.bytes), 1);
  EXPECT_EQ(std::memcmp(found.bytes, account.bytes, kVaspAccountRecordSize), 0);
  EXPECT_EQ(VASPFindUserRecord("other", found.bytes), 0);
  EXPECT_EQ(VASPDeleteUser("shop"), 1);
  EXPECT_EQ(VASPFindUserRecord("shop", found.bytes), 0);

  for (const char* dir : {"VASPOUT/Zeta", "VASPOUT/alpha", "VASPOUT/.hidden"}) {
    fs::create_directories(home_ + "/" + dir);
  }
  std::ofstream(home_ + "/VASPOUT/file.txt") << "not a connection";
  unsigned char handle[kArdentHandleSize];
  ASSERT_EQ(VASPOutOpenUserFile(handle, kHaldenRead), 1);
  ASSERT_EQ(VASPOutGetUserRecord(handle, 0, found.bytes), 1);
  // Byte order would put Zeta first; the expected order ignores case. The hidden directory and the
  // plain file are skipped, so index 2 does not exist.
  EXPECT_STREQ(Text(found, 0), "alpha");
  ASSERT_EQ(VASPOutGetUserRecord(handle, 1, found.bytes), 1);
  EXPECT_STREQ(Text(found, 0), "Zeta");
  EXPECT_EQ(VASPOutGetUserRecord(handle, 2, found.bytes), 0);
  EXPECT_EQ(MirelGetUserRecord(handle, 0, found.bytes), 0);  // a block of another kind
  VASPOutCloseUserFile(handle);
}

// One read-modify-write of a subscriber under the writer open: the daily
// limit (at `offset`) raised by one.
void RaiseCounterUnderWriter(const char* number, size_t offset) {
  unsigned char handle[kArdentHandleSize];
  // Find and store form one step because the locks are held from here to the close. A failed
  // ASSERT leaves this function but not its caller.
  ASSERT_EQ(MirelOpenUserFile(handle, kHaldenReadWrite), 1);
  Block b;
  ASSERT_EQ(MirelWriterFindUser(handle, number, b.bytes), 1);
  uint32_t value = 0;
  std::memcpy(&value, b.bytes + offset, 4);
  ++value;
  std::memcpy(b.bytes + offset, &value, 4);
  ASSERT_EQ(MirelWriterAddUser(handle, b.bytes), 1);
  MirelCloseUserFile(handle);
}

uint32_t Counter(const Block& b, size_t offset) {
  uint32_t value = 0;
  std::memcpy(&value, b.bytes + offset, 4);
  return value;
}

TEST_F(UserStoreTest, WriterOpenLosesNoChangeOfAnotherProcess) {
  ASSERT_EQ(MirelAddUser(Subscriber("+4410", "anna", "pw", 0).bytes), 1);
  constexpr int kRounds = 40;
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Child and parent raise different counters of the same record. A store writes all 512 bytes,
    // so one based on a stale copy would put back the other's old count; both must reach 40.
    for (int i = 0; i < kRounds; ++i) RaiseCounterUnderWriter("+4410", kMmsUserMonthlyLimitOffset);
    // A failure in the child is not seen by the parent's test, so it is passed on as the exit
    // status. _exit also skips TearDown, which would remove the home the parent still uses.
    _exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  for (int i = 0; i < kRounds; ++i) RaiseCounterUnderWriter("+4410", kMmsUserDailyLimitOffset);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  Block found;
  ASSERT_EQ(MirelFindUserRecord("+4410", found.bytes), 1);
  EXPECT_EQ(Counter(found, kMmsUserDailyLimitOffset), static_cast<uint32_t>(kRounds));
  EXPECT_EQ(Counter(found, kMmsUserMonthlyLimitOffset), static_cast<uint32_t>(kRounds));
}

TEST_F(UserStoreTest, WriterOpenHoldsBothFilesUntilItsClose) {
  unsigned char handle[kArdentHandleSize];
  ASSERT_EQ(MirelOpenUserFile(handle, kHaldenReadWrite), 1);
  ASSERT_EQ(MirelWriterAddUser(handle, Subscriber("+4410", "anna", "pw", 1).bytes), 1);
  ASSERT_EQ(MirelWriterAddAlias(handle, "anna", "+4410"), 1);
  char number[kMmsUserTextSize];
  ASSERT_EQ(MirelWriterFindAlias(handle, "ANNA", number), 1);
  EXPECT_STREQ(number, "+4410");

  // A single call of another thread waits for the close.
  std::atomic<bool> aliasStored{false};
  std::thread other([&] {
    // This call takes the alias lock alone, so its wait shows that the writer open holds that file
    // too.
    EXPECT_EQ(MirelAddAlias("ben", "+4420"), 1);
    aliasStored = true;
  });
  // Gives the thread time to reach the lock, yet must stay below kWriterLockTimeoutMs or the add
  // would give up and return 0.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(aliasStored.load());
  EXPECT_EQ(MirelWriterDeleteAlias(handle, "anna"), 1);
  EXPECT_EQ(MirelWriterDeleteUser(handle, "+4410"), 1);
  EXPECT_EQ(MirelWriterFindUser(handle, "+4410", nullptr), 0);
  // Must come before the join, as the thread is waiting for the lock released here.
  MirelCloseUserFile(handle);
  other.join();
  EXPECT_TRUE(aliasStored.load());
  EXPECT_EQ(MirelWriterAddUser(handle, Subscriber("+4430", "", "", 0).bytes), 0);  // closed
  EXPECT_EQ(MirelFindAlias("anna", number), 0);
  // The waiting add loaded the file after anna was deleted, so it brought nothing back. Its number
  // has no subscriber; adding an alias does not check for one.
  EXPECT_EQ(MirelFindAlias("ben", number), 1);
  EXPECT_EQ(MirelGetUserCount(), 0);
  // A listing handle is no writer.
  ASSERT_EQ(MirelOpenUserFile(handle, kHaldenRead), 1);
  EXPECT_EQ(MirelWriterAddUser(handle, Subscriber("+4430", "", "", 0).bytes), 0);
  MirelCloseUserFile(handle);
}

}  // namespace

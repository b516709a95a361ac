// The SMS account file: records found by name ignoring case, replaced in
// place, deleted, listed by index, and writers of several processes that
// do not lose each other's accounts.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "outside/halden/halden.h"
#include "testing/test_home.h"

namespace {

// Exercises the SMS account calls on a user file in a private home directory that each test gets
// from SetUp and loses in TearDown. MakeAccount lays out a raw record, AddAccount stores it
// through an open, add and close of its own, and the tests then read the result through fresh
// handles. Nothing but the file carries data from one handle to the next, so the same helper
// serves the single-process checks and the forked writers.
class AccountFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = MakeTestHome("accounts");
    ASSERT_FALSE(home_.empty());
  }
  void TearDown() override { RemoveTestHome(home_); }
  std::string home_;
};

struct Record {
  char bytes[kSmsAccountRecordSize] = {};
};

// The record starts zeroed, so both texts end in a NUL and the unwritten bytes compare equal in a
// memcmp. strcpy checks no length: a name may have at most 50 characters, or it runs into the
// password at offset 51.
Record MakeAccount(const char* name, const char* password) {
  Record r;
  std::strcpy(r.bytes, name);
  std::strcpy(r.bytes + 51, password);
  r.bytes[204] = 1;  // SMPP login allowed
  return r;
}

// Gives 0 both when the file cannot be opened and when the record is refused.
int AddAccount(const char* name, const char* password) {
  SmsUserFile file = nullptr;
  if (!SMSOpenUserFile(&file, kHaldenReadWrite)) return 0;
  Record r = MakeAccount(name, password);
  int result = SMSAddUser(file, r.bytes);
  SMSCloseUserFile(file);
  return result;
}

TEST_F(AccountFileTest, AccountsAreFoundReplacedListedAndDeleted) {
  ASSERT_EQ(AddAccount("alice", "one"), 1);
  ASSERT_EQ(AddAccount("Bob", "two"), 1);
  ASSERT_EQ(AddAccount("ALICE", "three"), 1);  // replaces alice in place

  SmsUserFile file = nullptr;
  ASSERT_EQ(SMSOpenUserFile(&file, kHaldenRead), 1);
  EXPECT_EQ(SMSGetRecordCount(file), 2);
  Record r;
  ASSERT_EQ(SMSGetUserRecord(file, 0, r.bytes), 1);
  EXPECT_STREQ(r.bytes, "ALICE");
  EXPECT_STREQ(r.bytes + 51, "three");
  ASSERT_EQ(SMSFindUserRecord(file, "bob", r.bytes), 1);
  // Comparing the whole record, not just the name, shows that replacing alice left the
  // neighbouring record as it was.
  EXPECT_EQ(std::memcmp(r.bytes, MakeAccount("Bob", "two").bytes, kSmsAccountRecordSize), 0);
  EXPECT_EQ(SMSFindUserRecord(file, "carol", r.bytes), 0);
  // Two records have the indexes 0 and 1, so 2 is the first one past the end.
  EXPECT_EQ(SMSGetUserRecord(file, 2, r.bytes), 0);
  EXPECT_EQ(SMSGetUserRecord(file, -1, r.bytes), 0);
  // ALICE has no "o" and Bob has one in the middle, so the 1 is Bob's index. No match gives -1
  // because 0 is a valid index.
  EXPECT_EQ(SMSFindFirstUserRecord(file, "O", r.bytes), 1);
  EXPECT_EQ(SMSFindFirstUserRecord(file, "zz", r.bytes), -1);
  // A read handle changes nothing.
  Record other = MakeAccount("carol", "x");
  EXPECT_EQ(SMSAddUser(file, other.bytes), 0);
  EXPECT_EQ(SMSDeleteUser(file, "Bob"), 0);
  SMSCloseUserFile(file);

  ASSERT_EQ(SMSOpenUserFile(&file, kHaldenReadWrite), 1);
  EXPECT_EQ(SMSDeleteUser(file, "BOB"), 1);
  EXPECT_EQ(SMSDeleteUser(file, "BOB"), 0);
  EXPECT_EQ(SMSGetRecordCount(file), 1);
  SMSCloseUserFile(file);
  // One record left means a file of exactly one record: deleting shortens the file, and there is
  // no header.
  EXPECT_EQ(std::filesystem::file_size(home_ + "/PRIVATE/SMSUSERS.DAT"), kSmsAccountRecordSize);
}

TEST_F(AccountFileTest, NamesThatCouldNotBeFoundAgainAreRefused) {
  SmsUserFile file = nullptr;
  ASSERT_EQ(SMSOpenUserFile(&file, kHaldenReadWrite), 1);
  Record empty;
  EXPECT_EQ(SMSAddUser(file, empty.bytes), 0);
  Record unterminated;
  // Sixty letters run past offset 51, so the name has no end within its own field.
  std::memset(unterminated.bytes, 'a', 60);
  EXPECT_EQ(SMSAddUser(file, unterminated.bytes), 0);
  EXPECT_EQ(SMSGetRecordCount(file), 0);
  SMSCloseUserFile(file);
}

TEST_F(AccountFileTest, WritersOfSeveralProcessesKeepEveryAccount) {
  constexpr int kProcesses = 3;
  constexpr int kEach = 15;
  pid_t children[kProcesses];
  for (int p = 0; p < kProcesses; ++p) {
    children[p] = fork();
    ASSERT_GE(children[p], 0);
    if (children[p] == 0) {
      for (int i = 0; i < kEach; ++i) {
        std::string name = "user" + std::to_string(p) + "-" + std::to_string(i);
        if (!AddAccount(name.c_str(), "pw")) _exit(1);
      }
      // _exit keeps the child from returning into the test, where it would run TearDown and remove
      // the home under the other writers.
      _exit(0);
    }
  }
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  SmsUserFile file = nullptr;
  ASSERT_EQ(SMSOpenUserFile(&file, kHaldenRead), 1);
  // The names differ by process and index, so 3 * 15 adds must give 45 records; a smaller count
  // means one writer overwrote another's.
  EXPECT_EQ(SMSGetRecordCount(file), kProcesses * kEach);
  Record r;
  EXPECT_EQ(SMSFindUserRecord(file, "USER2-14", r.bytes), 1);
  SMSCloseUserFile(file);
}

}  // namespace

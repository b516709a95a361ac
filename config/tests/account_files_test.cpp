// The account editor's files: names checked before they name a directory,
// the credit file's forms and the balance that cannot be read.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "config/tolva/tolva.h"
#include "config/tolva/tolva_testing.h"
#include "core/accounts/accounts.h"
#include "platform/shared_file.h"
#include "testing/test_home.h"

namespace {

std::string ReadRaw(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

class AccountFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = MakeTestHome("tolva-accounts");
    ASSERT_FALSE(dir_.empty());
    tolva::StartUp();
    users_ = tolva::GetAccountDirectory();
  }
  void TearDown() override {
    tolva::SetCreditOpenMsForTests(0);
    RemoveTestHome(dir_);
  }
  void WriteCredit(const std::string& account, const std::string& bytes) {
    std::filesystem::create_directories(users_ + account);
    std::ofstream(users_ + account + "/SMS.CTR", std::ios::binary) << bytes;
  }
  std::string dir_, users_;
};

TEST(AccountNames, SeparatorsDotsAndControlCharactersAreRefused) {
  const struct {
    const char* name;
    int accepted;
  } cases[] = {
      {"alice", 1},     {"Shop-2 (EU)", 1}, {"", 0},     {".", 0},
      {"..", 0},        {"a..b", 0},        {"a/b", 0},  {"a\\b", 0},
      {"../../etc", 0}, {"tab\there", 0},   {"nl\n", 0}, {"del\x7f", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(tolva::CheckAccountName(c.name), c.accepted) << c.name;
  EXPECT_EQ(tolva::CheckAccountName(std::string(50, 'a')), 1);
  EXPECT_EQ(tolva::CheckAccountName(std::string(51, 'a')), 0);
}

TEST_F(AccountFilesTest, CreditFormsAreReadAndEveryWriteStoresEightBytes) {
  // No file: no limit; "localsystem" never has one.
  EXPECT_EQ(tolva::AdjustCreditFile("bob", 0, true), kNoCreditLimit);
  WriteCredit("localsystem", std::string(8, '\0'));
  EXPECT_EQ(tolva::AdjustCreditFile("LocalSystem", 0, true), kNoCreditLimit);

  // A 4-byte file holds whole credits; adding 1 rewrites it as 8 bytes.
  WriteCredit("alice", std::string("\x07\0\0\0", 4));
  EXPECT_EQ(tolva::CreditBalanceText("alice"), "7 credits");
  EXPECT_EQ(tolva::AdjustCreditFile("alice", -tolva::ParseCreditsToAdd("1"), false), 8000);
  EXPECT_EQ(ReadRaw(users_ + "alice/SMS.CTR"), std::string("\x40\x1f\0\0\0\0\0\0", 8));
  // Taking 5 from 2 credits leaves 0, not -3; the result says what was asked.
  WriteCredit("carol", std::string("\xd0\x07\0\0\0\0\0\0", 8));
  EXPECT_EQ(tolva::AdjustCreditFile("carol", 5000, false), -3000);
  EXPECT_EQ(tolva::CreditBalanceText("carol"), "0 credits");
  // Other lengths, and a negative balance, read as 0.
  WriteCredit("dave", "abc");
  EXPECT_EQ(tolva::AdjustCreditFile("dave", 0, true), 0);
  WriteCredit("erin", std::string("\xff\xff\xff\xff\xff\xff\xff\xff", 8));
  EXPECT_EQ(tolva::AdjustCreditFile("erin", 0, true), 0);

  // Re-enabling makes an empty file: 0 credits, and existing ones stay.
  EXPECT_EQ(tolva::CreateCreditFile("frank"), 1);
  EXPECT_EQ(tolva::CreditFileExists("frank"), 1);
  EXPECT_EQ(tolva::CreditBalanceText("frank"), "0 credits");
  EXPECT_EQ(tolva::CreateCreditFile("alice"), 1);
  EXPECT_EQ(tolva::AdjustCreditFile("alice", 0, true), 8000);
}

TEST_F(AccountFilesTest, ACreditFileThatCannotBeOpenedIsUnavailableAndNothingIsApplied) {
  WriteCredit("alice", std::string("\xd0\x07\0\0\0\0\0\0", 8));
  tolva::SetCreditOpenMsForTests(50);
  {
    // The gateway holds it without sharing.
    SharedFile held;
    ASSERT_TRUE(OpenShared(users_ + "alice/SMS.CTR", kAccessRead | kAccessWrite, 0,
                           Disposition::kOpenExisting, held));
    EXPECT_EQ(tolva::AdjustCreditFile("alice", 0, true), kCreditUnavailable);
    EXPECT_EQ(tolva::CreditBalanceText("alice"), "unavailable");
    EXPECT_EQ(tolva::AdjustCreditFile("alice", -1000000, false), kCreditUnavailable);
  }
  EXPECT_EQ(tolva::AdjustCreditFile("alice", 0, true), 2000);
}

TEST(CreditsToAdd, TextToThousandths) {
  const struct {
    const char* text;
    int64_t thousandths;
  } cases[] = {
      {"1.5", 1500}, {"-2", -2000}, {"0.001", 1}, {"3.x", 3000}, {"  12.3456", 12345},
      {"", 0},       {"   ", 0},    {"-", 0},     {"abc", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(tolva::ParseCreditsToAdd(c.text), c.thousandths) << c.text;
}

TEST_F(AccountFilesTest, RenameAndDeleteStayInsideTheUsersDirectory) {
  std::filesystem::create_directories(users_ + "alice");
  std::ofstream(users_ + "alice/2026.QTA") << "x";
  // A directory beside the users directory that a crafted name would reach.
  const std::string outside = dir_ + "/keep/";
  std::filesystem::create_directories(outside);
  std::ofstream(outside + "file") << "x";

  EXPECT_EQ(tolva::RenameAccountDirectory("alice", "../keep"), 0);
  EXPECT_EQ(tolva::RenameAccountDirectory("alice", "alicia"), 1);
  EXPECT_TRUE(std::filesystem::exists(users_ + "alicia/2026.QTA"));
  // A target that exists is not overwritten.
  std::filesystem::create_directories(users_ + "bob");
  EXPECT_EQ(tolva::RenameAccountDirectory("alicia", "bob"), 0);
  EXPECT_TRUE(std::filesystem::exists(users_ + "alicia"));

  EXPECT_EQ(tolva::DeleteAccountDirectory("../keep"), 0);
  EXPECT_EQ(tolva::DeleteAccountDirectory(".."), 0);
  // An account directory that is a link to elsewhere is not followed.
  std::filesystem::create_directory_symlink(outside, users_ + "linked");
  EXPECT_EQ(tolva::DeleteAccountDirectory("linked"), 0);
  EXPECT_TRUE(std::filesystem::exists(outside + "file"));
  EXPECT_EQ(tolva::DeleteAccountDirectory("alicia"), 1);
  EXPECT_FALSE(std::filesystem::exists(users_ + "alicia"));
}

}  // namespace

// The "EMNAME" index of an SMS account: nothing made by a look-up, the
// first name made by the first addition, addresses found whatever their
// case, a second name replacing the first, and what a field cannot hold
// or an account name that leads elsewhere refused without a file.
#include "relay/connections/email_names.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "relay/core/relay_files.h"
#include "testing/test_home.h"

namespace {

const auto* const kHome = ::testing::AddGlobalTestEnvironment(new TestHomeEnvironment("emname"));

namespace fs = std::filesystem;

std::string Found(const char* account, const char* address) {
  std::string name = "(none)";
  FindEMailNameIndex(account, address, name);
  return name;
}

TEST(EMailNameIndex, TheFirstNameMakesTheIndexALookUpBeforeMakesNothing) {
  const std::string index = GetRelayUsersDir("ann") + "EMNAME.DTA";
  EXPECT_EQ(Found("ann", "bob@example.com"), "(none)");
  EXPECT_FALSE(fs::exists(index));

  ASSERT_EQ(AddEMailNameIndex("ann", "Bob@Example.COM", "Bob Baker"), 1);
  EXPECT_TRUE(fs::exists(index));
  EXPECT_EQ(Found("ann", "bob@example.com"), "Bob Baker");
  EXPECT_EQ(Found("ann", "BOB@EXAMPLE.COM"), "Bob Baker");
  EXPECT_EQ(Found("ann", "carol@example.com"), "(none)");
  // Another account's index is its own.
  EXPECT_EQ(Found("dave", "bob@example.com"), "(none)");

  ASSERT_EQ(AddEMailNameIndex("ann", "bob@example.com", "Robert B."), 1);
  EXPECT_EQ(Found("ann", "Bob@example.com"), "Robert B.");
}

TEST(EMailNameIndex, WhatAFieldCannotHoldAndUnsafeAccountsAreRefused) {
  const std::string at250 = std::string(238, 'a') + "@example.com";  // 250 characters
  ASSERT_EQ(at250.size(), 250u);
  const std::string name255(255, 'n');
  ASSERT_EQ(AddEMailNameIndex("erin", at250, name255), 1);
  EXPECT_EQ(Found("erin", at250.c_str()), name255);

  const struct {
    const char* account;
    std::string address;
    std::string name;
  } refused[] = {
      {"erin", std::string(256, 'a'), "too long an address"},
      {"erin", "x@example.com", std::string(256, 'n')},
      {"erin", "", "no address"},
      {"..", "x@example.com", "outside the users directory"},
      {"a/b", "x@example.com", "a path"},
      {"", "x@example.com", "no account"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.account + std::string(" ") + c.address.substr(0, 20));
    EXPECT_EQ(AddEMailNameIndex(c.account, c.address, c.name), 0);
    std::string name = "(none)";
    EXPECT_EQ(FindEMailNameIndex(c.account, c.address, name), 0);
    EXPECT_EQ(name, "(none)");
  }
  EXPECT_FALSE(fs::exists(GetRelayUsersDir() + "EMNAME.DTA"));
}

}  // namespace

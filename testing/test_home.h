// A private program-data directory for tests.  Every program finds its data
// through QUOR_HOME, so a test that writes settings, queues or logs makes a
// fresh directory below /tmp, names it there, and removes it with everything
// in it afterwards.  Header-only; every test program can include it.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

// Makes "/tmp/quor-<tag>-XXXXXX" and sets QUOR_HOME to it (with a trailing
// "/").  Result the directory without the trailing "/", or "" when it could
// not be made.
inline std::string MakeTestHome(const char* tag) {
  std::string pattern = std::string("/tmp/quor-") + tag + "-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) return std::string();
  setenv("QUOR_HOME", (pattern + "/").c_str(), 1);
  return pattern;
}

// Removes a directory made by MakeTestHome, with everything in it.
inline void RemoveTestHome(const std::string& dir) {
  if (dir.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}

// One directory for a whole test program, for tests whose modules keep
// paths for the life of the process (the debug log, the crash handler):
//   const auto* const kHome = ::testing::AddGlobalTestEnvironment(new TestHomeEnvironment("x"));
class TestHomeEnvironment : public ::testing::Environment {
 public:
  explicit TestHomeEnvironment(const char* tag) : tag_(tag) {}
  void SetUp() override {
    home_ = MakeTestHome(tag_);
    ASSERT_FALSE(home_.empty());
  }
  void TearDown() override { RemoveTestHome(home_); }
  const std::string& Home() const { return home_; }

 private:
  const char* tag_;
  std::string home_;
};

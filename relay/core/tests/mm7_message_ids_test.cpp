// The monthly message-id index: additions found this month and next,
// January finding December, older months cleaned up by the first addition
// of a month, an index that exists but will not open left as it is.
#include "relay/core/mm7_message_ids.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "outside/halden/halden.h"
#include "relay/core/relay_files.h"
#include "testing/fake_clock.h"
#include "testing/test_home.h"
#include "testing/wait_for.h"

namespace {

const auto* const kHome = ::testing::AddGlobalTestEnvironment(new TestHomeEnvironment("mm7ids"));

namespace fs = std::filesystem;

std::string IndexDir() {
  return GetVaspConfigDir() + "VASPOUT/";
}

class MessageIds : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::remove_all(IndexDir());
    SetClockForTests(FakeNow);
  }
  void TearDown() override { SetClockForTests(nullptr); }
};

std::string Find(const std::string& remote) {
  std::string local;
  return FindMM7MessageIDTracking(remote, local) ? local : "(none)";
}

TEST_F(MessageIds, AnIdIsFoundThisMonthAndNextButNotTwoMonthsOn) {
  gFakeNow = Day(2026, 12, 30);
  ASSERT_EQ(AddMM7MessageIDTracking("far-1", "20261230/12/0000BEEF@mms.example"), 1);
  ASSERT_EQ(AddMM7MessageIDTracking("far-2", "20261230/12/0000CAFE@mms.example"), 1);
  EXPECT_EQ(Find("far-1"), "20261230/12/0000BEEF@mms.example");
  EXPECT_EQ(Find("far-3"), "(none)");

  // Early January finds December's, in place as the reports use it.
  gFakeNow = Day(2027, 1, 2);
  std::string id = "far-2";
  ASSERT_TRUE(FindMM7MessageIDTracking(id, id));
  EXPECT_EQ(id, "20261230/12/0000CAFE@mms.example");

  // February: December's index is gone at the month's first addition and
  // not read before it either.
  gFakeNow = Day(2027, 2, 1);
  EXPECT_EQ(Find("far-1"), "(none)");
  ASSERT_EQ(AddMM7MessageIDTracking("far-9", "x@mms.example"), 1);
  EXPECT_FALSE(fs::exists(IndexDir() + "ID202612.DTA"));
  EXPECT_TRUE(fs::exists(IndexDir() + "ID202702.DTA"));
}

TEST_F(MessageIds, TheCleanUpKeepsLastMonthAndFilesOfOtherNames) {
  gFakeNow = Day(2026, 11, 5);
  ASSERT_EQ(AddMM7MessageIDTracking("far-nov", "nov@mms.example"), 1);
  fs::create_directories(IndexDir());
  for (const char* name : {"ID202609.DTA", "id202610.dt1", "IDX.DTA", "ID2026.DTA", "other.DTA"})
    std::ofstream(IndexDir() + name) << "x";
  gFakeNow = Day(2026, 12, 1);
  ASSERT_EQ(AddMM7MessageIDTracking("far-dec", "dec@mms.example"), 1);
  EXPECT_FALSE(fs::exists(IndexDir() + "ID202609.DTA"));
  EXPECT_FALSE(fs::exists(IndexDir() + "id202610.dt1"));
  for (const char* kept : {"ID202611.DTA", "ID202612.DTA", "IDX.DTA", "ID2026.DTA", "other.DTA"})
    EXPECT_TRUE(fs::exists(IndexDir() + kept)) << kept;
  EXPECT_EQ(Find("far-nov"), "nov@mms.example");
  EXPECT_EQ(Find("far-dec"), "dec@mms.example");
}

TEST_F(MessageIds, AnIndexThatWillNotOpenIsLeftAsItIsAndLongIdsAreRefused) {
  gFakeNow = Day(2026, 12, 19);
  fs::create_directories(IndexDir());
  const std::string path = IndexDir() + "ID202612.DTA";
  std::ofstream(path) << "held by another program";
  EXPECT_EQ(AddMM7MessageIDTracking("far-1", "mine@mms.example"), 0);
  EXPECT_EQ(ReadTextFile(path), "held by another program");
  fs::remove(path);

  // 255 characters fit; one more would be cut into another message's id.
  const std::string longest(255, 'a');
  ASSERT_EQ(AddMM7MessageIDTracking(longest, "long@mms.example"), 1);
  EXPECT_EQ(Find(longest), "long@mms.example");
  EXPECT_EQ(AddMM7MessageIDTracking(longest + "b", "other@mms.example"), 0);
  EXPECT_EQ(Find(longest + "b"), "(none)");
  EXPECT_EQ(AddMM7MessageIDTracking("", "x"), 0);
}

}  // namespace

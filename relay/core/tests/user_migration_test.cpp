// The move of older installations' flat subscriber files into the
// subscribers' own directories.
#include "relay/core/user_migration.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/base/data_dirs.h"
#include "core/base/day_counters.h"
#include "core/base/settings_keys.h"
#include "outside/halden/halden.h"
#include "testing/test_files.h"
#include "testing/test_home.h"
#include "testing/wait_for.h"

namespace {

// The test lays out flat files and files already in the subscribers' directories, runs the move
// once and reads both places again. Quota files are built and read here byte by byte,
// independently of the code that normally handles them. The cases cover a merge, a plain move, a
// file whose target exists, and names that give no usable subscriber.
const auto* const kHome = ::testing::AddGlobalTestEnvironment(new TestHomeEnvironment("usermove"));
namespace fs = std::filesystem;

// A quota file with `slots` set (day index, count), the rest 0.
void WriteQuota(const std::string& path, const std::vector<std::pair<int, uint32_t>>& slots) {
  std::string bytes(kDayCounterFileSize, '\0');
  // Each day takes four bytes, lowest first: count 0xFFFFFFF0 on day 365 puts F0 FF FF FF at
  // offset 1460. The day is not checked against the file's size.
  for (const auto& [day, count] : slots)
    for (int b = 0; b < 4; ++b) bytes[4 * day + b] = static_cast<char>(count >> (8 * b));
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

uint32_t Slot(const std::string& path, int day) {
  const std::string bytes = ReadTextFile(path);
  // A missing or short file gives 0xFFFFFFFF, a value no slot here is set to, so it cannot pass
  // for a count.
  if (bytes.size() != static_cast<size_t>(kDayCounterFileSize)) return 0xFFFFFFFF;
  uint32_t value = 0;
  for (int b = 3; b >= 0; --b) value = value << 8 | static_cast<unsigned char>(bytes[4 * day + b]);
  return value;
}

TEST(MoveMirelUsersFiles, FlatFilesMoveToTheirSubscriberAndQuotasMergeDayByDay) {
  NameSettingsFiles();
  const std::string flat = HaldenDirectory(GetProgramDataDirectory) + "MirelUsers/";
  const std::string alice = GetMMSUserDirectory("+447700900001");
  const std::string bob = GetMMSUserDirectory("+447700900002");
  // With an empty directory the paths below would be relative to the working directory.
  ASSERT_FALSE(alice.empty());
  // The larger count of a day wins, not the sum: day 10 has 7 and 3 and keeps 7, day 11 has 2 and
  // 5 and keeps 5. Day 365 is the last of a leap year, and its count would be negative if compared
  // as signed.
  WriteQuota(flat + "+447700900001-2026.QTA", {{10, 7}, {11, 2}, {365, 0xFFFFFFF0u}});
  WriteQuota(alice + "+447700900001-2026.QTA", {{10, 3}, {11, 5}});
  WriteQuota(flat + "+447700900002-2026.QTA", {{1, 4}});
  std::ofstream(flat + "+447700900001-QUOTA.ERR") << "old";
  std::ofstream(alice + "+447700900001-QUOTA.ERR") << "new";
  std::ofstream(flat + "+447700900002-QUOTA.ERR") << "only";
  // This name has no dash to end a subscriber's number, and the next would give "..", the parent
  // directory; both files must stay where they are.
  std::ofstream(flat + "nodash.QTA") << "x";
  std::ofstream(flat + "..-2026.QTA") << "x";

  MoveMirelUsersFiles(nullptr);

  EXPECT_EQ(Slot(alice + "+447700900001-2026.QTA", 10), 7u);
  EXPECT_EQ(Slot(alice + "+447700900001-2026.QTA", 11), 5u);
  EXPECT_EQ(Slot(alice + "+447700900001-2026.QTA", 365), 0xFFFFFFF0u);
  EXPECT_EQ(Slot(bob + "+447700900002-2026.QTA", 1), 4u);
  // An error file the subscriber already has is kept, and the flat one is still removed.
  EXPECT_EQ(ReadTextFile(alice + "+447700900001-QUOTA.ERR"), "new");
  EXPECT_EQ(ReadTextFile(bob + "+447700900002-QUOTA.ERR"), "only");
  for (const char* gone : {"+447700900001-2026.QTA", "+447700900002-2026.QTA",
                           "+447700900001-QUOTA.ERR", "+447700900002-QUOTA.ERR"})
    EXPECT_FALSE(fs::exists(flat + gone)) << gone;
  EXPECT_TRUE(fs::exists(flat + "nodash.QTA"));
  EXPECT_TRUE(fs::exists(flat + "..-2026.QTA"));
}

}  // namespace

// A program built of the shared core libraries alone, as the MMS relay is:
// it writes a queue file, finds it by a walk of its directory and claims
// it, with the queue library's own settings record filled the way a
// program fills it at start.  core/CMakeLists.txt also runs nm on this
// program (core_symbols_check.py): no symbol of the gateway's own code may
// be in it.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/queue/queue_claim.h"
#include "core/queue/queue_file.h"
#include "core/queue/queue_settings.h"
#include "core/queue/queue_walk.h"
#include "core/queue/unique_names.h"
#include "outside/halden/halden.h"
#include "platform/shared_file.h"
#include "testing/test_home.h"

namespace {

namespace fs = std::filesystem;

TEST(SharedCoreProgram, WritesWalksAndClaimsAQueueFileWithoutTheGateway) {
  const std::string home = MakeTestHome("core-only");
  ASSERT_FALSE(home.empty());
  std::ofstream(home + "/TOLVA.INI", std::ios::binary) << "[TOLVA]\r\n";
  SMSIniSetFilename((home + "/TOLVA.INI").c_str());
  gQueueSettings.messageIDPrefix = "RELAY";

  SmsQueueMessage msg{};
  std::strcpy(msg.PhoneNumber, "+447700900123");
  std::strcpy(msg.Data, "Hello\r\nthere");
  const std::string queue = home + "/Q/";
  std::string name;
  ASSERT_EQ(WriteUniqueQueueFile(name, queue, kQueueFileExtension,
                                 BuildQueueFileText(msg, kSmsSectionHeader)),
            1);
  EXPECT_EQ(fs::path(name).filename().string().rfind("RELAY", 0), 0u) << name;

  QueuePass pass;
  ASSERT_EQ(StartQueuePass(pass, queue, kEverySubdirPattern), 1);
  std::vector<std::string> found;
  std::string subDir;
  std::vector<FoundFile> entries;
  while (NextQueuePassDir(pass, "*.REQ", subDir, entries)) {
    for (const FoundFile& entry : entries)
      found.push_back(subDir.empty() ? entry.name : subDir + "/" + entry.name);
  }
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(queue + found[0], name);

  QueueClaim claim;
  ASSERT_EQ(claim.Open(queue + found[0]), 1);
  QueueClaim rival;
  int error = 0;
  EXPECT_EQ(rival.Open(queue + found[0], &error), 0);
  EXPECT_EQ(error, kErrSharingViolation);
  SmsQueueMessage loaded;
  ASSERT_EQ(claim.Load(loaded), 1);
  EXPECT_STREQ(loaded.PhoneNumber, "+447700900123");
  EXPECT_STREQ(loaded.Data, "Hello\r\nthere");
  EXPECT_EQ(claim.Complete(), 1);
  EXPECT_FALSE(fs::exists(name));

  RemoveTestHome(home);
  unsetenv("QUOR_HOME");
}

}  // namespace

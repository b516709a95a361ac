// The relay's service calls over the fake service manager, with a real
// relay status block standing for a running relay.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "outside/ardent/ardent.h"
#include "outside/ardent/ardent_testing.h"
#include "platform/service_manager.h"
#include "platform/shared_memory.h"
#include "testing/test_home.h"

namespace {

using Calls = std::vector<std::string>;

class RelayServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = MakeTestHome("ardent-relay");
    ASSERT_FALSE(home_.empty());
    programs_ = home_ + "/programs/";
    std::filesystem::create_directories(programs_);
    SetMirelProgramDirectoryForTests(programs_.c_str());
    SetMirelServiceManagerForTests(&manager_);
    SetMirelSleepForTests([this](uint32_t) {
      ++sleeps_;
      // The relay sees its stop byte and ends.
      if (block_.IsOpen() && block_.Bytes()[0] == 1) block_.Close();
    });
  }
  void TearDown() override {
    SetMirelSleepForTests(nullptr);
    SetMirelServiceManagerForTests(nullptr);
    SetMirelProgramDirectoryForTests(nullptr);
    RemoveTestHome(home_);
  }
  // The relay runs: its status block for this home is live.
  void RelayRuns() {
    ASSERT_EQ(CreateSharedBlock(SharedBlockNameFor("QUOR_MIREL_ShMem", home_ + "/"), 512, block_),
              kBlockCreated);
  }
  // The calls other than queries.
  Calls Actions() const {
    Calls out;
    for (const std::string& c : manager_.calls)
      if (c.rfind("query", 0) != 0) out.push_back(c);
    return out;
  }

  std::string home_, programs_;
  FakeServiceManager manager_;
  SharedBlock block_;
  int sleeps_ = 0;
};

TEST_F(RelayServiceTest, InstallNeedsTheRelaysProgramAndStartsTheService) {
  EXPECT_EQ(InstallMirelService(1), 0);
  EXPECT_TRUE(Actions().empty());
  EXPECT_EQ(IsMirelServiceInstalled(), 0);

  std::ofstream(programs_ + "mirel") << "#!/bin/sh\n";
  EXPECT_EQ(InstallMirelService(1), 1);
  EXPECT_EQ(Actions(), (Calls{"install quor-mirel", "start quor-mirel"}));
  EXPECT_EQ(IsMirelServiceInstalled(), 1);
  EXPECT_EQ(IsMirelServiceActive(), 1);

  // A manager that refuses: install fails, nothing is started.
  manager_.calls.clear();
  manager_.refuse = true;
  EXPECT_EQ(InstallMirelService(0), 0);
  EXPECT_EQ(Actions(), (Calls{"install quor-mirel"}));
}

TEST_F(RelayServiceTest, RunningFollowsTheBlockOrTheManager) {
  // Not registered, not running.
  EXPECT_EQ(IsMirelServiceInstalled(), 0);
  EXPECT_EQ(IsMirelServiceActive(), 0);
  // A relay started by hand runs and so is there.
  RelayRuns();
  EXPECT_EQ(IsMirelServiceActive(), 1);
  EXPECT_EQ(IsMirelServiceInstalled(), 1);
  block_.Close();
  // Registered and starting: active before its block exists.
  manager_.status = {true, false, ServiceState::kStartPending};
  EXPECT_EQ(IsMirelServiceInstalled(), 1);
  EXPECT_EQ(IsMirelServiceActive(), 1);
  manager_.status.state = ServiceState::kStopped;
  EXPECT_EQ(IsMirelServiceActive(), 0);
  // A manager that will not tell is no service.
  manager_.status = {true, true, ServiceState::kRunning};
  EXPECT_EQ(IsMirelServiceInstalled(), 0);
  EXPECT_EQ(IsMirelServiceActive(), 0);
}

TEST_F(RelayServiceTest, StopSetsTheStopByteUntilTheRelayEndsAndRemoveWaitsForIt) {
  // Nothing registered: remove is done, stop and start ask nothing.
  EXPECT_EQ(RemoveMirelService(1), 1);
  EXPECT_EQ(StopMirelService(1), 0);
  EXPECT_EQ(StartMirelService(1), 0);
  EXPECT_TRUE(Actions().empty());

  // The relay runs under the manager; the manager's stop alone does not
  // end it (as when it was started before the service was), the stop byte
  // does.
  manager_.status = {true, false, ServiceState::kRunning};
  manager_.queriesToStop = 0;
  RelayRuns();
  EXPECT_EQ(StopMirelService(1), 1);
  EXPECT_FALSE(block_.IsOpen());
  EXPECT_EQ(sleeps_, 1);
  EXPECT_EQ(IsMirelServiceActive(), 0);

  EXPECT_EQ(StartMirelService(1), 1);
  EXPECT_EQ(IsMirelServiceActive(), 1);
  manager_.calls.clear();
  EXPECT_EQ(RemoveMirelService(0), 1);
  EXPECT_EQ(Actions(), (Calls{"stop quor-mirel", "remove quor-mirel"}));
  EXPECT_EQ(IsMirelServiceInstalled(), 0);

  // A relay that never stops: the wait ends after its 120 rounds.
  manager_.status = {true, false, ServiceState::kRunning};
  manager_.queriesToStop = -1;
  manager_.calls.clear();
  sleeps_ = 0;
  StopMirelService(1);
  EXPECT_EQ(sleeps_, 120);
}

TEST_F(RelayServiceTest, RestartStopsPausesAndStarts) {
  manager_.status = {true, false, ServiceState::kRunning};
  EXPECT_EQ(RestartMirelService(1), 1);
  EXPECT_EQ(Actions(), (Calls{"stop quor-mirel", "start quor-mirel"}));
  EXPECT_EQ(IsMirelServiceActive(), 1);
}

}  // namespace

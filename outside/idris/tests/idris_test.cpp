// The supervisor: --boot starts what the registry holds; a program that
// ends on its own is started again until the start limit; SIGTERM reaches
// the program and ends the supervisor, which lets its lock go.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/process.h"
#include "platform/service_manager.h"
#include "testing/test_home.h"
#include "testing/wait_for.h"

namespace {

class IdrisTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = MakeTestHome("idris");
    ASSERT_FALSE(dir_.empty());
    run_ = dir_ + "/RUN/";
    registry_ = dir_ + "/SERVICES.INI";
    manager_ = MakeSupervisorServiceManager(std::string(QUOR_BIN_DIR) + "/idris", run_, registry_);
  }
  void TearDown() override {
    SupervisorRecord live;
    for (const char* name : {"sleeper", "quitter"}) {
      if (ReadLiveSupervisor(run_ + name + ".pid", live)) ::kill(live.supervisorPid, SIGKILL);
    }
    RemoveTestHome(dir_);
  }
  int Starts(const std::string& name) { return LinesOf(name, "started"); }
  // Lines of the service's log that read `text`.
  int LinesOf(const std::string& name, const std::string& text) {
    std::ifstream in(run_ + name + ".log");
    std::string line;
    int count = 0;
    while (std::getline(in, line)) count += line == text;
    return count;
  }

  std::string dir_, run_, registry_;
  std::unique_ptr<ServiceManager> manager_;
};

TEST_F(IdrisTest, BootRestartsAndStops) {
  // A program that says it started and then sleeps, and one that ends at
  // once after listing its descriptors (ls's own directory is the 3).
  ServiceSpec sleeper{"sleeper", "Sleeper", {"/bin/sh", "-c", "echo started; exec sleep 60"}, ""};
  ServiceSpec quitter{
      "quitter", "Quitter", {"/bin/sh", "-c", "echo started; exec ls /proc/self/fd"}, ""};
  ASSERT_EQ(manager_->Install(sleeper), 1);
  ASSERT_EQ(manager_->Install(quitter), 1);
  EXPECT_TRUE(manager_->Query("sleeper").installed);
  EXPECT_FALSE(manager_->Query("sleeper").Active());

  std::string output;
  int code = -1;
  ASSERT_EQ(RunProcessCapture({std::string(QUOR_BIN_DIR) + "/idris", "--boot", "--registry",
                               registry_, "--run-dir", run_},
                              "", output, 20000, &code),
            1);
  EXPECT_EQ(code, 0) << output;
  EXPECT_EQ(manager_->Query("sleeper").state, ServiceState::kRunning);
  // Started again after each end, five times in all, then given up.
  EXPECT_TRUE(WaitFor([&] { return !manager_->Query("quitter").Active(); }, 20000));
  EXPECT_EQ(Starts("quitter"), 5);
  // Every start, the first and those after an end, holds the standard
  // descriptors and nothing of the supervisor's.
  EXPECT_EQ(LinesOf("quitter", "3"), 5);
  EXPECT_EQ(LinesOf("quitter", "4"), 0) << ReadTextFile(run_ + "quitter.log");
  EXPECT_EQ(Starts("sleeper"), 1);

  // A second start while it runs is no second supervisor.
  EXPECT_EQ(manager_->Start("sleeper"), 1);
  SupervisorRecord live;
  ASSERT_TRUE(ReadLiveSupervisor(run_ + "sleeper.pid", live));
  const int child = live.childPid;
  // The program holds its standard descriptors and nothing else of the
  // supervisor's.
  std::vector<std::string> fds;
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(child) + "/fd")) {
    fds.push_back(entry.path().filename());
  }
  std::sort(fds.begin(), fds.end());
  EXPECT_EQ(fds, (std::vector<std::string>{"0", "1", "2"}));
  EXPECT_EQ(manager_->Stop("sleeper"), 1);
  EXPECT_TRUE(WaitFor([&] { return !manager_->Query("sleeper").Active(); }, 10000));
  EXPECT_TRUE(WaitFor([&] { return ::kill(child, 0) != 0; }, 5000));
  EXPECT_EQ(Starts("sleeper"), 1);
  EXPECT_EQ(manager_->Remove("sleeper"), 1);
  EXPECT_FALSE(manager_->Query("sleeper").installed);
  EXPECT_TRUE(manager_->Query("quitter").installed);
  EXPECT_EQ(manager_->Start("nobody"), 0);
}

}  // namespace

// The relay service: registered, removed, started and stopped through the
// platform's service manager (systemd where it runs, else the supervisor
// beside the calling program), the same manager the configuration program
// controls the gateway with.  The relay's waits are the gateway's: up to
// 120 rounds of 1 s, setting the stop byte of the relay's status block
// each round, 2 s between the stop and the start of a restart.
//
// The relay counts as running while a live process owns its status block
// for this program-data directory (a block left by a dead relay counts as
// gone, platform/shared_memory.h) or while the manager reports its service
// active; a relay that runs counts as installed too, however it was
// started.
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "outside/ardent/ardent.h"
#include "outside/ardent/ardent_testing.h"
#include "outside/halden/halden.h"
#include "platform/clock.h"
#include "platform/file_names.h"
#include "platform/service_manager.h"
#include "platform/shared_memory.h"

namespace {

constexpr const char* kMirelProgramName = "mirel";
constexpr const char* kRelayServiceName = "quor-mirel";
constexpr const char* kRelayServiceDescription = "Quor MMS Relay";
constexpr const char* kRelayBlockBase = "QUOR_MIREL_ShMem";
constexpr size_t kRelayBlockSize = 512;
constexpr size_t kRelayStopByte = 0;
constexpr int kWaitRounds = 120;
constexpr uint32_t kRoundMs = 1000;
constexpr uint32_t kRestartPauseMs = 2000;

std::mutex gTestMutex;
std::string gDirectoryForTests;
ServiceManager* gManagerForTests = nullptr;
std::function<void(uint32_t)> gSleepForTests;

std::string RelayProgramDirectory() {
  {
    std::lock_guard<std::mutex> lock(gTestMutex);
    if (!gDirectoryForTests.empty()) return gDirectoryForTests;
  }
  return HaldenDirectory(GetRealProgramDirectory);
}

ServiceManager& Manager() {
  {
    std::lock_guard<std::mutex> lock(gTestMutex);
    if (gManagerForTests) return *gManagerForTests;
  }
  static std::unique_ptr<ServiceManager> manager = [] {
    // A desktop's polkit agent may ask for the password where somebody is
    // there to answer.
    const bool ask = isatty(0) || std::getenv("DISPLAY");
    return MakeSystemServiceManager(HaldenDirectory(GetRealProgramDirectory),
                                    HaldenDirectory(GetPrivateDataDirectory), ask);
  }();
  return *manager;
}

void Pause(uint32_t ms) {
  std::function<void(uint32_t)> sleep;
  {
    std::lock_guard<std::mutex> lock(gTestMutex);
    sleep = gSleepForTests;
  }
  if (sleep)
    sleep(ms);
  else
    SleepMs(ms);
}

std::string RelayBlockName() {
  return SharedBlockNameFor(kRelayBlockBase, HaldenDirectory(GetProgramDataDirectory));
}

bool RelayBlockLive() {
  SharedBlock block;
  return OpenSharedBlock(RelayBlockName(), kRelayBlockSize, block) != 0;
}

void SetRelayStopByte() {
  SharedBlock block;
  if (OpenSharedBlock(RelayBlockName(), kRelayBlockSize, block)) block.Bytes()[kRelayStopByte] = 1;
}

bool ServiceActive() {
  const ServiceStatus status = Manager().Query(kRelayServiceName);
  return !status.accessDenied && status.Active();
}

void WaitStopped() {
  for (int round = 0; (ServiceActive() || RelayBlockLive()) && round < kWaitRounds; ++round) {
    SetRelayStopByte();
    Pause(kRoundMs);
  }
}

void WaitRunning() {
  for (int round = 0; !IsMirelServiceActive() && round < kWaitRounds; ++round) Pause(kRoundMs);
}

bool Registered() {
  const ServiceStatus status = Manager().Query(kRelayServiceName);
  return status.installed && !status.accessDenied;
}

}  // namespace

int IsMirelServiceInstalled() {
  return Registered() || RelayBlockLive() ? 1 : 0;
}

int IsMirelServiceActive() {
  return RelayBlockLive() || ServiceActive() ? 1 : 0;
}

int InstallMirelService(int) {
  std::string dir = RelayProgramDirectory();
  if (!dir.empty() && dir.back() != '/') dir += '/';
  // Nothing to register without the relay's program.
  if (!IsRegularFile(dir + kMirelProgramName)) return 0;
  ServiceSpec spec;
  spec.name = kRelayServiceName;
  spec.description = kRelayServiceDescription;
  spec.argv = {dir + kMirelProgramName};
  spec.home = HaldenDirectory(GetProgramDataDirectory);
  if (!Manager().Install(spec)) return 0;
  Manager().Start(kRelayServiceName);
  WaitRunning();
  return 1;
}

int RemoveMirelService(int) {
  if (!Registered()) return 1;
  Manager().Stop(kRelayServiceName);
  WaitStopped();
  return Manager().Remove(kRelayServiceName) ? 1 : 0;
}

int StartMirelService(int) {
  if (!Registered()) return 0;
  if (!Manager().Start(kRelayServiceName)) return 0;
  WaitRunning();
  return 1;
}

int StopMirelService(int) {
  if (!Registered()) return 0;
  Manager().Stop(kRelayServiceName);
  SetRelayStopByte();
  WaitStopped();
  return 1;
}

int RestartMirelService(int commandLine) {
  if (!Registered()) return 0;
  StopMirelService(commandLine);
  Pause(kRestartPauseMs);
  return StartMirelService(commandLine);
}

// The relay's own pages of the configuration program are not made yet:
// none are added.
int MMSConfigGetNumberOfPropertySheetPages() {
  return 0;
}
int MMSConfigAddPropertySheetPages(void*) {
  return 0;
}

void SetMirelProgramDirectoryForTests(const char* directory) {
  std::lock_guard<std::mutex> lock(gTestMutex);
  gDirectoryForTests = directory ? directory : "";
}

void SetMirelServiceManagerForTests(ServiceManager* manager) {
  std::lock_guard<std::mutex> lock(gTestMutex);
  gManagerForTests = manager;
}

void SetMirelSleepForTests(std::function<void(uint32_t milliseconds)> sleep) {
  std::lock_guard<std::mutex> lock(gTestMutex);
  gSleepForTests = std::move(sleep);
}

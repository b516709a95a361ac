// Gateway service control over the platform's service manager: the loops
// of the program (120 rounds of 1 s, the status block's stop byte) stay
// here as they were written.
#include <unistd.h>

#include <cstdlib>

#include "config/tolva/tolva.h"
#include "config/tolva/tolva_testing.h"
#include "core/base/status_block.h"
#include "core/queue/queue_file.h"
#include "outside/halden/halden.h"
#include "platform/clock.h"
#include "platform/service_manager.h"
#include "platform/shared_memory.h"

namespace tolva {
namespace {

// With kRoundMs this caps each wait loop: 120 rounds of 1000 ms, so a service that never changes
// state holds the caller for about two minutes plus the time the queries take.
constexpr int kWaitRounds = 120;
constexpr uint32_t kRoundMs = 1000;
constexpr uint32_t kRestartPauseMs = 2000;

// Not owned here: the caller keeps the manager alive for as long as it is set. Null makes
// Services() fall back to the platform's manager.
ServiceManager* gTestManager = nullptr;
std::function<void(uint32_t)> gTestSleep;
// Empty means the regular kGatewayStatusBlockBase; OpenGatewayStatusBlock reads this on each call.
std::string gStatusBlockBase;

// Command-line boxes have no owner and come to the front.
int RightsBox(const char* text, unsigned flags) {
  return Box(nullptr, text, flags);
}

// "Open the manager and the service": the service exists and the manager
// answers.
bool CanControl() {
  // Both flags come from one query, so the answer cannot mix two states of the service.
  ServiceStatus status = Services().Query(kGatewayServiceName);
  return status.installed && !status.accessDenied;
}

// Does nothing when the block cannot be opened, so callers may repeat it every round without
// knowing whether the gateway still has a block.
void SetStopByte() {
  SharedBlock block;
  if (OpenGatewayStatusBlock(block)) block.Bytes()[kGatewayStatusStopRequest] = 1;
}

// The program path is plain concatenation, so it relies on HaldenDirectory returning a path that
// ends in a slash.
ServiceSpec GatewaySpec() {
  ServiceSpec spec;
  spec.name = kGatewayServiceName;
  spec.description = kServiceDisplayName;
  spec.argv = {HaldenDirectory(GetRealProgramDirectory) + "tolvas"};
  spec.home = HaldenDirectory(GetProgramDataDirectory);
  return spec;
}

// The buffer holds 14 digits and the terminator. The fixed width is what lets NextRestartTrigger
// compare two stamps as strings.
std::string FormatTrigger(const LocalTime& t) {
  char text[15];
  FormatTimeStamp(t, text);
  return text;
}

}  // namespace

// Null restores the platform's manager, because Services() looks at this pointer on every call.
void SetServiceManagerForTests(ServiceManager* manager) {
  gTestManager = manager;
}
// The wait loops and the restart pause all sleep through here, so a test can run the full 120
// rounds without waiting.
void ProgramSleep(uint32_t ms) {
  if (gTestSleep)
    gTestSleep(ms);
  else
    SleepMs(ms);
}

void SetSleepForTests(std::function<void(uint32_t)> sleep) {
  gTestSleep = std::move(sleep);
}
void SetGatewayStatusBlockBaseForTests(const std::string& base) {
  gStatusBlockBase = base;
}

ServiceManager& Services() {
  if (gTestManager) return *gTestManager;
  // Built at the first call that finds no test manager and kept from then on. The quiet flag and
  // DISPLAY are read at that moment only, so Program().quiet must be set before the first query.
  static std::unique_ptr<ServiceManager> manager = [] {
    // A desktop's polkit agent may ask for the password under systemd,
    // unless quiet or there is nobody to ask.
    const bool ask = !Program().quiet && (isatty(0) || std::getenv("DISPLAY"));
    return MakeSystemServiceManager(HaldenDirectory(GetRealProgramDirectory),
                                    HaldenDirectory(GetPrivateDataDirectory), ask);
  }();
  return *manager;
}

// Denied access reads as not installed: the answer means that the service is there and can be
// asked about.
int IsGatewayServiceInstalled() {
  ServiceStatus status = Services().Query(kGatewayServiceName);
  return status.installed && !status.accessDenied ? 1 : 0;
}

// Denied access reads as not running. That ends the stop loops at once, while the loop in
// StartGatewayService goes on to its limit.
int IsGatewayServiceRunning() {
  ServiceStatus status = Services().Query(kGatewayServiceName);
  return !status.accessDenied && status.Active() ? 1 : 0;
}

bool IsVistaOrLater() {
  return false;
}

// Only Yes counts as consent; No and Cancel both return false.
bool ConfirmElevation() {
  return Box(nullptr,
             "Administrator rights are required for service installation or modification.\r\n\r\n"
             "If you continue, Windows will ask you to confirm that you will allow this "
             "application to assume administrator rights to perform this task.\r\n\r\n"
             "Do you wish to continue?",
             ui::kMbSetForeground | ui::kMbTaskModal | ui::kMbYesNoCancel) == ui::kAnswerYes;
}

// Returns 1 when the service has been installed and 0 when a box has told the user why not.
// Whether the service then comes up is not part of the answer; IsGatewayServiceRunning tells that.
int InstallGatewayService(int) {
  ServiceStatus status = Services().Query(kGatewayServiceName);
  if (status.accessDenied) {
    // No elevated re-run on this system (IsVistaOrLater).
    RightsBox("Administrator rights are required for service installation.", ui::kMbSetForeground);
    return 0;
  }
  if (!Services().Install(GatewaySpec())) {
    // LastError is read straight after the failed Install, before another manager call could
    // replace it.
    RightsBox(("CreateService Failed, " + Services().LastError() +
               "\r\nAdministrator rights are required for service installation.")
                  .c_str(),
              ui::kMbSetForeground);
    return 0;
  }
  Services().Start(kGatewayServiceName);
  return 1;
}

// A service that is not installed counts as removed, so a second removal also returns 1.
int RemoveGatewayService(int) {
  if (!IsGatewayServiceInstalled()) return 1;
  Services().Stop(kGatewayServiceName);
  // The gateway is asked to end in two ways, by the manager's Stop above and by the stop byte,
  // which is set again every round. The state is tested before each sleep, so a service that is
  // already down costs no wait. Removal is tried even when the rounds run out.
  for (int round = 0; IsGatewayServiceRunning() && round < kWaitRounds; ++round) {
    SetStopByte();
    ProgramSleep(kRoundMs);
  }
  if (!Services().Remove(kGatewayServiceName)) {
    RightsBox("Administrator rights are required for service modification.", ui::kMbSetForeground);
    return 0;
  }
  return 1;
}

void StopGatewayService(int) {
  if (!CanControl()) {
    RightsBox("Administrator rights are required for service installation or modification.",
              ui::kMbSetForeground | ui::kMbTaskModal | ui::kMbIconError);
    return;
  }
  Services().Stop(kGatewayServiceName);
  // Set once outside the loop, so the request is made even when the manager already reports the
  // service as inactive and the loop body never runs.
  SetStopByte();
  for (int round = 0; IsGatewayServiceRunning() && round < kWaitRounds; ++round) {
    SetStopByte();
    ProgramSleep(kRoundMs);
  }
}

void StartGatewayService(int) {
  if (!CanControl()) {
    RightsBox("Administrator rights are required for service installation or modification.",
              ui::kMbSetForeground | ui::kMbTaskModal | ui::kMbIconError);
    return;
  }
  if (!Services().Start(kGatewayServiceName)) {
    Box(nullptr, "Error " + std::to_string(1) + " starting service\r\n" + Services().LastError(),
        ui::kMbIconError);
  }
  // Returning from here means that the service runs or that the rounds are used up; callers that
  // need to know which must ask again.
  for (int round = 0; !IsGatewayServiceRunning() && round < kWaitRounds; ++round)
    ProgramSleep(kRoundMs);
}

// Gives a trigger that differs from the stored one and sorts after it whenever the stored one is a
// valid stamp. With 20241027025930 stored and the clock back at 20241027020010, the result is
// 20241027025931.
std::string NextRestartTrigger(std::string_view stored) {
  const std::string now = FormatTrigger(GetLocalTimeNow());
  // An empty or missing key fails the length test, so the current time is used for it.
  bool digits = stored.size() == 14;
  for (char c : stored) digits = digits && c >= '0' && c <= '9';
  // String order equals time order only because both sides are 14 digits. Equality falls through
  // as well: a second restart within the same second gets the stored value plus one.
  if (!digits || now > stored) return now;
  // The clock went back (the autumn hour): one second after the stored
  // value, counted on the calendar alone so that it always compares
  // greater.
  LocalTime t;
  ParseTimeStamp(std::string(stored).c_str(), t);
  // Reading and writing the stamp as UTC keeps clock changes out of the sum, while the carry still
  // works: 20240229235959 becomes 20240301000000. A value that converts to a negative time is
  // replaced by the current time.
  const time_t seconds = FromUtcTime(t);
  if (seconds < 0) return now;
  return FormatTrigger(ToUtcTime(seconds + 1));
}

void RestartGatewayService(int commandLine) {
  const std::string trigger =
      NextRestartTrigger(ReadGatewayIniKey("ConfigurationUpdateTriggerRestart"));
  {
    // Remembered before the ini file is written, so there is no moment at which the file holds the
    // new trigger and the memory still the old one. The lock covers the assignment alone, not the
    // file access.
    std::lock_guard<std::mutex> lock(Program().triggerMutex);
    Program().rememberedTrigger = trigger;
  }
  IniFileWriteProfileString(Program().gatewayIniPath.c_str(), "TOLVA",
                            "ConfigurationUpdateTriggerRestart", trigger.c_str());
  // The trigger is already in the ini file here, so it changes even when the service itself may
  // not be controlled.
  if (!CanControl()) {
    RightsBox("Administrator rights are required for service installation or modification.",
              ui::kMbSetForeground | ui::kMbTaskModal | ui::kMbIconError);
    return;
  }
  StopGatewayService(commandLine);
  // Slept every time, even when the stop took no rounds, to leave a gap between the old process
  // and the new one.
  ProgramSleep(kRestartPauseMs);
  StartGatewayService(commandLine);
}

int OpenGatewayStatusBlock(SharedBlock& block) {
  const std::string base = gStatusBlockBase.empty() ? kGatewayStatusBlockBase : gStatusBlockBase;
  return OpenSharedBlock(GetStatusBlockName(base), kStatusBlockBytes, block) ? 1 : 0;
}

}  // namespace tolva

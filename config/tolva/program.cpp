// Program entry: start-up, the command-line switches, the sheet, the
// watcher that relaunches the program on a newer restart trigger and
// counts the outbound queue, and the prompts at exit.
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <span>
#include <thread>

#include "config/tolva/tolva.h"
#include "config/ui/console_ui.h"
#include "core/base/file_utils.h"
#include "core/base/library_binding.h"
#include "outside/halden/halden.h"
#include "platform/clock.h"

namespace tolva {
namespace {

std::thread gWatcher;
std::vector<std::string> gProgramArgs;

void CreateIfMissing(const std::string& path) {
  std::ofstream(path, std::ios::binary | std::ios::app);
}

// The program again, in place of this process (the watcher's relaunch).
[[noreturn]] void Relaunch() {
  std::vector<char*> argv;
  for (std::string& a : gProgramArgs) argv.push_back(a.data());
  argv.push_back(nullptr);
  execv("/proc/self/exe", argv.data());
  std::_Exit(0);
}

void Watch() {
  ProgramState& program = Program();
  program.watcherDone = false;
  {
    char trigger[50] = "";
    SMSIniGetProfileString("TOLVA", "ConfigurationUpdateTriggerRestart", "", trigger,
                           sizeof trigger);
    std::lock_guard<std::mutex> lock(program.triggerMutex);
    program.rememberedTrigger = trigger;
  }
  const time_t period = IsYesText(ReadGatewayIniKey("CacheQSize")) ? 3 : 10;
  time_t lastCount = 0;
  while (!program.watcherStop) {
    char trigger[500] = "";
    SMSIniGetProfileString("TOLVA", "ConfigurationUpdateTriggerRestart", "", trigger,
                           sizeof trigger);
    bool newer;
    {
      std::lock_guard<std::mutex> lock(program.triggerMutex);
      newer = strcasecmp(trigger, program.rememberedTrigger.c_str()) > 0;
    }
    if (newer) Relaunch();
    if (time(nullptr) - lastCount >= period) {
      program.outboundQueueSize = CountQueuedMessages();
      lastCount = time(nullptr);
    }
    SleepMs(500);
  }
  program.watcherDone = true;
}

// A result of a switch: a box, or standard error without a display; none
// when quiet.
void Result(const char* text, bool success) {
  if (Program().quiet) return;
  Box(nullptr, text, ui::kMbSetForeground | (success ? ui::kMbIconInformation : ui::kMbIconError));
}

int Installed(bool ok) {
  Result(ok ? "Service successfully installed!" : "Service installation failed!", ok);
  return ok ? 0 : 1;
}

int Removed(bool ok) {
  Result(ok ? "Service successfully removed!" : "Service removal failed!", ok);
  return ok ? 0 : 1;
}

// The relay's service control (Ardent's); null, and said on standard error
// unless quiet, when it is not there.
const ArdentLibrary* RelayControl() {
  const ArdentLibrary* ardent = Program().ardent;
  if (!ardent && !Program().quiet) {
    std::fputs("tolva: the relay's service control (Ardent) is not installed\n", stderr);
  }
  return ardent;
}

// Deletes the private data directory after asking; refused without anyone
// to ask, for a directory that is the program's own, and for a link.
// Result 1 when refused for a reason, else 0.
int DeleteDataDirectory() {
  std::string dir = HaldenDirectory(GetPrivateDataDirectory);
  const std::string programDir = HaldenDirectory(GetRealProgramDirectory);
  if (strcasecmp(dir.c_str(), programDir.c_str()) == 0) return 0;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    std::fprintf(stderr, "tolva: %s is not a directory; nothing deleted\n", dir.c_str());
    return 1;
  }
  if (!isatty(0)) {
    std::fputs(
        "tolva: deleting the configuration files needs a terminal to ask on; nothing "
        "deleted\n",
        stderr);
    return 1;
  }
  if (Box(nullptr, "Delete Configuration files for Quorlink?",
          ui::kMbIconQuestion | ui::kMbYesNo) == ui::kAnswerYes) {
    DeleteDirectoryTree(dir + "/");
  }
  return 0;
}

int InstallSmsService() {
  return Installed(InstallGatewayService(1) != 0);
}

int InstallMmsService() {
  const ArdentLibrary* ardent = RelayControl();
  return Installed(ardent && ardent->InstallMirelService(1) != 0);
}

int RemoveSmsService() {
  return Removed(RemoveGatewayService(1) != 0);
}

int RemoveMmsService() {
  const ArdentLibrary* ardent = RelayControl();
  return Removed(ardent && ardent->RemoveMirelService(1) != 0);
}

int StopSmsService() {
  StopGatewayService(1);
  return IsGatewayServiceRunning() ? 1 : 0;
}

int StartSmsService() {
  StartGatewayService(1);
  return IsGatewayServiceRunning() ? 0 : 1;
}

int RestartSmsService() {
  RestartGatewayService(1);
  return IsGatewayServiceRunning() ? 0 : 1;
}

// Start, stop or restart the relay when its service control is there (else
// nothing is done and the switch still succeeds, as the switch asks for
// nothing to be installed); the result then follows the relay's state
// when Ardent can tell it.
int RelayServiceAction(int (*ArdentLibrary::*call)(int), bool runningWanted) {
  const ArdentLibrary* ardent = RelayControl();
  if (!ardent) return 0;
  (ardent->*call)(1);
  if (!ardent->IsMirelServiceActive) return 0;
  return (ardent->IsMirelServiceActive() != 0) == runningWanted ? 0 : 1;
}

int StopMmsService() {
  return RelayServiceAction(&ArdentLibrary::StopMirelService, false);
}
int StartMmsService() {
  return RelayServiceAction(&ArdentLibrary::StartMirelService, true);
}
int RestartMmsService() {
  return RelayServiceAction(&ArdentLibrary::RestartMirelService, true);
}

// Both services: the relay's result is not looked at.
int InstallServices() {
  if (const ArdentLibrary* ardent = Program().ardent) ardent->InstallMirelService(1);
  return InstallSmsService();
}

// Both services, then the question whether to delete the configuration
// files; the result is the gateway's removal, whatever the answer (or the
// lack of anyone to ask).
int RemoveServices() {
  if (const ArdentLibrary* ardent = Program().ardent) ardent->RemoveMirelService(1);
  if (RemoveSmsService() != 0) return 1;
  DeleteDataDirectory();
  return 0;
}

struct Switch {
  const char* names[4];
  int (*action)();
};

// In the order they are tested: the first that any argument names acts.
const Switch kSwitches[] = {
    {{"-INSTALLSMSSERVICE", "/INSTALLSMSSERVICE"}, InstallSmsService},
    {{"-INSTALLMMSSERVICE", "/INSTALLMMSSERVICE"}, InstallMmsService},
    {{"-REMOVESMSSERVICE", "/REMOVESMSSERVICE"}, RemoveSmsService},
    {{"-REMOVEMMSSERVICE", "/REMOVEMMSSERVICE"}, RemoveMmsService},
    {{"-STOPSMSSERVICE", "/STOPSMSSERVICE"}, StopSmsService},
    {{"-STARTSMSSERVICE", "/STARTSMSSERVICE"}, StartSmsService},
    {{"-RESTARTSMSSERVICE", "/RESTARTSMSSERVICE"}, RestartSmsService},
    {{"-STOPMMSSERVICE", "/STOPMMSSERVICE"}, StopMmsService},
    {{"-STARTMMSSERVICE", "/STARTMMSSERVICE"}, StartMmsService},
    {{"-RESTARTMMSSERVICE", "/RESTARTMMSSERVICE"}, RestartMmsService},
    {{"-DELETEDATADIR", "/DELETEDATADIR"}, DeleteDataDirectory},
    {{"-INSTALLSERVICE", "/INSTALLSERVICE", "/I", "-I"}, InstallServices},
    {{"-REMOVESERVICE", "/REMOVESERVICE", "/R", "-R"}, RemoveServices},
};
constexpr const char* kQuietNames[] = {"-QUIET", "/QUIET", "/Q", "-Q"};

// Whole arguments, case ignored: "-Q" inside a longer word is no switch.
bool AnyArgumentIs(const std::vector<std::string>& args, std::span<const char* const> names) {
  for (const std::string& arg : args) {
    for (const char* name : names) {
      if (name && strcasecmp(arg.c_str(), name) == 0) return true;
    }
  }
  return false;
}

}  // namespace

void StartUp() {
  ProgramState& program = Program();
  const std::string home = HaldenDirectory(GetProgramDataDirectory);
  program.gatewayIniPath = home + "TOLVA.INI";
  program.mirelIniPath = home + "MIREL.INI";
  CreateIfMissing(program.gatewayIniPath);
  SMSIniSetFilename(program.gatewayIniPath.c_str());
  CreateIfMissing(program.mirelIniPath);
  MirelIniSetFilename(program.mirelIniPath.c_str());
  const std::string programDir = HaldenDirectory(GetRealProgramDirectory);
  for (const char* name : {"quorlink-2027.pdf", "quorlink-2026.pdf", "quorlink.pdf"}) {
    program.manualPath = programDir + name;
    struct stat st {};
    program.manualPresent = ::stat(program.manualPath.c_str(), &st) == 0;
    if (program.manualPresent) break;
  }
  BindStartLibraries();
  if (const CorvinLibrary* corvin = GetCorvinLibrary()) {
    if (corvin->sslInitLib && corvin->sslInitLib()) {
      program.tlsAvailable = true;
      if (corvin->sslServerCertExists && corvin->sslServerCertExists()) {
        program.serverCertificateExists = true;
      }
    }
  }
}

int RunCommandLine(const std::vector<std::string>& args) {
  if (AnyArgumentIs(args, kQuietNames)) Program().quiet = true;
  for (const Switch& option : kSwitches) {
    if (AnyArgumentIs(args, option.names)) return option.action();
  }
  return -1;
}

ui::SheetSpec BuildSheet() {
  ui::SheetSpec sheet;
  sheet.caption = ProgramTitle();
  sheet.hasHelp = Program().manualPresent;
  Program().oldModemHandler = IsYesText(ReadGatewayIniKey("OldModemHandler", "No")) != 0;
  Program().statusDialogEnabled = IsYesText(ReadGatewayIniKey("StatusDialogEnabled", "Yes")) != 0;
  Program().statusPagePresent = Program().statusDialogEnabled;
  if (Program().statusPagePresent)
    sheet.pages.push_back({"Service", &kStatusTemplate, StatusPageDlgProc()});
  else
    sheet.pages.push_back({"Service", &kServiceTemplate, ServicePageDlgProc()});
  sheet.pages.push_back({ConnectionsPageTitle(), &kModemsTemplate, ConnectionsPageDlgProc()});
  sheet.pages.push_back({"Web", &kWebTemplate, WebPageDlgProc()});
  sheet.pages.push_back({"SMS Users", &kSmsUsersTemplate, AccountsPageDlgProc()});
  sheet.pages.push_back({"2-Way", &kTwoWayTemplate, TwoWayPageDlgProc()});
  // The relay's pages, Ardent's own, come after the gateway's.
  if (const ArdentLibrary* ardent = Program().ardent)
    ardent->MMSConfigAddPropertySheetPages(&sheet);
  if (Program().tlsAvailable || Program().serverCertificateExists) {
    sheet.pages.push_back({"SSL/TLS", &kSslTemplate, SSLPageDlgProc()});
  }
  sheet.pages.push_back({"Debug", &kDebugTemplate, DebugLogPageDlgProc()});
  return sheet;
}

void StartWatcher() {
  Program().watcherStop = false;
  gWatcher = std::thread(Watch);
}

void StopWatcher() {
  Program().watcherStop = true;
  if (gWatcher.joinable()) gWatcher.join();
}

void SetProgramArgs(int argc, char** argv) {
  gProgramArgs.assign(argv, argv + argc);
}

void ExitSequence() {
  StopWatcher();
  if (Program().changesApplied && IsGatewayServiceRunning()) {
    if (Box(nullptr,
            "Configuration changes have been applied, do you wish to restart the service for the "
            "changes to take effect?",
            ui::kMbIconQuestion | ui::kMbYesNo) == ui::kAnswerYes) {
      RestartGatewayService(0);
    }
  }
  if (!IsGatewayServiceRunning() && !ReadGatewayIniKey("Modem1").empty()) {
    if (Box(nullptr, "Service is not active, do you wish to activate the service?",
            ui::kMbIconQuestion | ui::kMbYesNo) == ui::kAnswerYes) {
      InstallGatewayService(0);
    }
  }
}

int RunProgram(const std::vector<std::string>& args,
               const std::function<std::unique_ptr<ui::Backend>()>& openWindows) {
  StartUp();
  ui::ConsoleBackend console;
  ui::SetUi(&console);
  const int switched = RunCommandLine(args);
  if (switched >= 0) {
    ui::SetUi(nullptr);
    return switched;
  }

  std::unique_ptr<ui::Backend> windows = openWindows();
  if (!windows) {
    std::fputs("tolva: no display (set DISPLAY, or QT_QPA_PLATFORM=offscreen)\n", stderr);
    ui::SetUi(nullptr);
    return 1;
  }
  ui::SetUi(windows.get());
  StartWatcher();
  ui::Ui().PropertySheet(BuildSheet());
  ExitSequence();
  ui::SetUi(&console);
  windows.reset();
  ui::SetUi(nullptr);
  return 0;
}

}  // namespace tolva

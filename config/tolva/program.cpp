// Program entry: start-up, the command-line switches, the sheet, the
// watcher that relaunches the program on a newer restart trigger and
// counts the outbound queue, and the prompts at exit.
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <thread>

#include "config/tolva/tolva.h"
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

// Deletes the private data directory after asking; refused without anyone
// to ask, for a directory that is the program's own, and for a link.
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
    std::fputs("tolva: -DELETEDATADIR needs a terminal to ask on; nothing deleted\n", stderr);
    return 1;
  }
  if (Box(nullptr, "Delete Configuration files for Quorlink?",
          ui::kMbIconQuestion | ui::kMbYesNo) == ui::kAnswerYes) {
    DeleteDirectoryTree(dir + "/");
  }
  return 0;
}

bool Matches(const std::string& arg, std::initializer_list<const char*> names) {
  for (const char* name : names) {
    if (strcasecmp(arg.c_str(), name) == 0) return true;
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
  if (const CorvinLibrary* corvin = GetCorvinLibrary()) {
    if (corvin->sslInitLib && corvin->sslInitLib()) {
      program.tlsAvailable = true;
      if (corvin->sslServerCertExists && corvin->sslServerCertExists()) {
        program.serverCertificateExists = true;
      }
    }
  }
}

int RunCommandLine(const std::vector<std::string>& args, bool) {
  for (const std::string& arg : args) {
    if (Matches(arg, {"-QUIET", "/QUIET", "/Q", "-Q"})) Program().quiet = true;
  }
  for (const std::string& arg : args) {
    if (Matches(arg, {"-QUIET", "/QUIET", "/Q", "-Q"})) continue;
    if (Matches(arg, {"-INSTALLSMSSERVICE", "/INSTALLSMSSERVICE"})) {
      const int ok = InstallGatewayService(1);
      Result(ok ? "Service successfully installed!" : "Service installation failed!", ok);
      return ok ? 0 : 1;
    }
    if (Matches(arg, {"-INSTALLMMSSERVICE", "/INSTALLMMSSERVICE"})) {
      // The relay's service calls are Ardent's, which are not there.
      Result("Service installation failed!", false);
      return 1;
    }
    if (Matches(arg, {"-REMOVESMSSERVICE", "/REMOVESMSSERVICE"})) {
      const int ok = RemoveGatewayService(1);
      Result(ok ? "Service successfully removed!" : "Service removal failed!", ok);
      return ok ? 0 : 1;
    }
    if (Matches(arg, {"-REMOVEMMSSERVICE", "/REMOVEMMSSERVICE"})) {
      Result("Service removal failed!", false);
      return 1;
    }
    if (Matches(arg, {"-STOPSMSSERVICE", "/STOPSMSSERVICE"})) {
      StopGatewayService(1);
      return IsGatewayServiceRunning() ? 1 : 0;
    }
    if (Matches(arg, {"-STARTSMSSERVICE", "/STARTSMSSERVICE"})) {
      StartGatewayService(1);
      return IsGatewayServiceRunning() ? 0 : 1;
    }
    if (Matches(arg, {"-RESTARTSMSSERVICE", "/RESTARTSMSSERVICE"})) {
      RestartGatewayService(1);
      return IsGatewayServiceRunning() ? 0 : 1;
    }
    if (Matches(arg, {"-STOPMMSSERVICE", "/STOPMMSSERVICE", "-STARTMMSSERVICE", "/STARTMMSSERVICE",
                      "-RESTARTMMSSERVICE", "/RESTARTMMSSERVICE"})) {
      return 0;
    }
    if (Matches(arg, {"-DELETEDATADIR", "/DELETEDATADIR"})) return DeleteDataDirectory();
    if (Matches(arg, {"-INSTALLSERVICE", "/INSTALLSERVICE", "/I", "-I"})) {
      const int ok = InstallGatewayService(1);
      Result(ok ? "Service successfully installed!" : "Service installation failed!", ok);
      return ok ? 0 : 1;
    }
    if (Matches(arg, {"-REMOVESERVICE", "/REMOVESERVICE", "/R", "-R"})) {
      const int ok = RemoveGatewayService(1);
      Result(ok ? "Service successfully removed!" : "Service removal failed!", ok);
      if (!ok) return 1;
      return DeleteDataDirectory();
    }
    std::fprintf(stderr, "tolva: unknown switch %s\n", arg.c_str());
    return 2;
  }
  return -1;
}

ui::SheetSpec BuildSheet() {
  ui::SheetSpec sheet;
  sheet.caption = ProgramTitle();
  sheet.hasHelp = Program().manualPresent;
  Program().oldModemHandler = IsYesText(ReadGatewayIniKey("OldModemHandler", "No"));
  Program().statusDialogEnabled = IsYesText(ReadGatewayIniKey("StatusDialogEnabled", "Yes"));
  sheet.pages.push_back({"Service", &kServiceTemplate, ServicePageDlgProc()});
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

}  // namespace tolva

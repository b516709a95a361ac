// The Debug page: the debug-log switches of the gateway, the relay and
// Lusk, and a View button for each log.
#include <map>
#include <memory>

#include "config/tolva/tolva.h"
#include "outside/halden/halden.h"
#include "platform/file_names.h"

namespace tolva {
namespace {

// Keeps three check boxes in step with the Debug key of three INI files and enables a View button
// for each log file that exists. Opening the page reads the files into the boxes and into a shared
// map; Apply compares the boxes with that map and writes only the differences. A timer looks again
// for log files that have appeared or gone while the page is open. The map is filled at
// kInitDialog, which has to come before the first kApply.
constexpr int kTimerViews = 1;

struct DebugSwitch {
  int box;
  int view;
  const char* section;
};
constexpr DebugSwitch kSwitches[] = {{113, 151, "TOLVA"}, {114, 152, "MIREL"}, {115, 153, "LUSK"}};

// Box 114 falls back to MIREL.INI in the program data directory while no path is set for it. Any
// box other than 113 and 114 gets LUSK.INI, so a new switch needs its own branch here and in
// LogFileOf.
std::string SettingsFileOf(int box) {
  const std::string home = HaldenDirectory(GetProgramDataDirectory);
  if (box == 113) return Program().gatewayIniPath;
  if (box == 114)
    return Program().mirelIniPath.empty() ? home + "MIREL.INI" : Program().mirelIniPath;
  return home + "LUSK.INI";
}

std::string LogFileOf(int view) {
  if (view == 151) return HaldenDirectory(GetDebugLogDirectory) + "SMSDEBUG.LOG";
  if (view == 152) return HaldenDirectory(GetMirelDebugLogDirectory) + "MIRELDEBUG.LOG";
  return HaldenDirectory(GetDebugLogDirectory) + "LUSKDEBUG.LOG";
}

void EnableViews(ui::Dialog& page) {
  for (const DebugSwitch& s : kSwitches) page.Enable(s.view, IsRegularFile(LogFileOf(s.view)) != 0);
}

}  // namespace

ui::DialogProc DebugLogPageDlgProc() {
  // The boxes as last read or written: Apply writes only the boxes the user
  // changed, so that an Apply without edits leaves every file as it is.
  auto stored = std::make_shared<std::map<int, bool>>();
  return [stored](ui::Dialog& page, ui::Message message, int id, intptr_t param) -> intptr_t {
    bool handled = false;
    // Goes first because a notification handled there ends here, with its answer passed back
    // unchanged.
    intptr_t answer = HandlePageNotification(page, message, param, handled);
    if (handled) return answer;
    switch (message) {
      case ui::kInitDialog:
        for (const DebugSwitch& s : kSwitches) {
          char value[260] = "";
          IniFileGetProfileString(SettingsFileOf(s.box).c_str(), s.section, "Debug", "", value,
                                  sizeof value);
          page.SetCheck(s.box, IsYesText(value) != 0);
          (*stored)[s.box] = IsYesText(value) != 0;
        }
        EnableViews(page);
        page.SetTimer(kTimerViews, 5000);
        return 0;
      case ui::kTimer:
        EnableViews(page);
        return 0;
      case ui::kDestroy:
        page.KillTimer(kTimerViews);
        return 0;
      case ui::kCommand:
        for (const DebugSwitch& s : kSwitches) {
          if (id == s.box) PageChanged(page);
          if (id == s.view) ShowLogFile(&page, LogFileOf(s.view));
        }
        return 0;
      case ui::kApply:
        for (const DebugSwitch& s : kSwitches) {
          const bool on = page.IsChecked(s.box);
          // A box whose write failed keeps its old value in the map, so the next Apply tries it
          // again.
          if ((*stored)[s.box] == on) continue;
          ProfileEdit edit{s.section, "Debug", std::nullopt};
          // A box switched off sends an edit without a value instead of writing No.
          if (on) edit.value = "Yes";
          if (IniFileWriteProfileBatch(SettingsFileOf(s.box).c_str(), {edit})) {
            (*stored)[s.box] = on;
          }
        }
        return ui::kNoError;
      default:
        return 0;
    }
  };
}

}  // namespace tolva

// The routines every page shares, and the page conventions.
#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "config/tolva/tolva.h"
#include "core/base/data_dirs.h"
#include "core/base/day_counters.h"
#include "core/queue/queue_count.h"
#include "outside/halden/halden.h"
#include "platform/file_names.h"
#include "platform/process.h"

namespace tolva {

// Created at the first call, so it can be used from any initialiser. The language makes the
// creation thread-safe, but not the fields: those that threads share need their own lock, as
// rememberedTrigger has in triggerMutex.
ProgramState& Program() {
  static ProgramState state;
  return state;
}

std::string ProgramTitle() {
  return std::string(kServiceDisplayName) + " 0.1.0";
}

// Returns 1 when the text was set and 0 when it was left alone. Letter case is ignored, so going
// from "running" to "Running" changes nothing. The current text is cut to 499 characters, so a
// longer new text is set every time.
int SetDlgItemTextIfChanged(ui::Dialog& dialog, int id, std::string_view text) {
  std::string current = dialog.GetText(id).substr(0, 499);
  if (current.size() == text.size() && strncasecmp(current.data(), text.data(), text.size()) == 0) {
    return 0;
  }
  dialog.SetText(id, text);
  return 1;
}

std::string ReadGatewayIniKey(const char* key, const char* def) {
  // The buffer limits a value to 259 characters and the terminator.
  char value[260] = "";
  IniFileGetProfileString(Program().gatewayIniPath.c_str(), "TOLVA", key, def, value, sizeof value);
  return value;
}

std::string GetOutboundQueueDir(const char* subdirectory) {
  const std::string base = GetDirectoryFromKey("QDir", "Q/", 1);
  if (!subdirectory) return base;
  std::string name = subdirectory;
  // Separators become dashes, so the name stays a single directory level: "a:b/c" gives "a-b-c".
  std::replace_if(
      name.begin(), name.end(), [](char c) { return c == ':' || c == '/' || c == '\\'; }, '-');
  const std::string sub = base + name;
  CreateDirectoryShared(sub);
  // When the subdirectory could not be made, the queue's base directory is returned, so the caller
  // still gets a directory to use.
  return IsDirectory(sub) ? sub + "/" : base;
}

uint32_t CountQueuedMessages() {
  const std::string queue = GetOutboundQueueDir();
  if (!IsYesText(ReadGatewayIniKey("CacheQSize")))
    return CountOutboundQueueFiles(queue, RelayQueueFiles::kIncluded);
  // The gauge counts the gateway's own messages, wherever in the queue they
  // lie; only what the relay queued is counted here on top of it.
  uint32_t gauge[kDayCounterSlots];
  ReadDayCounterFile(HaldenDirectory(GetPrivateDataDirectory) + "STATS/SMSQSIZE.CTR", gauge);
  return gauge[0] + CountOutboundQueueFiles(queue, RelayQueueFiles::kOnly);
}

std::string GetAccountDirectory(const char* account) {
  const std::string users = GetDirectoryFromKey("UsersDir", "USERS/", 0);
  // The parent has to exist before the account's own directory can be made below it.
  CreateDirectoryShared(users);
  if (!account) return users;
  const std::string dir = users + account + "/";
  CreateDirectoryShared(dir);
  return dir;
}

void OpenUserManual() {
  if (!Program().manualPresent) return;
  ProcessOptions options;
  // Keeps everything up to the last slash. Without a slash rfind gives npos, the added 1 wraps to
  // 0, and the working directory stays empty.
  options.workingDirectory = Program().manualPath.substr(0, Program().manualPath.rfind('/') + 1);
  StartProcess({"xdg-open", Program().manualPath}, options);
}

int Box(ui::Dialog* owner, std::string_view text, unsigned flags) {
  return ui::Ui().MessageBox(owner, text, ProgramTitle(), flags);
}

// Sets handled for the messages it answers; for the others the page goes on with its own switch.
// For kQueryCancel, 0 lets the sheet close and 1 keeps it open.
intptr_t HandlePageNotification(ui::Dialog& page, ui::Message message, intptr_t param,
                                bool& handled) {
  handled = true;
  switch (message) {
    case ui::kQueryCancel:
      // The other pages are asked only when nothing is pending here; they answer through the
      // kQuerySiblings case below.
      if (!Program().changesPending && page.QuerySiblings(ui::kUnsavedChangesQuery) == 0) {
        return 0;
      }
      return Box(&page, "Exit without saving configuration changes?",
                 ui::kMbIconQuestion | ui::kMbYesNoCancel) == ui::kAnswerYes
                 ? 0
                 : 1;
    case ui::kHelp:
      OpenUserManual();
      return 0;
    case ui::kKillActive:
      return 0;
    case ui::kQuerySiblings:
      return param == ui::kUnsavedChangesQuery && Program().changesPending ? 1 : 0;
    default:
      handled = false;
      return 0;
  }
}

void PageChanged(ui::Dialog& page) {
  page.Changed();
  Program().changesPending = true;
}

// True means go on: nothing was unsaved, the user declined with No or Cancel, or the changes were
// applied. False comes only from a failed ApplySheet.
bool SaveBeforeServiceAction(ui::Dialog& page) {
  if (page.QuerySiblings(ui::kUnsavedChangesQuery) == 0) return true;
  if (Box(&page, "Save configuration changes?", ui::kMbIconQuestion | ui::kMbYesNoCancel) !=
      ui::kAnswerYes) {
    return true;
  }
  return page.ApplySheet();
}

void RunServiceAction(const std::function<void()>& action) {
  ui::Ui().RunBlocking(action);
}

void AskRestartAfterApply(ui::Dialog& page) {
  ProgramState& program = Program();
  if (!program.changesApplied) return;
  // Cleared before the service is looked at, so the questions about unsaved changes end even when
  // the gateway is stopped and no restart is offered.
  program.changesPending = false;
  if (!IsGatewayServiceRunning()) return;
  if (Box(&page,
          "Configuration changes have been applied, do you wish to restart the service for the "
          "changes to take effect?",
          ui::kMbIconQuestion | ui::kMbYesNo) == ui::kAnswerYes) {
    RunServiceAction([] { RestartGatewayService(0); });
    program.changesApplied = false;
  }
}

}  // namespace tolva

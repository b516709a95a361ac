// The Status page, the sheet's first tab: once a second both services'
// state and port troubles, the links' and the relay connections' errors,
// the queue against the alert threshold, the day counters of both services
// and the bound SMPP clients, with the service rows of the Service page.
// It holds no settings; it asks the restart question after an apply.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "config/tolva/templates.h"
#include "config/tolva/tolva.h"
#include "core/base/counter_sums.h"
#include "core/base/link_error_file.h"
#include "core/base/status_block.h"
#include "outside/ardent/ardent.h"
#include "outside/halden/halden.h"
#include "platform/file_names.h"
#include "platform/shared_memory.h"

namespace tolva {
namespace {

constexpr int kTimerRefresh = 1;
constexpr uint32_t kRed = 0xFF0000;
constexpr uint32_t kDefaultColor = 0;
// The limit is for the text as a whole: AppendDetail keeps it below this size, so at most 1023
// characters.
constexpr size_t kDetailsLimit = 1024;

constexpr int kIdGatewayStatus = 1004;
constexpr int kIdRelayStatus = 1015;
constexpr int kIdLinkLabel = 1030;
constexpr int kIdLinkSummary = 1031;
constexpr int kIdLinkDetails = 1032;
constexpr int kIdQueueLabel = 1050;
constexpr int kIdQueueValue = 1051;
constexpr int kIdQueueView = 1052;
constexpr int kIdSmppLabel = 1053;
constexpr int kIdSmppValue = 1054;
constexpr int kIdSmppView = 1055;
constexpr int kIdViewLogFiles = 1060;
// Counter row r: its label kIdCounterBase + 4r, then today, 7 and 30 days.
constexpr int kIdCounterBase = 1100;

// The counter rows: a label and up to two counter kinds added together.
struct CounterRow {
  // A second kind of nullptr means that the row shows a single counter. Refresh skips the null, so
  // the order and number of kinds matter to nothing but the sum.
  const char* label;
  const char* kinds[2];
};
// The row's index gives both its control ids and its place on the page, so inserting a row moves
// the ones after it. The VASP row is the one that adds two counters.
constexpr CounterRow kCounterRows[] = {
    {"SMS Submitted:", {"SMSSUBMIT", nullptr}},
    {"SMS Sent:", {"SMSSENT", nullptr}},
    {"SMS Received:", {"SMSRECEIVED", nullptr}},
    {"SMS Failed:", {"SMSFAILED", nullptr}},
    {"SMS Retried:", {"SMSRETRY", nullptr}},
    {"MMS Processed (User):", {"MMSIN-USER", nullptr}},
    {"MMS Processed (VASP):", {"MMSIN-VASP", "MMSIN-MODEM"}},
    {"MMS Sent (MIREL):", {"MMSOUT-MIREL", nullptr}},
    {"MMS Sent (VASP):", {"MMSOUT-VASP", nullptr}},
    {"MMS Sent (SMTP):", {"MMSOUT-SMTP", nullptr}},
    {"MMS Retrieved (User):", {"MMSRETRIEVED", nullptr}},
};
constexpr int kCounterRowCount = static_cast<int>(sizeof kCounterRows / sizeof kCounterRows[0]);

// The bound SMPP clients' flag files, one per connection.
constexpr const char* kActiveUsersDir = "SMPPData/ActiveUsers/";
// The same directory and pattern that ListBoundClients reads; the two have to change together, or
// the page's count and the clients dialog would look at different files.
constexpr const char* kFlagPattern = "*.FLG";

std::vector<ui::ControlSpec> StatusControls() {
  using ui::ControlKind;
  std::vector<ui::ControlSpec> c = {
      {-1, ControlKind::kLabel, "SMS Gateway Service:", 16, 12, 160, 22},
      {kIdGatewayRunAsService, ControlKind::kCheck, "Run as a service", 180, 10, 130, 24},
      {kIdGatewayStart, ControlKind::kButton, "Start", 316, 8, 56, 26},
      {kIdGatewayStop, ControlKind::kButton, "Stop", 380, 8, 56, 26},
      {kIdGatewayStatus, ControlKind::kLabel, "", 32, 38, 404, 36},
      {kIdRelayLabel, ControlKind::kLabel, "MIREL Service:", 16, 82, 160, 22},
      {kIdRelayRunAsService, ControlKind::kCheck, "Run as a service", 180, 80, 130, 24},
      {kIdRelayStart, ControlKind::kButton, "Start", 316, 78, 56, 26},
      {kIdRelayStop, ControlKind::kButton, "Stop", 380, 78, 56, 26},
      {kIdRelayStatus, ControlKind::kLabel, "", 32, 108, 404, 36},
      {kIdLinkLabel, ControlKind::kLabel, "SMSC/MIREL Status:", 16, 152, 160, 22},
      {kIdLinkSummary, ControlKind::kLabel, "", 180, 152, 256, 22},
      {kIdLinkDetails, ControlKind::kCenteredLabel, "", 32, 176, 404, 84},
      {-1, ControlKind::kLabel, "Today", 226, 268, 66, 20},
      {-1, ControlKind::kLabel, "Last 7", 298, 268, 66, 20},
      {-1, ControlKind::kLabel, "Last 30", 370, 268, 66, 20},
  };
  // Row 2 gets label 1108, cells 1109 to 1111 and y 330. The eleven rows fill the space from 290
  // to 510; a twelfth would reach 530 and run into the queue row at 522.
  for (int r = 0; r < kCounterRowCount; ++r) {
    const int y = 290 + 20 * r;
    const int id = kIdCounterBase + 4 * r;
    c.push_back({id, ControlKind::kLabel, kCounterRows[r].label, 16, y, 200, 20});
    c.push_back({id + 1, ControlKind::kLabel, "", 226, y, 66, 20});
    c.push_back({id + 2, ControlKind::kLabel, "", 298, y, 66, 20});
    c.push_back({id + 3, ControlKind::kLabel, "", 370, y, 66, 20});
  }
  const std::vector<ui::ControlSpec> rest = {
      {kIdQueueLabel, ControlKind::kLabel, "Outbound SMS Queue:", 16, 522, 200, 22},
      {kIdQueueValue, ControlKind::kLabel, "", 226, 522, 138, 22},
      {kIdQueueView, ControlKind::kButton, "View", 380, 520, 56, 26},
      {kIdSmppLabel, ControlKind::kLabel, "SMPP Client Connections:", 16, 554, 200, 22},
      {kIdSmppValue, ControlKind::kLabel, "", 226, 554, 138, 22},
      {kIdSmppView, ControlKind::kButton, "View", 380, 552, 56, 26},
      {kIdViewLogFiles, ControlKind::kButton, "View Log Files", 16, 596, 132, 28},
      {kIdEventLog, ControlKind::kButton, "Event Log", 160, 596, 132, 28},
      {kIdManageAlerts, ControlKind::kButton, "Manage Alerts", 304, 596, 132, 28},
  };
  c.insert(c.end(), rest.begin(), rest.end());
  return c;
}

// The log files the "View Log Files" dialog offers, by kind.
struct LogFilter {
  // The name is shown in the combo together with the pattern, and the pattern alone is used for
  // the search.
  const char* name;
  const char* pattern;
};
// The combo's selection is used directly as an index into this table, so the dialog has to insert
// the entries in this order.
constexpr LogFilter kLogFilters[] = {
    {"Quorlink Log Files", "*.log"},
    {"SMS Out Log Files", "smsout*.log"},
    {"SMS In Files", "smsin*.log"},
    {"SMS Submit Log Files", "smsweb*.log"},
    {"MIREL Log Files", "mirel*.log"},
    {"Debug Logs", "*debug.log"},
    {"All Files", "*.*"},
};
constexpr int kIdLogFilter = 101;
constexpr int kIdLogList = 102;

// Lists the log directory's plain files that match the chosen filter.
void FillLogList(ui::Dialog& dialog) {
  // The old list is cleared before the filter is looked at, so with no filter chosen it ends up
  // empty and does not keep files of an earlier choice.
  dialog.ListClear(kIdLogList);
  const int filter = dialog.ListSelection(kIdLogFilter);
  if (filter < 0) return;
  std::vector<FoundFile> found;
  FindFiles(HaldenDirectory(GetLogDirectory), kLogFilters[filter].pattern, found);
  for (const FoundFile& f : found)
    if (!f.isDirectory) dialog.ListInsert(kIdLogList, -1, f.name);
  // The first file is selected so that View has something to open without a click in the list.
  if (dialog.ListCount(kIdLogList) > 0) dialog.ListSelect(kIdLogList, 0);
}

std::string CounterText(uint32_t value) {
  // Zero becomes a blank cell, which lets the counters that have moved stand out.
  return value == 0 ? std::string() : std::to_string(value);
}

// Appends while the whole stays within the details' limit.
void AppendDetail(std::string& details, const std::string& line) {
  // A line that does not fit is dropped whole, and a shorter one after it may still get in: at
  // 1000 characters a line of 30 is left out, while one of 20 is added.
  if (details.size() + line.size() < kDetailsLimit) details += line;
}

// The errors of the gateway's links and of the relay's outbound
// connections, a line each.
std::string ConnectionErrors() {
  // An empty result means that no error was found, and Refresh builds its summary and colour on
  // that. Links without an error add nothing to the text.
  std::string details;
  for (const std::string& link : ReadLinkNames(500)) {
    const std::string error = ReadLinkErrorText(link.c_str());
    if (!error.empty()) AppendDetail(details, link + " : " + error + "\r\n");
  }
  unsigned char handle[kArdentHandleSize];
  // If the relay's file can't be opened, the links' errors are still returned. The records are
  // read by index until a read fails, and the file is closed only when it was opened.
  if (VASPOutOpenUserFile(handle, kHaldenRead)) {
    char record[kIndexRecordSize];
    for (int i = 0; VASPOutGetUserRecord(handle, i, record); ++i) {
      // The name is at the start of the record. strnlen stops at the buffer's end, so a record
      // with no terminating zero is not read past it.
      const std::string name(record, strnlen(record, sizeof record));
      const std::string error = ReadRelayRouteErrorText(name.c_str());
      if (!error.empty()) AppendDetail(details, "MIREL Route " + name + " : " + error + "\r\n");
    }
    VASPOutCloseUserFile(handle);
  }
  return details;
}

// The status text of a service and whether it is the good one.
std::string ServiceText(bool installed, bool running, const std::string& portError) {
  // The order decides which trouble is shown: a service that is not installed is reported as such
  // before anything is said about running or ports, and a port error counts only for a running
  // service.
  if (!installed) return "Service is NOT Installed";
  if (!running) return "Service is NOT Active";
  // Refresh compares the result with "Service is Active" to choose the colour, so this wording has
  // to be changed in all three places at once; otherwise a healthy service would be shown in red.
  return portError.empty() ? "Service is Active" : "ERROR:  " + portError;
}

// The page's state between messages. One object serves the timer, the commands and the apply
// notice, which is how a flag set by one of them reaches the next Refresh.
struct StatusPage {
  bool boxBusy = false;  // a click on a "Run as a service" box is being handled
  // Set when the sheet applies and used up by the next Refresh, so the restart question is asked
  // outside the apply notice.
  bool applySeen = false;

  void SetColor(ui::Dialog& page, std::initializer_list<int> ids, bool red) {
    for (int id : ids) page.SetItemColor(id, red ? kRed : kDefaultColor);
  }

  // Runs on the timer, at the start and after a service button has done its work. It reads
  // everything afresh, and most labels are set through SetDlgItemTextIfChanged, so a pass without
  // news leaves their text as it is.
  void Refresh(ui::Dialog& page) {
    if (applySeen) {
      // Cleared before the question is asked. Timers tick while a question is open, and a nested
      // Refresh that still found the flag set would ask again.
      applySeen = false;
      AskRestartAfterApply(page);
    }
    // boxBusy goes along so that the rows' refresh knows when a click on a box is still being
    // handled. The rows returned here are the basis for the rest of the pass.
    const ServiceRows rows = RefreshServiceRows(page, boxBusy);
    const bool gatewayActive = rows.gatewayInstalled && rows.gatewayRunning;

    // Links and relay connections, only while the gateway runs.
    if (gatewayActive) {
      const std::string details = ConnectionErrors();
      SetDlgItemTextIfChanged(page, kIdLinkSummary,
                              details.empty() ? "All Connections OK" : "ERROR");
      SetDlgItemTextIfChanged(page, kIdLinkDetails, details);
      SetColor(page, {kIdLinkLabel, kIdLinkSummary, kIdLinkDetails}, !details.empty());
    } else {
      SetDlgItemTextIfChanged(page, kIdLinkSummary, "Service is NOT active");
      SetDlgItemTextIfChanged(page, kIdLinkDetails, "");
      SetColor(page, {kIdLinkLabel, kIdLinkSummary, kIdLinkDetails}, true);
    }

    // The gateway's own state and its ports.
    SharedBlock gatewayBlock;
    // The block is opened only for an active gateway, and blockOpen stands in front of each read
    // from it. Without the block there is no port error to show, and the SMPP row further down is
    // disabled.
    const bool blockOpen = gatewayActive && OpenGatewayStatusBlock(gatewayBlock);
    std::string portError;
    // One port error is shown at a time, the web port's before the SMPP server's.
    if (blockOpen && gatewayBlock.Bytes()[kGatewayStatusWebPortFailed] != 0)
      portError = "Web Port already in use";
    else if (blockOpen && gatewayBlock.Bytes()[kGatewayStatusSmppPortFailed] != 0)
      portError = "SMPP Server Port already in use";
    const std::string gatewayText =
        ServiceText(rows.gatewayInstalled, rows.gatewayRunning, portError);
    SetDlgItemTextIfChanged(page, kIdGatewayStatus, gatewayText);
    SetColor(page, {kIdGatewayStatus}, gatewayText != "Service is Active");

    // The relay's, when Ardent tells; otherwise the text stays.
    if (rows.relayKnown) {
      std::string relayError;
      SharedBlock relayBlock;
      // The relay's block is opened only while the relay runs. If that fails, relayError stays
      // empty and the text follows from the installed and running states alone.
      if (rows.relayRunning && OpenSharedBlock(GetStatusBlockName(kRelayStatusBlockBase),
                                               kStatusBlockBytes, relayBlock)) {
        if (relayBlock.Bytes()[kRelayStatusWebPortFailed] != 0)
          relayError = "HTTP Port already in use";
        else if (relayBlock.Bytes()[kRelayStatusSmtpPortFailed] != 0)
          relayError = "SMTP Port already in use";
      }
      const std::string relayText = ServiceText(rows.relayInstalled, rows.relayRunning, relayError);
      SetDlgItemTextIfChanged(page, kIdRelayStatus, relayText);
      SetColor(page, {kIdRelayStatus}, relayText != "Service is Active");
    }

    // The queue, counted by the watcher, against the alert threshold.
    const uint32_t queued = Program().outboundQueueSize;
    // The threshold is read on each pass, so a new setting takes effect without reopening the
    // page. A missing or non-numeric key gives 0, which turns the colouring off. With 100, a queue
    // of 100 keeps the default colour and 101 turns it red.
    const unsigned long threshold =
        std::strtoul(ReadGatewayIniKey("AlertEMailQueueSize").c_str(), nullptr, 10);
    SetDlgItemTextIfChanged(page, kIdQueueValue, queued == 0 ? "Empty" : std::to_string(queued));
    SetColor(page, {kIdQueueLabel, kIdQueueValue}, threshold != 0 && threshold < queued);

    for (int r = 0; r < kCounterRowCount; ++r) {
      CounterSums sums;
      // Sums the row's kinds for each of the three periods. For the VASP row, 5 from one counter
      // and 2 from the other show as 7.
      for (const char* kind : kCounterRows[r].kinds) {
        if (!kind) continue;
        const CounterSums one = ReadCounterSums(kind);
        sums.today += one.today;
        sums.week += one.week;
        sums.month += one.month;
      }
      const int id = kIdCounterBase + 4 * r;
      SetDlgItemTextIfChanged(page, id + 1, CounterText(sums.today));
      SetDlgItemTextIfChanged(page, id + 2, CounterText(sums.week));
      SetDlgItemTextIfChanged(page, id + 3, CounterText(sums.month));
    }

    // Bound SMPP clients while the gateway's SMPP server listens.
    const bool smpp = blockOpen && gatewayBlock.Bytes()[kGatewayStatusSmppListening] != 0;
    for (int id : {kIdSmppLabel, kIdSmppValue, kIdSmppView}) page.Enable(id, smpp);
    // The value stays blank while the SMPP server is not listening; a listening server without
    // clients shows "0". The two cases can thus be told apart.
    std::string clients;
    if (smpp) {
      std::vector<FoundFile> found;
      FindFiles(HaldenDirectory(GetPrivateDataDirectory) + kActiveUsersDir, kFlagPattern, found);
      size_t count = 0;
      // Counts connections, not accounts, so two connections of one account count as 2. No flag is
      // deleted here, as that is done by ListBoundClients when the clients dialog is open.
      for (const FoundFile& f : found) count += f.isDirectory ? 0 : 1;
      clients = std::to_string(count);
    }
    page.SetText(kIdSmppValue, clients);
  }

  intptr_t Command(ui::Dialog& page, int id) {
    const bool isBox = id == kIdGatewayRunAsService || id == kIdRelayRunAsService;
    // Timers tick while a question is open; the box keeps the user's click
    // until the handler is done.
    if (isBox) boxBusy = true;
    // The service buttons are offered the id first. Only an answer of kNotMine lets it go on to
    // the page's own buttons below.
    const ServiceClick click = HandleServiceButton(page, id);
    if (isBox) boxBusy = false;
    // boxBusy is already cleared at this point, so this pass may set the boxes to the services'
    // real state. It also spares the user the wait for the next tick after a start or stop.
    if (click == ServiceClick::kDone) Refresh(page);
    if (click != ServiceClick::kNotMine) return 0;
    if (id == kIdViewLogFiles) ShowLogFiles(&page);
    if (id == kIdQueueView) ShowOutboundQueue(&page);
    if (id == kIdSmppView) ShowSMPPClients(&page);
    return 0;
  }
};

}  // namespace

const ui::DialogTemplate kLogFilesTemplate{
    "DIALOG_LOGFILES",
    "View Log Files",
    420,
    330,
    {
        {-1, ui::ControlKind::kLabel, "Files of type:", 16, 16, 110, 22},
        {kIdLogFilter, ui::ControlKind::kCombo, "", 130, 12, 274, 26},
        {kIdLogList, ui::ControlKind::kList, "", 16, 48, 388, 230},
    },
    "View",
    "Cancel"};

// The log files of the log directory by kind; a file chosen opens in the
// program's own read-only viewer (nothing outside is started).
ui::DialogProc LogFilesDlgProc() {
  return [](ui::Dialog& dialog, ui::Message message, int id, intptr_t param) -> intptr_t {
    switch (message) {
      case ui::kInitDialog:
        // The entries are added in table order, which keeps the combo's index equal to the
        // filter's index in FillLogList.
        for (const LogFilter& f : kLogFilters)
          dialog.ListInsert(kIdLogFilter, -1, std::string(f.name) + " (" + f.pattern + ")");
        dialog.ListSelect(kIdLogFilter, 0);
        // The first list is filled by an explicit call, so it does not depend on whether selecting
        // an entry from code sends a change notice.
        FillLogList(dialog);
        return 0;
      case ui::kCommand:
        // The combo can report more than a changed selection, so param is checked as well;
        // refilling on another notice would throw away the user's choice in the list.
        if (id == kIdLogFilter && param == ui::kSelChange) {
          FillLogList(dialog);
        } else if (id == ui::kIdOk || (id == kIdLogList && param == ui::kDoubleClicked)) {
          const int chosen = dialog.ListSelection(kIdLogList);
          if (chosen >= 0)
            ShowLogFile(&dialog,
                        HaldenDirectory(GetLogDirectory) + dialog.ListText(kIdLogList, chosen));
        } else if (id == ui::kIdCancel) {
          dialog.EndDialog(0);
        }
        return 0;
      default:
        return 0;
    }
  };
}

void ShowLogFiles(ui::Dialog* parent) {
  ui::Ui().DialogBox(kLogFilesTemplate, LogFilesDlgProc(), parent);
}

// StatusControls runs while the program's static objects are being set up. It can rely on
// kCounterRows there, because a constexpr table is ready before any such code runs.
const ui::DialogTemplate kStatusTemplate{"DIALOG_STATUS", "Service", 452, 636, StatusControls()};

ui::DialogProc StatusPageDlgProc() {
  // The state is held by a shared pointer so that copies of the returned procedure work on the
  // same flags. With a separate copy, an applySeen set in one could be missed by the other.
  auto state = std::make_shared<StatusPage>();
  return [state](ui::Dialog& page, ui::Message message, int id, intptr_t param) -> intptr_t {
    bool handled = false;
    // Page notifications are looked at first, and one that is handled ends here with its own
    // answer, without reaching the switch.
    intptr_t answer = HandlePageNotification(page, message, param, handled);
    if (handled) return answer;
    switch (message) {
      case ui::kInitDialog:
        page.SetTimer(kTimerRefresh, 1000);
        // Fills the page at once; the timer alone would leave the labels blank for the first
        // second.
        state->Refresh(page);
        return 0;
      case ui::kTimer:
        state->Refresh(page);
        return 0;
      case ui::kDestroy:
        page.KillTimer(kTimerRefresh);
        return 0;
      case ui::kCommand:
        return state->Command(page, id);
      case ui::kApply:
        // changesApplied is set only when something was pending, so an apply without changes does
        // not mark any. The question itself is left to the next Refresh, at most about a second
        // later, and the sheet gets its answer straight away.
        if (Program().changesPending) Program().changesApplied = true;
        state->applySeen = true;
        return ui::kNoError;
      default:
        return 0;
    }
  };
}

}  // namespace tolva

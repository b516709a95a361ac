// The Event Log dialog (the services' own entries, newest first) and the
// E-Mail System Alerts dialog.
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "config/tolva/tolva.h"
#include "outside/halden/halden.h"
#include "platform/clock.h"
#include "platform/event_log.h"

namespace tolva {
namespace {

// Runs two independent dialogs. The first lists event records of one source and polls for more on
// a timer, carrying its place in the log in gReadPosition from one refresh to the next. The second
// loads the e-mail alert keys of the gateway's INI file into its controls and writes them back in
// one batch on OK. In both, opening the dialog sets up the state that the later messages rely on.
constexpr int kTimerRefresh = 1;
constexpr const char* kEventSource = "Quorlink";

// Program-wide: the next record to read; 0 starts at the oldest.
uint32_t gReadPosition = 0;

// Every number is padded with zeros, so the stamps line up in the list: 9:05:07 is shown as
// 09:05:07. A type that is neither error nor warning is shown as Info.
std::string EventLine(const EventLogRecord& record) {
  const LocalTime t = ToLocalTime(record.timeGenerated);
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d:%02d:%02d - ", t.year, t.month, t.day,
                t.hour, t.minute, t.second);
  const char* kind = record.type == kEventTypeError     ? "Error: "
                     : record.type == kEventTypeWarning ? "Warning: "
                                                        : "Info: ";
  return std::string(stamp) + kind + record.text;
}

void RefreshEvents(ui::Dialog& dialog) {
  const std::string dir = HaldenDirectory(GetPrivateDataDirectory);
  std::vector<EventLogRecord> records;
  // Position 0 is turned into record 1, the first one asked for. On failure the position stays as
  // it was, so the next refresh asks for the same records.
  if (ReadEventLogEntries(dir, gReadPosition == 0 ? 1 : gReadPosition, records) < 0) {
    // Said at every refresh while the log stays unreadable.
    Box(&dialog, "Unable to open event log", ui::kMbIconError);
    return;
  }
  for (const EventLogRecord& record : records) {
    // Each line goes in at index 0, which puts later records above earlier ones. The source is
    // tested first, so a record of another source never reaches ListInsert.
    if (strcasecmp(record.source.c_str(), kEventSource) == 0 &&
        dialog.ListInsert(101, 0, EventLine(record)) < 0) {
      ui::Ui().MessageBox(&dialog,
                          "Too many events.  Please use Windows Event Log viewer to view all "
                          "events.",
                          "Warning", 0);
      // The refused record is read again at the next refresh.
      return;
    }
    // Moves on past records of other sources too, so they are not read again. After record 41 the
    // next refresh starts at 42.
    gReadPosition = record.recordNumber + 1;
  }
}

}  // namespace

ui::DialogProc EventLogDlgProc() {
  return [](ui::Dialog& dialog, ui::Message message, int id, intptr_t) -> intptr_t {
    switch (message) {
      case ui::kInitDialog:
        // The position outlives the dialog, while a newly opened dialog needs its list filled from
        // the start of the log.
        gReadPosition = 0;
        RefreshEvents(dialog);
        dialog.SetTimer(kTimerRefresh, 5000);
        return 0;
      case ui::kTimer:
        RefreshEvents(dialog);
        return 0;
      case ui::kDestroy:
        dialog.KillTimer(kTimerRefresh);
        return 0;
      case ui::kCommand:
        if (id == ui::kIdOk || id == ui::kIdCancel) {
          dialog.EndDialog(id == ui::kIdOk ? 1 : 0);
        } else if (id == 102) {
          // Only this system's own log is cleared: other programs' entries
          // are never in it.
          if (Box(&dialog,
                  "This will clear all events from the event log of Quorlink.\r\n\r\nContinue?",
                  ui::kMbIconQuestion | ui::kMbYesNo) != ui::kAnswerYes) {
            return 0;
          }
          // The log is cleared before the list, so a failure leaves both the shown lines and the
          // read position as they were.
          if (!ClearEventLog(HaldenDirectory(GetPrivateDataDirectory))) {
            Box(&dialog, "Unable to open event log", ui::kMbIconError);
            return 0;
          }
          dialog.ListClear(101);
          // Has to be reset before the refresh, which would otherwise go on from the position
          // reached in the log before it was cleared.
          gReadPosition = 0;
          RefreshEvents(dialog);
        }
        return 0;
      default:
        return 0;
    }
  };
}

namespace {

// Derives the enabled state of the controls from boxes 101 and 109, and so has to run after either
// changes. With 101 on and 109 off, 102 to 109 are enabled while 110 and 111 are not.
void ApplyAlertRules(ui::Dialog& dialog) {
  const bool on = dialog.IsChecked(101);
  for (int id = 102; id <= 109; ++id) dialog.Enable(id, on);
  const bool queue = on && dialog.IsChecked(109);
  dialog.Enable(110, queue);
  dialog.Enable(111, queue);
}

}  // namespace

ui::DialogProc AlertsDlgProc() {
  return [](ui::Dialog& dialog, ui::Message message, int id, intptr_t) -> intptr_t {
    if (message == ui::kInitDialog) {
      const std::string recipient = ReadGatewayIniKey("AlertEMailRecip");
      // No key holds the main switch itself: it counts as on when a recipient is stored.
      dialog.SetCheck(101, !recipient.empty());
      dialog.SetText(103, recipient);
      dialog.SetText(105, ReadGatewayIniKey("AlertEMailSender"));
      const std::pair<int, const char*> kinds[] = {{106, "AlertEMailSendInfo"},
                                                   {107, "AlertEMailSendWarning"},
                                                   {108, "AlertEMailSendError"}};
      for (const auto& [box, key] : kinds) {
        const std::string value = ReadGatewayIniKey(key);
        // An absent or empty key means that this kind of alert is sent.
        dialog.SetCheck(box, value.empty() ? true : IsYesText(value) != 0);
      }
      const unsigned long threshold =
          std::strtoul(ReadGatewayIniKey("AlertEMailQueueSize").c_str(), nullptr, 10);
      // An empty or non-numeric key gives 0, which is shown as the box being off; 25 checks the
      // box and fills in 25.
      dialog.SetCheck(109, threshold != 0);
      if (threshold != 0) dialog.SetText(111, std::to_string(threshold));
      ApplyAlertRules(dialog);
      return 0;
    }
    if (message != ui::kCommand) return 0;
    switch (id) {
      case 101:
      case 109:
        ApplyAlertRules(dialog);
        // Queue size alerts need warning alerts, so box 107 is switched on with them; case 107
        // below keeps it from being switched off again.
        if (dialog.IsChecked(101) && dialog.IsChecked(109)) dialog.SetCheck(107, true);
        return 0;
      case 107:
        if (!dialog.IsChecked(107) && dialog.IsChecked(109)) {
          Box(&dialog, "Warning alerts must be enabled to support queue size alerts",
              ui::kMbIconWarning);
          dialog.SetCheck(107, true);
        }
        return 0;
      case ui::kIdCancel:
        dialog.EndDialog(0);
        return 0;
      case ui::kIdOk: {
        // An edit without a value stands for both a switched-off and an empty field. Switching off
        // 101 therefore drops the recipient, and the dialog opens with 101 off the next time.
        auto keep = [](bool on, std::string value) -> std::optional<std::string> {
          if (!on || value.empty()) return std::nullopt;
          return value;
        };
        // Matches the way the boxes are loaded: a checked box needs no value because absence is
        // read as Yes, so only No is ever written.
        auto kind = [&](int box) -> std::optional<std::string> {
          if (dialog.IsChecked(box)) return std::nullopt;
          return std::string("No");
        };
        const unsigned long threshold = std::strtoul(dialog.GetText(111).c_str(), nullptr, 10);
        // The sender is kept even with alerts switched off, unlike the recipient. A threshold of 0
        // is sent without a value, so box 109 is off when the dialog is next opened.
        IniFileWriteProfileBatch(
            Program().gatewayIniPath.c_str(),
            {{"TOLVA", "AlertEMailRecip", keep(dialog.IsChecked(101), dialog.GetText(103))},
             {"TOLVA", "AlertEMailSender", keep(true, dialog.GetText(105))},
             {"TOLVA", "AlertEMailSendInfo", kind(106)},
             {"TOLVA", "AlertEMailSendWarning", kind(107)},
             {"TOLVA", "AlertEMailSendError", kind(108)},
             {"TOLVA", "AlertEMailQueueSize",
              keep(dialog.IsChecked(109) && threshold != 0, std::to_string(threshold))}});
        dialog.EndDialog(1);
        return 0;
      }
      default:
        return 0;
    }
  };
}

}  // namespace tolva

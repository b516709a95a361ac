// The Service page: the gateway's and the relay's run-as-service boxes,
// their Start and Stop, the event log and the alert settings.  The relay's
// row works through Ardent's service calls, bound at start.  The rows and
// their buttons are the Status page's too.
#include <memory>

#include "config/tolva/templates.h"
#include "config/tolva/tolva.h"
#include "core/base/status_block.h"
#include "platform/service_manager.h"
#include "platform/shared_memory.h"

namespace tolva {
namespace {

constexpr int kTimerRefresh = 1;

struct ServicePage {
  // Keeps the box from coming back with each timer tick. It is cleared only when a click on the
  // gateway's run-as-service box has been carried through, so a plain Stop and Start does not show
  // the message again.
  bool webPortAlertShown = false;

  // Runs at page start, on every timer tick and after a finished button action. It passes false
  // for boxBusy, so the check boxes follow the real state of the services.
  void Refresh(ui::Dialog& page) {
    const ServiceRows rows = RefreshServiceRows(page, false);
    if (rows.gatewayRunning && !webPortAlertShown) {
      SharedBlock block;
      if (OpenGatewayStatusBlock(block)) {
        const bool portInUse = block.Bytes()[kGatewayStatusWebPortFailed] != 0;
        // Closed before the message box, which may stay open for long; the block is not held
        // meanwhile.
        block.Close();
        if (portInUse) {
          // Set before the box opens, since timer ticks that arrive while it is up would otherwise
          // open further boxes.
          webPortAlertShown = true;
          Box(&page,
              "Gateway is not active.  Port number for web interface in use by another "
              "application.\r\n\r\nPlease change the port number on the Web page of this dialog.",
              ui::kMbIconError);
        }
      }
    }
  }

  // Only kDone refreshes at once. After kAbandoned a box the user has toggled stays as it is until
  // the next timer tick sets it back to the real state.
  intptr_t Command(ui::Dialog& page, int id) {
    switch (HandleServiceButton(page, id)) {
      case ServiceClick::kDone:
        if (id == kIdGatewayRunAsService) webPortAlertShown = false;
        Refresh(page);
        return 0;
      case ServiceClick::kAbandoned:
        return 0;
      case ServiceClick::kNotMine:
        break;
    }
    return 0;
  }
};

}  // namespace

// With boxBusy true the check boxes are left alone, while the Start and Stop buttons are still
// brought up to date. The result lets the caller act on the same answers without asking again.
ServiceRows RefreshServiceRows(ui::Dialog& page, bool boxBusy) {
  // One question to the manager a refresh (under systemd each is a run of
  // systemctl), read as IsGatewayServiceInstalled and
  // IsGatewayServiceRunning read it.
  const ServiceStatus status = Services().Query(kGatewayServiceName);
  ServiceRows rows;
  // Denied access counts as not installed, which greys both Start and Stop below.
  rows.gatewayInstalled = status.installed && !status.accessDenied;
  rows.gatewayRunning = rows.gatewayInstalled && status.Active();
  // The box is set only when it differs from the service's state, so an ordinary refresh leaves it
  // untouched.
  if (!boxBusy && page.IsChecked(kIdGatewayRunAsService) != rows.gatewayInstalled) {
    page.SetCheck(kIdGatewayRunAsService, rows.gatewayInstalled);
  }
  // While the service is installed exactly one of Stop and Start is enabled; otherwise neither is.
  page.Enable(kIdGatewayStop, rows.gatewayInstalled && rows.gatewayRunning);
  page.Enable(kIdGatewayStart, rows.gatewayInstalled && !rows.gatewayRunning);
  // The relay: its row follows Ardent's service control; without it the
  // relay counts as not installed and the row is greyed.
  const ArdentLibrary* ardent = Program().ardent;
  // The library may be absent, or present without these two calls, so each pointer is tested
  // before use.
  if (ardent && ardent->IsMirelServiceInstalled && ardent->IsMirelServiceActive) {
    rows.relayKnown = true;
    rows.relayInstalled = ardent->IsMirelServiceInstalled() != 0;
    // The second call is made only for an installed relay, so running always implies installed.
    rows.relayRunning = rows.relayInstalled && ardent->IsMirelServiceActive() != 0;
    if (!boxBusy && page.IsChecked(kIdRelayRunAsService) != rows.relayInstalled) {
      page.SetCheck(kIdRelayRunAsService, rows.relayInstalled);
    }
    page.Enable(kIdRelayLabel, true);
    page.Enable(kIdRelayRunAsService, true);
    page.Enable(kIdRelayStop, rows.relayInstalled && rows.relayRunning);
    page.Enable(kIdRelayStart, rows.relayInstalled && !rows.relayRunning);
  } else {
    if (!boxBusy && page.IsChecked(kIdRelayRunAsService))
      page.SetCheck(kIdRelayRunAsService, false);
    for (int id : {kIdRelayLabel, kIdRelayRunAsService, kIdRelayStart, kIdRelayStop}) {
      page.Enable(id, false);
    }
  }
  return rows;
}

// Does the work behind one button and tells the page what to do next: kDone asks for a refresh,
// kAbandoned means nothing was carried out, and kNotMine leaves the id to the caller.
ServiceClick HandleServiceButton(ui::Dialog& page, int id) {
  const ArdentLibrary* ardent = Program().ardent;
  switch (id) {
    case kIdGatewayRunAsService:
      // The box has already changed when the click arrives, so its state is the wish: checked
      // means install, cleared means remove.
      if (page.IsChecked(kIdGatewayRunAsService)) {
        // This fails only when applying the sheet fails. A user who declines to save still gets
        // the installation, with the settings last saved.
        if (!SaveBeforeServiceAction(page)) return ServiceClick::kAbandoned;
        RunServiceAction([] { InstallGatewayService(0); });
      } else if (ui::Ui().MessageBox(&page, "Are you sure?", "Remove Service",
                                     ui::kMbDefButton2 | ui::kMbIconQuestion |
                                         ui::kMbYesNoCancel) == ui::kAnswerYes) {
        RunServiceAction([] { RemoveGatewayService(0); });
      }
      // Also reached when the removal was declined. The refresh that follows finds the service
      // still installed and checks the box again.
      return ServiceClick::kDone;
    case kIdGatewayStart:
      if (!page.IsChecked(kIdGatewayRunAsService)) return ServiceClick::kAbandoned;
      if (!SaveBeforeServiceAction(page)) return ServiceClick::kAbandoned;
      RunServiceAction([] { StartGatewayService(0); });
      return ServiceClick::kDone;
    case kIdGatewayStop:
      if (!page.IsChecked(kIdGatewayRunAsService)) return ServiceClick::kAbandoned;
      // Stopping does not ask to save, unlike Start and install, where the gateway is about to
      // read its settings.
      RunServiceAction([] { StopGatewayService(0); });
      return ServiceClick::kDone;
    case kIdRelayRunAsService:
      // Without the library there is nothing to call. The lambdas below capture the pointer by
      // value, so they do not depend on this function's local variable.
      if (!ardent) return ServiceClick::kAbandoned;
      if (page.IsChecked(kIdRelayRunAsService)) {
        if (!SaveBeforeServiceAction(page)) return ServiceClick::kAbandoned;
        RunServiceAction([ardent] { ardent->InstallMirelService(0); });
      } else if (ui::Ui().MessageBox(&page, "Are you sure?", "Remove Service",
                                     ui::kMbDefButton2 | ui::kMbIconQuestion |
                                         ui::kMbYesNoCancel) == ui::kAnswerYes) {
        RunServiceAction([ardent] { ardent->RemoveMirelService(0); });
      }
      return ServiceClick::kDone;
    case kIdRelayStart:
      if (!ardent || !page.IsChecked(kIdRelayRunAsService)) return ServiceClick::kAbandoned;
      if (!SaveBeforeServiceAction(page)) return ServiceClick::kAbandoned;
      RunServiceAction([ardent] { ardent->StartMirelService(0); });
      return ServiceClick::kDone;
    case kIdRelayStop:
      if (!ardent || !page.IsChecked(kIdRelayRunAsService)) return ServiceClick::kAbandoned;
      RunServiceAction([ardent] { ardent->StopMirelService(0); });
      return ServiceClick::kDone;
    case kIdEventLog:
      // The dialog has closed by the time kDone is returned, so the refresh shows whatever changed
      // while it was open.
      ui::Ui().DialogBox(kEventTemplate, EventLogDlgProc(), &page);
      return ServiceClick::kDone;
    case kIdManageAlerts:
      ui::Ui().DialogBox(kAlertTemplate, AlertsDlgProc(), &page);
      return ServiceClick::kDone;
    default:
      return ServiceClick::kNotMine;
  }
}

ui::DialogProc ServicePageDlgProc() {
  // Held by shared pointer so that copies of the returned procedure use one ServicePage, and with
  // it one webPortAlertShown.
  auto state = std::make_shared<ServicePage>();
  return [state](ui::Dialog& page, ui::Message message, int id, intptr_t param) -> intptr_t {
    bool handled = false;
    // The conventions common to all pages go first; only what they leave unhandled reaches the
    // switch.
    intptr_t answer = HandlePageNotification(page, message, param, handled);
    if (handled) return answer;
    switch (message) {
      case ui::kInitDialog:
        page.SetTimer(kTimerRefresh, 1000);
        // Fills the rows at once; the first timer tick would come a second later.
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
        // Nothing on this page is written to the ini file. It only passes on that pending changes
        // have been applied, which AskRestartAfterApply looks for.
        if (Program().changesPending) Program().changesApplied = true;
        return ui::kNoError;
      default:
        return 0;
    }
  };
}

}  // namespace tolva

// The Service page: the gateway's and the relay's run-as-service boxes,
// their Start and Stop, the event log and the alert settings.  The relay's
// row works through Ardent's service calls, bound at start.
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
  bool webPortAlertShown = false;

  void Refresh(ui::Dialog& page) {
    // One question to the manager a tick (under systemd each is a run of
    // systemctl), read as IsGatewayServiceInstalled and
    // IsGatewayServiceRunning read it.
    const ServiceStatus status = Services().Query(kGatewayServiceName);
    const bool installed = status.installed && !status.accessDenied;
    if (page.IsChecked(kIdGatewayRunAsService) != installed) {
      page.SetCheck(kIdGatewayRunAsService, installed);
    }
    const bool running = installed && status.Active();
    page.Enable(kIdGatewayStop, installed && running);
    page.Enable(kIdGatewayStart, installed && !running);
    // The relay: its row follows Ardent's service control.  Until that is
    // there the relay counts as not installed and the row is greyed,
    // whatever lies beside this program.
    const ArdentLibrary* ardent = Program().ardent;
    if (ardent && ardent->IsMirelServiceInstalled && ardent->IsMirelServiceActive) {
      const bool relayInstalled = ardent->IsMirelServiceInstalled() != 0;
      if (page.IsChecked(kIdRelayRunAsService) != relayInstalled) {
        page.SetCheck(kIdRelayRunAsService, relayInstalled);
      }
      const bool relayRunning = relayInstalled && ardent->IsMirelServiceActive() != 0;
      page.Enable(kIdRelayLabel, true);
      page.Enable(kIdRelayRunAsService, true);
      page.Enable(kIdRelayStop, relayInstalled && relayRunning);
      page.Enable(kIdRelayStart, relayInstalled && !relayRunning);
    } else {
      if (page.IsChecked(kIdRelayRunAsService)) page.SetCheck(kIdRelayRunAsService, false);
      for (int id : {kIdRelayLabel, kIdRelayRunAsService, kIdRelayStart, kIdRelayStop}) {
        page.Enable(id, false);
      }
    }
    if (running && !webPortAlertShown) {
      SharedBlock block;
      if (OpenGatewayStatusBlock(block)) {
        const bool portInUse = block.Bytes()[kGatewayStatusWebPortFailed] != 0;
        block.Close();
        if (portInUse) {
          webPortAlertShown = true;
          Box(&page,
              "Gateway is not active.  Port number for web interface in use by another "
              "application.\r\n\r\nPlease change the port number on the Web page of this dialog.",
              ui::kMbIconError);
        }
      }
    }
  }

  intptr_t Command(ui::Dialog& page, int id) {
    switch (id) {
      case kIdGatewayRunAsService:
        if (page.IsChecked(kIdGatewayRunAsService)) {
          if (!SaveBeforeServiceAction(page)) return 0;
          RunServiceAction([] { InstallGatewayService(0); });
        } else if (ui::Ui().MessageBox(&page, "Are you sure?", "Remove Service",
                                       ui::kMbDefButton2 | ui::kMbIconQuestion |
                                           ui::kMbYesNoCancel) == ui::kAnswerYes) {
          RunServiceAction([] { RemoveGatewayService(0); });
        }
        webPortAlertShown = false;
        Refresh(page);
        return 0;
      case kIdGatewayStart:
        if (!page.IsChecked(kIdGatewayRunAsService)) return 0;
        if (!SaveBeforeServiceAction(page)) return 0;
        RunServiceAction([] { StartGatewayService(0); });
        Refresh(page);
        return 0;
      case kIdGatewayStop:
        if (!page.IsChecked(kIdGatewayRunAsService)) return 0;
        RunServiceAction([] { StopGatewayService(0); });
        Refresh(page);
        return 0;
      case kIdRelayRunAsService: {
        const ArdentLibrary* ardent = Program().ardent;
        if (!ardent) return 0;
        if (page.IsChecked(kIdRelayRunAsService)) {
          if (!SaveBeforeServiceAction(page)) return 0;
          RunServiceAction([ardent] { ardent->InstallMirelService(0); });
        } else if (ui::Ui().MessageBox(&page, "Are you sure?", "Remove Service",
                                       ui::kMbDefButton2 | ui::kMbIconQuestion |
                                           ui::kMbYesNoCancel) == ui::kAnswerYes) {
          RunServiceAction([ardent] { ardent->RemoveMirelService(0); });
        }
        Refresh(page);
        return 0;
      }
      case kIdRelayStart: {
        const ArdentLibrary* ardent = Program().ardent;
        if (!ardent || !page.IsChecked(kIdRelayRunAsService)) return 0;
        if (!SaveBeforeServiceAction(page)) return 0;
        RunServiceAction([ardent] { ardent->StartMirelService(0); });
        Refresh(page);
        return 0;
      }
      case kIdRelayStop: {
        const ArdentLibrary* ardent = Program().ardent;
        if (!ardent || !page.IsChecked(kIdRelayRunAsService)) return 0;
        RunServiceAction([ardent] { ardent->StopMirelService(0); });
        Refresh(page);
        return 0;
      }
      case kIdEventLog:
        ui::Ui().DialogBox(kEventTemplate, EventLogDlgProc(), &page);
        return 0;
      case kIdManageAlerts:
        ui::Ui().DialogBox(kAlertTemplate, AlertsDlgProc(), &page);
        return 0;
      default:
        return 0;
    }
  }
};

}  // namespace

ui::DialogProc ServicePageDlgProc() {
  auto state = std::make_shared<ServicePage>();
  return [state](ui::Dialog& page, ui::Message message, int id, intptr_t param) -> intptr_t {
    bool handled = false;
    intptr_t answer = HandlePageNotification(page, message, param, handled);
    if (handled) return answer;
    switch (message) {
      case ui::kInitDialog:
        page.SetTimer(kTimerRefresh, 1000);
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
        if (Program().changesPending) Program().changesApplied = true;
        return ui::kNoError;
      default:
        return 0;
    }
  };
}

}  // namespace tolva

// The modem branch of a link thread, in its least form (modem_link.h).
#include "gateway/links/modem_link.h"

#include <string>
#include <vector>

#include "core/base/debug_log.h"
#include "core/base/gateway_settings.h"
#include "core/base/thread_table.h"
#include "gateway/links/link_settings.h"
#include "gateway/links/link_threads.h"
#include "gateway/links/modem_device.h"
#include "gateway/links/modem_receive.h"
#include "platform/clock.h"

namespace {

constexpr char kRealm[] = "ThreadProcessModem";
// The poll buffer: 64 KB for the replies, a little room beyond.
constexpr size_t kPollBufferSize = 65552;
constexpr size_t kPollReplySize = 65536;
constexpr int kCommandSeconds = 30;

struct ModemBranch {
  ModemLinkSettings settings;
};

void ModemReloadCheck(LinkThreadState& link, void* context) {
  auto* branch = static_cast<ModemBranch*>(context);
  if (!link.restart &&
      CheckReloadModemSet(static_cast<int>(link.linkNumber), link.linkName, branch->settings) != 0)
    link.restart = true;
  CommonReloadChecks(link);
}

// One command that must be answered "OK".  Result "" or the link event.
std::string Initialise(ModemHandle& modem, const char* command, const char* notSent,
                       const char* notAnswered, const char* refused,
                       ModemReceiveContext& context) {
  char reply[2048];
  if (!SendModemCommand(modem, command)) return notSent;
  if (ReceiveModemResponse(modem, reply, sizeof reply, nullptr, kCommandSeconds, false,
                           context) == 0)
    return notAnswered;
  if (!ModemResponseOK(reply)) return refused;
  return "";
}

// Serves the open modem until a poll fails, a restart is due or the
// service stops.  Result "" or the failure text.
std::string ServeModem(LinkThreadState& link, ModemBranch& branch, ModemHandle& modem,
                       ModemReceiveContext& context) {
  std::vector<char> buffer(kPollBufferSize);
  unsigned pollNumber = 0;
  bool pollDue = true;
  uint32_t lastPoll = GetTickCount32();
  uint32_t lastCheck = GetTickCount32();
  bool newMessage = false;
  context.newMessage = &newMessage;
  while (!LinkServiceStopping() && !link.restart) {
    if (newMessage) {
      newMessage = false;
      pollDue = true;
    }
    if (branch.settings.receiveSMS &&
        (pollDue || TicksSince(lastPoll) > branch.settings.receivePoll)) {
      pollDue = false;
      lastPoll = GetTickCount32();
      if (!ModemReceiveMessages(modem, link.linkName.c_str(), pollNumber++,
                                context.receivingNumber.c_str(), buffer.data(), kPollReplySize,
                                false, branch.settings, context))
        return "Modem Failure -- Error polling the modem for received messages";
    }
    if (SleepUnlessStopping(100)) break;
    if (TicksSince(lastCheck) >= 1000) {
      lastCheck = GetTickCount32();
      ModemReloadCheck(link, &branch);
    }
  }
  return "";
}

}  // namespace

void RunModemLink(LinkThreadState& link) {
  ModemBranch branch;
  LoadModemSet(link.linkName, branch.settings);
  // Until the link learns its modem's storages: "SM" and "ME".
  branch.settings.storageSMUsable = 1;
  branch.settings.storageMEUsable = 1;
  link.failures = 0;
  TapiLineApp tapi;
  time_t lastReceive = 0;
  while (!LinkServiceStopping() && !link.restart) {
    DebugLog(kRealm, "Re-initializing modem:  %s ...", link.linkName.c_str());
    if (!gSettings.useGlobalTAPI) InitTAPIThread(tapi);
    ModemReceiveContext context;
    context.linkName = link.linkName;
    context.receivingNumber = branch.settings.phoneNumber;
    context.lastReceive = &lastReceive;
    uint32_t line = 0, call = 0;
    ModemHandle modem = OpenDevice(link.linkName.c_str(), tapi, line, call,
                                   branch.settings.pin.c_str(), context);
    std::string failure;
    if (!modem.IsOpen()) {
      failure =
          "Modem Failure -- Unable to access modem, ensure that it is powered on and passes "
          "diagnostic tests.";
    } else {
      SetModemTimeouts(link.linkName.c_str(), modem);
      failure = Initialise(modem, "ATE0V1\r",
                           "Modem Failure -- Unable to send initialization command to modem",
                           "Modem Failure -- Error waiting for initialization response from modem",
                           "Modem Failure -- Error initializing modem", context);
      if (failure.empty())
        failure = Initialise(
            modem, "AT+CMGF=0\r",
            "Modem Failure -- Unable to send SMS PDU mode initialization command to modem",
            "Modem Failure -- Error waiting for SMS PDU mode initialization response from modem",
            "Modem Failure -- modem does not support text or PDU mode for SMS", context);
      if (failure.empty()) {
        DebugLog(kRealm, "Modem initialization complete:  %s", link.linkName.c_str());
        ReportLinkLogin(link);
        failure = ServeModem(link, branch, modem, context);
      }
    }
    modem.Close();
    if (!gSettings.useGlobalTAPI) ShutdownTAPIThread(tapi);
    if (LinkServiceStopping() || link.restart) break;
    if (!failure.empty()) ReportLinkFailure(link, failure);
    LinkBackOff(link, ModemReloadCheck, &branch);
  }
}

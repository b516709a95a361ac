// The frame every link thread runs in: which link it serves, the backup
// wait, the restart loop around the kind's branch, and the reporting and
// back-off all kinds share.
#include "gateway/links/link_threads.h"

#include <strings.h>

#include <cstdio>
#include <cstring>

#include "core/base/activity_logs.h"
#include "core/base/debug_log.h"
#include "core/base/recipients.h"
#include "core/base/settings_keys.h"
#include "core/base/thread_table.h"
#include "core/gateway/gateway_settings.h"
#include "core/queue/alerts.h"
#include "core/queue/queue_scan.h"
#include "gateway/inbound/route_selection.h"
#include "gateway/links/http_link.h"
#include "gateway/links/modem_link.h"
#include "gateway/links/sdk_link.h"
#include "gateway/links/smpp_link.h"
#include "gateway/links/ucp_cimd_link.h"
#include "platform/clock.h"

namespace {

// Serves one configured link from its thread's start to its end. ThreadProcessModem reads the
// link's name, section and backup target into a LinkThreadState, waits while a primary works, then
// hands the state to the branch for the link's kind. The branch returns when the service stops or
// when a reload check has set `restart`; that flag alone brings the loop round again.
// ReportLinkFailure and ReportLinkLogin keep the count of failures in a row, and LinkBackOff turns
// that count into a waiting time and an error notice.
constexpr char kRealm[] = "ThreadProcessModem";
constexpr char kLocalRoutingLink[] = "SDKLINK - VirtualSMSC";
constexpr char kModemPrefix[] = "Modem - ";
constexpr uint32_t kBackupPollMs = 2000;

enum class LinkKind { kSmpp, kUcp, kCimd, kHttp, kSdkLink, kModem };

// The case-blind match matters: kLocalRoutingLink is spelt "SDKLINK - " and still finds the
// "SDKLink - " entry. A name without a listed prefix, "IPModem - " included, is a modem.
LinkKind KindOf(const std::string& name) {
  struct Prefix {
    const char* text;
    LinkKind kind;
  };
  static constexpr Prefix kPrefixes[] = {{"SMPP - ", LinkKind::kSmpp},
                                         {"UCP - ", LinkKind::kUcp},
                                         {"CIMD - ", LinkKind::kCimd},
                                         {"HTTP - ", LinkKind::kHttp},
                                         {"SDKLink - ", LinkKind::kSdkLink}};
  for (const Prefix& p : kPrefixes)
    if (strncasecmp(name.c_str(), p.text, std::strlen(p.text)) == 0) return p.kind;
  return LinkKind::kModem;
}

// The link list and each link's backup keys hold at most 511 bytes.
constexpr unsigned kLinkKeyBound = 512;

std::string ModemKeyValue(uint32_t number) {
  char key[32];
  std::snprintf(key, sizeof key, "Modem%u", number);
  return ReadTolvaKey(key, "", kLinkKeyBound);
}

// The backup wait: while the primary works, the backup link stays idle.
// Result false when the service stopped meanwhile.
bool WaitForPrimaryFailure(LinkThreadState& link) {
  DebugLog(kRealm, "Route %s is a backup for %s", link.linkName.c_str(), link.backupTarget.c_str());
  // The primary is tested before the first sleep, so a backup whose primary has already failed
  // starts without delay.
  while (!LinkServiceStopping()) {
    if (IsPrimaryRouteInError(link.backupTarget.c_str())) {
      DebugLog(kRealm, "Activating backup route %s for %s", link.linkName.c_str(),
               link.backupTarget.c_str());
      return true;
    }
    if (SleepUnlessStopping(kBackupPollMs, gSettings.stopFlag)) return false;
    // Read again on each round, so that clearing the key in the file ends the wait within about
    // two seconds.
    std::string target = ReadSettingText(SettingsFile::kTolva, link.section.c_str(),
                                         "BackupForRoute", "", kLinkKeyBound);
    if (target.empty()) return true;  // no longer a backup
  }
  return false;
}

}  // namespace

bool LinkServiceStopping() {
  return gSettings.stopFlag.load() != 0;
}

void ReportLinkInitError(const char* linkName) {
  char text[700];
  std::snprintf(text, sizeof text,
                "Error initializing SMSC Interface '%s'.  Interface is not available.", linkName);
  RaiseAlert(1, text);
}

void ReportLinkInitResolved(const char* linkName) {
  char text[700];
  std::snprintf(text, sizeof text,
                "SMSC Interface '%s' successfully initiaized.  Error condition resolved.",
                linkName);
  RaiseAlert(0, text);
}

// Call it once per failed attempt: LinkBackOff derives the waiting time and the error notice from
// `failures`, and a second call would bring both forward.
void ReportLinkFailure(LinkThreadState& link, const std::string& text) {
  WriteOutLog("System", "", link.linkName.c_str(), text.c_str(), 0, 0, 0, "", "", "", "", "");
  DebugLog(kRealm, "%s", text.c_str());
  WriteLinkErrorFile(link.linkName.c_str(), text.c_str());
  ++link.failures;
}

void ReportLinkLogin(LinkThreadState& link) {
  WriteLinkErrorFile(link.linkName.c_str(), nullptr);
  // A link that failed just once or twice has sent no error notice, so it sends no resolved notice
  // either.
  if (link.reported) {
    link.reported = false;
    ReportLinkInitResolved(link.linkName.c_str());
  }
  link.failures = 0;
}

void CommonReloadChecks(LinkThreadState& link) {
  // Sets `restart` but does not clear it. The restarted thread finds the primary working and goes
  // back into WaitForPrimaryFailure, which is how a backup steps down.
  if (!link.restart && !link.backupTarget.empty() &&
      !IsPrimaryRouteInError(link.backupTarget.c_str()))
    link.restart = true;
  link.retryMaxAttempts = GetRetryMaxAttempts(link.linkName.c_str());
  link.sendInterval = GetSMSCSendLimit(link.linkName.c_str());
}

void LinkBackOff(LinkThreadState& link, void (*reloadCheck)(LinkThreadState&, void*),
                 void* context) {
  // After a session that had logged in, the count is 0 and is raised to 1 here. With a back-off
  // after each attempt, two failed logins then make it 3, and the error notice goes out.
  if (link.failures == 0) link.failures = 1;
  link.nextAttempt = GetNextInitRetryTime(link.failures, link.linkName.c_str());
  if (link.failures > 2 && !link.reported) {
    link.reported = true;
    ReportLinkInitError(link.linkName.c_str());
  }
  // A setting changed during the session sets `restart` here, and the wait is skipped altogether.
  reloadCheck(link, context);
  while (!LinkServiceStopping() && !link.restart && GetClockSeconds() < link.nextAttempt) {
    if (SleepUnlessStopping(1000, gSettings.stopFlag)) break;
    reloadCheck(link, context);
  }
  // Catches a change made during the last second of the wait, before the caller connects again.
  reloadCheck(link, context);
}

void ThreadProcessModem(void* argument) {
  BeginWorkerThread(kRealm);
  const uintptr_t value = reinterpret_cast<uintptr_t>(argument);
  // Declared outside the loop so that `failures` and `reported` survive a restart; otherwise a
  // notice already sent would be repeated or left unresolved.
  LinkThreadState link;
  link.restart = true;
  while (!LinkServiceStopping() && link.restart) {
    // Cleared before the branch runs: a branch that returns without a new request to restart ends
    // the thread.
    link.restart = false;
    link.linkNumber = static_cast<uint32_t>(value & 0xFFFF);
    // For example 0x00020003 is transmitter 2 of link 3.
    link.transmitter = static_cast<uint32_t>((value >> 16) & 0xFFFF);
    link.linkName = link.linkNumber == 0 ? kLocalRoutingLink : ModemKeyValue(link.linkNumber);
    if (link.linkName.empty()) break;  // the link was removed
    DebugLog(kRealm, "%s", link.linkName.c_str());
    link.section = MakeLinkSectionName(link.linkName);
    link.retryMaxAttempts = GetRetryMaxAttempts(link.linkName.c_str());
    link.sendInterval = GetSMSCSendLimit(link.linkName.c_str());
    link.backupTarget = ReadSettingText(SettingsFile::kTolva, link.section.c_str(),
                                        "BackupForRoute", "", kLinkKeyBound);
    // The key may be written with or without the prefix: "Modem - COM3:" becomes "COM3:", the form
    // in which links are named in the link list.
    if (strncasecmp(link.backupTarget.c_str(), kModemPrefix, sizeof kModemPrefix - 1) == 0)
      link.backupTarget.erase(0, sizeof kModemPrefix - 1);
    // Emptied because the state outlives a restart, and the new target may be of the other sort or
    // gone.
    link.primaryLink.clear();
    link.primaryRoute.clear();
    if (!link.backupTarget.empty()) {
      if (IsConfiguredLink(link.backupTarget)) {
        link.primaryLink = link.backupTarget;
        link.primaryRoute =
            ReadSettingText(SettingsFile::kTolva, MakeLinkSectionName(link.primaryLink).c_str(),
                            "RouteName", "", kLinkKeyBound);
      } else {
        link.primaryRoute = link.backupTarget;
      }
    }
    if (!link.backupTarget.empty() && !WaitForPrimaryFailure(link)) break;

    switch (KindOf(link.linkName)) {
      case LinkKind::kSmpp:
        RunSmppLink(link);
        break;
      case LinkKind::kUcp:
        RunUcpCimdLink(link, kUcpKind);
        break;
      case LinkKind::kCimd:
        RunUcpCimdLink(link, kCimdKind);
        break;
      case LinkKind::kHttp:
        RunHttpLink(link);
        break;
      case LinkKind::kSdkLink:
        RunSdkLink(link);
        break;
      case LinkKind::kModem:
        RunModemLink(link);
        break;
    }
    SkipQFree(link.skipQ);
  }
  EndWorkerThread();
}

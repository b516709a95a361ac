// The queue pass of a synchronous SMPP link, and the settlement of each
// message's outcome on its queue file.
#include "gateway/links/queue_pass.h"

#include <strings.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "core/accounts/accounting_callbacks.h"
#include "core/base/activity_logs.h"
#include "core/base/day_counters.h"
#include "core/base/debug_log.h"
#include "core/base/file_utils.h"
#include "core/base/gateway_settings.h"
#include "core/base/library_binding.h"
#include "core/base/recipients.h"
#include "core/base/text_utils.h"
#include "core/base/timing.h"
#include "core/queue/alerts.h"
#include "core/queue/queue_claim.h"
#include "core/queue/queue_dirs.h"
#include "core/queue/queue_scan.h"
#include "gateway/inbound/failure_receipts.h"
#include "gateway/inbound/inbound_routing.h"
#include "gateway/links/link_settings.h"
#include "gateway/links/link_threads.h"
#include "gateway/links/route_selection.h"
#include "gateway/links/sar_locks.h"
#include "gateway/links/smpp_link.h"
#include "gateway/links/wdp_adaptation.h"
#include "platform/clock.h"

namespace {

constexpr char kNoRoute[] = "Error:  No SMSC defined to route message";
constexpr int kNoRouteCode = 11;
constexpr int kThrottled = 88;
constexpr int kQueueFull = 20;
constexpr int kAttemptsWhenThrottled = 5;
constexpr size_t kMaxOptions = 750;
constexpr uint32_t kReloadEverySends = 256;

bool SameName(const char* a, const std::string& b) {
  return !b.empty() && a[0] != '\0' && strcasecmp(a, b.c_str()) == 0;
}

// The four names that make a message "ours".
struct Identity {
  const std::string& link;
  const std::string& route;
  const std::string& primaryLink;
  const std::string& primaryRoute;
  bool Names(const char* name) const {
    return SameName(name, link) || SameName(name, route) || SameName(name, primaryLink) ||
           SameName(name, primaryRoute);
  }
};

// The message as one pass handles it.
struct Queued {
  std::string relativeName;  // subdirectory "/" file name, or the file name
  std::string subDir;
  std::string fileName;
  std::string path;
  SmsQueueMessage msg;
  FrozenFileTimes frozen;  // the file's age stays that of its creation
  // WDP adaptation: the whole long message and the claims of its other
  // segments, when this file leads it.
  WdpMessage wdp;
  bool joined = false;
  const char* Udh() const { return joined ? wdp.udh.c_str() : msg.UDH; }
  const char* Data() const { return joined ? wdp.data.c_str() : msg.Data; }
};

// How the pass settled a message.
enum class Outcome { kSent, kFailed, kRetry };

std::string ChooseSender(const SmsQueueMessage& msg, const SmppLinkSettings& s) {
  if (msg.Sender[0] != '\0' &&
      (s.senderAddressOverride || IsInCommaList(msg.Sender, s.senderAddressList.c_str())))
    return msg.Sender;
  return s.senderAddress;
}

std::string MessageOptions(const SmsQueueMessage& msg) {
  std::string options = msg.SMPPOptions;
  auto add = [&options](const char* name, const char* value) {
    if (value[0] == '\0') return;
    if (!options.empty()) options += "; ";
    options += name;
    options += value;
  };
  add("LocalUser=", msg.SubmitUser);
  add("ServiceType=", msg.ServiceType);
  add("Validity=", msg.Validity);
  if (options.size() > kMaxOptions) options.resize(kMaxOptions);
  return options;
}

bool InMmsQueue(const std::string& subDir) { return strncasecmp(subDir.c_str(), "MMSQ__", 6) == 0; }

void LeaveQueueGauge(const Queued& q) {
  if (!InMmsQueue(q.subDir)) SubtractCounter(kGaugeOutQueue, 1);
}

void OutLog(const std::string& fileName, const SmsQueueMessage& msg, const std::string& recipient,
            const std::string& status, int binary, const char* smscId, const std::string& sender) {
  WriteOutLog(fileName.c_str(), msg.SubmittedBy, recipient.c_str(), status.c_str(), binary,
              msg.pid, msg.dcs, msg.UDH, msg.Data, msg.SubmitUser, smscId, sender.c_str());
}

void OutLog(const Queued& q, const std::string& recipient, const std::string& status, int binary,
            const char* smscId, const std::string& sender) {
  OutLog(q.fileName, q.msg, recipient, status, binary, smscId, sender);
}

void OutNotice(const std::string& fileName, const SmsQueueMessage& msg, const std::string& link,
               const std::string& recipient, const std::string& status, int binary,
               const char* smscId, const std::string& sender) {
  if (!gSettings.accountingExtended) return;
  AccountingMessage m;
  m.type = kAccountingOut;
  m.account = msg.SubmitUser;
  m.recipient = recipient;
  m.sender = sender;
  m.binary = binary;
  m.pid = msg.pid;
  m.dcs = msg.dcs;
  m.udh = msg.UDH;
  m.data = msg.Data;
  m.accountingText = msg.AcctInfo;
  m.messageId = fileName;
  m.smscMessageId = smscId;
  m.linkName = link;
  m.status = status;
  m.options = msg.SMPPOptions;
  m.validity = msg.Validity;
  m.serviceType = msg.ServiceType;
  SMSAccountingCallback(m, nullptr);
}

void OutNotice(const Queued& q, const std::string& link, const std::string& recipient,
               const std::string& status, int binary, const char* smscId, const std::string& sender) {
  OutNotice(q.fileName, q.msg, link, recipient, status, binary, smscId, sender);
}

// Gone for good: the activity line and notice, the alert, the copy, the
// failure receipt, the counters, and the file deleted.
void FailPermanently(Queued& q, QueueClaim& claim, const std::string& link, int code,
                     const std::string& errorText, const std::string& recipient,
                     const std::string& sender, int binary) {
  const std::string status = errorText + " -- " + link;
  OutLog(q, recipient, status, binary, "", sender);
  OutNotice(q, link, recipient, status, binary, "", sender);
  char alert[700];
  std::snprintf(alert, sizeof alert, "SMS message could not be sent to %s, %s", recipient.c_str(),
                errorText.c_str());
  RaiseAlert(2, alert);
  CutErrorDetail(claim.File());
  CopyToErrorFile(claim.File(), q.path);
  if ((q.msg.MessageFlags & (kFlagReceiptRequested | kFlagNonDeliveryReceipt)) != 0)
    WriteLocalFailureReceipt(q.path.c_str(), link.c_str(), q.msg.SubmitUser, q.msg.Sender,
                             q.msg.PhoneNumber, code, q.msg.Data);
  AddCounter(kCounterFailed, 1);
  LeaveQueueGauge(q);
  claim.Complete();
  ForgetFileTimes(q.frozen);
  MessageRoutesDelete(q.relativeName);
}

// A message for a local account never reaches the SMSC: it goes into that
// account's queue (or the inbound queue) and leaves the outbound queue.
// When it cannot be written the file stays for the next pass.
void DeliverLocally(Queued& q, QueueClaim& claim, const std::string& account) {
  if (!DeliverToLocalUser(q.msg, account.c_str(), q.fileName.c_str())) {
    claim.Release();
    return;
  }
  // The inbound workers count it down when they take it.
  if (const int gauge = LocalDeliveryGauge(account); gauge >= 0) AddCounter(gauge, 1);
  LeaveQueueGauge(q);
  claim.Complete();
  ForgetFileTimes(q.frozen);
  MessageRoutesDelete(q.relativeName);
}

class SmppPass {
 public:
  SmppPass(LinkThreadState& link, SmppLinkSettings& settings, SmppLinkSession& session,
           SmppPassState& state)
      : link_(link), settings_(settings), session_(session), state_(state),
        kerrin_(GetKerrinLibrary()),
        identity_{link.linkName, settings.routeName, link.primaryLink, link.primaryRoute} {}

  int Run();

 private:
  bool Going() const { return !state_.dead && !state_.endPass && !link_.restart && !LinkServiceStopping(); }
  void ReloadChecks();
  void OfferFile(Queued& q);
  // Submits with the throttling retries; result 0 or the error code.
  int Submit(const Queued& q, const std::string& recipient, const std::string& sender, int binary,
             char* messageId, std::string& errorText);
  bool ServeWhileWaiting(uint32_t milliseconds);
  Outcome Settle(Queued& q, QueueClaim& claim, int code, const std::string& errorText,
                 const std::string& recipient, const std::string& sender, int binary,
                 const char* smscId);
  bool JoinSegments(Queued& q);
  void SettleSegments(Queued& q, Outcome outcome, const std::string& recipient,
                      const std::string& sender, const char* smscId);
  void AfterFile();
  void Skip(const Queued& q, bool remember);

  LinkThreadState& link_;
  SmppLinkSettings& settings_;
  SmppLinkSession& session_;
  SmppPassState& state_;
  const KerrinLibrary* kerrin_;
  Identity identity_;
  std::string root_;
  int sentInPass_ = 0;
  uint32_t sentInDirectory_ = 0;
  bool errorFlag_ = false;
};

void SmppPass::ReloadChecks() {
  if (!link_.restart &&
      CheckReloadSmppSet(static_cast<int>(link_.linkNumber), link_.section, settings_) != 0)
    link_.restart = true;
  CommonReloadChecks(link_);
}

void SmppPass::Skip(const Queued& q, bool remember) {
  if (remember && gSettings.useExperimentalLogic) SkipQAdd(link_.skipQ, q.relativeName.c_str());
  if (gSettings.useSleepAPI && sentInPass_ == 0) std::this_thread::yield();
}

int SmppPass::Run() {
  SkipQClearSeen(link_.skipQ);
  root_ = GetQueueRootDir();
  QueueScan scan;
  std::string directory = "\x01";  // none yet
  bool otherRoute = false, directoryFull = false;
  for (int more = QueueScanFirst(scan, root_, kQueueScanEverySubdir, "*.REQ"); more && Going();
       more = QueueScanNext(scan)) {
    if (scan.subDir != directory) {
      if (directory != "\x01") ReloadChecks();
      directory = scan.subDir;
      sentInDirectory_ = 0;
      directoryFull = false;
      otherRoute = !directory.empty() &&
                   IsOtherRouteQueue(directory, settings_.routeName, link_.linkName,
                                     link_.primaryLink, link_.primaryRoute);
    }
    if (otherRoute || directoryFull) continue;
    Queued q;
    q.relativeName = scan.relativeName;
    q.subDir = scan.subDir;
    q.fileName = scan.found.name;
    q.path = root_ + scan.relativeName;
    OfferFile(q);
    if (!Going()) break;
    AfterFile();
    if (sentInDirectory_ != 0 && sentInDirectory_ % kReloadEverySends == 0) ReloadChecks();
    if (!directory.empty() && sentInDirectory_ > gSettings.userQueueThreshold) directoryFull = true;
  }
  QueueScanClose(scan);
  if (directory != "\x01" && Going()) ReloadChecks();
  return sentInPass_;
}

void SmppPass::OfferFile(Queued& q) {
  if (gSettings.debug2) DebugLog(link_.linkName.c_str(), "%s", q.relativeName.c_str());
  if (SkipQFind(link_.skipQ, q.relativeName.c_str())) return Skip(q, false);
  int routeFixed = 0;
  if (!MessageRoutesCheck(q.relativeName, settings_.routeName, link_.linkName, link_.primaryLink,
                          link_.primaryRoute, &routeFixed))
    return Skip(q, true);
  // Segments of a long message go in order.
  if (!SarSegmentReady(root_ + (q.subDir.empty() ? "" : q.subDir + "/"), q.fileName)) return;

  QueueClaim claim;
  if (!claim.Open(q.path)) return;  // another link has it, or it is gone
  FreezeFileTimes(claim.File(), q.frozen);
  claim.Load(q.msg);
  SmsQueueMessage& m = q.msg;
  if (m.Validity[0] == '\0' && !settings_.validity.empty())
    std::snprintf(m.Validity, sizeof m.Validity, "%s", settings_.validity.c_str());
  if (settings_.disableDeliveryReceipt)
    m.MessageFlags &= ~(kFlagReceiptRequested | kFlagNonDeliveryReceipt);

  if (m.PhoneNumber[0] == '\0') {  // no message at all
    claim.Complete();
    ForgetFileTimes(q.frozen);
    MessageRoutesDelete(q.relativeName);
    return;
  }
  const bool routeIsOurs = m.SMSCRoute[0] != '\0' && identity_.Names(m.SMSCRoute);
  if (m.SMSCRoute[0] != '\0' && !routeIsOurs) {
    MessageRoutesAddRecord(q.relativeName, m);
    return Skip(q, true);
  }
  if (m.RetryCount > 0 && !IsRetryDue(m.RetryCount, m.LastRetryTime, link_.linkName.c_str())) return;
  std::string account;
  if (CheckInboundSMSRouting(m.PhoneNumber, m.ServiceType, m.RouteToLocalUser, account))
    return DeliverLocally(q, claim, account);

  const int binary = m.Binary != 0 || m.UDH[0] != '\0' ? 1 : 0;
  std::string recipient = m.PhoneNumber;
  NormalizeRecipient(recipient, nullptr);
  const std::string sender = ChooseSender(m, settings_);

  int noLinkAtAll = 0;
  bool allowed = routeIsOurs || routeFixed;
  if (!allowed) {
    const RouteQuery query{m.SubmitUser, m.Sender, m.PhoneNumber, binary, m.ServiceType};
    const std::string& asked =
        !link_.primaryLink.empty() ? link_.primaryLink : link_.linkName;
    allowed = CheckPreferredRoute(query, asked, &noLinkAtAll) != 0;
  }
  SharedFile lock;
  if (allowed) allowed = SarLockAcquire(q.fileName, q.subDir, link_.linkName, lock) != 0;
  if (!allowed) {
    if (gSettings.debug2)
      DebugLog(link_.linkName.c_str(), "%s not a supported route for %s", m.PhoneNumber,
               link_.linkName.c_str());
    if (noLinkAtAll) {
      DebugLog(link_.linkName.c_str(), "%s", kNoRoute);
      FailPermanently(q, claim, link_.linkName, kNoRouteCode, kNoRoute, recipient, sender, binary);
      return;
    }
    MessageRoutesAddRecord(q.relativeName, m);
    return Skip(q, true);
  }

  if (!JoinSegments(q)) {  // the whole message is not queued yet
    SarLockRelease(q.fileName, q.subDir, link_.linkName, 1, lock);
    return;
  }

  DebugLog(link_.linkName.c_str(), "Processing %s...", q.fileName.c_str());
  char messageId[150];
  std::string errorText;
  const int code = Submit(q, recipient, sender, q.joined ? q.wdp.binary : binary, messageId, errorText);
  const Outcome outcome = Settle(q, claim, code, errorText, recipient, sender, binary, messageId);
  if (q.joined) SettleSegments(q, outcome, recipient, sender, messageId);
  SarLockRelease(q.fileName, q.subDir, link_.linkName, code != 0 ? 1 : 0, lock);
}

bool SmppPass::ServeWhileWaiting(uint32_t milliseconds) {
  const uint32_t start = GetTickCount32();
  while (TicksSince(start) < milliseconds && !LinkServiceStopping()) {
    int error = 0;
    kerrin_->SMPPYield(session_.socket, session_.tls, link_.linkName.c_str(), 0, 0, &error);
    if (error != 0 ||
        kerrin_->SMPPCheckLinkStatus(session_.socket, session_.tls, link_.linkName.c_str()) == 0)
      return false;
    SleepMs(1);
  }
  return true;
}

int SmppPass::Submit(const Queued& q, const std::string& recipient, const std::string& sender,
                     int binary, char* messageId, std::string& errorText) {
  const SmsQueueMessage& m = q.msg;
  const std::string options = MessageOptions(m);
  const std::string tracking = q.fileName.substr(0, q.fileName.rfind('.'));
  const char* name = link_.linkName.c_str();
  int result = 0;
  for (int attempt = 1; attempt <= kAttemptsWhenThrottled; ++attempt) {
    // Pacing: the send interval since the last paced submission, serving
    // the session meanwhile.
    while (!CheckIntervalElapsed(link_.sendInterval, state_.lastPaced) && !LinkServiceStopping()) {
      int error = 0;
      kerrin_->SMPPYield(session_.socket, session_.tls, name, 0, 0, &error);
      if (error != 0 || kerrin_->SMPPCheckLinkStatus(session_.socket, session_.tls, name) == 0) {
        state_.dead = true;
        errorText = kerrin_->SMPPErrorText(-2);
        return -2;
      }
      std::this_thread::yield();
    }
    std::snprintf(messageId, 150, "%s", m.ReceiptMessageId);
    result = kerrin_->SMPPSubmitMessage(session_.socket, session_.tls, name,
                                        static_cast<int>(settings_.smppVersion), sender.c_str(),
                                        recipient.c_str(), m.pid, m.dcs, q.Udh(), q.Data(),
                                        m.MessageFlags, binary, messageId, tracking.c_str(),
                                        options.c_str());
    if (result == 0) {
      state_.lastActivity = GetTickCount32();
      errorFlag_ = false;
      return 0;
    }
    errorText = kerrin_->SMPPErrorText(result);
    errorFlag_ = true;
    const bool throttled = result == kThrottled || (result == kQueueFull && settings_.throttleForQFull);
    if (!throttled) return result;
    if (attempt == kAttemptsWhenThrottled) {
      if (settings_.restartQAfterThrottleError) state_.endPass = true;
      return result;
    }
    if (settings_.smppThrottleErrorDelay != 0) {
      errorFlag_ = false;
      if (!ServeWhileWaiting(settings_.smppThrottleErrorDelay * 1000u)) {
        if (settings_.restartQAfterThrottleError) state_.endPass = true;
        errorFlag_ = true;
        return result;
      }
      errorFlag_ = true;
    }
    const std::string status = "Retry Pending - " + errorText + " -- " + link_.linkName;
    OutLog(q, recipient, status, binary, "", sender);
    OutNotice(q, link_.linkName, recipient, status, binary, "", sender);
  }
  return result;
}

Outcome SmppPass::Settle(Queued& q, QueueClaim& claim, int code, const std::string& errorText,
                         const std::string& recipient, const std::string& sender, int binary,
                         const char* smscId) {
  const std::string& link = link_.linkName;
  if (code == 0) {
    AddCounter(kCounterSent, 1);
    AddNamedCounter(link, 1);
    LeaveQueueGauge(q);
    ++sentInDirectory_;
    ++sentInPass_;
    const std::string status = "OK -- " + link;
    OutLog(q, recipient, status, binary, smscId, sender);
    OutNotice(q, link, recipient, status, binary, smscId, sender);
    claim.Complete();
    ForgetFileTimes(q.frozen);
    MessageRoutesDelete(q.relativeName);
    return Outcome::kSent;
  }
  const std::string text = errorText.empty() ? "ERROR" : errorText;
  DebugLog(link.c_str(), "Error:  %s", text.c_str());
  const SmsQueueMessage& m = q.msg;
  const bool throttling = code == kThrottled || code == kQueueFull;
  const bool overLimit = static_cast<uint32_t>(m.RetryCount) + 1u > link_.retryMaxAttempts;
  const bool permanent = IsSmppRejectCode(code) ||
                         IsRetryMaxAgeExceeded(claim.File(), link.c_str()) ||
                         (!throttling && overLimit) || code == 11 || code == 10 || code == 102;
  if (permanent) {
    FailPermanently(q, claim, link, code, text, recipient, sender, binary);
    return Outcome::kFailed;
  }
  if (m.RetryCount == 0) AddCounter(kCounterRetry, 1);
  RewriteErrorDetail(claim.File(), static_cast<uint32_t>(m.RetryCount) + 1, link.c_str(),
                     text.c_str());
  RestoreFileTimes(q.frozen);
  const std::string status = "Retry Pending - " + text + " -- " + link;
  OutLog(q, recipient, status, binary, "", sender);
  OutNotice(q, link, recipient, status, binary, "", sender);
  claim.Release();
  return Outcome::kRetry;
}

// WDP adaptation: the segment that leads a long message takes its other
// segments along, and the message goes whole.  False while one of them is
// missing or held elsewhere: the message waits for a later pass.
bool SmppPass::JoinSegments(Queued& q) {
  if (!settings_.wdpAdaptation || settings_.useTLV) return true;
  const std::string dir = root_ + (q.subDir.empty() ? "" : q.subDir + "/");
  const WdpJoin join = JoinWdpSegments(dir, q.fileName, q.msg, q.wdp);
  if (join == WdpJoin::kWaiting) {
    if (gSettings.debug2)
      DebugLog(link_.linkName.c_str(), "%s waits for the other segments of its message",
               q.fileName.c_str());
    return false;
  }
  q.joined = join == WdpJoin::kJoined;
  return true;
}

// The other segments share the joined message's outcome: sent, each is
// counted and logged as sent under its own name and goes; failed for good,
// each goes uncounted, a copy kept beside the lead's so that the failed
// message is whole; to be retried, each stays as it is.
void SmppPass::SettleSegments(Queued& q, Outcome outcome, const std::string& recipient,
                              const std::string& sender, const char* smscId) {
  const std::string& link = link_.linkName;
  for (WdpSegment& segment : q.wdp.others) {
    if (outcome == Outcome::kRetry) {
      segment.claim.Release();
      continue;
    }
    if (outcome == Outcome::kSent) {
      AddCounter(kCounterSent, 1);
      AddNamedCounter(link, 1);
      const int binary = segment.msg.Binary != 0 || segment.msg.UDH[0] != '\0' ? 1 : 0;
      const std::string status = "OK -- " + link;
      OutLog(segment.fileName, segment.msg, recipient, status, binary, smscId, sender);
      OutNotice(segment.fileName, segment.msg, link, recipient, status, binary, smscId, sender);
    } else {
      CutErrorDetail(segment.claim.File());
      CopyToErrorFile(segment.claim.File(), segment.path);
    }
    LeaveQueueGauge(q);
    segment.claim.Complete();
    MessageRoutesDelete(q.subDir.empty() ? segment.fileName : q.subDir + "/" + segment.fileName);
  }
  q.wdp.others.clear();
}

void SmppPass::AfterFile() {
  const char* name = link_.linkName.c_str();
  if (errorFlag_) {
    // A failed submission: the link lives when an enquire_link is answered.
    errorFlag_ = kerrin_->SMPPEnquireLink(session_.socket, session_.tls, name, 0) != 0;
    if (errorFlag_) state_.dead = true;
    else state_.lastActivity = GetTickCount32();
  } else if (settings_.keepAliveMs != 0 && TicksSince(state_.lastActivity) > settings_.keepAliveMs) {
    if (kerrin_->SMPPEnquireLink(session_.socket, session_.tls, name, 0) != 0) state_.dead = true;
    else state_.lastActivity = GetTickCount32();
  }
}

}  // namespace

int RunSmppQueuePass(LinkThreadState& link, SmppLinkSettings& settings, SmppLinkSession& session,
                     SmppPassState& state) {
  state.endPass = false;
  SmppPass pass(link, settings, session, state);
  return pass.Run();
}

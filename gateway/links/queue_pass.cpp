// The queue pass of every link kind, and the settlement of each message's
// outcome on its queue file.  The kinds' steps live with their links.
#include "gateway/links/queue_pass.h"

#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "core/accounts/accounting_callbacks.h"
#include "core/base/activity_logs.h"
#include "core/base/day_counters.h"
#include "core/base/debug_log.h"
#include "core/base/file_utils.h"
#include "core/base/recipients.h"
#include "core/base/text_utils.h"
#include "core/gateway/gateway_settings.h"
#include "core/queue/alerts.h"
#include "core/queue/queue_claim.h"
#include "core/queue/queue_dirs.h"
#include "core/queue/queue_scan.h"
#include "gateway/inbound/failure_receipts.h"
#include "gateway/inbound/inbound_routing.h"
#include "gateway/inbound/route_selection.h"
#include "gateway/links/link_settings.h"
#include "gateway/links/link_threads.h"
#include "gateway/links/sar_locks.h"
#include "gateway/links/wdp_adaptation.h"

namespace {

constexpr char kNoRoute[] = "Error:  No SMSC defined to route message";
constexpr int kNoRouteCode = 11;
constexpr int kThrottled = 88;
constexpr int kQueueFull = 20;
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

using Queued = QueuedMessage;
using Outcome = SmppOutcome;

std::string ChooseSender(const SmsQueueMessage& msg, const SmppLinkSettings& s) {
  if (msg.Sender[0] != '\0' &&
      (s.senderAddressOverride || IsInCommaList(msg.Sender, s.senderAddressList.c_str())))
    return msg.Sender;
  return s.senderAddress;
}

bool InMmsQueue(const std::string& subDir) {
  return strncasecmp(subDir.c_str(), "MMSQ__", 6) == 0;
}

void LeaveQueueGauge(const Queued& q) {
  if (!InMmsQueue(q.subDir)) SubtractCounter(kGaugeOutQueue, 1);
}

void OutLog(const std::string& fileName, const SmsQueueMessage& msg, const std::string& recipient,
            const std::string& status, int binary, const char* smscId, const std::string& sender) {
  WriteOutLog(fileName.c_str(), msg.SubmittedBy, recipient.c_str(), status.c_str(), binary, msg.pid,
              msg.dcs, msg.UDH, msg.Data, msg.SubmitUser, smscId, sender.c_str());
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
               const std::string& status, int binary, const char* smscId,
               const std::string& sender) {
  OutNotice(q.fileName, q.msg, link, recipient, status, binary, smscId, sender);
}

// Gone for good: the activity line and notice, the alert, the copy, the
// failure receipt, the counters, and the file deleted.
void FailPermanently(Queued& q, QueueClaim& claim, const std::string& link, int code,
                     const std::string& errorText, const std::string& recipient,
                     const std::string& sender, int binary, int receiptCode = -1) {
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
                             q.msg.PhoneNumber, receiptCode < 0 ? code : receiptCode, q.msg.Data);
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

}  // namespace

const FailureRules kSmppFailureRules{IsSmppRejectCode, true, -1};

std::string PlainLinkOptions(const SmsQueueMessage& msg, const std::string& trackingName) {
  std::string options;
  auto add = [&options](const char* name, const char* value) {
    if (value[0] == '\0') return;
    if (!options.empty()) options += "; ";
    options += name;
    options += value;
  };
  add("BillingInfo=", msg.BillingInfo);
  add("LocalUser=", msg.SubmitUser);
  add("OurMsgId=", trackingName.c_str());
  options.resize(CutUtf8(options, kMaxOptions).size());
  return options;
}

void LogRetryPending(const std::string& link, const QueuedMessage& q,
                     const std::string& errorText) {
  const std::string status = "Retry Pending - " + errorText + " -- " + link;
  OutLog(q, q.recipient, status, q.binary, "", q.sender);
  OutNotice(q, link, q.recipient, status, q.binary, "", q.sender);
}

SmppOutcome SettleSmppResult(const std::string& link, uint32_t retryMaxAttempts, QueuedMessage& q,
                             int code, const std::string& errorText, const char* smscId) {
  return SettleLinkResult(link, retryMaxAttempts, q, code, errorText, smscId, kSmppFailureRules);
}

SmppOutcome SettleLinkResult(const std::string& link, uint32_t retryMaxAttempts, QueuedMessage& q,
                             int code, const std::string& errorText, const char* smscId,
                             const FailureRules& rules) {
  QueueClaim& claim = q.claim;
  if (code == 0) {
    AddCounter(kCounterSent, 1);
    AddNamedCounter(link, 1);
    LeaveQueueGauge(q);
    const std::string status = "OK -- " + link;
    OutLog(q, q.recipient, status, q.binary, smscId, q.sender);
    OutNotice(q, link, q.recipient, status, q.binary, smscId, q.sender);
    claim.Complete();
    ForgetFileTimes(q.frozen);
    MessageRoutesDelete(q.relativeName);
    return Outcome::kSent;
  }
  const std::string text = errorText.empty() ? "ERROR" : errorText;
  DebugLog(link.c_str(), "Error:  %s", text.c_str());
  const SmsQueueMessage& m = q.msg;
  const bool throttling = rules.smppStatuses && (code == kThrottled || code == kQueueFull);
  const bool overLimit =
      uint64_t{static_cast<uint32_t>(m.RetryCount)} + 1u > uint64_t{retryMaxAttempts};
  const bool smppFinal = rules.smppStatuses && (code == 11 || code == 10 || code == 102);
  const bool permanent = rules.isRejectCode(code) != 0 ||
                         (rules.maxAge && IsRetryMaxAgeExceeded(claim.File(), link.c_str())) ||
                         (!throttling && overLimit) || smppFinal;
  if (permanent) {
    FailPermanently(q, claim, link, code, text, q.recipient, q.sender, q.binary,
                    rules.failureReceiptCode);
    return Outcome::kFailed;
  }
  if (m.RetryCount == 0) AddCounter(kCounterRetry, 1);
  RewriteErrorDetail(claim.File(), static_cast<uint32_t>(m.RetryCount) + 1, link.c_str(),
                     text.c_str());
  RestoreFileTimes(q.frozen);
  const std::string status = "Retry Pending - " + text + " -- " + link;
  OutLog(q, q.recipient, status, q.binary, "", q.sender);
  OutNotice(q, link, q.recipient, status, q.binary, "", q.sender);
  claim.Release();
  return Outcome::kRetry;
}

namespace {

int NoRejectCodes(int) {
  return 0;
}

}  // namespace

// HTTP and SDK links: no reject list and no maximum age; the failure
// receipt carries code 69.
const FailureRules kHttpFailureRules{NoRejectCodes, false, kHttpFailureReceiptCode, false};
const FailureRules kModemFailureRules{NoRejectCodes, false, kModemFailureReceiptCode, false};

// The fields of a modem link's settings the pass reads: its route, its
// validity, its receipt switch; every sender goes as it stands.
void CopyModemPassSettings(const ModemLinkSettings& modem, SmppLinkSettings& pass) {
  pass.routeName = modem.routeName;
  pass.validity = modem.validity;
  pass.disableDeliveryReceipt = modem.disableDeliveryReceipt;
  pass.senderAddress.clear();
  pass.senderAddressList.clear();
  pass.senderAddressOverride = true;
}

void CopyHttpPassSettings(const HttpLinkSettings& http, SmppLinkSettings& pass) {
  pass.routeName = http.routeName;
  pass.senderAddress = http.senderAddress;
  pass.senderAddressList = http.senderAddressList;
  pass.senderAddressOverride = http.senderAddressOverride;
  pass.disableDeliveryReceipt = http.disableDeliveryReceipt;
  pass.validity.clear();  // no placeholder carries it
}

SmppOutcome SettleHttpResult(const std::string& link, uint32_t retryMaxAttempts, QueuedMessage& q,
                             const HttpSendOutcome& sent) {
  SmsQueueMessage& m = q.msg;
  const uint64_t most = retryMaxAttempts;
  const uint64_t attempts = uint64_t{static_cast<uint32_t>(m.RetryCount)} + 1u;
  switch (sent.result) {
    case HttpSendResult::kSent:
      return SettleLinkResult(link, retryMaxAttempts, q, 0, "", sent.smscId.c_str(),
                              kHttpFailureRules);
    case HttpSendResult::kUntouched:
      // Nothing is known of this attempt: the next pass sends it again on a
      // new connection, and the file stays as it was.
      DebugLog(link.c_str(), "Error:  %s", sent.errorText.c_str());
      RestoreFileTimes(q.frozen);
      q.claim.Release();
      return Outcome::kRetry;
    case HttpSendResult::kPermanent:
      m.RetryCount = static_cast<int32_t>(std::min<uint64_t>(most + 1, INT32_MAX));
      break;
    case HttpSendResult::kConnectionFailure:
      // The server's absence does not use up the message's attempts.
      if (attempts > most)
        m.RetryCount =
            static_cast<int32_t>(std::min<uint64_t>(most == 0 ? 0 : most - 1, INT32_MAX));
      break;
    case HttpSendResult::kTemporary:
      break;
  }
  return SettleLinkResult(link, retryMaxAttempts, q, kHttpFailureReceiptCode, sent.errorText, "",
                          kHttpFailureRules);
}

LinkPass::LinkPass(LinkThreadState& l, SmppLinkSettings& s, SmppPassState& st, void* c)
    : link(l), settings(s), state(st), context(c) {}

bool AnySegmentReady(LinkPass&, const std::string&, const std::string&) {
  return true;
}

void NoPassStep(LinkPass&) {}

QueuedMessage& NewHeldMessage(LinkPass& pass) {
  pass.held = std::make_unique<QueuedMessage>();
  return *pass.held;
}

void FreeHeldMessage(LinkPass& pass) {
  pass.held.reset();
}

void CountPassSend(LinkPass& pass, SmppOutcome outcome) {
  if (outcome != Outcome::kSent) return;
  ++pass.sentInDirectory;
  ++pass.sentInPass;
}

bool JoinLongMessage(LinkPass& pass, QueuedMessage& q) {
  const std::string dir = pass.root + (q.subDir.empty() ? "" : q.subDir + "/");
  const WdpJoin join = JoinWdpSegments(dir, q.fileName, q.msg, q.wdp);
  if (join == WdpJoin::kWaiting) {
    if (gBaseSettings.debug2)
      DebugLog(pass.link.linkName.c_str(), "%s waits for the other segments of its message",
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
void SettleOtherSegments(LinkPass& pass, QueuedMessage& q, SmppOutcome outcome,
                         const char* smscId) {
  const std::string& link = pass.link.linkName;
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
      OutLog(segment.fileName, segment.msg, q.recipient, status, binary, smscId, q.sender);
      OutNotice(segment.fileName, segment.msg, link, q.recipient, status, binary, smscId, q.sender);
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

namespace {

// The walk over the queue tree, the offer of each file and the checks
// before a submission; every difference between the link kinds is a call
// through `kind_`.
class LinkQueueWalk {
 public:
  LinkQueueWalk(LinkThreadState& link, SmppLinkSettings& settings, SmppPassState& state,
                const LinkPassKind& kind, void* context)
      : pass_(link, settings, state, context),
        kind_(kind),
        identity_{link.linkName, settings.routeName, link.primaryLink, link.primaryRoute} {}

  int Run();

 private:
  bool Going() const {
    return !pass_.state.dead && !pass_.state.endPass && !pass_.link.restart &&
           !LinkServiceStopping();
  }
  void OfferFile(const QueueScan& scan);
  // The checks before a submission, from the claim to the long-message
  // lock.  True when the message is to be submitted now (claim and lock
  // held in `q`); false when it was settled or passed over.
  bool Prepare(Queued& q, int routeFixed);
  void Skip(const std::string& relativeName, bool remember);

  LinkPass pass_;
  const LinkPassKind& kind_;
  Identity identity_;
};

void LinkQueueWalk::Skip(const std::string& relativeName, bool remember) {
  if (remember && gSettings.useExperimentalLogic) SkipQAdd(pass_.link.skipQ, relativeName.c_str());
  if (gSettings.useSleepAPI && pass_.sentInPass == 0) std::this_thread::yield();
}

int LinkQueueWalk::Run() {
  LinkThreadState& link = pass_.link;
  SkipQClearSeen(link.skipQ);
  pass_.root = GetQueueRootDir();
  kind_.beginDirectory(pass_);
  // An account's directory gives at most UserQueueThreshold sends a visit;
  // the rest of its listing waits for the next round of the walk, after the
  // other directories, so one large account neither starves the others nor
  // has its directory listed again for every share.
  QueueScan scan;
  // The transmitters of a link walk the same listings at once: each begins
  // every listing at its own place, so that they seldom try to claim the
  // files another has just claimed.  The first begins at the top.
  scan.startShare = QueueScanSpreadStart(link.transmitter > 0 ? link.transmitter - 1 : 0);
  uint32_t turn = 0;  // scan.dirTurn of the directory being worked; 0: none yet
  bool otherRoute = false;
  for (int more = QueueScanFirstCached(scan, pass_.root, kQueueScanEverySubdir, "*.REQ");
       more && Going(); more = QueueScanNext(scan)) {
    if (scan.dirTurn != turn) {
      if (turn != 0) {
        kind_.endDirectory(pass_);
        kind_.reload(pass_);
        if (!Going()) break;
      }
      turn = scan.dirTurn;
      pass_.sentInDirectory = 0;
      pass_.reloadedAt = 0;
      otherRoute = !scan.subDir.empty() &&
                   IsOtherRouteQueue(scan.subDir, pass_.settings.routeName, link.linkName,
                                     link.primaryLink, link.primaryRoute);
      kind_.beginDirectory(pass_);
    }
    if (otherRoute) continue;
    OfferFile(scan);
    if (!Going()) break;
    kind_.afterFile(pass_);
    // Once per 256 sends, not again for every file passed over after them
    // (held by another transmitter, or outstanding in the window).
    if (pass_.sentInDirectory - pass_.reloadedAt >= kReloadEverySends) {
      pass_.reloadedAt = pass_.sentInDirectory;
      kind_.reload(pass_);
    }
    // A directory's turn ends once its sends exceed the threshold.
    if (!scan.subDir.empty() && pass_.sentInDirectory > gSettings.userQueueThreshold)
      QueueScanKeepRest(scan);
  }
  QueueScanClose(scan);
  if (turn != 0 && Going()) {
    kind_.endDirectory(pass_);
    kind_.reload(pass_);
  }
  return pass_.sentInPass;
}

void LinkQueueWalk::OfferFile(const QueueScan& scan) {
  LinkThreadState& link = pass_.link;
  const std::string& relativeName = scan.relativeName;
  if (gBaseSettings.debug2) DebugLog(link.linkName.c_str(), "%s", relativeName.c_str());
  if (SkipQFind(link.skipQ, relativeName.c_str())) return Skip(relativeName, false);
  int routeFixed = 0;
  if (!MessageRoutesCheck(relativeName, pass_.settings.routeName, link.linkName, link.primaryLink,
                          link.primaryRoute, &routeFixed))
    return Skip(relativeName, true);
  if (!kind_.segmentReady(pass_, pass_.root + (scan.subDir.empty() ? "" : scan.subDir + "/"),
                          scan.found.name))
    return;

  Queued& q = kind_.newMessage(pass_);
  q.relativeName = relativeName;
  q.subDir = scan.subDir;
  q.fileName = scan.found.name;
  q.path = pass_.root + relativeName;
  if (Prepare(q, routeFixed)) kind_.send(pass_, q);
  kind_.freeMessage(pass_);
}

bool LinkQueueWalk::Prepare(Queued& q, int routeFixed) {
  const LinkThreadState& link = pass_.link;
  const SmppLinkSettings& settings = pass_.settings;
  QueueClaim& claim = q.claim;
  // Sent by another transmitter of this process since the listing was
  // made: its open could only fail.
  if (CompletedHereLately(q.path)) return false;
  if (!claim.Open(q.path)) return false;  // another link has it, or it is gone
  FreezeFileTimes(claim.HeldFile(), q.frozen);
  claim.Load(q.msg);
  SmsQueueMessage& m = q.msg;
  if (m.Validity[0] == '\0' && !settings.validity.empty())
    std::snprintf(m.Validity, sizeof m.Validity, "%s", settings.validity.c_str());
  if (settings.disableDeliveryReceipt)
    m.MessageFlags &= ~(kFlagReceiptRequested | kFlagNonDeliveryReceipt);

  if (m.PhoneNumber[0] == '\0') {  // no message at all
    claim.Complete();
    ForgetFileTimes(q.frozen);
    MessageRoutesDelete(q.relativeName);
    return false;
  }
  const bool routeIsOurs = m.SMSCRoute[0] != '\0' && identity_.Names(m.SMSCRoute);
  if (m.SMSCRoute[0] != '\0' && !routeIsOurs) {
    MessageRoutesAddRecord(q.relativeName, m);
    Skip(q.relativeName, true);
    return false;
  }
  if (m.RetryCount > 0 && !IsRetryDue(m.RetryCount, m.LastRetryTime, link.linkName.c_str()))
    return false;
  std::string account;
  if (CheckInboundSMSRouting(m.PhoneNumber, m.ServiceType, m.RouteToLocalUser, account)) {
    DeliverLocally(q, claim, account);
    return false;
  }

  q.binary = m.Binary != 0 || m.UDH[0] != '\0' ? 1 : 0;
  q.recipient = m.PhoneNumber;
  NormalizeRecipient(q.recipient, nullptr);
  q.sender = ChooseSender(m, settings);

  int noLinkAtAll = 0;
  bool allowed = routeIsOurs || routeFixed;
  if (!allowed) {
    const RouteQuery query{m.SubmitUser, m.Sender, m.PhoneNumber, q.binary, m.ServiceType};
    const std::string& asked = !link.primaryLink.empty() ? link.primaryLink : link.linkName;
    allowed = CheckPreferredRoute(query, asked, &noLinkAtAll) != 0;
  }
  if (allowed) allowed = SarLockAcquire(q.fileName, q.subDir, link.linkName, q.lock) != 0;
  if (allowed) return true;
  if (gBaseSettings.debug2)
    DebugLog(link.linkName.c_str(), "%s not a supported route for %s", m.PhoneNumber,
             link.linkName.c_str());
  if (noLinkAtAll) {
    DebugLog(link.linkName.c_str(), "%s", kNoRoute);
    FailPermanently(q, claim, link.linkName, kNoRouteCode, kNoRoute, q.recipient, q.sender,
                    q.binary);
  } else {
    MessageRoutesAddRecord(q.relativeName, m);
    Skip(q.relativeName, true);
  }
  kind_.passedOver(pass_);
  return false;
}

}  // namespace

int RunLinkQueuePass(LinkThreadState& link, SmppLinkSettings& settings, SmppPassState& state,
                     const LinkPassKind& kind, void* context) {
  state.endPass = false;
  LinkQueueWalk pass(link, settings, state, kind, context);
  return pass.Run();
}

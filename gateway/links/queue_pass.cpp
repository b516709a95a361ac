// The queue pass of an SMPP link, waiting or windowed, or of a UCP or CIMD
// link, and the settlement of each message's outcome on its queue file.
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
#include "core/base/library_binding.h"
#include "core/base/recipients.h"
#include "core/base/text_utils.h"
#include "core/base/timing.h"
#include "core/gateway/gateway_settings.h"
#include "core/queue/alerts.h"
#include "core/queue/queue_claim.h"
#include "core/queue/queue_dirs.h"
#include "core/queue/queue_scan.h"
#include "gateway/inbound/failure_receipts.h"
#include "gateway/inbound/inbound_routing.h"
#include "gateway/inbound/route_selection.h"
#include "gateway/links/async_submit_queue.h"
#include "gateway/links/link_settings.h"
#include "gateway/links/link_threads.h"
#include "gateway/links/sar_locks.h"
#include "gateway/links/smpp_link.h"
#include "gateway/links/wdp_adaptation.h"
#include "platform/clock.h"
#include "platform/sockets.h"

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

using Queued = QueuedMessage;
using Outcome = SmppOutcome;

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

bool DebugAsync() {
  return gBaseSettings.debug || gSettings.debugAsyncSMPP;
}

// Copies `from` into a text field of the windowed record, cut to fit.
template <size_t N>
void CopyText(char (&to)[N], const char* from) {
  const size_t n = strnlen(from, N - 1);
  std::memcpy(to, from, n);
  to[n] = '\0';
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

int NoRejectCodes(int) { return 0; }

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
        m.RetryCount = static_cast<int32_t>(std::min<uint64_t>(most == 0 ? 0 : most - 1, INT32_MAX));
      break;
    case HttpSendResult::kTemporary:
      break;
  }
  return SettleLinkResult(link, retryMaxAttempts, q, kHttpFailureReceiptCode, sent.errorText, "",
                          kHttpFailureRules);
}

namespace {

class SmppPass {
 public:
  SmppPass(LinkThreadState& link, SmppLinkSettings& settings, SmppLinkSession& session,
           SmppPassState& state)
      : link_(link), settings_(settings), session_(session), state_(state),
        kerrin_(state.plain != nullptr || state.http != nullptr || state.modem != nullptr
                    ? nullptr
                    : GetKerrinLibrary()),
        plain_(state.plain), http_(state.http), modem_(state.modem),
        identity_{link.linkName, settings.routeName, link.primaryLink, link.primaryRoute} {}

  int Run();

 private:
  bool Going() const { return !state_.dead && !state_.endPass && !link_.restart && !LinkServiceStopping(); }
  bool Windowed() const { return state_.window != nullptr; }
  void ReloadChecks();
  void OfferFile(const QueueScan& scan);
  // The checks before a submission, from the claim to the long-message
  // lock.  True when the message is to be submitted now (claim and lock
  // held in `q`); false when it was settled or passed over.
  bool Prepare(Queued& q, int routeFixed);
  void SendWaiting(Queued& q);
  void SendPlain(Queued& q);
  // HTTP and SDK links: the hooks' send step, then its settlement.
  void SendHttp(Queued& q);
  // Modem links: the hooks around the send, settled under the modem's rules.
  void SendModem(Queued& q);
  void SendWindowed(std::unique_ptr<SmppAsyncEntry> entry);
  // Submits with the throttling retries; result 0 or the error code.
  int Submit(const Queued& q, int binary, char* messageId, std::string& errorText);
  bool ServeWhileWaiting(uint32_t milliseconds);
  bool JoinSegments(Queued& q);
  void SettleSegments(Queued& q, Outcome outcome, const char* smscId);
  void AfterFile();
  void AfterDirectory();
  void Skip(const std::string& relativeName, bool remember);

  // Windowed session.
  // SMPPYield with wait 0; false (and the link dead) when it failed.
  bool YieldNow();
  bool LinkAlive();
  // The link thread settles completions itself when no helper runs.
  void Drain(uint32_t n = 2) {
    if (!state_.helpers) DrainSmppSubmitAsyncQ(*state_.window, n);
  }
  // Neither a yield nor any activity for more than 1.5 seconds.
  bool Quiet() const {
    return TicksSince(state_.lastYield) > 1500 && TicksSince(state_.lastActivity) > 1500;
  }
  void KeepAliveRule();

  LinkThreadState& link_;
  SmppLinkSettings& settings_;
  SmppLinkSession& session_;
  SmppPassState& state_;
  const KerrinLibrary* kerrin_;  // null for a plain link
  PlainSubmitLink* plain_;       // null for SMPP
  HttpPassHooks* http_;          // HTTP and SDK links only
  ModemPassHooks* modem_;        // modem links only
  Identity identity_;
  std::string root_;
  int sentInPass_ = 0;
  uint32_t sentInDirectory_ = 0;
  uint32_t reloadedAt_ = 0;  // sentInDirectory_ at the last reload check
  bool errorFlag_ = false;
};

void SmppPass::ReloadChecks() {
  if (modem_ != nullptr) {
    if (!link_.restart) modem_->reload();
    CopyModemPassSettings(modem_->settings, settings_);
    return;
  }
  if (http_ != nullptr) {
    if (!link_.restart) http_->reload();
    CopyHttpPassSettings(http_->settings, settings_);
    return;
  }
  if (!link_.restart && plain_ != nullptr && plain_->ReloadCheck(link_) != 0) link_.restart = true;
  if (!link_.restart && plain_ == nullptr &&
      CheckReloadSmppSet(static_cast<int>(link_.linkNumber), link_.section, settings_) != 0)
    link_.restart = true;
  CommonReloadChecks(link_);
}

void SmppPass::Skip(const std::string& relativeName, bool remember) {
  if (remember && gSettings.useExperimentalLogic) SkipQAdd(link_.skipQ, relativeName.c_str());
  if (gSettings.useSleepAPI && sentInPass_ == 0) std::this_thread::yield();
}

int SmppPass::Run() {
  SkipQClearSeen(link_.skipQ);
  root_ = GetQueueRootDir();
  if (Windowed()) state_.window->throttleForQFull = settings_.throttleForQFull ? 1 : 0;
  // An account's directory gives at most UserQueueThreshold sends a visit;
  // the rest of its listing waits for the next round of the walk, after the
  // other directories, so one large account neither starves the others nor
  // has its directory listed again for every share.
  QueueScan scan;
  uint32_t turn = 0;  // scan.dirTurn of the directory being worked; 0: none yet
  bool otherRoute = false;
  for (int more = QueueScanFirst(scan, root_, kQueueScanEverySubdir, "*.REQ"); more && Going();
       more = QueueScanNext(scan)) {
    if (scan.dirTurn != turn) {
      if (turn != 0) {
        if (Windowed()) AfterDirectory();
        ReloadChecks();
        if (!Going()) break;
      }
      turn = scan.dirTurn;
      sentInDirectory_ = 0;
      reloadedAt_ = 0;
      otherRoute = !scan.subDir.empty() &&
                   IsOtherRouteQueue(scan.subDir, settings_.routeName, link_.linkName,
                                     link_.primaryLink, link_.primaryRoute);
      if (Windowed()) state_.window->throttleForQFull = settings_.throttleForQFull ? 1 : 0;
    }
    if (otherRoute) continue;
    OfferFile(scan);
    if (!Going()) break;
    AfterFile();
    // Once per 256 sends, not again for every file passed over after them
    // (held by another transmitter, or outstanding in the window).
    if (sentInDirectory_ - reloadedAt_ >= kReloadEverySends) {
      reloadedAt_ = sentInDirectory_;
      ReloadChecks();
    }
    // A directory's turn ends once its sends exceed the threshold.
    if (!scan.subDir.empty() && sentInDirectory_ > gSettings.userQueueThreshold)
      QueueScanKeepRest(scan);
  }
  QueueScanClose(scan);
  if (turn != 0 && Going()) {
    if (Windowed()) AfterDirectory();
    ReloadChecks();
  }
  return sentInPass_;
}

void SmppPass::OfferFile(const QueueScan& scan) {
  const std::string& relativeName = scan.relativeName;
  if (gBaseSettings.debug2) DebugLog(link_.linkName.c_str(), "%s", relativeName.c_str());
  if (SkipQFind(link_.skipQ, relativeName.c_str())) return Skip(relativeName, false);
  int routeFixed = 0;
  if (!MessageRoutesCheck(relativeName, settings_.routeName, link_.linkName, link_.primaryLink,
                          link_.primaryRoute, &routeFixed))
    return Skip(relativeName, true);
  // Segments of a long message go in order; a window cannot keep that
  // order, as their responses settle them in any order.
  if (!Windowed() && plain_ == nullptr && http_ == nullptr && modem_ == nullptr &&
      !SarSegmentReady(root_ + (scan.subDir.empty() ? "" : scan.subDir + "/"), scan.found.name))
    return;

  // A windowed submission travels in a record from the heap, with its
  // message; a refused message frees it at once.
  std::unique_ptr<SmppAsyncEntry> entry;
  std::unique_ptr<Queued> waiting;
  if (Windowed())
    entry = std::make_unique<SmppAsyncEntry>();
  else
    waiting = std::make_unique<Queued>();
  Queued& q = Windowed() ? entry->message : *waiting;
  q.relativeName = relativeName;
  q.subDir = scan.subDir;
  q.fileName = scan.found.name;
  q.path = root_ + relativeName;
  if (!Prepare(q, routeFixed)) return;
  if (Windowed())
    SendWindowed(std::move(entry));
  else if (plain_ != nullptr)
    SendPlain(q);
  else if (http_ != nullptr)
    SendHttp(q);
  else if (modem_ != nullptr)
    SendModem(q);
  else
    SendWaiting(q);
}

bool SmppPass::Prepare(Queued& q, int routeFixed) {
  QueueClaim& claim = q.claim;
  if (!claim.Open(q.path)) return false;  // another link has it, or it is gone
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
    return false;
  }
  const bool routeIsOurs = m.SMSCRoute[0] != '\0' && identity_.Names(m.SMSCRoute);
  if (m.SMSCRoute[0] != '\0' && !routeIsOurs) {
    MessageRoutesAddRecord(q.relativeName, m);
    Skip(q.relativeName, true);
    return false;
  }
  if (m.RetryCount > 0 && !IsRetryDue(m.RetryCount, m.LastRetryTime, link_.linkName.c_str()))
    return false;
  std::string account;
  if (CheckInboundSMSRouting(m.PhoneNumber, m.ServiceType, m.RouteToLocalUser, account)) {
    DeliverLocally(q, claim, account);
    return false;
  }

  q.binary = m.Binary != 0 || m.UDH[0] != '\0' ? 1 : 0;
  q.recipient = m.PhoneNumber;
  NormalizeRecipient(q.recipient, nullptr);
  q.sender = ChooseSender(m, settings_);

  int noLinkAtAll = 0;
  bool allowed = routeIsOurs || routeFixed;
  if (!allowed) {
    const RouteQuery query{m.SubmitUser, m.Sender, m.PhoneNumber, q.binary, m.ServiceType};
    const std::string& asked =
        !link_.primaryLink.empty() ? link_.primaryLink : link_.linkName;
    allowed = CheckPreferredRoute(query, asked, &noLinkAtAll) != 0;
  }
  if (allowed) allowed = SarLockAcquire(q.fileName, q.subDir, link_.linkName, q.lock) != 0;
  if (allowed) return true;
  if (gBaseSettings.debug2)
    DebugLog(link_.linkName.c_str(), "%s not a supported route for %s", m.PhoneNumber,
             link_.linkName.c_str());
  if (noLinkAtAll) {
    DebugLog(link_.linkName.c_str(), "%s", kNoRoute);
    FailPermanently(q, claim, link_.linkName, kNoRouteCode, kNoRoute, q.recipient, q.sender,
                    q.binary);
  } else {
    MessageRoutesAddRecord(q.relativeName, m);
    Skip(q.relativeName, true);
  }
  // A window keeps its session served while it passes messages over.
  if (Windowed()) {
    if (!state_.dead && Quiet()) YieldNow();
    Drain();
  }
  return false;
}

void SmppPass::SendWaiting(Queued& q) {
  if (!JoinSegments(q)) {  // the whole message is not queued yet
    SarLockRelease(q.fileName, q.subDir, link_.linkName, 1, q.lock);
    return;
  }
  DebugLog(link_.linkName.c_str(), "Processing %s...", q.fileName.c_str());
  char messageId[150];
  std::string errorText;
  const int code = Submit(q, q.joined ? q.wdp.binary : q.binary, messageId, errorText);
  const Outcome outcome =
      SettleSmppResult(link_.linkName, link_.retryMaxAttempts, q, code, errorText, messageId);
  if (outcome == Outcome::kSent) {
    ++sentInDirectory_;
    ++sentInPass_;
  }
  if (q.joined) SettleSegments(q, outcome, messageId);
  SarLockRelease(q.fileName, q.subDir, link_.linkName, code != 0 ? 1 : 0, q.lock);
}

// One submission, settled at once under the link's own rules.  The pacing
// sleeps: the connection is not served meanwhile.
void SmppPass::SendPlain(Queued& q) {
  DebugLog(link_.linkName.c_str(), "Processing %s...", q.fileName.c_str());
  const std::string tracking = q.fileName.substr(0, q.fileName.rfind('.'));
  const std::string options = PlainLinkOptions(q.msg, tracking);
  state_.lastPaced = WaitUntilElapsed(link_.sendInterval, state_.lastPaced, gSettings.stopFlag);
  std::string errorText;
  const int code = plain_->Submit(q, options, errorText);
  errorFlag_ = code != 0;
  if (code == 0) state_.lastActivity = GetTickCount32();
  const Outcome outcome = SettleLinkResult(link_.linkName, link_.retryMaxAttempts, q, code,
                                           errorText, "", plain_->Rules());
  if (outcome == Outcome::kSent) {
    ++sentInDirectory_;
    ++sentInPass_;
  }
  SarLockRelease(q.fileName, q.subDir, link_.linkName, code != 0 ? 1 : 0, q.lock);
}

void SmppPass::SendHttp(Queued& q) {
  if (!JoinSegments(q)) {  // the whole message is not queued yet
    SarLockRelease(q.fileName, q.subDir, link_.linkName, 1, q.lock);
    return;
  }
  DebugLog(link_.linkName.c_str(), "Processing %s...", q.fileName.c_str());
  const HttpSendOutcome sent = http_->send(q);
  const Outcome outcome = SettleHttpResult(link_.linkName, link_.retryMaxAttempts, q, sent);
  if (outcome == Outcome::kSent) {
    ++sentInDirectory_;
    ++sentInPass_;
  }
  if (q.joined) SettleSegments(q, outcome, sent.smscId.c_str());
  SarLockRelease(q.fileName, q.subDir, link_.linkName, outcome == Outcome::kSent ? 0 : 1, q.lock);
  if (sent.result == HttpSendResult::kConnectionFailure) {
    http_->connectionFailed = true;
    state_.dead = true;  // the pass ends; the link tests its connection again
  }
}

void SmppPass::SendModem(Queued& q) {
  modem_->prepare(q, sentInDirectory_ == 0);
  DebugLog(link_.linkName.c_str(), "Processing %s...", q.fileName.c_str());
  const ModemSendOutcome sent = modem_->send(q);
  const Outcome outcome =
      SettleLinkResult(link_.linkName, link_.retryMaxAttempts, q, sent.sent ? 0 : 1,
                       sent.errorText, "", kModemFailureRules);
  if (outcome == Outcome::kSent) {
    ++sentInDirectory_;
    ++sentInPass_;
  }
  SarLockRelease(q.fileName, q.subDir, link_.linkName, sent.sent ? 0 : 1, q.lock);
  modem_->settled(q, outcome, sent.errorText);
}

bool SmppPass::YieldNow() {
  int error = 0;
  kerrin_->SMPPYield(session_.socket, session_.tls, link_.linkName.c_str(), 0, 0, &error);
  state_.lastYield = GetTickCount32();
  if (error != 0) state_.dead = true;
  return error == 0;
}

bool SmppPass::LinkAlive() {
  if (kerrin_->SMPPCheckLinkStatus(session_.socket, session_.tls, link_.linkName.c_str()) == 0)
    state_.dead = true;
  return !state_.dead;
}

void SmppPass::SendWindowed(std::unique_ptr<SmppAsyncEntry> entry) {
  SmppSubmitAsyncQ& queue = *state_.window;
  Queued& q = entry->message;
  SmppAsyncSubmit& r = entry->record;
  const SmsQueueMessage& m = q.msg;
  const char* name = link_.linkName.c_str();
  DebugLog(name, "Processing %s...", q.fileName.c_str());

  const std::string options = MessageOptions(m);
  r.socket = session_.socket;
  CopyText(r.queueFilePath, q.path.c_str());
  CopyText(r.queueFileName, q.fileName.c_str());
  CopyText(r.queueSubdirectory, q.subDir.c_str());
  CopyText(r.connection, name);
  CopyText(r.localMessageId, q.fileName.substr(0, q.fileName.rfind('.')).c_str());
  CopyText(r.messageId, m.ReceiptMessageId);
  CopyText(r.submittedBy, m.SubmittedBy);
  CopyText(r.submittingAccount, m.SubmitUser);
  CopyText(r.recipient, q.recipient.c_str());
  CopyText(r.sender, q.sender.c_str());
  CopyText(r.userDataHeader, m.UDH);
  CopyText(r.data, m.Data);
  CopyText(r.accountingText, m.AcctInfo);
  CopyText(r.smppOptions, m.SMPPOptions);
  CopyText(r.validity, m.Validity);
  CopyText(r.serviceType, m.ServiceType);
  r.binary = q.binary;
  r.protocolId = m.pid;
  r.dataCoding = m.dcs;
  r.messageFlags = m.MessageFlags;
  r.retryCount = m.RetryCount;
  r.retryLimit = link_.retryMaxAttempts;
  r.timeoutSeconds = settings_.commandTimeout;
  r.lastRetryTime = m.LastRetryTime;
  r.firstAttemptTime = m.FirstAttemptTime;
  r.completionEvent = queue.completionEvent;

  // The window: no more than WindowSize outstanding.
  uint32_t waitStart = 0;
  bool waited = false;
  while (queue.Depth() >= settings_.windowSize && !state_.dead && !LinkServiceStopping()) {
    if (!waited) {
      waited = true;
      waitStart = GetTickCount32();
    }
    const bool yielded = YieldNow();
    if (state_.helpers)
      queue.WakeHelpers();
    else
      Drain();
    if (!yielded || !LinkAlive()) break;
    if (queue.Depth() < settings_.windowSize) break;
    // Wait for whatever frees a place first: a helper settling a completed
    // record, or (nothing completed yet) the next response on the socket,
    // which the yield above reads at once.  A TLS session may hold data
    // the socket no longer shows, so it waits on the event alone.
    if ((state_.helpers && CountSmppSubmitsCompleted(queue) != 0) || session_.tls != nullptr)
      queue.windowEvent.Wait(1);
    else
      WaitReadable(session_.socket, 1);
  }
  const uint32_t waitedMs = waited ? TicksSince(waitStart) : 0;

  // An SMSC that throttles gets its delay before the next submission.  Asked
  // after the window opens: the response that opened it may be the one that
  // throttles, and a submit sent straight after it would be refused again.
  if (queue.throttled != 0) {
    const uint32_t delayMs = settings_.smppThrottleErrorDelay * 1000u;
    const uint32_t start = GetTickCount32();
    while (delayMs != 0 && queue.throttled != 0 && TicksSince(start) < delayMs && !state_.dead &&
           !LinkServiceStopping()) {
      if (YieldNow()) Drain();
      if (!state_.dead) LinkAlive();
      SleepMs(1);
    }
    if (settings_.restartQAfterThrottleError) state_.endPass = true;
  }

  // Pacing: the send interval since the last paced submission.
  while (!CheckIntervalElapsed(link_.sendInterval, state_.lastPaced) && !LinkServiceStopping() &&
         !state_.dead) {
    if (!YieldNow() || !LinkAlive()) break;
    Drain();
    std::this_thread::yield();
  }

  const int result = kerrin_->SMPPSubmitMessageAsync(
      session_.socket, session_.tls, name, static_cast<int>(settings_.smppVersion),
      q.sender.c_str(), q.recipient.c_str(), m.pid, m.dcs, m.UDH, m.Data, m.MessageFlags, q.binary,
      r.messageId, r.localMessageId, options.c_str(), &r);
  if (result != 0) {
    // Never outstanding: settled as a failed submission by the drain.
    r.status = result;
    r.done.store(1, std::memory_order_release);
  }
  // From here the entry is the queue's: a helper may settle and free it.
  SMPPSubmitAsyncQAdd(queue, std::move(entry));
  state_.lastActivity = GetTickCount32();
  ++sentInDirectory_;
  ++sentInPass_;

  if (waited && DebugAsync()) {
    char text[120];
    std::snprintf(text, sizeof text, "Info -- %u ms wait time for SMPP window size %u", waitedMs,
                  settings_.windowSize);
    WriteOutLog("System", "", name, text, 0, 0, 0, "", "", "", "", "");
    DebugLog(name, "%s", text);
  }
  Drain();
  if (result != 0) {
    // The enquire_link after the file decides whether the link lives.
    errorFlag_ = kerrin_->SMPPCheckLinkStatus(session_.socket, session_.tls, name) == 0;
    if (errorFlag_ && DebugAsync())
      DebugLog(name, "Info -- SMPP Connection Error reported by SMPPCheckLinkStatus");
  }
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

int SmppPass::Submit(const Queued& q, int binary, char* messageId, std::string& errorText) {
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
    result = kerrin_->SMPPSubmitMessage(
        session_.socket, session_.tls, name, static_cast<int>(settings_.smppVersion),
        q.sender.c_str(), q.recipient.c_str(), m.pid, m.dcs, q.Udh(), q.Data(), m.MessageFlags,
        binary, messageId, tracking.c_str(), options.c_str());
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
    OutLog(q, q.recipient, status, q.binary, "", q.sender);
    OutNotice(q, link_.linkName, q.recipient, status, q.binary, "", q.sender);
  }
  return result;
}

// WDP adaptation: the segment that leads a long message takes its other
// segments along, and the message goes whole.  False while one of them is
// missing or held elsewhere: the message waits for a later pass.
bool SmppPass::JoinSegments(Queued& q) {
  const bool joining = http_ != nullptr ? http_->joinSegments && http_->joinSegments(q)
                                        : settings_.wdpAdaptation && !settings_.useTLV;
  if (!joining) return true;
  const std::string dir = root_ + (q.subDir.empty() ? "" : q.subDir + "/");
  const WdpJoin join = JoinWdpSegments(dir, q.fileName, q.msg, q.wdp);
  if (join == WdpJoin::kWaiting) {
    if (gBaseSettings.debug2)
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
void SmppPass::SettleSegments(Queued& q, Outcome outcome, const char* smscId) {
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

void SmppPass::KeepAliveRule() {
  if (state_.dead || settings_.keepAliveMs == 0 ||
      TicksSince(state_.lastActivity) <= settings_.keepAliveMs)
    return;
  if (kerrin_->SMPPEnquireLink(session_.socket, session_.tls, link_.linkName.c_str(), 0) != 0)
    state_.dead = true;
  else
    state_.lastActivity = GetTickCount32();
}

void SmppPass::AfterFile() {
  if (modem_ != nullptr) {
    if (!modem_->afterFile()) state_.dead = true;
    return;
  }
  if (http_ != nullptr) return;  // no link check: a failed connection ends the pass itself
  if (plain_ != nullptr) {
    // A failed submission kills the link only when its status says so.
    if (errorFlag_ && !plain_->LinkAlive()) state_.dead = true;
    errorFlag_ = false;
    return;
  }
  const char* name = link_.linkName.c_str();
  if (!errorFlag_) return KeepAliveRule();
  // A failed submission: the link lives when an enquire_link is answered.
  errorFlag_ = kerrin_->SMPPEnquireLink(session_.socket, session_.tls, name, 0) != 0;
  if (Windowed() && DebugAsync())
    DebugLog(name, errorFlag_ ? "Info -- SMPP Connection Error confirmed by SMPPEnquireLink"
                              : "Info -- SMPP Connection Error denied by SMPPEnquireLink");
  if (errorFlag_)
    state_.dead = true;
  else
    state_.lastActivity = GetTickCount32();
}

// A windowed pass between directories: a session left unread for a while
// is served, then the keep-alive when due.
void SmppPass::AfterDirectory() {
  if (!state_.dead && Quiet() && !YieldNow() && DebugAsync())
    DebugLog(link_.linkName.c_str(), "Info -- SMPP Connection Error reported by SMPPYield 1");
  KeepAliveRule();
}

}  // namespace

int RunSmppQueuePass(LinkThreadState& link, SmppLinkSettings& settings, SmppLinkSession& session,
                     SmppPassState& state) {
  state.endPass = false;
  SmppPass pass(link, settings, session, state);
  return pass.Run();
}

int RunHttpQueuePass(LinkThreadState& link, HttpPassHooks& hooks) {
  SmppLinkSettings common;  // the fields of an HTTP link's settings the pass reads
  CopyHttpPassSettings(hooks.settings, common);
  SmppLinkSession none;
  SmppPassState state;
  state.http = &hooks;
  hooks.connectionFailed = false;
  return RunSmppQueuePass(link, common, none, state);
}

int RunModemQueuePass(LinkThreadState& link, ModemPassHooks& hooks) {
  SmppLinkSettings common;  // the fields of a modem link's settings the pass reads
  CopyModemPassSettings(hooks.settings, common);
  SmppLinkSession none;
  SmppPassState state;
  state.modem = &hooks;
  return RunSmppQueuePass(link, common, none, state);
}

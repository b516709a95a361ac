// The SMPP link: its connection and login, its session, and the steps of
// its queue pass (a waiting and a windowed session through Kerrin).
#include "gateway/links/smpp_link.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>

#include "core/base/activity_logs.h"
#include "core/base/day_counters.h"
#include "core/base/debug_log.h"
#include "core/base/library_binding.h"
#include "core/base/recipients.h"
#include "core/base/socket_utils.h"
#include "core/base/text_utils.h"
#include "core/base/timing.h"
#include "core/gateway/gateway_settings.h"
#include "gateway/inbound/smpp_socket_options.h"
#include "gateway/links/async_submit_queue.h"
#include "gateway/links/link_receive.h"
#include "gateway/links/link_threads.h"
#include "gateway/links/queue_pass.h"
#include "gateway/links/sar_locks.h"
#include "outside/halden/halden.h"
#include "platform/clock.h"
#include "smpp/kerrin.h"

namespace {

constexpr char kRealm[] = "ThreadProcessModem";
constexpr char kLinkPrefix[] = "SMPP - ";

std::string Failure(const char* format, const std::string& host, int port) {
  char text[400];
  std::snprintf(text, sizeof text, format, host.c_str(), static_cast<unsigned>(port));
  return text;
}

}  // namespace

SmppSubmitMode ChooseSmppSubmitMode(const SmppLinkSettings& settings, const KerrinLibrary* kerrin) {
  const bool wdpAdapting = settings.wdpAdaptation && !settings.useTLV;
  if (settings.windowSize != 0 && kerrin != nullptr && kerrin->SMPPSubmitMessageAsync != nullptr &&
      !wdpAdapting)
    return SmppSubmitMode::kWindowed;
  return SmppSubmitMode::kWaiting;
}

int SmppBindCommand(const SmppLinkSettings& settings) {
  if (settings.receiveOnly) return static_cast<int>(kBindReceiver);
  return static_cast<int>(settings.receiveSingleConnection ? kBindTransceiver : kBindTransmitter);
}

std::string ConnectSmppLink(const std::string& linkName, const SmppLinkSettings& settings,
                            SmppLinkSession& session) {
  session = SmppLinkSession();
  const KerrinLibrary* kerrin = GetKerrinLibrary();
  if (kerrin == nullptr) return "SMPP Failure -- Support DLL KERRIN.DLL did not initialize";

  // "SMPP - host:port": the port of `SenderPort`'s second half wins.
  std::string address = linkName.size() > sizeof kLinkPrefix - 1
                            ? linkName.substr(sizeof kLinkPrefix - 1)
                            : std::string();
  SplitHostPort(address, session.host, session.port);
  if (settings.senderServerPort != 0) session.port = static_cast<int>(settings.senderServerPort);

  // A link that asks for TLS never talks to its SMSC in clear text.
  const CorvinLibrary* tls = settings.useSSL ? GetCorvinLibrary() : nullptr;
  if (settings.useSSL && (tls == nullptr || tls->sslInitLib == nullptr || tls->sslInitLib() == 0))
    return Failure(
        "SMPP Failure -- Unable to negotiate SSL/TLS connection with SMPP server at "
        "%s:%u (the TLS library CORVIN.DLL did not initialize)",
        session.host, session.port);

  session.socket = CreateTcpSocket();
  if (session.socket == kInvalidSocket) return "SMPP Failure -- General Socket Error";
  if (!settings.bindIP.empty() || settings.senderLocalPort != 0) {
    if (!BindSocketIPv4(session.socket, settings.bindIP,
                        static_cast<uint16_t>(settings.senderLocalPort))) {
      CloseSocket(session.socket);
      session.socket = kInvalidSocket;
      char text[120];
      std::snprintf(text, sizeof text, "SMPP Failure -- Unable to bind to SMPP sender port %u",
                    settings.senderLocalPort);
      return text;
    }
    if (settings.senderLocalPort != 0)
      DebugLog(kRealm, "Debug:  SMPP sender port bound to %u", settings.senderLocalPort);
  }
  if (kerrin->SMPPConnect(session.socket, linkName.c_str(), session.host.c_str(), session.port) !=
      0) {
    CloseSocket(session.socket);
    session.socket = kInvalidSocket;
    return Failure("SMPP Failure -- Unable to connect to SMPP server at %s:%u", session.host,
                   session.port);
  }
  if (settings.useSSL) {
    char diagnostic[2048] = "";
    session.tls = tls->sslInitClientSession != nullptr
                      ? tls->sslInitClientSession(session.socket, session.host.c_str(),
                                                  settings.sslVerifyPeer ? 1 : 0, diagnostic)
                      : tls->sslInitSession(session.socket, diagnostic);
    if (diagnostic[0] != '\0') DebugLog(kRealm, "%s", diagnostic);
    if (session.tls == nullptr) {
      CloseSocket(session.socket);
      session.socket = kInvalidSocket;
      return Failure(
          "SMPP Failure -- Unable to negotiate SSL/TLS connection with SMPP server at %s:%u",
          session.host, session.port);
    }
  }
  const int result = kerrin->SMPPBind(session.socket, session.tls, linkName.c_str(),
                                      static_cast<int>(settings.smppVersion),
                                      SmppBindCommand(settings), settings.userName.c_str(),
                                      settings.password.c_str(), settings.systemType.c_str());
  if (result != 0) {
    std::string text =
        "SMPP Failure -- Unable to login to SMPP server with specified parameters:  ";
    text += kerrin->SMPPErrorText(result);
    CloseSmppLink(linkName, session);
    return text;
  }
  session.bound = true;
  DebugLog(kRealm, "SMPP connection OK %s", linkName.c_str());
  SetSmppSocketOptions(session.socket);
  return "";
}

void CloseSmppLink(const std::string& linkName, SmppLinkSession& session) {
  const KerrinLibrary* kerrin = GetKerrinLibrary();
  if (session.bound && kerrin != nullptr && session.socket != kInvalidSocket)
    kerrin->SMPPUnbind(session.socket, session.tls, linkName.c_str(), 0);
  if (session.tls != nullptr) {
    if (const CorvinLibrary* tls = GetCorvinLibrary()) tls->sslFreeSession(session.tls);
  }
  if (session.socket != kInvalidSocket) CloseSocketGracefully(session.socket, gSettings.stopFlag);
  session = SmppLinkSession();
}

// --- The SMPP branch of a link thread -------------------------------------------------

namespace {

struct SmppBranch {
  SmppLinkSettings settings;
  SmppLinkSession session;
};

void SmppReloadCheck(LinkThreadState& link, void* context) {
  auto* branch = static_cast<SmppBranch*>(context);
  if (!link.restart &&
      CheckReloadSmppSet(static_cast<int>(link.linkNumber), link.section, branch->settings) != 0)
    link.restart = true;
  CommonReloadChecks(link);
}

// The submission mode of the session just logged in, for a link that asks
// for a window.
void LogSubmitMode(const LinkThreadState& link, const SmppLinkSettings& settings,
                   const KerrinLibrary* kerrin) {
  if (settings.windowSize == 0) return;
  const char* name = link.linkName.c_str();
  if (ChooseSmppSubmitMode(settings, kerrin) == SmppSubmitMode::kWindowed)
    DebugLog(kRealm, "%s: windowed submission, up to %u outstanding", name, settings.windowSize);
  else if (settings.wdpAdaptation && !settings.useTLV)
    DebugLog(kRealm,
             "%s: WDPAdaptation without UseTLV submits one message at a time; "
             "WindowSize %u is not used",
             name, settings.windowSize);
  else
    DebugLog(kRealm, "%s: the SMPP library has no windowed submit; WindowSize %u is not used", name,
             settings.windowSize);
}

bool DebugAsync() {
  return gBaseSettings.debug || gSettings.debugAsyncSMPP;
}

// --- The SMPP kinds of the queue pass: a waiting and a windowed session ----

constexpr int kThrottled = 88;
constexpr int kQueueFull = 20;
constexpr int kAttemptsWhenThrottled = 5;
constexpr size_t kMaxOptions = 750;

// The options text of a submission: the message's own options, then its
// account, service type and validity, at most 750 bytes.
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

// Copies `from` into a text field of the windowed record, cut to fit.
template <size_t N>
void CopyText(char (&to)[N], const char* from) {
  const size_t n = strnlen(from, N - 1);
  std::memcpy(to, from, n);
  to[n] = '\0';
}

struct SmppPassContext {
  SmppLinkSession& session;
  const KerrinLibrary* kerrin;
  // A windowed submission travels in a record from the heap, with its
  // message; a refused message frees it at once.
  std::unique_ptr<SmppAsyncEntry> offered;
};

SmppPassContext& Smpp(LinkPass& pass) {
  return *static_cast<SmppPassContext*>(pass.context);
}

void ReloadSmpp(LinkPass& pass) {
  LinkThreadState& link = pass.link;
  if (!link.restart &&
      CheckReloadSmppSet(static_cast<int>(link.linkNumber), link.section, pass.settings) != 0)
    link.restart = true;
  CommonReloadChecks(link);
}

// Segments of a long message go in order; a window cannot keep that
// order, as their responses settle them in any order.
bool SmppSegmentReady(LinkPass&, const std::string& dir, const std::string& fileName) {
  return SarSegmentReady(dir, fileName);
}

// SMPPYield with wait 0; false (and the link dead) when it failed.
bool YieldNow(LinkPass& pass) {
  SmppPassContext& c = Smpp(pass);
  int error = 0;
  c.kerrin->SMPPYield(c.session.socket, c.session.tls, pass.link.linkName.c_str(), 0, 0, &error);
  pass.state.lastYield = GetTickCount32();
  if (error != 0) pass.state.dead = true;
  return error == 0;
}

bool LinkAlive(LinkPass& pass) {
  SmppPassContext& c = Smpp(pass);
  if (c.kerrin->SMPPCheckLinkStatus(c.session.socket, c.session.tls, pass.link.linkName.c_str()) ==
      0)
    pass.state.dead = true;
  return !pass.state.dead;
}

// The link thread settles completions itself when no helper runs.
void Drain(LinkPass& pass, uint32_t n = 2) {
  if (!pass.state.helpers) DrainSmppSubmitAsyncQ(*pass.state.window, n);
}

// Neither a yield nor any activity for more than 1.5 seconds.
bool Quiet(const LinkPass& pass) {
  return TicksSince(pass.state.lastYield) > 1500 && TicksSince(pass.state.lastActivity) > 1500;
}

void KeepAliveRule(LinkPass& pass) {
  SmppPassContext& c = Smpp(pass);
  SmppPassState& state = pass.state;
  if (state.dead || pass.settings.keepAliveMs == 0 ||
      TicksSince(state.lastActivity) <= pass.settings.keepAliveMs)
    return;
  if (c.kerrin->SMPPEnquireLink(c.session.socket, c.session.tls, pass.link.linkName.c_str(), 0) !=
      0)
    state.dead = true;
  else
    state.lastActivity = GetTickCount32();
}

// After a file: a failed submission kills the link unless an enquire_link
// is answered; else the keep-alive when due.
void AfterSmppFile(LinkPass& pass, bool windowed) {
  SmppPassContext& c = Smpp(pass);
  const char* name = pass.link.linkName.c_str();
  if (!pass.errorFlag) return KeepAliveRule(pass);
  pass.errorFlag = c.kerrin->SMPPEnquireLink(c.session.socket, c.session.tls, name, 0) != 0;
  if (windowed && DebugAsync())
    DebugLog(name, pass.errorFlag ? "Info -- SMPP Connection Error confirmed by SMPPEnquireLink"
                                  : "Info -- SMPP Connection Error denied by SMPPEnquireLink");
  if (pass.errorFlag)
    pass.state.dead = true;
  else
    pass.state.lastActivity = GetTickCount32();
}

void AfterWaitingFile(LinkPass& pass) {
  AfterSmppFile(pass, false);
}
void AfterWindowedFile(LinkPass& pass) {
  AfterSmppFile(pass, true);
}

bool ServeWhileWaiting(LinkPass& pass, uint32_t milliseconds) {
  SmppPassContext& c = Smpp(pass);
  const char* name = pass.link.linkName.c_str();
  const uint32_t start = GetTickCount32();
  while (TicksSince(start) < milliseconds && !LinkServiceStopping()) {
    int error = 0;
    c.kerrin->SMPPYield(c.session.socket, c.session.tls, name, 0, 0, &error);
    if (error != 0 || c.kerrin->SMPPCheckLinkStatus(c.session.socket, c.session.tls, name) == 0)
      return false;
    SleepMs(1);
  }
  return true;
}

// Submits with the throttling retries; result 0 or the error code.
int SubmitWaiting(LinkPass& pass, const QueuedMessage& q, int binary, char* messageId,
                  std::string& errorText) {
  SmppPassContext& c = Smpp(pass);
  const SmppLinkSettings& settings = pass.settings;
  SmppPassState& state = pass.state;
  const SmsQueueMessage& m = q.msg;
  const std::string options = MessageOptions(m);
  const std::string tracking = q.fileName.substr(0, q.fileName.rfind('.'));
  const std::string& link = pass.link.linkName;
  const char* name = link.c_str();
  int result = 0;
  for (int attempt = 1; attempt <= kAttemptsWhenThrottled; ++attempt) {
    // Pacing: the send interval since the last paced submission, serving
    // the session meanwhile.
    while (!CheckIntervalElapsed(pass.link.sendInterval, state.lastPaced) &&
           !LinkServiceStopping()) {
      int error = 0;
      c.kerrin->SMPPYield(c.session.socket, c.session.tls, name, 0, 0, &error);
      if (error != 0 || c.kerrin->SMPPCheckLinkStatus(c.session.socket, c.session.tls, name) == 0) {
        state.dead = true;
        errorText = c.kerrin->SMPPErrorText(-2);
        return -2;
      }
      std::this_thread::yield();
    }
    std::snprintf(messageId, 150, "%s", m.ReceiptMessageId);
    result = c.kerrin->SMPPSubmitMessage(
        c.session.socket, c.session.tls, name, static_cast<int>(settings.smppVersion),
        q.sender.c_str(), q.recipient.c_str(), m.pid, m.dcs, q.Udh(), q.Data(), m.MessageFlags,
        binary, messageId, tracking.c_str(), options.c_str());
    if (result == 0) {
      state.lastActivity = GetTickCount32();
      pass.errorFlag = false;
      return 0;
    }
    errorText = c.kerrin->SMPPErrorText(result);
    pass.errorFlag = true;
    const bool throttled =
        result == kThrottled || (result == kQueueFull && settings.throttleForQFull);
    if (!throttled) return result;
    if (attempt == kAttemptsWhenThrottled) {
      if (settings.restartQAfterThrottleError) state.endPass = true;
      return result;
    }
    if (settings.smppThrottleErrorDelay != 0) {
      pass.errorFlag = false;
      if (!ServeWhileWaiting(pass, settings.smppThrottleErrorDelay * 1000u)) {
        if (settings.restartQAfterThrottleError) state.endPass = true;
        pass.errorFlag = true;
        return result;
      }
      pass.errorFlag = true;
    }
    LogRetryPending(link, q, errorText);
  }
  return result;
}

void SendWaiting(LinkPass& pass, QueuedMessage& q) {
  const LinkThreadState& link = pass.link;
  const bool joining = pass.settings.wdpAdaptation && !pass.settings.useTLV;
  if (joining && !JoinLongMessage(pass, q)) {  // the whole message is not queued yet
    SarLockRelease(q.fileName, q.subDir, link.linkName, 1, q.lock);
    return;
  }
  DebugLog(link.linkName.c_str(), "Processing %s...", q.fileName.c_str());
  char messageId[150];
  std::string errorText;
  const int code = SubmitWaiting(pass, q, q.joined ? q.wdp.binary : q.binary, messageId, errorText);
  const SmppOutcome outcome =
      SettleSmppResult(link.linkName, link.retryMaxAttempts, q, code, errorText, messageId);
  CountPassSend(pass, outcome);
  if (q.joined) SettleOtherSegments(pass, q, outcome, messageId);
  SarLockRelease(q.fileName, q.subDir, link.linkName, code != 0 ? 1 : 0, q.lock);
}

void BeginWindowDirectory(LinkPass& pass) {
  pass.state.window->throttleForQFull = pass.settings.throttleForQFull ? 1 : 0;
}

// A windowed pass between directories: a session left unread for a while
// is served, then the keep-alive when due.
void EndWindowDirectory(LinkPass& pass) {
  if (!pass.state.dead && Quiet(pass) && !YieldNow(pass) && DebugAsync())
    DebugLog(pass.link.linkName.c_str(), "Info -- SMPP Connection Error reported by SMPPYield 1");
  KeepAliveRule(pass);
}

// A window keeps its session served while it passes messages over.
void ServeWindowWhilePassing(LinkPass& pass) {
  if (!pass.state.dead && Quiet(pass)) YieldNow(pass);
  Drain(pass);
}

QueuedMessage& NewWindowEntry(LinkPass& pass) {
  SmppPassContext& c = Smpp(pass);
  c.offered = std::make_unique<SmppAsyncEntry>();
  return c.offered->message;
}

void FreeWindowEntry(LinkPass& pass) {
  Smpp(pass).offered.reset();
}

void SendWindowed(LinkPass& pass, QueuedMessage& q) {
  SmppPassContext& c = Smpp(pass);
  const SmppLinkSettings& settings = pass.settings;
  SmppPassState& state = pass.state;
  SmppSubmitAsyncQ& queue = *state.window;
  std::unique_ptr<SmppAsyncEntry> entry = std::move(c.offered);
  SmppAsyncSubmit& r = entry->record;
  const SmsQueueMessage& m = q.msg;
  const char* name = pass.link.linkName.c_str();
  DebugLog(name, "Processing %s...", q.fileName.c_str());

  const std::string options = MessageOptions(m);
  r.socket = c.session.socket;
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
  r.retryLimit = pass.link.retryMaxAttempts;
  r.timeoutSeconds = settings.commandTimeout;
  r.lastRetryTime = m.LastRetryTime;
  r.firstAttemptTime = m.FirstAttemptTime;
  r.completionEvent = queue.completionEvent;

  // The window: no more than WindowSize outstanding.
  uint32_t waitStart = 0;
  bool waited = false;
  while (queue.Depth() >= settings.windowSize && !state.dead && !LinkServiceStopping()) {
    if (!waited) {
      waited = true;
      waitStart = GetTickCount32();
    }
    const bool yielded = YieldNow(pass);
    if (state.helpers)
      queue.WakeHelpers();
    else
      Drain(pass);
    if (!yielded || !LinkAlive(pass)) break;
    if (queue.Depth() < settings.windowSize) break;
    // Wait for whatever frees a place first: a helper settling a completed
    // record, or (nothing completed yet) the next response on the socket,
    // which the yield above reads at once.  A TLS session may hold data
    // the socket no longer shows, so it waits on the event alone.
    if ((state.helpers && CountSmppSubmitsCompleted(queue) != 0) || c.session.tls != nullptr)
      queue.windowEvent.Wait(1);
    else
      WaitReadable(c.session.socket, 1);
  }
  const uint32_t waitedMs = waited ? TicksSince(waitStart) : 0;

  // An SMSC that throttles gets its delay before the next submission.  Asked
  // after the window opens: the response that opened it may be the one that
  // throttles, and a submit sent straight after it would be refused again.
  if (queue.throttled != 0) {
    const uint32_t delayMs = settings.smppThrottleErrorDelay * 1000u;
    const uint32_t start = GetTickCount32();
    while (delayMs != 0 && queue.throttled != 0 && TicksSince(start) < delayMs && !state.dead &&
           !LinkServiceStopping()) {
      if (YieldNow(pass)) Drain(pass);
      if (!state.dead) LinkAlive(pass);
      SleepMs(1);
    }
    if (settings.restartQAfterThrottleError) state.endPass = true;
  }

  // Pacing: the send interval since the last paced submission.
  while (!CheckIntervalElapsed(pass.link.sendInterval, state.lastPaced) && !LinkServiceStopping() &&
         !state.dead) {
    if (!YieldNow(pass) || !LinkAlive(pass)) break;
    Drain(pass);
    std::this_thread::yield();
  }

  const int result = c.kerrin->SMPPSubmitMessageAsync(
      c.session.socket, c.session.tls, name, static_cast<int>(settings.smppVersion),
      q.sender.c_str(), q.recipient.c_str(), m.pid, m.dcs, m.UDH, m.Data, m.MessageFlags, q.binary,
      r.messageId, r.localMessageId, options.c_str(), &r);
  if (result != 0) {
    // Never outstanding: settled as a failed submission by the drain.
    r.status = result;
    r.done.store(1, std::memory_order_release);
  }
  // From here the entry is the queue's: a helper may settle and free it.
  SMPPSubmitAsyncQAdd(queue, std::move(entry));
  state.lastActivity = GetTickCount32();
  ++pass.sentInDirectory;
  ++pass.sentInPass;

  if (waited && DebugAsync()) {
    char text[120];
    std::snprintf(text, sizeof text, "Info -- %u ms wait time for SMPP window size %u", waitedMs,
                  settings.windowSize);
    WriteOutLog("System", "", name, text, 0, 0, 0, "", "", "", "", "");
    DebugLog(name, "%s", text);
  }
  Drain(pass);
  if (result != 0) {
    // The enquire_link after the file decides whether the link lives.
    pass.errorFlag = c.kerrin->SMPPCheckLinkStatus(c.session.socket, c.session.tls, name) == 0;
    if (pass.errorFlag && DebugAsync())
      DebugLog(name, "Info -- SMPP Connection Error reported by SMPPCheckLinkStatus");
  }
}

const LinkPassKind kSmppWaitingPass{
    .reload = ReloadSmpp,
    .segmentReady = SmppSegmentReady,
    .send = SendWaiting,
    .afterFile = AfterWaitingFile,
};
const LinkPassKind kSmppWindowedPass{
    .reload = ReloadSmpp,
    .beginDirectory = BeginWindowDirectory,
    .endDirectory = EndWindowDirectory,
    .passedOver = ServeWindowWhilePassing,
    .newMessage = NewWindowEntry,
    .freeMessage = FreeWindowEntry,
    .send = SendWindowed,
    .afterFile = AfterWindowedFile,
};

// One pass of the session, waiting or windowed (state.window set).  Result
// the messages sent (windowed: submitted).
int RunSmppQueuePass(LinkThreadState& link, SmppLinkSettings& settings, SmppLinkSession& session,
                     SmppPassState& state) {
  SmppPassContext context{session, GetKerrinLibrary(), nullptr};
  return RunLinkQueuePass(link, settings, state,
                          state.window != nullptr ? kSmppWindowedPass : kSmppWaitingPass, &context);
}

// The seconds of the idle yield after a pass: none after a pass that sent,
// else 1, or 5 for a very large queue once the system has run a minute;
// never past the next keep-alive.
int IdleWaitSeconds(int sent, uint32_t keepAliveMs, uint32_t lastActivity) {
  int wait = sent > 0 ? 0 : 1;
  if (sent == 0 && GetCounterValue(kGaugeOutQueue) > 20000 && GetTickCount32() > 60000) wait = 5;
  if (keepAliveMs != 0) {
    const uint32_t since = TicksSince(lastActivity);
    const uint32_t left = since >= keepAliveMs ? 0 : (keepAliveMs - since) / 1000;
    if (static_cast<uint32_t>(wait) > left) wait = static_cast<int>(left);
  }
  return wait;
}

// The yield of the idle step, `seconds` long, on a transmitter cut short
// once a producer of this process queues a message, so that the link takes
// it within moments rather than after the rest of its wait.  Never sooner
// than the last pass took (`passMs`): a queue full of messages this link
// passes over is not walked again for every message queued.  The session is
// served meanwhile: in short waits on the socket while submits are
// outstanding, else between waits for the queue.  A connection that also
// receives keeps the plain yield, which reads its deliveries as they come.
void IdleYield(LinkThreadState& link, SmppLinkSettings& settings, SmppLinkSession& s,
               SmppPassState& state, int seconds, uint32_t passMs, int* error) {
  const KerrinLibrary* kerrin = GetKerrinLibrary();
  const char* name = link.linkName.c_str();
  if (seconds == 0 || SmppBindCommand(settings) != static_cast<int>(kBindTransmitter)) {
    kerrin->SMPPYield(s.socket, s.tls, name, 0, seconds, error);
    return;
  }
  constexpr uint32_t kSocketSliceMs = 2;
  constexpr uint32_t kQueueSliceMs = 20;
  // A wake-up waits this long for more messages to gather: a pass for every
  // single message has every transmitter list the directory and reach for
  // the same file, which costs the producers more than the wait costs.
  constexpr uint32_t kGatherMs = 20;
  const uint32_t waitMs = static_cast<uint32_t>(seconds) * 1000u;
  const uint32_t earliest = std::max(passMs, kGatherMs);
  const uint64_t seen = CountOutQueueRaises();
  const uint32_t start = GetTickCount32();
  for (;;) {
    kerrin->SMPPYield(s.socket, s.tls, name, 0, 0, error);
    if (*error != 0 || LinkServiceStopping() || link.restart) return;
    if (state.window != nullptr && !state.helpers) DrainSmppSubmitAsyncQ(*state.window, 1000);
    const uint32_t spent = TicksSince(start);
    if (spent >= waitMs) return;
    const bool raised = CountOutQueueRaises() != seen;
    if (raised && spent >= earliest) return;
    uint32_t slice = std::min(waitMs - spent, raised ? earliest - spent : kQueueSliceMs);
    if (state.window != nullptr && state.window->Depth() != 0) {
      WaitReadable(s.socket, std::min(slice, kSocketSliceMs));
    } else if (raised) {
      SleepMs(std::min(slice, kQueueSliceMs));
    } else {
      WaitOutQueueRaised(seen, slice);
    }
  }
}

// A windowed session's start: an empty submit queue with the link's events,
// and the helper threads that settle its completions when the gateway asks
// for them.  state.helpers tells whether any runs.
std::shared_ptr<SmppSubmitAsyncQ> OpenSmppWindow(const LinkThreadState& link,
                                                 SmppPassState& state) {
  auto queue = std::make_shared<SmppSubmitAsyncQ>(link.linkName, link.transmitter);
  state.window = queue.get();
  state.helpers = false;
  if (!gSettings.smppSubmitAsyncHelperThread) return queue;
  const uint32_t wanted =
      std::max<uint32_t>(1, ParseLeadingNumber(ReadTolvaKey("AsyncCallbackThreads", "1").c_str()));
  uint32_t started = 0;
  for (uint32_t i = 0; i < wanted; ++i)
    started += static_cast<uint32_t>(StartSmppSubmitAsyncHelper(queue));
  if (started == 0) return queue;
  // A helper counts itself in at once; a minute covers a loaded machine.
  const uint32_t start = GetTickCount32();
  while (queue->helperCount == 0 && TicksSince(start) < 60000 && !LinkServiceStopping())
    SleepMs(10);
  state.helpers = queue->helperCount != 0;
  return queue;
}

// A windowed session's end: the helpers stopped, then every record settled,
// what is still outstanding cancelled first.  A cancelled record is
// completed by the library's next sweep of the link's socket, so nothing is
// left unsettled and every message stays queued for a retry when its
// response did not come.
void CloseSmppWindow(const LinkThreadState& link, const SmppLinkSettings& settings,
                     SmppLinkSession& s, std::shared_ptr<SmppSubmitAsyncQ>& queue,
                     SmppPassState& state) {
  const KerrinLibrary* kerrin = GetKerrinLibrary();
  const char* name = link.linkName.c_str();
  if (queue->helperCount != 0) {
    queue->stopRequest = 1;
    const uint32_t start = GetTickCount32();
    while (queue->helperCount != 0 && TicksSince(start) < 120000) {
      queue->WakeHelpers();  // each signal wakes one helper
      SleepMs(100);
    }
  }
  const uint32_t most = std::max<uint32_t>(settings.windowSize, 10000);
  int error = 0;
  if (queue->Depth() != 0) kerrin->SMPPYield(s.socket, s.tls, name, 0, 1, &error);
  DrainSmppSubmitAsyncQ(*queue, most);
  // Bounded only against a library that never completes a cancelled
  // record; the queue's destructor then keeps the rest rather than free
  // them under it.
  const uint32_t start = GetTickCount32();
  while (queue->Depth() != 0 && TicksSince(start) < 60000) {
    SMPPSubmitAsyncQCancel(*queue);
    kerrin->SMPPYield(s.socket, s.tls, name, 0, 0, &error);
    DrainSmppSubmitAsyncQ(*queue, most);
    if (queue->Depth() != 0) SleepMs(100);
  }
  state.window = nullptr;
  queue.reset();
}

// The idle step after a windowed pass: the yield that reads responses, the
// settlement of what they completed, the keep-alive and the link test.
void IdleWindowedSession(LinkThreadState& link, SmppBranch& branch, SmppPassState& state, int sent,
                         uint32_t passMs) {
  const KerrinLibrary* kerrin = GetKerrinLibrary();
  SmppLinkSession& s = branch.session;
  const char* name = link.linkName.c_str();
  const uint32_t windowSize = branch.settings.windowSize;
  auto drain = [&] {
    if (!state.helpers) DrainSmppSubmitAsyncQ(*state.window, windowSize);
  };
  if (LinkServiceStopping()) return;
  int error = 0;
  IdleYield(link, branch.settings, s, state,
            IdleWaitSeconds(sent, branch.settings.keepAliveMs, state.lastActivity), passMs, &error);
  state.lastYield = GetTickCount32();
  if (error != 0) {
    state.dead = true;
    if (DebugAsync()) DebugLog(name, "Info -- SMPP Connection Error reported by SMPPYield 2");
  }
  drain();
  const uint32_t keepAliveMs = branch.settings.keepAliveMs;
  if (!state.dead && keepAliveMs != 0 && TicksSince(state.lastActivity) > keepAliveMs) {
    state.dead = kerrin->SMPPEnquireLink(s.socket, s.tls, name, 0) != 0;
    if (!state.dead)
      state.lastActivity = GetTickCount32();
    else if (DebugAsync())
      DebugLog(name, "Info -- SMPP Connection Error reported by SMPPEnquireLink");
  }
  if (!state.dead && kerrin->SMPPCheckLinkStatus(s.socket, s.tls, name) == 0) {
    state.dead = true;
    if (DebugAsync())
      DebugLog(name, "Info -- SMPP Connection Error reported by SMPPCheckLinkStatus");
  }
  if (state.dead) return;
  error = 0;
  kerrin->SMPPYield(s.socket, s.tls, name, 0, 0, &error);
  state.lastYield = GetTickCount32();
  if (error != 0) {
    state.dead = true;
    if (DebugAsync()) DebugLog(name, "Info -- SMPP Connection Error reported by SMPPYield 3");
  }
  drain();
}

// The idle step after a waiting pass: the keep-alive when due, the link
// test, then the yield, capped by the next keep-alive.
void IdleWaitingSession(LinkThreadState& link, SmppBranch& branch, SmppPassState& state, int sent,
                        uint32_t passMs) {
  const KerrinLibrary* kerrin = GetKerrinLibrary();
  SmppLinkSession& s = branch.session;
  const char* name = link.linkName.c_str();
  const uint32_t keepAliveMs = branch.settings.keepAliveMs;
  if (keepAliveMs != 0 && TicksSince(state.lastActivity) > keepAliveMs) {
    state.dead = kerrin->SMPPEnquireLink(s.socket, s.tls, name, 0) != 0;
    if (!state.dead) state.lastActivity = GetTickCount32();
  }
  if (!state.dead) state.dead = kerrin->SMPPCheckLinkStatus(s.socket, s.tls, name) == 0;
  if (state.dead || LinkServiceStopping()) return;
  int error = 0;
  IdleYield(link, branch.settings, s, state, IdleWaitSeconds(sent, keepAliveMs, state.lastActivity),
            passMs, &error);
  if (error != 0) state.dead = true;
}

// The session after a login: queue passes with the idle step between them,
// until the link dies, the service stops or the link must be read again.
void ServeSmppSession(LinkThreadState& link, SmppBranch& branch) {
  const KerrinLibrary* kerrin = GetKerrinLibrary();
  SmppPassState state;
  state.lastActivity = GetTickCount32();
  state.lastYield = state.lastActivity;
  LogSubmitMode(link, branch.settings, kerrin);
  std::shared_ptr<SmppSubmitAsyncQ> window;
  if (ChooseSmppSubmitMode(branch.settings, kerrin) == SmppSubmitMode::kWindowed)
    window = OpenSmppWindow(link, state);
  while (!state.dead && !LinkServiceStopping() && !link.restart) {
    const uint32_t passStart = GetTickCount32();
    const int sent = RunSmppQueuePass(link, branch.settings, branch.session, state);
    const uint32_t passMs = TicksSince(passStart);
    if (state.dead || LinkServiceStopping() || link.restart) break;
    if (window)
      IdleWindowedSession(link, branch, state, sent, passMs);
    else
      IdleWaitingSession(link, branch, state, sent, passMs);
    if (!state.dead) {
      SkipQClean(link.skipQ);
      SkipQSort(link.skipQ);
    }
    SmppReloadCheck(link, &branch);
  }
  if (window) CloseSmppWindow(link, branch.settings, branch.session, window, state);
}

}  // namespace

void RunSmppLink(LinkThreadState& link) {
  SmppBranch branch;
  LoadSmppSet(link.section, branch.settings);
  SmppLinkReceivers receivers;
  StartSmppReceivers(link.linkName, link.section, link.transmitter, branch.settings, receivers);
  link.failures = 0;
  while (!LinkServiceStopping() && !link.restart) {
    const std::string failure = ConnectSmppLink(link.linkName, branch.settings, branch.session);
    if (!failure.empty()) {
      ReportLinkFailure(link, failure);
    } else {
      ReportLinkLogin(link);
      ServeSmppSession(link, branch);
      CloseSmppLink(link.linkName, branch.session);
    }
    if (LinkServiceStopping() || link.restart) break;
    LinkBackOff(link, SmppReloadCheck, &branch);
  }
  CloseSmppLink(link.linkName, branch.session);
  StopSmppReceivers(receivers);
}

// The SMPP link's connection and login.
#include "gateway/links/smpp_link.h"

#include <algorithm>
#include <cstdio>
#include <memory>

#include "core/base/day_counters.h"
#include "core/base/debug_log.h"
#include "core/base/library_binding.h"
#include "core/base/recipients.h"
#include "core/base/socket_utils.h"
#include "core/base/text_utils.h"
#include "core/gateway/gateway_settings.h"
#include "gateway/inbound/smpp_socket_options.h"
#include "gateway/links/async_submit_queue.h"
#include "gateway/links/link_receive.h"
#include "gateway/links/link_threads.h"
#include "gateway/links/queue_pass.h"
#include "outside/halden/halden.h"
#include "platform/clock.h"

namespace {

constexpr char kRealm[] = "ThreadProcessModem";
constexpr char kLinkPrefix[] = "SMPP - ";
constexpr int kBindReceiver = 1;
constexpr int kBindTransmitter = 2;
constexpr int kBindTransceiver = 9;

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
  if (settings.receiveOnly) return kBindReceiver;
  return settings.receiveSingleConnection ? kBindTransceiver : kBindTransmitter;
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
    return Failure("SMPP Failure -- Unable to negotiate SSL/TLS connection with SMPP server at "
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
  if (kerrin->SMPPConnect(session.socket, linkName.c_str(), session.host.c_str(), session.port) != 0) {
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
      return Failure("SMPP Failure -- Unable to negotiate SSL/TLS connection with SMPP server at %s:%u",
                     session.host, session.port);
    }
  }
  const int result = kerrin->SMPPBind(session.socket, session.tls, linkName.c_str(),
                                      static_cast<int>(settings.smppVersion),
                                      SmppBindCommand(settings), settings.userName.c_str(),
                                      settings.password.c_str(), settings.systemType.c_str());
  if (result != 0) {
    std::string text = "SMPP Failure -- Unable to login to SMPP server with specified parameters:  ";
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
  if (!link.restart && CheckReloadSmppSet(static_cast<int>(link.linkNumber), link.section,
                                          branch->settings) != 0)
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
    DebugLog(kRealm, "%s: WDPAdaptation without UseTLV submits one message at a time; "
             "WindowSize %u is not used", name, settings.windowSize);
  else
    DebugLog(kRealm, "%s: the SMPP library has no windowed submit; WindowSize %u is not used",
             name, settings.windowSize);
}

bool DebugAsync() {
  return gBaseSettings.debug || gSettings.debugAsyncSMPP;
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
void IdleWindowedSession(LinkThreadState& link, SmppBranch& branch, SmppPassState& state,
                         int sent) {
  const KerrinLibrary* kerrin = GetKerrinLibrary();
  SmppLinkSession& s = branch.session;
  const char* name = link.linkName.c_str();
  const uint32_t windowSize = branch.settings.windowSize;
  auto drain = [&] {
    if (!state.helpers) DrainSmppSubmitAsyncQ(*state.window, windowSize);
  };
  if (LinkServiceStopping()) return;
  int error = 0;
  kerrin->SMPPYield(s.socket, s.tls, name, 0,
                    IdleWaitSeconds(sent, branch.settings.keepAliveMs, state.lastActivity), &error);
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
void IdleWaitingSession(LinkThreadState& link, SmppBranch& branch, SmppPassState& state, int sent) {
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
  kerrin->SMPPYield(s.socket, s.tls, name, 0,
                    IdleWaitSeconds(sent, keepAliveMs, state.lastActivity), &error);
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
    const int sent = RunSmppQueuePass(link, branch.settings, branch.session, state);
    if (state.dead || LinkServiceStopping() || link.restart) break;
    if (window)
      IdleWindowedSession(link, branch, state, sent);
    else
      IdleWaitingSession(link, branch, state, sent);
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

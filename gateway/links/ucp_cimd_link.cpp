// The UCP and CIMD branches of a link thread.
#include "gateway/links/ucp_cimd_link.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>

#include "core/base/debug_log.h"
#include "core/base/socket_utils.h"
#include "core/base/text_utils.h"
#include "core/base/timing.h"
#include "core/gateway/gateway_settings.h"
#include "gateway/inbound/inbound_sms.h"
#include "gateway/links/link_helpers.h"
#include "gateway/links/link_receive.h"
#include "gateway/links/link_threads.h"
#include "gateway/links/queue_pass.h"
#include "gateway/links/sar_locks.h"
#include "gateway/links/smpp_link.h"
#include "platform/clock.h"

// The library sources tests may set (gateway/links/ucp_cimd_link_testing.h).
using EmberlySource = const EmberlyLibrary* (*)();
using FenwickSource = const FenwickLibrary* (*)();

namespace {

constexpr char kRealm[] = "ThreadProcessModem";
// Above this many skipped names the idle wait follows their number. The test is "more than", so
// the division by 10000 starts at 2.
constexpr size_t kManySkipped = 20000;
constexpr int kLongestIdleWait = 5;
constexpr uint32_t kListenerStopWaitMs = 15000;

// Atomic because a test may set the source while link threads read it. Null selects the real
// library.
std::atomic<EmberlySource> gEmberlySource{nullptr};
std::atomic<FenwickSource> gFenwickSource{nullptr};

}  // namespace

const EmberlyLibrary* EmberlyInUse() {
  // Read once into a local, so the null test and the call use the same source even if it is
  // replaced in between.
  const EmberlySource source = gEmberlySource.load();
  return source != nullptr ? source() : GetEmberlyLibrary();
}

const FenwickLibrary* FenwickInUse() {
  const FenwickSource source = gFenwickSource.load();
  return source != nullptr ? source() : GetFenwickLibrary();
}

namespace {

// Each call captures the library pointer by value, so the library must outlive the table. On false
// the table stays empty, and Connect recognises that by the missing `connect`.
bool LoadUcpCalls(UcpCimdCalls& c) {
  const EmberlyLibrary* e = EmberlyInUse();
  if (e == nullptr) return false;
  c.connect = [e](Socket s, const char* link, const char* host, int port) {
    return e->UCPConnect(s, link, host, port);
  };
  c.bind = [e](Socket s, const char* link, const char* user, const char* password) {
    return e->UCPBind(s, link, user, password);
  };
  // Emberly's fourth argument is reserved (always empty); the options
  // come last.
  c.submit = [e](Socket s, const char* link, const char* sender, const char* options,
                 const char* recipient, int pid, int dcs, const char* udh, const char* data,
                 uint32_t flags, int binary) {
    return e->UCPSubmitMessage(s, link, sender, "", recipient, pid, dcs, udh, data, flags, binary,
                               options);
  };
  c.enquire = [e](Socket s, const char* link, const char* user) {
    return e->UCPEnquireLink(s, link, user);
  };
  c.checkStatus = [e](Socket s, const char* link) { return e->UCPCheckLinkStatus(s, link); };
  c.yield = [e](Socket s, const char* link, int wait) { e->UCPYield(s, link, wait); };
  c.errorText = [e](int code) { return e->UCPErrorText(code); };
  // Kept as a separate step because only a link that is set to receive registers callbacks.
  c.registerCallbacks = [e] { e->UCPSetReceiveMessageCallback(UCPReceiveMessageCallback); };
  return true;
}

bool LoadCimdCalls(UcpCimdCalls& c) {
  const FenwickLibrary* f = FenwickInUse();
  if (f == nullptr) return false;
  // Fenwick takes the link name before the socket and Emberly the other way round. These wrappers
  // give both the same signature, so the code below needs no case for the protocol.
  c.connect = [f](Socket s, const char* link, const char* host, int port) {
    return f->CIMDConnect(link, s, host, port);
  };
  c.bind = [f](Socket s, const char* link, const char* user, const char* password) {
    return f->CIMDBind(link, s, user, password);
  };
  c.submit = [f](Socket s, const char* link, const char* sender, const char* options,
                 const char* recipient, int pid, int dcs, const char* udh, const char* data,
                 uint32_t flags, int binary) {
    return f->CIMDSubmitMessage(link, s, sender, options, recipient, pid, dcs, udh, data, flags,
                                binary);
  };
  c.enquire = [f](Socket s, const char* link, const char* user) {
    return f->CIMDEnquireLink(link, s, user);
  };
  c.checkStatus = [f](Socket s, const char* link) { return f->CIMDCheckLinkStatus(link, s); };
  c.yield = [f](Socket s, const char* link, int wait) { f->CIMDYield(link, s, wait); };
  c.errorText = [f](int code) { return f->CIMDErrorText(code); };
  c.registerCallbacks = [f] {
    f->CIMDSetReceiveMessageCallback(CIMDReceiveMessageCallback);
    // The extended callback is optional: a library without this entry point still gets the plain
    // one above.
    if (f->CIMDSetReceiveMessageCallbackEx != nullptr)
      f->CIMDSetReceiveMessageCallbackEx(CIMDReceiveMessageCallbackEx);
  };
  return true;
}

}  // namespace

// The values are matched to the fields by position alone. Neighbouring numbers that changed places
// would still compile, so any change to the struct's field order has to be made in both tables.
const UcpCimdKind kUcpKind{"UCP",      "UCP - ",          "EMBERLY.DLL", 1,    11, IsUcpRejectCode,
                           LoadUcpSet, CheckReloadUcpSet, LoadUcpCalls,  false};
const UcpCimdKind kCimdKind{
    "CIMD",      "CIMD - ",          "FENWICK.DLL", 2,   69, IsCimdRejectCode,
    LoadCimdSet, CheckReloadCimdSet, LoadCimdCalls, true};

void SetUcpCimdLibrarySource(EmberlySource emberly, FenwickSource fenwick) {
  // Takes effect when a link next loads its calls; a running link keeps the library it captured.
  // The two sources are stored one after the other, not as a pair. Passing null brings the real
  // library back.
  gEmberlySource.store(emberly);
  gFenwickSource.store(fenwick);
}

int UcpCimdIdleWaitSeconds(const UcpCimdKind& kind, size_t skipQNames, uint32_t keepAliveSeconds,
                           uint32_t msSinceActivity) {
  // The result is in seconds and starts from the protocol's own wait. A long skip list replaces
  // that value, and a keep-alive that is nearly due can only shorten it.
  int wait = kind.idleWaitSeconds;
  // 35000 skipped names give 3 seconds, and 80000 would give 8 but stop at the limit of 5. At
  // exactly 20000 the protocol's own wait still holds.
  if (skipQNames > kManySkipped)
    wait = static_cast<int>(std::min<size_t>(skipQNames / 10000, kLongestIdleWait));
  if (keepAliveSeconds != 0) {
    // Worked out in 64 bits so that a very long keep-alive doesn't wrap when turned into
    // milliseconds.
    const uint64_t keepAliveMs = uint64_t{keepAliveSeconds} * 1000;
    // With a keep-alive of 30 seconds and 28500 ms gone by, 1500 ms remain, which rounds down to 1
    // second, so the wait ends before the keep-alive is due. Once it is overdue the result is 0;
    // without that case the unsigned subtraction would wrap to a huge value.
    const uint64_t left =
        msSinceActivity >= keepAliveMs ? 0 : (keepAliveMs - msSinceActivity) / 1000;
    if (static_cast<uint64_t>(wait) > left) wait = static_cast<int>(left);
  }
  return wait;
}

namespace {

// A UCP or CIMD link submits one message at a time through its own library
// and settles it at once.  Its pass differs from an SMPP one: no segment
// order, its own options text ("BillingInfo=", "LocalUser=", "OurMsgId=" +
// tracking name), plain sleeping for the pacing, one submission per
// message, its own failure rules, and after a failed file the link's
// status call, not an enquire link, decides whether it lives.  No
// keep-alive is sent inside its pass.
struct UcpCimdBranch {
  // Both the link and the kind are held by reference and must outlive the branch.
  UcpCimdBranch(LinkThreadState& l, const UcpCimdKind& k)
      : link(l), kind(k), rules{k.isRejectCode, false, k.failureReceiptCode} {}

  // Result 0 when accepted, else the error code and its text.
  int Submit(const QueuedMessage& q, const std::string& options, std::string& errorText) {
    const SmsQueueMessage& m = q.msg;
    const int result = calls.submit(socket, link.linkName.c_str(), q.sender.c_str(),
                                    options.c_str(), q.recipient.c_str(), m.pid, m.dcs, q.Udh(),
                                    q.Data(), m.MessageFlags, q.binary);
    // `errorText` is written only on failure, so a caller that reads it after a success sees what
    // it put there itself.
    if (result != 0) errorText = Text(calls.errorText(result));
    return result;
  }
  // False when the connection is no longer usable.
  bool LinkAlive() { return calls.checkStatus(socket, link.linkName.c_str()) != 0; }
  // Non-zero when a setting changed that needs a new connection.
  int ReloadCheck(LinkThreadState& l) {
    const int changed = kind.reloadCheck(static_cast<int>(l.linkNumber), l.section, settings);
    // Copied on every check, whether or not a new connection is needed: a changed sender address,
    // for instance, has to reach the next message without a restart.
    TakeSettings();
    return changed;
  }
  // Library texts go through here because building a std::string from a null pointer is undefined.
  static std::string Text(const char* text) { return text != nullptr ? text : ""; }

  // The texts the queue pass reads, in the SMPP record it takes.  No
  // validity comes from these links and nothing is adapted for WDP.
  void TakeSettings() {
    // passSettings is a copy, so this has to run after each load or reload of `settings`, or the
    // queue pass goes on with the old texts.
    passSettings.senderAddress = settings.senderAddress;
    passSettings.senderAddressList = settings.senderAddressList;
    passSettings.senderAddressOverride = settings.senderAddressOverride;
    passSettings.routeName = settings.routeName;
    passSettings.disableDeliveryReceipt = settings.disableDeliveryReceipt;
    passSettings.validity.clear();
    passSettings.wdpAdaptation = false;
    // Zero here switches off only the pass's own keep-alive. Idle reads the real period from
    // `settings`.
    passSettings.keepAlive = 0;
    passSettings.keepAliveMs = 0;
  }

  std::string Failure(const char* format) const {
    // The format must take three strings and an unsigned number, in the order protocol, protocol,
    // host, port. A text too long for the buffer is cut short.
    char text[400];
    std::snprintf(text, sizeof text, format, kind.name, kind.name, host.c_str(),
                  static_cast<unsigned>(port));
    return text;
  }

  void CloseSocketNow() {
    if (socket != kInvalidSocket) CloseSocket(socket);
    // Marking the socket invalid makes a second call harmless and keeps RunUcpCimdLink from
    // closing the same handle again.
    socket = kInvalidSocket;
  }

  // Result "" when logged in, else the failure text with the socket closed.
  std::string Connect() {
    char text[400];
    // Tested on every attempt: when the library did not load, the calls are empty and using one
    // would throw. The link reports the failure and backs off like any other instead of ending.
    if (!calls.connect) {
      std::snprintf(text, sizeof text, "%s Failure -- Support DLL %s did not initialize", kind.name,
                    kind.libraryName);
      return text;
    }
    socket = CreateTcpSocket();
    if (socket == kInvalidSocket) {
      std::snprintf(text, sizeof text, "%s Failure -- General Socket Error", kind.name);
      return text;
    }
    // BindIP alone binds nothing: the local address goes with a local port.
    if (settings.localPort != 0) {
      // The range is tested before the port is narrowed to 16 bits; 65537 would otherwise bind
      // port 1.
      if (settings.localPort > 0xFFFF ||
          BindSocketIPv4(socket, settings.bindIP, static_cast<uint16_t>(settings.localPort)) == 0) {
        CloseSocketNow();
        std::snprintf(text, sizeof text, "%s Failure -- Unable to bind to local %s port %u",
                      kind.name, kind.name, settings.localPort);
        return text;
      }
      DebugLog(kRealm, "Debug:  %s local port bound to %u", kind.name, settings.localPort);
    }
    const char* name = link.linkName.c_str();
    // `connect`, `bind`, `submit` and `enquire` return 0 for success, whereas `checkStatus`
    // returns 0 for a link that is gone.
    if (calls.connect(socket, name, host.c_str(), port) != 0) {
      CloseSocketNow();
      return Failure("%s Failure -- Unable to connect to %s server at %s:%u");
    }
    const int result =
        calls.bind(socket, name, settings.userName.c_str(), settings.password.c_str());
    if (result != 0) {
      CloseSocketNow();
      std::snprintf(text, sizeof text,
                    "%s Failure -- Unable to login to %s server with specified parameters:  %s",
                    kind.name, kind.name, Text(calls.errorText(result)).c_str());
      return text;
    }
    return "";
  }

  // The keep-alive, the link test and the yield after a pass.
  void Idle(SmppPassState& state) {
    const char* name = link.linkName.c_str();
    const uint32_t keepAliveMs = settings.keepAlive * 1000u;
    // A link marked dead is asked at once, without waiting for the period to pass, and an answer
    // brings it back. With keep-alive off there is no such second chance, and a dead link stays
    // dead.
    if (settings.keepAlive != 0 && (state.dead || TicksSince(state.lastActivity) > keepAliveMs)) {
      if (calls.enquire(socket, name, settings.userName.c_str()) != 0) {
        state.dead = true;
      } else {
        state.dead = false;
        state.lastActivity = GetTickCount32();
      }
    }
    // This test can only condemn the link: even after an answered enquiry, a bad status ends the
    // session.
    if (calls.checkStatus(socket, name) == 0) state.dead = true;
    // Skipped for a dead link, which has nothing to serve, and during a stop, which the wait would
    // hold up.
    if (!state.dead && !LinkServiceStopping())
      calls.yield(socket, name,
                  UcpCimdIdleWaitSeconds(kind, link.skipQ.Count(), settings.keepAlive,
                                         TicksSince(state.lastActivity)));
    if (!state.dead) SkipQClean(link.skipQ);
    SkipQSort(link.skipQ);
  }

  void Serve();

  LinkThreadState& link;
  const UcpCimdKind& kind;
  FailureRules rules;
  UcpCimdCalls calls;
  UcpLinkSettings settings;
  SmppLinkSettings passSettings;
  std::string host;
  int port = 0;
  // kInvalidSocket means no connection. Each path that closes the socket has to put this value
  // back.
  Socket socket = kInvalidSocket;
};

UcpCimdBranch& Branch(LinkPass& pass) {
  // The context is the `this` that Serve hands to RunLinkQueuePass, so the cast holds only for
  // passes started there.
  return *static_cast<UcpCimdBranch*>(pass.context);
}

void ReloadPlain(LinkPass& pass) {
  // Once a restart is wanted the link's own settings are not checked again, but the common checks
  // below still run. Nothing here takes the flag back.
  if (!pass.link.restart && Branch(pass).ReloadCheck(pass.link) != 0) pass.link.restart = true;
  CommonReloadChecks(pass.link);
}

// One submission, settled at once under the link's own rules.  The pacing
// sleeps: the connection is not served meanwhile.
void SendPlain(LinkPass& pass, QueuedMessage& q) {
  UcpCimdBranch& b = Branch(pass);
  const LinkThreadState& link = pass.link;
  DebugLog(link.linkName.c_str(), "Processing %s...", q.fileName.c_str());
  // Cuts off the last extension only: "A.B.REQ" gives "A.B". A name without a dot is kept whole,
  // since substr takes everything when rfind finds nothing.
  const std::string tracking = q.fileName.substr(0, q.fileName.rfind('.'));
  const std::string options = PlainLinkOptions(q.msg, tracking);
  pass.state.lastPaced =
      WaitUntilElapsed(link.sendInterval, pass.state.lastPaced, gSettings.stopFlag);
  std::string errorText;
  const int code = b.Submit(q, options, errorText);
  // Left for AfterPlainFile, which decides after the file whether the connection survived and then
  // clears it.
  pass.errorFlag = code != 0;
  // Only an accepted message counts as activity, so a run of failures does not put off the next
  // keep-alive.
  if (code == 0) pass.state.lastActivity = GetTickCount32();
  const SmppOutcome outcome =
      SettleLinkResult(link.linkName, link.retryMaxAttempts, q, code, errorText, "", b.rules);
  CountPassSend(pass, outcome);
  // Released last, after the result is settled, and on success and failure alike; the 1 or 0
  // passes on which it was.
  SarLockRelease(q.fileName, q.subDir, link.linkName, code != 0 ? 1 : 0, q.lock);
}

// A failed submission kills the link only when its status says so.
void AfterPlainFile(LinkPass& pass) {
  // The status call is made only after a failure, so accepted messages cost no extra call. A
  // message refused on a working connection leaves the session open.
  if (pass.errorFlag && !Branch(pass).LinkAlive()) pass.state.dead = true;
  pass.errorFlag = false;
}

const LinkPassKind kPlainPass{
    .reload = ReloadPlain,
    .send = SendPlain,
    .afterFile = AfterPlainFile,
};

void UcpCimdBranch::Serve() {
  // A new state for each session, so a dead mark or old times from the last connection don't carry
  // over.
  SmppPassState state;
  // The login counts as activity, so the first keep-alive falls due a full period after it. The
  // pacing of the first message is measured from the same moment.
  state.lastActivity = GetTickCount32();
  state.lastPaced = state.lastActivity;
  while (!state.dead && !LinkServiceStopping() && !link.restart) {
    RunLinkQueuePass(link, passSettings, state, kPlainPass, this);
    // Leaves before Idle, so that a stop or restart is not delayed by an enquiry or a yield.
    if (LinkServiceStopping() || link.restart) break;
    Idle(state);
    if (!link.restart && ReloadCheck(link) != 0) link.restart = true;
    CommonReloadChecks(link);
  }
}

// Handed to LinkBackOff, so changed settings are noticed while the link has no connection, for
// instance when the server can't be reached.
void BranchReloadCheck(LinkThreadState& link, void* context) {
  auto* branch = static_cast<UcpCimdBranch*>(context);
  if (!link.restart && branch->ReloadCheck(link) != 0) link.restart = true;
  CommonReloadChecks(link);
}

}  // namespace

void RunUcpCimdLink(LinkThreadState& link, const UcpCimdKind& kind) {
  UcpCimdBranch branch(link, kind);
  const size_t prefix = std::string_view(kind.prefix).size();
  // "UCP - " is six characters, so "UCP - host:3000" leaves "host:3000". A name no longer than the
  // prefix gives an empty text, where substr past the end would throw.
  SplitHostPort(link.linkName.size() > prefix ? link.linkName.substr(prefix) : std::string(),
                branch.host, branch.port);
  branch.settings = UcpLinkSettings();
  kind.load(link.section, branch.settings);
  // Needed before the first Serve, whose pass reads the copy and not `settings`.
  branch.TakeSettings();

  std::shared_ptr<LinkReceiverRecord> listener;
  // A failed load does not end the thread: Connect then gives the failure on each round, and the
  // back-off keeps watching the settings.
  const bool loaded = kind.loadCalls(branch.calls);
  if (loaded && branch.settings.receive) {
    // Callbacks and listener are in place before the first login, so a message the server delivers
    // straight afterwards finds its receiver. `loaded` is tested first because the callback entry
    // is empty without the library.
    branch.calls.registerCallbacks();
    listener = StartLinkReceiveListener(link.linkName, kind.cimdListener);
  }

  link.failures = 0;
  while (!LinkServiceStopping() && !link.restart) {
    const std::string failure = branch.Connect();
    if (!failure.empty()) {
      ReportLinkFailure(link, failure);
    } else {
      ReportLinkLogin(link);
      branch.Serve();
      CloseSocketGracefully(branch.socket, gSettings.stopFlag);
      // The graceful close leaves the handle value in place, so it is cleared here; otherwise the
      // check after the loop would close it a second time.
      branch.socket = kInvalidSocket;
    }
    if (LinkServiceStopping() || link.restart) break;
    // Reached after a failed attempt and after a session that died, so a server that drops each
    // login is not tried again without a pause.
    LinkBackOff(link, BranchReloadCheck, &branch);
  }
  if (branch.socket != kInvalidSocket) CloseSocketGracefully(branch.socket, gSettings.stopFlag);
  // Comes after the last connection is closed, so no library call made for this link can still
  // bring in messages. `listener` is empty when the link doesn't receive.
  StopLinkReceiveListener(listener, kListenerStopWaitMs);
}

// The SMPP server session of one client connection (see the header).
//
// The session's lines go to the debug log under "ThreadProcessSMPPConnection".
// Bind passwords are compared exactly and in constant time, at the bind and
// at every re-validation.  A refused bind is answered only after a delay
// that grows with the recent failures of the client's own address (the
// core's login guard), so that one client's guessing never slows another
// client's bind; a bind from an address that already has two connections
// waiting out their delay is closed without an answer, so that opening more
// connections does not buy quicker verdicts.
//
// A queued message is claimed (core/queue/queue_claim.h) before it is
// offered, so two sessions of one account never deliver the same file, and
// it leaves the queue only when the client accepted it or refused it for
// good: a send failure, a missing response or a temporary refusal (throttled,
// queue full) keeps it with a retry block.
#include "gateway/inbound/smpp_server_session.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <mutex>

#include "core/accounts/accounts.h"
#include "core/accounts/sms_account_record.h"
#include "core/base/data_dirs.h"
#include "core/base/debug_log.h"
#include "core/base/library_binding.h"
#include "core/base/login_guard.h"
#include "core/base/socket_utils.h"
#include "core/base/text_utils.h"
#include "core/base/thread_table.h"
#include "core/gateway/gateway_settings.h"
#include "core/queue/queue_claim.h"
#include "core/queue/queue_dirs.h"
#include "core/queue/queue_file.h"
#include "core/queue/queue_scan.h"
#include "gateway/inbound/smpp_client_activity.h"
#include "gateway/inbound/smpp_client_submissions.h"
#include "gateway/inbound/smpp_socket_options.h"
#include "outside/halden/halden.h"
#include "platform/clock.h"
#include "platform/shared_file.h"
#include "smpp/kerrin.h"

namespace {

constexpr const char* kLogName = "ThreadProcessSMPPConnection";
constexpr const char* kSslLogName = "ThreadProcessSSLSMPPConnection";
constexpr const char* kSmppDataDirName = "SMPPData";
constexpr const char* kActiveUsersDirName = "ActiveUsers";
constexpr const char* kFlagSuffix = ".FLG";
constexpr const char* kQueueMask = "*.REQ";

constexpr int kLoginWaitSeconds = 120;
// The wait for a client's close at the end of a session: time for the last
// response (a refusal, an unbind's) to be read, not for a client that
// leaves the connection open.
constexpr uint32_t kSessionCloseLimitMs = 2000;
constexpr int kReceiverYieldSeconds = 1;
constexpr int kDefaultTransmitterYieldSeconds = 5;
constexpr size_t kTlsErrorSize = 2048;
constexpr size_t kMaxForcedSender = 50;
constexpr size_t kMaxExtrasOptions = 749;
constexpr size_t kMaxExtras = 750;

// Delivery results that keep the message for a later offer.
constexpr int kStatusThrottled = 0x58;
constexpr int kStatusQueueFull = 0x14;

// A refused bind waits min(failures, 100) + 5 units of the guard.
constexpr uint32_t kRefusalFixedUnits = 5;
FailedLoginGuard gSmppFailures(kRefusalFixedUnits);
std::atomic<int> gTransmitterYieldSeconds{kDefaultTransmitterYieldSeconds};

int Stopping() {
  return gSettings.stopFlag.load() != 0 ? 1 : 0;
}

// Connections waiting for their bind, in all and by client address.
std::mutex gUnboundLock;
uint32_t gUnboundTotal = 0;
std::map<std::string, uint32_t> gUnboundByAddress;

// Bound sessions by account, against the connection limit.  Only bound
// sessions count: a web request holding the account's runtime record, or a
// refused bind waiting out its delay, takes no slot.
std::mutex gBoundLock;
std::map<std::string, uint32_t> gBoundByAccount;

// One bound session's slot of its account; given back when destroyed.
struct BoundSlot {
  std::string account;  // empty: no slot held

  BoundSlot() = default;
  BoundSlot(const BoundSlot&) = delete;
  BoundSlot& operator=(const BoundSlot&) = delete;
  ~BoundSlot() { Release(); }

  // 1 and the slot held when fewer than `limit` sessions of the account are bound.
  int Take(const std::string& name, uint32_t limit) {
    std::lock_guard<std::mutex> hold(gBoundLock);
    uint32_t& bound = gBoundByAccount[name];
    if (bound >= limit) return 0;
    ++bound;
    account = name;
    return 1;
  }
  void Release() {
    if (account.empty()) return;
    std::lock_guard<std::mutex> hold(gBoundLock);
    auto found = gBoundByAccount.find(account);
    if (found != gBoundByAccount.end() && --found->second == 0) gBoundByAccount.erase(found);
    account.clear();
  }
};

uint32_t ReadSecondsSetting(const char* key, const char* def) {
  return ParseLeadingNumber(ReadTolvaKey(key, def, 100).c_str());
}

// The peer's port; the address comes from SocketPeerIPv4.
uint16_t PeerPort(Socket socket) {
  sockaddr_in peer{};
  socklen_t length = sizeof peer;
  if (getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &length) != 0) return 0;
  return ntohs(peer.sin_port);
}

char BindKind(uint32_t command) {
  if (command == kBindTransmitter) return 'S';
  if (command == kBindReceiver) return 'R';
  return 'T';
}

// Waits for the first bytes of the bind, looking at the stop flag every
// second, so that a connection that never binds does not hold up the stop
// for the whole login wait.  Result the seconds left for the library to read
// the bind, or 0 when the wait ran out, the peer closed or the service stops.
int WaitForBindStart(Socket socket, void* tlsSession) {
  const CorvinLibrary* corvin = tlsSession != nullptr ? GetCorvinLibrary() : nullptr;
  const uint32_t start = GetTickCount32();
  while (!Stopping()) {
    // The handshake may have left decrypted bytes that the socket no longer shows.
    if (corvin != nullptr && corvin->sslDataPending != nullptr &&
        corvin->sslDataPending(tlsSession) > 0) {
      break;
    }
    const uint32_t spentMs = TicksSince(start);
    if (spentMs >= kLoginWaitSeconds * 1000u) return 0;
    const int ready =
        WaitReadable(socket, std::min<uint32_t>(1000, kLoginWaitSeconds * 1000u - spentMs));
    if (ready < 0) return 0;
    if (ready > 0) break;
  }
  if (Stopping()) return 0;
  const int left = kLoginWaitSeconds - static_cast<int>(TicksSince(start) / 1000u);
  return std::max(left, 1);
}

// The account as Halden holds it.
enum class AccountLookup { kFound, kMissing, kUnreadable };

AccountLookup LookUpAccount(const std::string& name, SmsAccountRecord& record) {
  SmsUserFile file = nullptr;
  if (SMSOpenUserFile(&file, kHaldenRead) == 0 || file == nullptr)
    return AccountLookup::kUnreadable;
  const int found = SMSFindUserRecord(file, name.c_str(), record.data());
  SMSCloseUserFile(file);
  return found != 0 ? AccountLookup::kFound : AccountLookup::kMissing;
}

bool AddressAllowed(const SmsAccountRecord& record, const std::string& address) {
  const std::string allowed = record.AllowedClientAddresses();
  return allowed.empty() || MatchIPAddressList(address.c_str(), allowed.c_str()) != 0;
}

// The empty flag file held open for the bound session.
struct ActiveUserFlag {
  SharedFile file;
  std::string path;

  void Create(const std::string& address, uint16_t port, char kind, const std::string& account) {
    path = GetSmppActiveUsersDir() + address + "-" + std::to_string(port) + "-" + kind + "-" +
           account + kFlagSuffix;
    int error = 0;
    if (OpenShared(path, kAccessRead | kAccessWrite, kShareRead, Disposition::kOpenAlways, file,
                   &error) == 0) {
      DebugLog(kLogName, "Cannot create %s (error %d)", path.c_str(), error);
      path.clear();
    }
  }
  void Remove() {
    if (!file.IsOpen()) return;
    if (DeleteHeldFile(file) == 0) {
      file.Close();
      DeleteSharedFile(path);
    }
    file.Close();
  }
};

struct SmppSession {
  Socket socket = kInvalidSocket;
  void* tls = nullptr;
  const KerrinLibrary* kerrin = nullptr;
  std::string address;
  std::string account;   // as the account file spells it, once the check passed
  std::string password;  // as the client bound with it
  uint32_t enquireLinkSeconds = 120;
  uint32_t validateSeconds = 60;
  uint32_t lastValidationTick = 0;
};

// What the bind's account check found.
struct LoginCheck {
  bool passed = false;
  AccountRecord* record = nullptr;  // taken (one reference) whenever the account was found
};

LoginCheck CheckLogin(SmppSession& s, const std::string& systemId, BoundSlot& slot) {
  LoginCheck check;
  SmsAccountRecord account;
  if (systemId.empty() || LookUpAccount(systemId, account) != AccountLookup::kFound) return check;
  // Both tests run whatever the first found, so the time tells nothing.
  const bool passwordOk = SecretsEqual(s.password, account.Password()) != 0;
  const bool smppOk = account.SmppLoginAllowed() != 0;
  const std::string name = account.AccountName();
  // The name becomes part of a directory and a file name.
  if (!passwordOk || !smppOk || IsSafeAccountName(name) == 0) return check;
  bool passed = AddressAllowed(account, s.address);

  uint32_t limit = ReadSecondsSetting(kSmppServerMaxConnectionsKey, "4");
  check.record = AcquireAccountRecord(name.c_str());
  if (check.record != nullptr) {
    // The account as it stands at this bind, also where it no longer forces
    // a sender or limits the rate: the record outlives every session.
    const std::string forced = account.ForcedSender();
    {
      // Sessions of the account on other threads read the list as they queue.
      SectionLock hold(check.record->lock);
      std::snprintf(check.record->forcedSender, sizeof check.record->forcedSender, "%.*s",
                    static_cast<int>(kMaxForcedSender), forced.c_str());
    }
    SmppThroughput throughput;
    if (ParseSmppThroughput(account.ThroughputLimit(), throughput) == 0) throughput = {};
    check.record->smppIntervalMs = SmppSubmitIntervalMs(throughput);
    if (throughput.connections != 0) limit = throughput.connections;
    // The slot is taken last, so that a bind refused for another reason
    // never holds one.
    if (passed && slot.Take(name, limit) == 0) {
      DebugLog(kLogName,
               "SMPP Connection rejected, connection count for user %s exceeds maximum of %u",
               name.c_str(), limit);
      passed = false;
    }
  }
  if (passed) s.account = name;
  check.passed = passed;
  return check;
}

// Re-validation of a bound session: 1 keep going, 0 end it.
int Revalidate(SmppSession& s) {
  if (TicksSince(s.lastValidationTick) <= s.validateSeconds * 1000u) return 1;
  s.enquireLinkSeconds = ReadSecondsSetting(kSmppServerEnquireLinkKey, "120");
  SmsAccountRecord account;
  switch (LookUpAccount(s.account, account)) {
    case AccountLookup::kUnreadable:
      return 1;  // looked at again in the next turn
    case AccountLookup::kMissing:
      DebugLog(kLogName, "Connection terminated - user account deleted");
      return 0;
    case AccountLookup::kFound:
      break;
  }
  if (account.SmppLoginAllowed() == 0) {
    DebugLog(kLogName, "Connection terminated - SMPP access is not enabled for account");
    return 0;
  }
  if (SecretsEqual(s.password, account.Password()) == 0) {
    DebugLog(kLogName, "Connection terminated - account password is no longer valid");
    return 0;
  }
  if (!AddressAllowed(account, s.address)) {
    DebugLog(kLogName, "Connection terminated - IP address restrictions have changed");
    return 0;
  }
  s.lastValidationTick = GetTickCount32();
  return 1;
}

// The liveness, idle and re-validation checks of every turn: 1 keep going.
int SessionChecks(SmppSession& s) {
  if (IsSocketAlive(s.socket) == 0) return 0;
  if (s.enquireLinkSeconds != 0) {
    const uint32_t last = GetSmppClientActivity(s.socket);
    if (last != 0 && GetTickCount32() - last > s.enquireLinkSeconds * 1000u) {
      DebugLog(kLogName, "Closing inactive connection");
      return 0;
    }
  }
  return Revalidate(s);
}

// The extras text of a delivery: the file's SMPP options, its service type
// and the route of the link that received it, joined by "; ".
std::string DeliveryExtras(const SmsQueueMessage& m) {
  std::string extras(m.SMPPOptions, strnlen(m.SMPPOptions, sizeof m.SMPPOptions));
  if (extras.size() > kMaxExtrasOptions) extras.resize(kMaxExtrasOptions);
  auto add = [&extras](const char* name, const char* value, size_t size) {
    const size_t length = strnlen(value, size);
    if (length == 0) return;
    if (!extras.empty()) extras += "; ";
    extras += name;
    extras.append(value, length);
  };
  add("ServiceType=", m.ServiceType, sizeof m.ServiceType);
  add("SMSCRouteInfo=", m.ModemRouteName, sizeof m.ModemRouteName);
  if (extras.size() > kMaxExtras) extras.resize(kMaxExtras);
  return extras;
}

// One message claimed by this session: 1 go on, 0 the connection is gone.
int DeliverClaimed(SmppSession& s, QueueClaim& claim, SmsQueueMessage& m) {
  if (m.PhoneNumber[0] == '\0') std::snprintf(m.PhoneNumber, sizeof m.PhoneNumber, "1");
  const uint32_t maxAttempts = GetRetryMaxAttempts(nullptr);
  if (m.RetryCount > 0 && static_cast<uint32_t>(m.RetryCount) >= maxAttempts) {
    DebugLog(kLogName, "Deleting %s after %d attempts", claim.Path().c_str(), m.RetryCount);
    claim.Complete();
    return 1;
  }
  if (m.RetryCount > 0 && IsRetryDue(m.RetryCount, m.LastRetryTime, nullptr) == 0) {
    claim.Release();
    return 1;
  }
  const std::string extras = DeliveryExtras(m);
  const int result = s.kerrin->SMPPServerSubmitMessage(
      s.socket, s.tls, s.account.c_str(), m.Sender, m.PhoneNumber, m.pid, m.dcs, m.UDH, m.Data,
      m.MessageFlags, m.Binary, m.ReceiptMessageId, 0, extras.c_str());
  if (result == 0) {
    claim.Complete();
    TouchSmppClient(s.socket);
    return 1;
  }
  if (result < 0 || result == kStatusThrottled || result == kStatusQueueFull) {
    const uint32_t retries = static_cast<uint32_t>(std::max(m.RetryCount, 0)) + 1u;
    if (RewriteErrorDetail(claim.File(), retries) == 0) {
      DebugLog(kLogName, "Cannot write the retry block of %s", claim.Path().c_str());
    }
    claim.Release();
    return IsSocketAlive(s.socket) != 0 ? 1 : 0;
  }
  DebugLog(kLogName, "Client refused %s with status 0x%02X: deleted", claim.Path().c_str(),
           static_cast<unsigned>(result));
  claim.Complete();
  return 1;
}

// One pass over the account's queue: 1 go on, 0 end the session.
int DeliveryPass(SmppSession& s) {
  QueueScan scan;
  if (QueueScanFirst(scan, GetUserQueueDir(s.account.c_str()), kQueueScanPlainSubdirs,
                     kQueueMask) == 0) {
    return 1;
  }
  auto message = std::make_unique<SmsQueueMessage>();
  do {
    if (Stopping() || IsSmppClientCloseFlagged(s.socket) != 0) break;
    QueueClaim claim;
    if (claim.Open(scan.queueDir + scan.relativeName) == 0) continue;  // taken or gone
    if (claim.Load(*message) == 0) {
      claim.Complete();  // emptied by an earlier holder: no message
      continue;
    }
    if (DeliverClaimed(s, claim, *message) == 0) {
      QueueScanClose(scan);
      return 0;
    }
  } while (QueueScanNext(scan) != 0);
  QueueScanClose(scan);
  return 1;
}

void RunTransmitter(SmppSession& s) {
  while (!Stopping() && IsSmppClientCloseFlagged(s.socket) == 0) {
    int error = 0;
    s.kerrin->SMPPServerYield(s.socket, s.tls, gTransmitterYieldSeconds.load(), s.account.c_str(),
                              &error);
    if (error != 0) break;
    if (SessionChecks(s) == 0) break;
  }
}

void RunReceiver(SmppSession& s) {
  while (!Stopping() && IsSmppClientCloseFlagged(s.socket) == 0) {
    if (DeliveryPass(s) == 0) break;
    int error = 0;
    s.kerrin->SMPPServerYield(s.socket, s.tls, kReceiverYieldSeconds, s.account.c_str(), &error);
    if (error != 0) break;
    if (SessionChecks(s) == 0) break;
  }
}

// The bound part of a session, from the accepted bind to the end of its loop.
// `record` is the account's runtime record the session holds (null when
// none could be had): its submissions use it with no look-up.
void RunBound(SmppSession& s, AccountRecord* record, uint32_t sequence, uint32_t command,
              int interfaceVersion, uint16_t port) {
  struct SessionAccount {
    explicit SessionAccount(AccountRecord* r) { SetSmppSessionAccount(r); }
    ~SessionAccount() { SetSmppSessionAccount(nullptr); }
  } sessionAccount(record);
  gSmppFailures.Forget(s.address);
  s.lastValidationTick = GetTickCount32();
  s.kerrin->SMPPServerAcceptLogin(s.socket, s.tls, sequence, command, interfaceVersion);
  RegisterSmppClient(s.socket);
  SetSmppSocketOptions(s.socket);
  ActiveUserFlag flag;
  flag.Create(s.address, port, BindKind(command), s.account);
  if (command == kBindTransmitter) {
    RunTransmitter(s);
  } else {
    RunReceiver(s);
  }
  UnregisterSmppClient(s.socket);
  flag.Remove();
}

}  // namespace

int TakeSmppUnboundSlot(const std::string& address) {
  const uint32_t total = std::max<uint32_t>(ReadSecondsSetting(kSmppServerMaxUnboundKey, "100"), 1);
  const uint32_t each =
      std::max<uint32_t>(ReadSecondsSetting(kSmppServerMaxUnboundPerAddressKey, "10"), 1);
  std::lock_guard<std::mutex> hold(gUnboundLock);
  uint32_t& mine = gUnboundByAddress[address];
  if (gUnboundTotal >= total || mine >= each) {
    if (mine == 0) gUnboundByAddress.erase(address);
    return 0;
  }
  ++mine;
  ++gUnboundTotal;
  return 1;
}

void ReleaseSmppUnboundSlot(const std::string& address) {
  std::lock_guard<std::mutex> hold(gUnboundLock);
  auto found = gUnboundByAddress.find(address);
  if (found == gUnboundByAddress.end()) return;
  if (--found->second == 0) gUnboundByAddress.erase(found);
  if (gUnboundTotal > 0) --gUnboundTotal;
}

int ParseSmppThroughput(std::string_view text, SmppThroughput& out) {
  if (text.empty() || text[0] < '0' || text[0] > '9') return 0;
  size_t at = 0;
  auto number = [&text, &at]() {
    uint64_t value = 0;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
      value = std::min<uint64_t>(value * 10 + static_cast<uint64_t>(text[at] - '0'),
                                 std::numeric_limits<uint32_t>::max());
      ++at;
    }
    return static_cast<uint32_t>(value);
  };
  SmppThroughput parsed;
  parsed.messages = number();
  while (at < text.size() && text[at] == ' ') ++at;
  if (at < text.size() && text[at] == '/') {
    ++at;
    if (at < text.size() && text[at] >= '0' && text[at] <= '9') parsed.seconds = number();
    if (at < text.size() && text[at] == '/') {
      ++at;
      parsed.connections = number();
    }
  }
  out = parsed;
  return 1;
}

int32_t SmppSubmitIntervalMs(const SmppThroughput& throughput) {
  if (throughput.messages == 0) return 0;
  const uint64_t interval = static_cast<uint64_t>(throughput.seconds) * 1000u / throughput.messages;
  return static_cast<int32_t>(
      std::min<uint64_t>(interval, static_cast<uint64_t>(std::numeric_limits<int32_t>::max())));
}

std::string GetSmppActiveUsersDir() {
  const std::string dir =
      HaldenDirectory(GetPrivateDataDirectory) + kSmppDataDirName + "/" + kActiveUsersDirName + "/";
  CreateDirectoryPath(dir);
  return dir;
}

void InternalProcessSMPPConnection(Socket socket, void* tlsSession) {
  BeginWorkerThread("InternalProcessSMPPConnection");
  SmppSession s;
  s.socket = socket;
  s.tls = tlsSession;
  s.kerrin = GetKerrinLibrary();
  s.address = SocketPeerIPv4(socket);
  // The listener took the connection's slot among those not yet bound; it is
  // given back when the session binds, else when the socket is closed.
  struct UnboundSlot {
    std::string address;
    bool held = true;
    ~UnboundSlot() { Release(); }
    void Release() {
      if (held) ReleaseSmppUnboundSlot(address);
      held = false;
    }
  } unbound{s.address};
  const uint16_t port = PeerPort(socket);
  DebugLog(kLogName, "Processing SMPP connection from %s...", s.address.c_str());
  s.enquireLinkSeconds = ReadSecondsSetting(kSmppServerEnquireLinkKey, "120");
  s.validateSeconds = ReadSecondsSetting(kSmppServerValidateIntervalKey, "60");

  AccountRecord* record = nullptr;
  // The library's buffers: system_id 16 bytes and password 9, with room to spare.
  char systemId[64] = "";
  char password[64] = "";
  uint32_t sequence = 0;
  uint32_t command = 0;
  int interfaceVersion = 0;
  const int loginWait = s.kerrin != nullptr ? WaitForBindStart(socket, tlsSession) : 0;
  if (loginWait > 0 &&
      s.kerrin->SMPPServerWaitForLogin(socket, tlsSession, loginWait, systemId, password, &sequence,
                                       &command, &interfaceVersion) != 0) {
    s.password = password;
    BoundSlot slot;
    const LoginCheck check = CheckLogin(s, systemId, slot);
    record = check.record;
    if (check.passed) {
      // Only a bound session leaves the cap; the account's limit holds it now.
      unbound.Release();
      RunBound(s, record, sequence, command, interfaceVersion, port);
    } else {
      // A refused bind holds nothing of the account through its delay.
      ReleaseAccountRecord(record);
      record = nullptr;
      if (gSmppFailures.DelayFailure(s.address, gSettings.stopFlag) != 0 && !Stopping())
        s.kerrin->SMPPServerRejectLogin(socket, tlsSession, sequence, command);
    }
  }
  std::fill(std::begin(password), std::end(password), '\0');

  ReleaseAccountRecord(record);
  DebugLog(kLogName, "Releasing SMPP connection from %s", s.address.c_str());
  if (tlsSession != nullptr) {
    const CorvinLibrary* corvin = GetCorvinLibrary();
    if (corvin != nullptr) corvin->sslFreeSession(tlsSession);
  }
  // A connection that never bound (no bind, another PDU, a refused bind)
  // still holds its place among the unbound until here.  Every session has
  // said its last PDU by now, so the client gets only a short wait to close:
  // one that keeps the connection open must not keep the thread.
  CloseSocketGracefully(socket, gSettings.stopFlag, kSessionCloseLimitMs);
  unbound.Release();
  EndWorkerThread();
}

void ThreadProcessSMPPConnection(void* argument) {
  InternalProcessSMPPConnection(ArgumentSocket(argument), nullptr);
}

void ThreadProcessSSLSMPPConnection(void* argument) {
  const Socket socket = ArgumentSocket(argument);
  const CorvinLibrary* corvin = GetCorvinLibrary();
  char error[kTlsErrorSize] = "";
  void* session = corvin != nullptr ? corvin->sslAcceptSession(socket, error) : nullptr;
  if (session == nullptr) {
    error[kTlsErrorSize - 1] = '\0';
    DebugLog(kSslLogName, "%s", corvin != nullptr ? error : "TLS library not loaded");
    ReleaseSmppUnboundSlot(SocketPeerIPv4(socket));
    // The socket is the thread's: nobody else closes it after a failed handshake.
    CloseSocket(socket);
    return;
  }
  InternalProcessSMPPConnection(socket, session);
}

void SetSmppTransmitterYieldSecondsForTests(int seconds) {
  gTransmitterYieldSeconds = seconds < 1 ? 1 : seconds;
}

FailedLoginGuard& GetSmppFailedLoginGuard() {
  return gSmppFailures;
}

uint32_t GetSmppLoginFailures(const std::string& clientAddress) {
  return gSmppFailures.Failures(clientAddress);
}

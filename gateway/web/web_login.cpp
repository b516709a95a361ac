// The web server's client-address filter, web login and failed-login delay.
//
// The delay table: one entry per client address that failed a login with a
// user name, holding its count of recent failures, the tick of the last one
// and how many of its connections sleep now.  An entry is forgotten when the
// address logs in, and expires kFailureMemoryMs after its last failure, so
// that the count means "recent".  The table holds at most kMaxTrackedAddresses
// entries; a full table first drops the expired ones, then the one whose last
// failure is oldest.  The lock guards only the table: the sleep itself runs
// after it is released.
#include "gateway/web/web_login.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "core/accounts/accounts.h"
#include "core/accounts/sms_account_record.h"
#include "core/base/gateway_settings.h"
#include "core/base/socket_utils.h"
#include "core/base/text_utils.h"
#include "core/base/thread_table.h"
#include "gateway/links/route_tables.h"
#include "gateway/web/http_request.h"
#include "gateway/web/request_params.h"
#include "platform/clock.h"
#include "platform/sockets.h"

namespace {

constexpr const char* kLoopbackAddress = "127.0.0.1";
constexpr size_t kMaxLocalAddresses = 100;
constexpr size_t kCredentialMax = 250;
constexpr const char* kNotPrefix = "not";
constexpr const char* kDefaultRealm = "Quor Messaging Gateway";
constexpr const char* kRealmKey = "HostName";

constexpr uint32_t kMaxDelayFailures = 100;
constexpr uint32_t kFailureMemoryMs = 10 * 60 * 1000;
constexpr size_t kMaxTrackedAddresses = 4096;
// Sleeping connections per address; further failures from it are answered
// at once, still counted.
constexpr uint32_t kMaxSleepersPerAddress = 2;

struct FailureEntry {
  uint32_t failures = 0;
  uint32_t lastFailureTick = 0;
  uint32_t sleepers = 0;
};

std::mutex gFailureLock;
std::unordered_map<std::string, FailureEntry> gFailures;
// The table's size, read without the lock: a passing login, the common
// case, needs no lock while no address has failed.
std::atomic<size_t> gTrackedAddresses{0};
uint32_t gDelayUnitMs = 1000;

// The host's own addresses, looked up again at most every
// kLocalAddressRefreshMs: the relay logs in for every message it sends.
constexpr uint32_t kLocalAddressRefreshMs = 10000;
std::mutex gLocalAddressLock;
std::vector<std::string> gLocalAddresses;
uint32_t gLocalAddressTick = 0;
bool gLocalAddressesRead = false;

std::vector<std::string> LocalAddresses() {
  std::lock_guard<std::mutex> hold(gLocalAddressLock);
  const uint32_t now = GetTickCount32();
  if (!gLocalAddressesRead || now - gLocalAddressTick >= kLocalAddressRefreshMs) {
    gLocalAddresses = LocalIPv4Addresses();
    if (gLocalAddresses.size() > kMaxLocalAddresses) gLocalAddresses.resize(kMaxLocalAddresses);
    gLocalAddressTick = now;
    gLocalAddressesRead = true;
  }
  return gLocalAddresses;
}

bool Expired(const FailureEntry& entry, uint32_t now) {
  return now - entry.lastFailureTick >= kFailureMemoryMs;
}

// Makes room for one more address.  Caller holds gFailureLock.
void TrimFailureTable(uint32_t now) {
  if (gFailures.size() < kMaxTrackedAddresses) return;
  for (auto it = gFailures.begin(); it != gFailures.end();) {
    it = Expired(it->second, now) && it->second.sleepers == 0 ? gFailures.erase(it) : std::next(it);
  }
  if (gFailures.size() < kMaxTrackedAddresses) return;
  auto oldest = gFailures.end();
  for (auto it = gFailures.begin(); it != gFailures.end(); ++it) {
    if (it->second.sleepers != 0) continue;
    if (oldest == gFailures.end() ||
        now - it->second.lastFailureTick > now - oldest->second.lastFailureTick) {
      oldest = it;
    }
  }
  if (oldest != gFailures.end()) gFailures.erase(oldest);
}

std::string ReadCredentialParameter(const char* request, const char* name) {
  return RequestParameter(request, name, kCredentialMax + 1);
}

}  // namespace

int CheckWebClientAddress(const char* address) {
  if (address == nullptr) return 0;
  if (std::strcmp(address, kLoopbackAddress) == 0) return 1;
  const IPRestrictionLists& lists = GetIPRestrictionLists();
  for (const std::string& pattern : lists.blocked) {
    if (MatchIPPattern(pattern.c_str(), address) != 0) return 0;
  }
  if (lists.allowed.empty()) return 1;
  for (const std::string& pattern : lists.allowed) {
    if (MatchIPPattern(pattern.c_str(), address) != 0) return 1;
  }
  return 0;
}

int IsLocalAddress(const char* address) {
  if (address == nullptr || *address == '\0') return 0;
  if (std::strcmp(address, kLoopbackAddress) == 0) return 1;
  for (const std::string& mine : LocalAddresses()) {
    if (EqualsNoCase(mine, address) != 0) return 1;
  }
  return 0;
}

std::string GetInternalAccountPassword() {
  return ReadTolvaKey(kInternalAccountPasswordKey, "", kCredentialMax + 1);
}

int SecretsEqual(const std::string& a, const std::string& b) {
  // Every byte of the longer text is looked at, so the time does not tell
  // how long a matching prefix was.
  const size_t n = std::max(a.size(), b.size());
  unsigned diff = a.size() == b.size() ? 0u : 1u;
  for (size_t i = 0; i < n; ++i) {
    const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    diff |= static_cast<unsigned>(x ^ y);
  }
  return diff == 0 ? 1 : 0;
}

WebLoginOutcome CheckWebLogin(WebRequest& request) {
  WebLoginOutcome outcome;
  if (ParseBoolSetting(ReadTolvaKey(kWebAuthKey, "No", 100).c_str()) == 0) {
    // Without the login nobody is anybody: the request runs as no account,
    // whatever credentials it carries.
    outcome.passed = true;
    return outcome;
  }
  const char* text = request.text.c_str();
  std::string user;
  std::string password;
  GetBasicAuthCredentials(text, user, password);
  if (user.empty() && password.empty()) {
    user = ReadCredentialParameter(text, "User");
    password = ReadCredentialParameter(text, "Password");
  }
  if (user.size() > kCredentialMax) user.resize(kCredentialMax);
  if (password.size() > kCredentialMax) password.resize(kCredentialMax);
  outcome.userGiven = !user.empty();

  // What the given credentials must equal; "not" in front of what was given
  // makes the comparison fail when there is nothing to compare with.
  std::string expectedUser = kNotPrefix + user;
  std::string expectedPassword = kNotPrefix + password;
  std::string accountName;
  if (EqualsNoCase(user, kLocalSystemAccount) != 0) {
    const std::string internal = GetInternalAccountPassword();
    if (!internal.empty() && IsLocalAddress(request.clientAddress.c_str()) != 0) {
      expectedUser = user;
      expectedPassword = internal;
      accountName = kLocalSystemAccount;
    }
  } else if (!user.empty()) {
    SmsAccountRecord record;
    if (LoadSmsAccountRecord(user.c_str(), record) != 0) {
      request.webOptions = record.WebOptionsType();
      if (record.WebLoginDisabled() == 0) {
        request.forcedSenders = record.ForcedSender();
        const std::string allowed = record.AllowedClientAddresses();
        if (allowed.empty() ||
            MatchIPAddressList(request.clientAddress.c_str(), allowed.c_str()) != 0) {
          expectedUser = record.AccountName();
          expectedPassword = record.Password();
          accountName = expectedUser;
        }
      }
    }
  }

  // Both comparisons always run, so the time does not tell which failed.
  const int userMatches = EqualsNoCase(user, expectedUser);
  const int passwordMatches = SecretsEqual(password, expectedPassword);
  outcome.passed = userMatches != 0 && passwordMatches != 0 && !accountName.empty();
  if (outcome.passed) request.user = accountName;
  return outcome;
}

void DelayFailedLogin(const std::string& clientAddress, bool userGiven) {
  if (!userGiven) return;
  uint32_t waitMs = 0;
  bool sleeping = false;
  {
    std::lock_guard<std::mutex> hold(gFailureLock);
    const uint32_t now = GetTickCount32();
    auto it = gFailures.find(clientAddress);
    if (it == gFailures.end()) {
      TrimFailureTable(now);
      it = gFailures.emplace(clientAddress, FailureEntry{}).first;
      gTrackedAddresses.store(gFailures.size(), std::memory_order_relaxed);
    } else if (Expired(it->second, now)) {
      it->second.failures = 0;
    }
    FailureEntry& entry = it->second;
    if (entry.failures < kMaxDelayFailures) ++entry.failures;
    entry.lastFailureTick = now;
    if (entry.sleepers < kMaxSleepersPerAddress) {
      ++entry.sleepers;
      sleeping = true;
      waitMs = entry.failures * gDelayUnitMs;
    }
  }
  if (!sleeping) return;
  SleepUnlessStopping(waitMs);
  std::lock_guard<std::mutex> hold(gFailureLock);
  auto it = gFailures.find(clientAddress);
  if (it != gFailures.end() && it->second.sleepers > 0) --it->second.sleepers;
}

void ForgetFailedLogins(const std::string& clientAddress) {
  if (gTrackedAddresses.load(std::memory_order_relaxed) == 0) return;
  std::lock_guard<std::mutex> hold(gFailureLock);
  auto it = gFailures.find(clientAddress);
  if (it == gFailures.end()) return;
  // A connection still sleeping keeps the entry; its count starts again.
  if (it->second.sleepers != 0) {
    it->second.failures = 0;
  } else {
    gFailures.erase(it);
    gTrackedAddresses.store(gFailures.size(), std::memory_order_relaxed);
  }
}

void SendLoginRequiredPage(WebRequest& request) {
  std::string realm = ReadMirelKey(kRealmKey, "", 251);
  if (realm.empty()) realm = kDefaultRealm;
  // A realm with a quote or a line break would end the header early.
  realm.erase(std::remove_if(realm.begin(), realm.end(),
                             [](char c) { return c == '"' || c == '\r' || c == '\n'; }),
              realm.end());
  const std::string page =
      "HTTP/1.0 401 Authorization Required\r\n"
      "WWW-Authenticate: Basic realm=\"" +
      realm +
      "\"\r\n"
      "\r\n"
      "<HTML>\r\n"
      "<HEAD>\r\n"
      "<TITLE>Authorization failed</TITLE>\r\n"
      "</HEAD>\r\n"
      "<BODY>\r\n"
      "<PRE>\r\n"
      "Invalid username and password, or your web browser does not support authentication.\r\n"
      "</PRE>\r\n"
      "</BODY>\r\n"
      "</HTML>\r\n";
  SendData(request.socket, request.tls, page.data(), page.size());
}

void SetFailedLoginDelayUnitMs(uint32_t milliseconds) {
  std::lock_guard<std::mutex> hold(gFailureLock);
  gDelayUnitMs = milliseconds;
}

void ClearFailedLoginTable() {
  std::lock_guard<std::mutex> hold(gFailureLock);
  gFailures.clear();
  gTrackedAddresses.store(0, std::memory_order_relaxed);
}

uint32_t GetFailedLoginCount(const std::string& clientAddress) {
  std::lock_guard<std::mutex> hold(gFailureLock);
  auto it = gFailures.find(clientAddress);
  if (it == gFailures.end() || Expired(it->second, GetTickCount32())) return 0;
  return it->second.failures;
}

namespace {

bool IsParameterStart(const std::string& text, size_t at) {
  if (at == 0) return true;
  const char c = text[at - 1];
  return c == '?' || c == '&' || c == ';' || c == '\n' || c == ' ' || c == '/';
}

bool IsSecretName(std::string_view name) {
  if (EqualsNoCase(name, "PIN") != 0) return true;
  for (size_t i = 0; i + 8 <= name.size(); ++i) {
    if (StartsWithNoCase(name.substr(i), "password") != 0) return true;
  }
  return false;
}

bool EndsParameterValue(char c) {
  return c == '&' || c == ' ' || c == '\r' || c == '\n' || c == '\0' || c == ';';
}

}  // namespace

std::string MaskRequestSecrets(const std::string& text) {
  constexpr const char* kMask = "****";
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const size_t lineStart = (i == 0 || text[i - 1] == '\n') ? i : std::string::npos;
    if (lineStart != std::string::npos) {
      std::string_view rest(text.data() + i, text.size() - i);
      const char* header = nullptr;
      if (StartsWithNoCase(rest, "Authorization:") != 0) header = "Authorization:";
      if (StartsWithNoCase(rest, "Proxy-Authorization:") != 0) header = "Proxy-Authorization:";
      if (header != nullptr) {
        size_t at = i + std::strlen(header);
        while (at < text.size() && text[at] == ' ') ++at;
        // The scheme ("Basic") stays; the credentials go.
        while (at < text.size() && text[at] != ' ' && text[at] != '\r' && text[at] != '\n') ++at;
        out.append(text, i, at - i);
        out += ' ';
        out += kMask;
        while (at < text.size() && text[at] != '\r' && text[at] != '\n') ++at;
        i = at;
        continue;
      }
    }
    if (IsParameterStart(text, i)) {
      size_t eq = i;
      while (eq < text.size() && text[eq] != '=' && !EndsParameterValue(text[eq]) &&
             text[eq] != '?' && text[eq] != '/') {
        ++eq;
      }
      if (eq < text.size() && text[eq] == '=' && eq > i &&
          IsSecretName(std::string_view(text.data() + i, eq - i))) {
        out.append(text, i, eq + 1 - i);
        out += kMask;
        size_t end = eq + 1;
        while (end < text.size() && !EndsParameterValue(text[end])) ++end;
        i = end;
        continue;
      }
    }
    out += text[i];
    ++i;
  }
  return out;
}

// The web server's client-address filter, web login and failed-login delay.
//
// The failed-login delay is the core's per-address guard
// (core/base/login_guard.h) with one second per recent failure.
#include "gateway/web/web_login.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#include "core/accounts/accounts.h"
#include "core/accounts/sms_account_record.h"
#include "core/base/kept_setting.h"
#include "core/base/login_guard.h"
#include "core/base/relay_host.h"
#include "core/base/socket_utils.h"
#include "core/base/text_utils.h"
#include "core/base/thread_table.h"
#include "core/gateway/gateway_settings.h"
#include "gateway/inbound/route_tables.h"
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

// One delay unit per recent failure, nothing fixed on top.
FailedLoginGuard gWebFailures(0);

// The host's own addresses, looked up again at most every
// kLocalAddressRefreshMs: the relay logs in for every message it sends.
constexpr uint32_t kLocalAddressRefreshMs = 10000;
// Guards the three values below, which change together: the list, the tick of its last reading and
// whether it was read at all.
std::mutex gLocalAddressLock;
std::vector<std::string> gLocalAddresses;
uint32_t gLocalAddressTick = 0;
bool gLocalAddressesRead = false;

// Returns a copy made under the lock, so the caller walks its list while another connection thread
// may already be refreshing the shared one.
std::vector<std::string> LocalAddresses() {
  std::lock_guard<std::mutex> hold(gLocalAddressLock);
  const uint32_t now = GetTickCount32();
  // The subtraction is unsigned, so it survives the wrap of the 32-bit tick: a reading at
  // 0xFFFFFF00 seen at 0x100 is 512 ms old and is kept. The flag forces the first reading, as a
  // start tick of 0 says nothing about age.
  if (!gLocalAddressesRead || now - gLocalAddressTick >= kLocalAddressRefreshMs) {
    gLocalAddresses = LocalIPv4Addresses();
    if (gLocalAddresses.size() > kMaxLocalAddresses) gLocalAddresses.resize(kMaxLocalAddresses);
    gLocalAddressTick = now;
    gLocalAddressesRead = true;
  }
  return gLocalAddresses;
}

std::string ReadCredentialParameter(const char* request, const char* name) {
  return RequestParameter(request, name, kCredentialMax + 1);
}

}  // namespace

// The order decides: loopback passes before either list is read, so a broad blocked pattern cannot
// shut out the host itself, and an address matching both lists is refused.
int CheckWebClientAddress(const char* address) {
  if (address == nullptr) return 0;
  if (std::strcmp(address, kLoopbackAddress) == 0) return 1;
  const IPRestrictionLists& lists = GetIPRestrictionLists();
  for (const std::string& pattern : lists.blocked) {
    if (MatchIPPattern(pattern.c_str(), address) != 0) return 0;
  }
  // No allowed patterns means no restriction. Without this line the final return would refuse
  // every client but loopback.
  if (lists.allowed.empty()) return 1;
  for (const std::string& pattern : lists.allowed) {
    if (MatchIPPattern(pattern.c_str(), address) != 0) return 1;
  }
  return 0;
}

// An empty address, which is how an unknown peer is passed on, counts as not local, so it cannot
// open the internal account.
int IsLocalAddress(const char* address) {
  if (address == nullptr || *address == '\0') return 0;
  if (std::strcmp(address, kLoopbackAddress) == 0) return 1;
  for (const std::string& mine : LocalAddresses()) {
    if (EqualsNoCase(mine, address) != 0) return 1;
  }
  return 0;
}

// Works by expectation: the expected name and password start as values that cannot match, and only
// a branch that finds a usable account replaces them. An unknown name, a disabled login and a
// wrong address therefore all fail in the same final comparison as a wrong password.
WebLoginOutcome CheckWebLogin(WebRequest& request) {
  WebLoginOutcome outcome;
  thread_local KeptSetting webAuth;
  if (ParseBoolSetting(ReadKeptTolvaKey(webAuth, kWebAuthKey, "No", 100).c_str()) == 0) {
    // Without the login nobody is anybody: the request runs as no account,
    // whatever credentials it carries.
    outcome.passed = true;
    return outcome;
  }
  const char* text = request.text.c_str();
  std::string user;
  std::string password;
  GetBasicAuthCredentials(text, user, password);
  // The parameters are a fallback for a request without Basic credentials. A Basic user name with
  // an empty password is taken as given, and the parameters are then not read.
  if (user.empty() && password.empty()) {
    user = ReadCredentialParameter(text, "User");
    password = ReadCredentialParameter(text, "Password");
  }
  // Cuts the credentials of either source to the same length before anything is looked up or
  // compared.
  if (user.size() > kCredentialMax) user.resize(kCredentialMax);
  if (password.size() > kCredentialMax) password.resize(kCredentialMax);
  outcome.userGiven = !user.empty();

  // What the given credentials must equal; "not" in front of what was given
  // makes the comparison fail when there is nothing to compare with.
  std::string expectedUser = kNotPrefix + user;
  // Three characters longer than what was given, so it cannot be equal: "abc" is compared with
  // "notabc", and an empty password with "not".
  std::string expectedPassword = kNotPrefix + password;
  std::string accountName;
  // The internal name is reserved: it is never looked up among the SMS accounts, even when its
  // password is unset or the client is not local.
  if (EqualsNoCase(user, kLocalSystemAccount) != 0) {
    const std::string internal = GetLocalSystemPassword();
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
        // An empty list admits the account from any address. On a mismatch the expected values
        // simply stay unmatchable.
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
  // accountName is filled only together with the real expected values, so a pass always names an
  // account. It carries the record's or the constant's spelling, not the client's.
  outcome.passed = userMatches != 0 && passwordMatches != 0 && !accountName.empty();
  if (outcome.passed) request.user = accountName;
  return outcome;
}

// Browsers commonly send their first request without credentials and add them after the 401, so
// such a request is no guess and is not counted.
void DelayFailedLogin(const std::string& clientAddress, bool userGiven) {
  if (!userGiven) return;
  gWebFailures.DelayFailure(clientAddress, gSettings.stopFlag);
}

void ForgetFailedLogins(const std::string& clientAddress) {
  gWebFailures.Forget(clientAddress);
}

void SendLoginRequiredPage(WebRequest& request) {
  std::string realm = ReadRelayHostName("");
  if (realm.empty()) realm = kDefaultRealm;
  // A realm with a quote or a line break would end the header early.
  realm.erase(std::remove_if(realm.begin(), realm.end(),
                             [](char c) { return c == '"' || c == '\r' || c == '\n'; }),
              realm.end());
  // There is no Content-Length: in HTTP/1.0 the closing of the connection marks the end of the
  // page.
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

// Hands out the one guard the logins use, so that a changed delay or a cleared table acts on the
// real counts.
FailedLoginGuard& GetWebFailedLoginGuard() {
  return gWebFailures;
}

uint32_t GetFailedLoginCount(const std::string& clientAddress) {
  return gWebFailures.Failures(clientAddress);
}

namespace {

// Keeps a name from being recognised in its middle: in "a=1&PIN=2" index 4 is a start as it
// follows '&', while the "PIN" of "SPIN=2" is not. The line break covers the first parameter of a
// form body.
bool IsParameterStart(const std::string& text, size_t at) {
  if (at == 0) return true;
  const char c = text[at - 1];
  return c == '?' || c == '&' || c == ';' || c == '\n' || c == ' ' || c == '/';
}

// The size test must come first, since the subtraction would wrap for a shorter text and substr
// would throw.
bool EndsWithNoCase(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() &&
         EqualsNoCase(text.substr(text.size() - suffix.size()), suffix) != 0;
}

// The short names must match whole, so "Shipping" stays readable although it contains "pin". The
// longer words count anywhere: "NewPassword2" is caught at i = 3.
bool IsSecretName(std::string_view name) {
  if (EqualsNoCase(name, "PIN") != 0 || EqualsNoCase(name, "OTAPIN") != 0) return true;
  // The secrets of the over-the-air settings forms.
  if (EndsWithNoCase(name, "AUTHSECRET") || EndsWithNoCase(name, "PXAUTH-PW")) return true;
  for (size_t i = 0; i < name.size(); ++i) {
    if (StartsWithNoCase(name.substr(i), "password") != 0) return true;
    if (StartsWithNoCase(name.substr(i), "token") != 0) return true;
  }
  return false;
}

bool EndsParameterValue(char c) {
  return c == '&' || c == ' ' || c == '\r' || c == '\n' || c == '\0' || c == ';';
}

}  // namespace

// One pass from left to right: each position is tried as a secret header line, then as a secret
// parameter, and otherwise copied. "GET /?User=a&Password=b HTTP/1.0" becomes "GET
// /?User=a&Password=**** HTTP/1.0".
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
      bool keepScheme = true;
      if (StartsWithNoCase(rest, "Authorization:") != 0) header = "Authorization:";
      if (StartsWithNoCase(rest, "Proxy-Authorization:") != 0) header = "Proxy-Authorization:";
      if (StartsWithNoCase(rest, "Cookie:") != 0) {
        // A session cookie is a login: nothing of it stays.
        header = "Cookie:";
        keepScheme = false;
      }
      if (header != nullptr) {
        size_t at = i + std::strlen(header);
        if (keepScheme) {
          // The scheme ("Basic") stays; the credentials go.
          while (at < text.size() && text[at] == ' ') ++at;
          while (at < text.size() && text[at] != ' ' && text[at] != '\r' && text[at] != '\n') ++at;
        }
        // For "Authorization: Basic abc" at the start of the text, `at` is now 20, so
        // "Authorization: Basic" is kept and " ****" follows. For a cookie only the header name is
        // kept.
        out.append(text, i, at - i);
        out += ' ';
        out += kMask;
        while (at < text.size() && text[at] != '\r' && text[at] != '\n') ++at;
        // Resumes at the line break, which is then copied as ordinary text, so the next line is
        // again tried as a header.
        i = at;
        continue;
      }
    }
    if (IsParameterStart(text, i)) {
      // Stopping at '?' and '/' keeps path pieces out of the name: in "/password/x?y=1" the name
      // tested is "y", not "password/x?y", and its value stays readable.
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
        // The separator is left for the ordinary copy, and starts are judged on `text`, not `out`,
        // so in "PIN=1&Token=2" both values are masked.
        i = end;
        continue;
      }
    }
    out += text[i];
    ++i;
  }
  return out;
}

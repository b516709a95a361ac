// The administrator login, the delete and modify rules, sessions and the
// foreign-page check.
//
// A hash costs hundreds of milliseconds to check on purpose; a browser
// sends the credentials again with every page and image.  A check that
// passed is remembered for the session's idle time as the SHA-256 of the
// stored value and the password, so the next request with the same two
// costs one digest.  A changed setting or another password misses.
#include "gateway/web/admin_login.h"

#include <openssl/evp.h>

#include <cstring>
#include <mutex>
#include <unordered_map>

#include "core/base/debug_log.h"
#include "core/base/login_guard.h"
#include "core/base/password_hash.h"
#include "core/base/password_scramble.h"
#include "core/base/text_utils.h"
#include "core/gateway/gateway_settings.h"
#include "gateway/web/http_request.h"
#include "gateway/web/request_params.h"
#include "gateway/web/web_login.h"
#include "platform/clock.h"

namespace {

// Decides whether an administration request may go on. The credentials taken from the request are
// checked against settings read anew each time, then kept in the request, so that the delete and
// modify rules can test the same password later. Sessions and remembered hash checks live in two
// in-memory maps under one mutex, so a restart forgets both. AttachAdminSession has to run before
// CheckAdminPostToken, because it puts the session's token into the request.
constexpr size_t kCredentialMax = 99;
constexpr size_t kPasswordSettingMax = 500;
constexpr size_t kMaxSessions = 1024;
constexpr size_t kMaxRememberedChecks = 64;
constexpr size_t kSessionIdBytes = 24;
constexpr size_t kTokenBytes = 24;

std::mutex gLock;  // guards everything below
uint32_t gSessionIdleMs = 30 * 60 * 1000;

// The map key is the id the cookie carries; the token is a second random value that only the forms
// carry.
struct Session {
  std::string token;
  uint32_t lastUseTick = 0;
};
std::unordered_map<std::string, Session> gSessions;
std::unordered_map<std::string, uint32_t> gPassedChecks;  // digest -> tick of the check

std::string Sha256(std::string_view a, std::string_view b) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned length = 0;
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  if (context == nullptr) return {};
  EVP_DigestInit_ex(context, EVP_sha256(), nullptr);
  EVP_DigestUpdate(context, a.data(), a.size());
  // One byte between the two parts tells apart pairs that join to the same text: without it "ab"
  // and "c" would digest like "a" and "bc".
  EVP_DigestUpdate(context, "", 1);
  EVP_DigestUpdate(context, b.data(), b.size());
  EVP_DigestFinal_ex(context, digest, &length);
  EVP_MD_CTX_free(context);
  return std::string(reinterpret_cast<const char*>(digest), length);
}

// Drops what has not been used for the idle time; with the table still
// full, the entry used longest ago.
template <typename Map, typename Tick>
void TrimLocked(Map& map, size_t limit, Tick tickOf) {
  // The caller holds gLock, and the limit must be at least 1, or the loop below would erase from
  // an empty map.
  const uint32_t now = GetTickCount32();
  for (auto it = map.begin(); it != map.end();) {
    // Unsigned subtraction stays right when the 32-bit tick count wraps: a last use at 0xFFFFFF00
    // and a now of 0x100 give 0x200, which is 512 ms.
    if (now - tickOf(it->second) >= gSessionIdleMs) {
      it = map.erase(it);
    } else {
      ++it;
    }
  }
  // Stops one below the limit to leave room for the entry the caller adds next: with 1024 sessions
  // one goes, and the new one makes 1024 again.
  while (map.size() >= limit) {
    auto oldest = map.begin();
    for (auto it = map.begin(); it != map.end(); ++it) {
      // Ages are compared, not ticks, because after a wrap the smaller tick may be the newer one.
      if (now - tickOf(it->second) > now - tickOf(oldest->second)) oldest = it;
    }
    map.erase(oldest);
  }
}

int HashMatches(const std::string& stored, const std::string& password) {
  const std::string digest = Sha256(stored, password);
  {
    std::lock_guard<std::mutex> hold(gLock);
    auto it = gPassedChecks.find(digest);
    if (it != gPassedChecks.end() && GetTickCount32() - it->second < gSessionIdleMs) {
      // A hit starts the idle time anew, so a browser that keeps asking does not pay for the slow
      // check again.
      it->second = GetTickCount32();
      return 1;
    }
  }
  // Runs without gLock, or one slow check would hold up every other login and session lookup. Two
  // requests may both get here with the same password; the second then just renews the entry.
  if (VerifyPasswordHash(stored, password) == 0) return 0;
  std::lock_guard<std::mutex> hold(gLock);
  TrimLocked(gPassedChecks, kMaxRememberedChecks, [](uint32_t tick) { return tick; });
  gPassedChecks[digest] = GetTickCount32();
  return 1;
}

std::string ReadPasswordSetting(const char* key) {
  return ReadTolvaKey(key, "", kPasswordSettingMax);
}

std::string HeaderValue(const char* request, const char* name) {
  const char* value = FindHeaderField(request, name);
  if (value == nullptr) return {};
  while (*value == ' ' || *value == '\t') ++value;
  std::string text;
  while (*value != '\0' && *value != '\r' && *value != '\n' && text.size() < 1024) text += *value++;
  TrimTrailingBlanks(text);
  return text;
}

std::string SessionIdOf(const char* request) {
  const std::string cookies = HeaderValue(request, "Cookie:");
  const std::string name = std::string(kAdminSessionCookie) + "=";
  size_t at = 0;
  while (at < cookies.size()) {
    while (at < cookies.size() && (cookies[at] == ' ' || cookies[at] == ';')) ++at;
    size_t end = cookies.find(';', at);
    if (end == std::string::npos) end = cookies.size();
    // The name is compared with its "=" at the start of a pair, so a cookie whose name merely ends
    // in this one does not match. In "a=1; QuorAdmin=xyz" the second round starts at 5 and returns
    // "xyz".
    if (cookies.compare(at, name.size(), name) == 0) {
      return cookies.substr(at + name.size(), end - at - name.size());
    }
    at = end;
  }
  return {};
}

int RequirePassword(AdminRequest& request, const char* key, const char* realm) {
  if (PasswordRuleHolds(request, key) != 0) return 1;
  SendAdminLoginRequired(request, realm);
  return 0;
}

}  // namespace

void GetRequestCredentials(const char* request, std::string& user, std::string& password) {
  GetBasicAuthCredentials(request, user, password);
  if (user.empty() && password.empty()) {
    // The size leaves room for more than 99 characters, so an overlong value is still seen as too
    // long below instead of being cut to one that fits.
    user = RequestParameter(request, "User", kCredentialMax + 2);
    if (user.empty()) user = RequestParameter(request, "UserName", kCredentialMax + 2);
    password = RequestParameter(request, "Password", kCredentialMax + 2);
  }
  if (user.size() > kCredentialMax || password.size() > kCredentialMax) {
    user.clear();
    password.clear();
  }
}

int HasQueryPassword(const char* request) {
  const char* lineEnd = std::strpbrk(request, "\r\n");
  const std::string line(
      request, lineEnd != nullptr ? static_cast<size_t>(lineEnd - request) : std::strlen(request));
  const size_t query = line.find('?');
  if (query == std::string::npos) return 0;
  // The query ends at the blank before the HTTP version: "POST /ADMIN/x?a=1 HTTP/1.0" gives the
  // probe "GET /?a=1 HTTP/1.0".
  size_t end = line.find(' ', query);
  if (end == std::string::npos) end = line.size();
  // Only the query: GetRequestParameter would search the body too.
  const std::string probe = "GET /" + line.substr(query, end - query) + " HTTP/1.0\r\n\r\n";
  bool found = false;
  RequestParameter(probe.c_str(), "Password", 2, &found);
  return found ? 1 : 0;
}

int AdminPasswordMatches(const std::string& stored, const std::string& password, bool scrambled) {
  if (stored.empty() || password.empty()) return 0;
  // A hash is known by its form, so `scrambled` matters only for the older values.
  if (IsPasswordHash(stored) != 0) return HashMatches(stored, password);
  return StoredPasswordMatches(stored, password, scrambled);
}

int CheckAdminLogin(const std::string& user, const std::string& password) {
  const std::string adminUser = ReadTolvaKey(kAdminUserKey, "", kCredentialMax + 2);
  // Every password is checked, so the time does not tell which one matched.
  const int userMatches = !adminUser.empty() && EqualsNoCase(adminUser, user) != 0 ? 1 : 0;
  int passwordMatches =
      AdminPasswordMatches(ReadPasswordSetting(kAdminPasswordKey), password, true);
  // The |= runs the check on its right even after a match, where || would skip it.
  passwordMatches |=
      AdminPasswordMatches(ReadPasswordSetting(kAdminPasswordDeleteKey), password, false);
  passwordMatches |=
      AdminPasswordMatches(ReadPasswordSetting(kAdminPasswordModifyKey), password, false);
  return userMatches != 0 && passwordMatches != 0 ? 1 : 0;
}

int AdmitAdminLogin(AdminRequest& request, bool adminArea) {
  std::string user;
  std::string password;
  GetRequestCredentials(request.text, user, password);
  const bool queryPassword = adminArea && HasQueryPassword(request.text) != 0;
  // A password in the URL fails even when it is right, and before any setting is read or hash
  // computed.
  if (queryPassword || CheckAdminLogin(user, password) == 0) {
    // The flag is false for a request without credentials, which is how a browser first asks
    // before it shows its login window.
    DelayFailedLogin(request.clientAddress, !user.empty() || !password.empty());
    SendAdminLoginRequired(request, kAdminRealm);
    return 0;
  }
  ForgetFailedLogins(request.clientAddress);
  request.user = user;
  request.password = password;
  return 1;
}

// A request carries one password, so once the setting is filled, the main password passes only if
// both are the same. AdmitAdminLogin must have set the request's password before.
int PasswordRuleHolds(const AdminRequest& request, const char* key) {
  const std::string stored = ReadPasswordSetting(key);
  if (stored.empty()) return 1;
  return AdminPasswordMatches(stored, request.password, false) != 0 ? 1 : 0;
}

int RequireDeletePassword(AdminRequest& request) {
  return RequirePassword(request, kAdminPasswordDeleteKey, kAdminDeleteRealm);
}

int RequireModifyPassword(AdminRequest& request) {
  return RequirePassword(request, kAdminPasswordModifyKey, kAdminModifyRealm);
}

int AttachAdminSession(AdminRequest& request) {
  const std::string id = SessionIdOf(request.text);
  std::lock_guard<std::mutex> hold(gLock);
  const uint32_t now = GetTickCount32();
  if (!id.empty()) {
    auto it = gSessions.find(id);
    if (it != gSessions.end() && now - it->second.lastUseTick < gSessionIdleMs) {
      it->second.lastUseTick = now;
      request.token = it->second.token;
      return 1;
    }
    // An entry still found here has been idle too long.
    if (it != gSessions.end()) gSessions.erase(it);
  }
  if (request.post) return 0;  // a form needs the session of the page it came from
  TrimLocked(gSessions, kMaxSessions, [](const Session& s) { return s.lastUseTick; });
  Session session;
  const std::string newId = RandomHexText(kSessionIdBytes);
  session.token = RandomHexText(kTokenBytes);
  if (newId.empty() || session.token.empty()) return 0;
  session.lastUseTick = now;
  gSessions[newId] = session;
  request.token = session.token;
  // The line carries no line break of its own; SendAFileAdmin adds one when it inserts the line
  // after the status line.
  request.setCookie = std::string("Set-Cookie: ") + kAdminSessionCookie + "=" + newId +
                      "; Path=/ADMIN; HttpOnly; SameSite=Strict" +
                      (request.tls != nullptr ? "; Secure" : "");
  return 1;
}

int CheckAdminPostToken(const AdminRequest& request) {
  // Without this, an empty form field would be compared with the empty token of a request that has
  // no session.
  if (request.token.empty()) return 0;
  char value[128] = "";
  if (GetFormParameter(request.text, kAdminTokenField, value, sizeof value - 1) == 0) return 0;
  return SecretsEqual(value, request.token);
}

void WarnAboutStoredAdminPasswords() {
  for (const char* key : {kAdminPasswordKey, kAdminPasswordDeleteKey, kAdminPasswordModifyKey}) {
    const std::string stored = ReadPasswordSetting(key);
    if (stored.empty() || IsPasswordHash(stored) != 0) continue;
    // Names the key only; the stored value must not get into the log.
    const std::string text =
        std::string("[TOLVA] ") + key +
        " is stored in an older form; store the hash that `tolvas --hash-password` prints";
    DebugLog("WarnAboutStoredAdminPasswords", "%s", text.c_str());
    std::fprintf(stderr, "Warning: %s\n", text.c_str());
  }
}

void SetAdminSessionIdleMsForTests(uint32_t milliseconds) {
  std::lock_guard<std::mutex> hold(gLock);
  // Remembered hash checks expire by this value too. With 0 every entry counts as expired at once.
  gSessionIdleMs = milliseconds;
}

void ClearAdminSessionsForTests() {
  std::lock_guard<std::mutex> hold(gLock);
  gSessions.clear();
  gPassedChecks.clear();
}

// The frame of the relay's web pages (relay_pages.h).
#include "relay/web/relay_pages.h"

#include <mutex>

#include "core/base/data_dirs.h"
#include "core/base/debug_log.h"
#include "core/base/login_guard.h"
#include "core/base/password_hash.h"
#include "core/base/placeholders.h"
#include "core/base/settings_keys.h"
#include "core/base/text_utils.h"
#include "core/wsp/content_extensions.h"
#include "outside/halden/halden.h"
#include "platform/file_names.h"
#include "platform/shared_file.h"
#include "relay/core/relay_logs.h"
#include "relay/core/relay_settings.h"
#include "relay/core/relay_threads.h"
#include "relay/web/form_fields.h"
#include "relay/web/mms_retrieval.h"
#include "relay/web/relay_http.h"
#include "relay/web/relay_pages_testing.h"

namespace {

// Supplies what the relay's page handlers build on: it turns a relay request into a page record,
// admits or refuses it, reads its posted fields, fills placeholders and sends static files. A
// handler makes the record first; the administrator login then stores the user and password in it,
// and the delete and modify rules test that stored password. The functions that return 0 for a
// refusal have mostly answered the client already. Connection threads share the failed-login guard
// and the kept settings, the latter each under its own lock.
constexpr size_t kPasswordSettingMax = 500;
constexpr size_t kStaticNameMax = 261;

// A second per recent failure of the address, as the gateway's web login.
FailedLoginGuard gLoginGuard(0);

std::string ReadPasswordSetting(const char* key) {
  return ReadMirelKey(key, "", kPasswordSettingMax);
}

// Compares the password AdmitRelayAdmin left in the request, so that login has to come first. With
// `answer` false nothing is sent, which lets a page ask whether the rule holds and still write its
// own answer.
int RuleHolds(AdminRequest& request, const char* key, const char* realm, bool answer) {
  const std::string stored = ReadPasswordSetting(key);
  if (stored.empty()) return 1;
  if (StoredPasswordMatches(stored, request.password, true) != 0) return 1;
  if (answer) SendAdminLoginRequired(request, realm);
  return 0;
}

// A kept page setting: read while it is empty.
struct KeptSetting {
  const char* key;
  unsigned size;
  std::mutex lock;
  std::string value;

  // The lock covers both the read and the copy returned, so threads arriving together cannot see a
  // half-written value. A value once found stays for the life of the process, while an empty one
  // is looked up again at the next call.
  std::string Get() {
    std::lock_guard<std::mutex> hold(lock);
    if (value.empty()) value = ReadMirelKey(key, "", size + 1);
    return value;
  }
};

KeptSetting gSystemTitle{"SystemTitle", 50, {}, {}};
KeptSetting gCancelRedirect{"CancelRedirectURL", 150, {}, {}};
KeptSetting gWapGateway{"MMSWAPGatewayIP", 150, {}, {}};
KeptSetting gTestMmsUrl{"TestMMSURL", 150, {}, {}};

// Read without a lock, so a test has to set it before pages are served from other threads.
std::string gProgramDirectoryForTests;

}  // namespace

AdminRequest MakeRelayPageRequest(const RelayRequest& request) {
  AdminRequest r;
  r.socket = request.socket;
  r.tls = request.tls;
  // Points into the relay request's string: that request must outlive the record and its text must
  // not be changed meanwhile.
  r.text = request.text.c_str();
  r.headerLength = request.headerLength;
  r.length = request.text.size();
  r.clientAddress = request.client;
  r.post = StartsWithNoCase(request.text, "POST ") != 0;
  r.path = std::string(GetRequestTarget(request.text));
  return r;
}

std::string GetRelayPageDirectory(const char* directory) {
  const std::string program = gProgramDirectoryForTests.empty()
                                  ? HaldenDirectory(GetRealProgramDirectory)
                                  : gProgramDirectoryForTests;
  return WithTrailingSlash(program) + directory + "/";
}

void SetRelayProgramDirectoryForTests(const std::string& directory) {
  gProgramDirectoryForTests = directory;
}

void SendRelayStaticFile(AdminRequest& request, const char* directory) {
  // The path without its leading "/" and first segment.
  std::string_view path = CutAbsoluteTarget(request.path);
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  const size_t slash = path.find('/');
  // "/ADMIN/img/logo.gif" has become "ADMIN/img/logo.gif" here and leaves "img/logo.gif"; a path
  // of one segment leaves an empty name, which ends in the 404.
  path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
  std::string name(path.substr(0, kStaticNameMax));
  // A doubled slash, as in "/ADMIN//x.gif", leaves "/x.gif", hence the test of the first
  // character.
  bool bad = name.empty() || name.find("..") != std::string::npos ||
             name.find('\\') != std::string::npos || name.front() == '/';
  for (char c : name) {
    if (static_cast<unsigned char>(c) < 0x20) bad = true;
  }
  const std::string file = GetRelayPageDirectory(directory) + name;
  SharedFile in;
  // `bad` is tested first, so a refused name is not looked up on disk at all.
  if (bad || IsRegularFile(ResolvePath(file)) == 0 ||
      OpenShared(file, kAccessRead, kShareRead | kShareWrite, Disposition::kOpenExisting, in) !=
          1) {
    RelayDebugLog("ProcessAdminRequest", "Not found:  %s", name.c_str());
    SendAdminAnswer(request, "HTTP/1.0 404 Not Found\r\nContent-Length: 0\r\n\r\n");
    return;
  }
  std::string type;
  const size_t dot = name.rfind('.');
  if (dot != std::string::npos) {
    type = FindContentTypeForExtensionIn(MirelTypeIniPath(), name.substr(dot + 1));
  }
  if (type.empty()) type = "application/octet-stream";
  // The length is taken from the file already open, the same one SendAFile is given.
  const std::string header = "HTTP/1.0 200 OK\r\nContent-Type: " + type +
                             "\r\nContent-Length: " + std::to_string(SizeShared(in)) + "\r\n\r\n";
  RelayDebugLog("ProcessAdminRequest", "%s", header.c_str());
  SendAFile(request.socket, request.tls, in, header);
}

// The address list is tested before the credentials are even parsed, so a refused address learns
// nothing about them and adds no failed login. The request's user and password are filled in only
// on success.
int AdmitRelayAdmin(AdminRequest& request, const char* logTag) {
  if (CheckAdminIPAddressList(request.clientAddress.c_str()) == 0) {
    RelayDebugLog(logTag, "Connection not allowed from %s...", request.clientAddress.c_str());
    SendAdminAnswer(request,
                    "HTTP/1.0 403 Forbidden\r\nContent-Type: text/html\r\n\r\n"
                    "<HTML><HEAD><TITLE>\r\nConnection not allowed\r\n"
                    "</TITLE></HEAD><BODY>\r\nERROR:  Connection not allowed from " +
                        request.clientAddress + ".\r\n</BODY></HTML>\r\n");
    return 0;
  }
  std::string user;
  std::string password;
  ParseBasicAuthorization(request.text, user, password);
  const std::string adminUser = ReadMirelKey("AdminUser", "", 251);
  // Every password is checked, so the time does not tell which one matched.
  int matches = StoredPasswordMatches(ReadPasswordSetting("AdminPassword"), password, true);
  matches |= StoredPasswordMatches(ReadPasswordSetting("AdminPasswordDelete"), password, true);
  matches |= StoredPasswordMatches(ReadPasswordSetting("AdminPasswordModify"), password, true);
  if (adminUser.empty() || EqualsNoCase(adminUser, user) == 0 || matches == 0) {
    // A browser's first request usually carries no credentials; it gets the 401 at once and does
    // not count as a failure.
    if (!user.empty() || !password.empty()) {
      gLoginGuard.DelayFailure(request.clientAddress, gRelayStopFlag);
    }
    SendAdminLoginRequired(request, kMirelAdminRealm);
    return 0;
  }
  gLoginGuard.Forget(request.clientAddress);
  request.user = user;
  request.password = password;
  return 1;
}

int RelayDeleteRuleHolds(AdminRequest& request, bool answer) {
  return RuleHolds(request, "AdminPasswordDelete", kMirelAdminDeleteRealm, answer);
}

int RelayModifyRuleHolds(AdminRequest& request, bool answer) {
  return RuleHolds(request, "AdminPasswordModify", kMirelAdminModifyRealm, answer);
}

int AdmitRelayChange(AdminRequest& request) {
  if (!request.post) {
    SendAdminMethodNotAllowed(request);
    return 0;
  }
  // A browser attaches remembered Basic credentials to a form posted from another site too, so the
  // login alone does not show that the administrator meant the change.
  if (IsForeignRequestOrigin(request) != 0) {
    SendAdminForbidden(request, "This form was sent from another site.");
    return 0;
  }
  return 1;
}

std::string RelayFormText(const AdminRequest& request, std::string_view name, size_t size) {
  std::string value;
  ParsePostValue(request.text, name, value, size);
  return value;
}

bool RelayFormPressed(const AdminRequest& request, std::string_view name) {
  std::string value;
  // An image button posts its click position as "name.x" and "name.y" instead of a plain field.
  // What the value says does not matter, so 8 characters are enough.
  return ParsePostValue(request.text, name, value, 8) != 0 ||
         ParsePostValue(request.text, std::string(name) + ".x", value, 8) != 0;
}

std::vector<std::string> RelayFormValues(const AdminRequest& request, std::string_view name) {
  std::vector<std::string> values;
  std::string value;
  // Occurrences count from 1, and the first missing one ends the loop. An empty field does not end
  // it: it is left out and the next is read.
  for (int n = 1;; ++n) {
    const int found = n == 1 ? ParsePostValue(request.text, name, value, 250)
                             : ParsePostValueMulti(request.text, name, n, value, 250);
    if (found == 0) break;
    // A list entry "+441234 - Ann" yields "+441234".
    const size_t cut = value.find(" - ");
    if (cut != std::string::npos) value.resize(cut);
    if (!value.empty()) values.push_back(value);
  }
  return values;
}

std::string GetSystemTitle() {
  return gSystemTitle.Get();
}
std::string GetCancelRedirectURL() {
  return gCancelRedirect.Get();
}
std::string GetWapGatewayAddress() {
  return gWapGateway.Get();
}
std::string GetTestMmsURL() {
  return gTestMmsUrl.Get();
}

void ReplaceCommonPagePlaceholders(std::string& line) {
  // Most template lines hold no placeholder; leaving here spares them the setting lookups below,
  // which run for every placeholder once a line has "@@".
  if (line.find("@@") == std::string::npos) return;
  ReplacePlaceholderXml(line, "@@SystemTitle@@", GetSystemTitle());
  ReplacePlaceholderXml(line, "@@CancelRedirectURL@@", GetCancelRedirectURL());
  ReplacePlaceholderXml(line, "@@MMSDomain@@", GetDomainName());
  ReplacePlaceholderXml(line, "@@MMSHostName@@", GetRelayHostName());
  ReplacePlaceholderXml(line, "@@MMSWAPGatewayIP@@", GetWapGatewayAddress());
}

int IsInternationalNumber(std::string_view number) {
  // The size test comes first because number[1] needs two characters. "+4179" passes, "+" and
  // "+0179" do not; as only digits may follow the plus, no slash or dot can reach a path built
  // from the number.
  if (number.size() < 2 || number.front() != '+' || number[1] == '0') return 0;
  return IsAllDigits(number.substr(1));
}

// Uses the same guard as AdmitRelayAdmin, so failures of administrator and subscriber logins from
// one address add up, and a success of either kind clears them.
void DelayFailedPageLogin(const AdminRequest& request) {
  gLoginGuard.DelayFailure(request.clientAddress, gRelayStopFlag);
}

void ForgetFailedPageLogins(const AdminRequest& request) {
  gLoginGuard.Forget(request.clientAddress);
}

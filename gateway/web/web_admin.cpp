// The /ADMIN entry: address check, login, the form checks of a POST, and
// the dispatch to the pages; the start page and its form.
#include "gateway/web/web_admin.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "core/base/debug_log.h"
#include "core/base/settings_keys.h"
#include "core/base/text_utils.h"
#include "core/gateway/gateway_settings.h"
#include "gateway/web/admin_login.h"
#include "gateway/web/request_params.h"

namespace {

constexpr const char* kRealm = "ProcessAdminRequest";
constexpr unsigned kAddressListSize = 1024;
constexpr size_t kCommandNameMax = 100;
constexpr size_t kCommandValueMax = 499;

// 1 when `path` is `page` alone or followed by "?".
bool IsPagePath(const std::string& path, const char* page) {
  // The length test comes first, so the `path[n]` below is read only when a character follows the
  // page name. "/ADMIN/USERS?x=1" matches "/ADMIN/USERS", while "/ADMIN/USERSX" does not and goes
  // on to the later branches of Dispatch.
  const size_t n = std::strlen(page);
  if (path.size() < n || StartsWithNoCase(path, page) == 0) return false;
  return path.size() == n || path[n] == '?';
}

// The form's option names and what they show.
bool ShowOption(AdminRequest& request, const char* option) {
  if (EqualsNoCase(option, "Users") != 0) {
    ProcessAdminRequestUsers(request, 0, nullptr, nullptr);
  } else if (EqualsNoCase(option, "SMSUsers") != 0) {
    BuildSmsAccountsPage(request, 0, nullptr, nullptr);
  } else if (EqualsNoCase(option, "Status") != 0) {
    BuildStatusPage(request);
  } else if (EqualsNoCase(option, "XMLStatus") != 0) {
    BuildXMLStatusPage(request);
  } else if (EqualsNoCase(option, "LogFiles") != 0) {
    ProcessAdminRequestLogFiles(request);
  } else if (EqualsNoCase(option, "ChgPass") != 0) {
    // There is no password page: the connection closes without an answer.
  } else {
    // False means nothing was sent, and ProcessAdminRequestPostIndex then answers with the start
    // page.
    return false;
  }
  return true;
}

// The name after "/ADMIN/" up to "?" (empty when there is none).
std::string RequestedName(const std::string& path) {
  // The search starts at 1 to skip the leading slash. For "/ADMIN/restart?x=1", `at` is 6 and
  // `end` is 14, so 7 characters from position 7 give "restart".
  size_t at = path.find('/', 1);
  if (at == std::string::npos) return {};
  const size_t end = path.find('?', at + 1);
  return path.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
}

// A command name may be an INI key: no separators, no control characters.
bool IsPlainCommandName(const std::string& name) {
  if (name.empty() || name.size() > kCommandNameMax) return false;
  // Taken as unsigned, bytes from 0x80 up are not negative and so pass the control character test.
  for (unsigned char c : name) {
    // Refusing "." also keeps names such as "logo.gif" out of the command lookup; they go straight
    // to ServeAdminFile.
    if (c < 0x20 || c == 0x7F || c == '/' || c == '\\' || c == '=' || c == '[' || c == ']' ||
        c == '%' || c == '.') {
      return false;
    }
  }
  return true;
}

// Runs only after ProcessAdminRequest has passed the address, login and form checks. The built-in
// pages are compared before the command lookup, so an [AdminCommands] entry named like one of them
// cannot replace it.
void Dispatch(AdminRequest& request) {
  const std::string& path = request.path;
  if (IsPagePath(path, "/ADMIN/USERS")) {
    if (request.post) {
      ProcessAdminRequestPostUsers(request);
    } else {
      ProcessAdminRequestUsers(request, 0, nullptr, nullptr);
    }
  } else if (IsPagePath(path, "/ADMIN/SMSUSERS")) {
    if (request.post) {
      ProcessAdminRequestPostSMSUsers(request);
    } else {
      BuildSmsAccountsPage(request, 0, nullptr, nullptr);
    }
  } else if (IsPagePath(path, "/ADMIN/LOGFILES")) {
    ProcessAdminRequestLogFiles(request);
  } else if (IsPagePath(path, "/ADMIN/STATUS")) {
    BuildStatusPage(request);
  } else if (IsPagePath(path, "/ADMIN/XMLSTATUS")) {
    BuildXMLStatusPage(request);
  } else if (IsPagePath(path, "/ADMIN") || IsPagePath(path, "/ADMIN/")) {
    if (request.post) {
      ProcessAdminRequestPostIndex(request);
    } else {
      BuildAdminIndexPage(request);
    }
  } else {
    const std::string name = RequestedName(path);
    if (IsPlainCommandName(name)) {
      // The empty default stands for "no such command": a plain name that is not configured falls
      // through and is tried as a file.
      const std::string program = ReadSettingText(SettingsFile::kTolva, kAdminCommandsSection,
                                                  name.c_str(), "", kCommandValueMax + 2);
      if (!program.empty()) {
        RunAdminCommand(request, name, program);
        // Without this return the request would be answered a second time by ServeAdminFile.
        return;
      }
    }
    ServeAdminFile(request);
  }
}

}  // namespace

int CheckAdminIPAddress(const char* clientAddress) {
  const std::string list = ReadTolvaKey(kAdminIPAddressListKey, "", kAddressListSize);
  std::string compact;
  for (char c : list) {
    if (c != ' ' && c != '\t') compact += c;
  }
  // Tested before the client address, so with no list configured even a null or empty address is
  // admitted; once there is a list, such an address is refused.
  if (compact.empty()) return 1;
  if (clientAddress == nullptr || *clientAddress == '\0') return 0;
  size_t at = 0;
  while (at <= compact.size()) {
    size_t end = compact.find_first_of(",;", at);
    if (end == std::string::npos) end = compact.size();
    const std::string entry = compact.substr(at, end - at);
    // A separator at the start has the same effect: ",10.1.*.*" yields an empty first entry, so no
    // pattern is tried and every address is refused.
    if (entry.empty()) break;  // two separators in a row end the list
    if (MatchIPPattern(entry.c_str(), clientAddress) != 0) return 1;
    at = end + 1;
  }
  return 0;
}

void SendAdminAddressRefusal(AdminRequest& request) {
  const std::string& address = request.clientAddress;
  DebugLog(kRealm, "Connection not allowed from %s...\n", address.c_str());
  SendAdminAnswer(request,
                  "HTTP/1.0 403 Forbidden\r\n"
                  "Content-Type: text/html\r\n"
                  "\r\n"
                  "<HTML><HEAD><TITLE>\r\n"
                  "Connection not allowed\r\n"
                  "</TITLE></HEAD><BODY>\r\n"
                  "ERROR:  Connection not allowed from " +
                      address +
                      ".\r\n"
                      "</BODY></HTML>\r\n");
}

void ProcessAdminRequest(Socket s, void* tls, const char* text, size_t headerLength,
                         size_t length) {
  AdminRequest request = MakeAdminRequest(s, tls, text, headerLength, length);
  // Comes before the login, so a refused address gets the 403 page without its credentials being
  // looked at.
  if (CheckAdminIPAddress(request.clientAddress.c_str()) == 0) {
    SendAdminAddressRefusal(request);
    return;
  }
  if (AdmitAdminLogin(request, true) == 0) return;
  if (request.post) {
    if (IsForeignRequestOrigin(request) != 0) {
      SendAdminForbidden(request, "The form was not sent from this server's pages.");
      return;
    }
    // The order matters: the session is attached first, and the token is compared only when that
    // succeeded.
    if (AttachAdminSession(request) == 0 || CheckAdminPostToken(request) == 0) {
      SendAdminForbidden(request, "The form does not belong to this session; load the page again.");
      return;
    }
  } else {
    // The result is ignored because a request that is not a POST needs no form token; it is served
    // with or without a session.
    AttachAdminSession(request);
  }
  Dispatch(request);
}

void BuildAdminIndexPage(AdminRequest& request) {
  AdminTemplatePage page;
  page.templateName = "INDEX.HTM";
  page.missingAnswer = kTemplateFileNotFound;
  page.postUrl = "/ADMIN";
  page.quitUrl = "/";
  BuildAdminTemplatePage(request, page);
}

void ProcessAdminRequestPostIndex(AdminRequest& request) {
  DebugLog("ProcessAdminRequestPostIndex", "Debug");
  char value[101] = "";
  // Browsers submit an image button as its name with ".x" and ".y" added, so either spelling
  // counts as the button. Only its presence matters; the value is just logged.
  if (GetFormParameter(request.text, "AdminSelectOption", value, 100) != 0 ||
      GetFormParameter(request.text, "AdminSelectOption.x", value, 100) != 0) {
    DebugLog("ProcessAdminRequestPostIndex", "AdminSelectOption=%s", value);
    char option[101] = "";
    if (GetFormParameter(request.text, "AdminOption", option, 100) != 0) {
      DebugLog("ProcessAdminRequestPostIndex", "AdminOption=%s", option);
      if (ShowOption(request, option)) return;
    }
  }
  // Reached when the button or the option is absent, or when ShowOption does not know the option.
  BuildAdminIndexPage(request);
}

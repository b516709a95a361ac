// The sign-up pages under "/SIGNUP": a visitor gives a phone number, gets
// a code by SMS, types it back, chooses an alias, a full name and a
// password, and becomes an MMS subscriber; the last page sends the browser
// on to the subscriber pages ("/USER"), where it logs in.  Templates and
// their other files are in "MIRELSIGNUP" beside the program.
//
// The code is the number's for 15 minutes and 5 tries, and at most a few
// code SMS go to one number or for one client address in that time
// (sms_codes.h).  A cancel goes only to the configured `CancelRedirectURL`;
// the redirect after success is relative and carries no credentials.
#include <string>

#include "core/accounts/mms_subscribers.h"
#include "core/base/placeholders.h"
#include "core/base/settings_keys.h"
#include "core/base/text_utils.h"
#include "relay/content/text_templates.h"
#include "relay/core/relay_logs.h"
#include "relay/web/relay_handlers.h"
#include "relay/web/relay_http.h"
#include "relay/web/relay_pages.h"
#include "relay/web/sms_codes.h"

namespace {

constexpr const char* kTag = "ProcessSignupRequest";
constexpr const char* kDefaultCodeTemplate =
    "Your authorization code for @@SystemTitle@@ sign-up is @@AUTHCODE@@";
constexpr const char* kFormatError =
    "Invalid format for phone number, please use international format "
    "(+CountryCodePhoneNumber).  Examples:  USA - +12125551210,  UK - +447778001210";
constexpr const char* kCodeError = "Invalid authorisation code.  Please re-enter";

SmsCodeTable gSignupCodes;
std::mutex gLastNumberLock;
std::string gLastCodeNumber;  // the number the last code SMS was considered for

// What a sign-up page shows.
struct SignupValues {
  std::string number, code, alias, password, fullName;
};

void SendSignupPage(AdminRequest& request, const char* name, const char* path,
                    const SignupValues& v, const std::string& error) {
  AdminTemplatePage page;
  page.templateName = name;
  page.postUrl = path;
  page.quitUrl = path;
  page.errorMessage = error;
  page.missingAnswer = kTemplateFileNotFound;
  page.fill = [&](std::string& line, const TemplateEmit& emit) {
    ReplaceCommonPagePlaceholders(line);
    ReplacePlaceholderXml(line, "@@PhoneNumber@@", v.number);
    ReplacePlaceholderXml(line, "@@AuthCode@@", v.code);
    // A password is never put back into a page.
    ReplacePlaceholderXml(line, "@@Password@@", "");
    ReplacePlaceholderXml(line, "@@EMailAlias@@", v.alias);
    ReplacePlaceholderXml(line, "@@FullName@@", v.fullName);
    emit(line);
  };
  BuildTemplatePage(request, page, GetRelayPageDirectory(kMirelSignupDir));
}

void SendSignupIndexPage(AdminRequest& request, const std::string& number,
                         const std::string& error) {
  SignupValues v;
  v.number = number;
  SendSignupPage(request, "INDEX.HTM", "/SIGNUP", v, error);
}

void SendSignupAuthCodePage(AdminRequest& request, const std::string& number,
                            const std::string& error) {
  SignupValues v;
  v.number = number;
  SendSignupPage(request, "AUTHCODE.HTM", "/SIGNUP/AUTHCODE", v, error);
}

void SendSignupAccountPage(AdminRequest& request, const SignupValues& v, const std::string& error) {
  SendSignupPage(request, "ACCOUNT.HTM", "/SIGNUP/ACCOUNT", v, error);
}

void SendSignupSuccessPage(AdminRequest& request, const SignupValues& v) {
  SendSignupPage(request, "SUCCESS.HTM", "/SIGNUP/SUCCESS", v, "");
}

bool CancelPressed(const AdminRequest& request) {
  return RelayFormPressed(request, "SignUpCancel");
}

void SendRedirect(AdminRequest& request, const std::string& location) {
  SendAdminAnswer(request, "HTTP/1.0 302 Redirect\r\nLocation: " + location + "\r\n\r\n");
}

// True when `number` differs from the last code number, which it then
// replaces: asking twice in a row sends one SMS.
bool CheckNewSignupNumber(const std::string& number) {
  std::lock_guard<std::mutex> hold(gLastNumberLock);
  if (EqualsNoCase(number, gLastCodeNumber) != 0) return false;
  gLastCodeNumber = number;
  return true;
}

// Queues the code SMS; `text` still holds "@@AUTHCODE@@".  Result 0 when
// the number or the client has had its share of code SMS lately.
int SendSignupAuthCodeSMS(AdminRequest& request, const std::string& number, std::string text,
                          const std::string& code) {
  if (!CheckNewSignupNumber(number)) return 1;
  if (FindTextNoCase(text, "@@AUTHCODE@@") == std::string::npos) return 1;
  if (gSignupCodes.AdmitSend(number, request.clientAddress) == 0) {
    RelayDebugLog(kTag, "Code SMS to %s refused: too many lately", number.c_str());
    // The next request for the number may try again once the share allows.
    std::lock_guard<std::mutex> hold(gLastNumberLock);
    gLastCodeNumber.clear();
    return 0;
  }
  ReplaceAllNoCase(text, "@@AUTHCODE@@", code, 1024);
  std::string name;
  if (QueueCodeSms("SYSTEM - MMS SignUpAuth", number, text, name) == 0) {
    RelayDebugLog(kTag, "The code SMS to %s could not be queued", number.c_str());
    return 1;
  }
  WriteRelayLog("MMSSignUpAuth", request.clientAddress, "", number, "", name, 0);
  return 1;
}

void ProcessSignupPhoneNumber(AdminRequest& request) {
  if (CancelPressed(request)) {
    // Only the configured address: a form's own would make an open redirect.
    const std::string cancel = GetCancelRedirectURL();
    if (!cancel.empty()) {
      SendRedirect(request, cancel);
    } else {
      SendSignupIndexPage(request, "", "");
    }
    return;
  }
  const std::string number = RelayFormText(request, "PhoneNumber", 1000);
  if (number.empty()) {
    SendSignupIndexPage(request, "", "Please enter your phone number");
    return;
  }
  if (number.size() > kMmsNumberMax || IsInternationalNumber(number) == 0) {
    SendSignupIndexPage(request, number, kFormatError);
    return;
  }
  MmsSubscriber existing;
  if (MirelFindUserRecord(number.c_str(), existing.data()) != 0) {
    SendSignupIndexPage(request, number, "Phone number is already registered to this system");
    return;
  }
  std::string text = ReadMirelKey("SMSAuthCodeTemplate", "", 1024);
  if (text.empty()) text = kDefaultCodeTemplate;
  ReplaceAllNoCase(text, "@@SystemTitle@@", GetSystemTitle(), 1024);
  const std::string code = gSignupCodes.MakeCode(number);
  if (code.empty()) {
    SendSignupIndexPage(request, number, "Too many sign-ups at once, please try again later");
    return;
  }
  if (SendSignupAuthCodeSMS(request, number, text, code) == 0) {
    SendSignupAuthCodePage(request, number,
                           "Too many codes were asked for lately; please use the code sent "
                           "before or try again later");
    return;
  }
  SendSignupAuthCodePage(request, number, "");
}

void ProcessSignupAuthCode(AdminRequest& request) {
  const std::string number = RelayFormText(request, "PhoneNumber", 250);
  if (CancelPressed(request)) {
    SendSignupIndexPage(request, number, "");
    return;
  }
  SignupValues v;
  v.number = number;
  v.code = RelayFormText(request, "AuthCode", 1000);
  if (v.code.empty()) {
    SendSignupAuthCodePage(request, number, "Please enter your authorisation code");
    return;
  }
  if (gSignupCodes.Check(number, v.code) == 0) {
    SendSignupAuthCodePage(request, number, kCodeError);
    return;
  }
  SendSignupAccountPage(request, v, "");
}

// The first posted text that does not fit the record.
std::string CheckAccountTexts(const SignupValues& v) {
  if (v.alias.size() > kMmsAliasMax) return "MMS E-Mail Account name is too long (at most 50)";
  for (char c : v.alias) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == '@')
      return "MMS E-Mail Account name may hold no blanks, control characters or @";
  }
  if (v.password.size() > kMmsPasswordMax) return "Password is too long (at most 50 characters)";
  if (v.fullName.size() > kMmsFullNameMax) return "Full name is too long (at most 100 characters)";
  return {};
}

void ProcessSignupAccount(AdminRequest& request) {
  SignupValues v;
  v.number = RelayFormText(request, "PhoneNumber", 250);
  if (CancelPressed(request)) {
    SendSignupAuthCodePage(request, v.number, "");
    return;
  }
  v.code = RelayFormText(request, "AuthCode", 250);
  v.alias = RelayFormText(request, "EMailAlias", 250);
  v.fullName = RelayFormText(request, "FullName", 250);
  v.password = RelayFormText(request, "Password1", 250);
  const std::string confirm = RelayFormText(request, "Password2", 1000);
  if (gSignupCodes.Check(v.number, v.code) == 0) {
    SendSignupAuthCodePage(request, v.number, kCodeError);
    return;
  }
  std::string error;
  if (v.password != confirm) {
    error = "Password fields do not match.";
  } else if (v.password.empty()) {
    error = "Password is required";
  } else if (v.alias.empty()) {
    error = "MMS E-Mail Account name is required";
  } else {
    error = CheckAccountTexts(v);
  }
  MirelUserWriter writer;
  if (error.empty() && !writer.Open()) error = "The account could not be created; please try again";
  if (error.empty()) {
    const std::string owner = writer.FindAlias(v.alias);
    MmsSubscriber existing;
    if (!owner.empty() && EqualsNoCase(owner, v.number) == 0) {
      error = "E-Mail Account " + v.alias + " is already in use";
    } else if (writer.Find(v.number, existing)) {
      error = "Phone number is already registered to this system";
    }
  }
  MmsSubscriber record;
  if (error.empty()) {
    record.SetNumber(v.number);
    record.SetAlias(v.alias);
    record.SetFullName(v.fullName);
    record.SetPassword(v.password);
    if (!writer.Store(record) || !writer.AddAlias(v.alias, v.number))
      error = "The account could not be created; please try again";
  }
  writer.Close();
  if (!error.empty()) {
    SendSignupAccountPage(request, v, error);
    return;
  }
  WriteRelayLog("MMSCreatedUserAccount", request.clientAddress, "", v.number, "", "", 0);
  gSignupCodes.Remove(v.number);
  SendSignupSuccessPage(request, v);
}

// On to the subscriber pages, which ask for the login themselves: the
// address names neither the number nor the password.
void ProcessSignupSuccess(AdminRequest& request) {
  SendRedirect(request, "/USER");
}

}  // namespace

void ProcessSignupRequest(RelayRequest& relayRequest) {
  relayRequest.keepAlive = false;
  AdminRequest request = MakeRelayPageRequest(relayRequest);
  const std::string_view path = CutAbsoluteTarget(request.path);
  const bool known =
      EqualsNoCase(path, "/SIGNUP") != 0 || EqualsNoCase(path, "/SIGNUP/AUTHCODE") != 0 ||
      EqualsNoCase(path, "/SIGNUP/ACCOUNT") != 0 || EqualsNoCase(path, "/SIGNUP/SUCCESS") != 0;
  if (!known) {
    SendRelayStaticFile(request, kMirelSignupDir);
    return;
  }
  if (!request.post) {
    SendSignupIndexPage(request, "", "");
    return;
  }
  if (IsForeignRequestOrigin(request) != 0) {
    SendAdminForbidden(request, "This form was sent from another site.");
    return;
  }
  if (EqualsNoCase(path, "/SIGNUP/AUTHCODE") != 0) {
    ProcessSignupAuthCode(request);
  } else if (EqualsNoCase(path, "/SIGNUP/ACCOUNT") != 0) {
    ProcessSignupAccount(request);
  } else if (EqualsNoCase(path, "/SIGNUP/SUCCESS") != 0) {
    ProcessSignupSuccess(request);
  } else {
    ProcessSignupPhoneNumber(request);
  }
}

// Password recovery under "/PASSWORD": a subscriber who forgot the
// password gives the phone number, gets a code by SMS, and sets a new
// password with it.  The old password stays until the code is used, so
// nobody locks a subscriber out by asking for its number; the code and
// its SMS are held to the limits of sms_codes.h.  Templates "PASSWORD.HTM"
// and "PASSWORDSENT.HTM" are in "MIRELSIGNUP" beside the program.
#include <string>

#include "core/accounts/mms_subscribers.h"
#include "core/base/placeholders.h"
#include "core/base/settings_keys.h"
#include "core/base/text_utils.h"
#include "relay/content/text_templates.h"
#include "relay/core/relay_logs.h"
#include "relay/web/relay_handlers.h"
#include "relay/web/relay_pages.h"
#include "relay/web/sms_codes.h"

namespace {

constexpr const char* kTag = "ProcessPasswordRequest";
constexpr const char* kDefaultCodeTemplate =
    "@@SystemTitle@@ password code for @@UserName@@: @@CODE@@";

SmsCodeTable gRecoveryCodes;

void SendPasswordPage(AdminRequest& request, const char* name, const std::string& number,
                      const std::string& error) {
  AdminTemplatePage page;
  page.templateName = name;
  page.postUrl = "/PASSWORD";
  page.quitUrl = "/PASSWORD";
  page.errorMessage = error;
  page.missingAnswer = kTemplateFileNotFound;
  page.fill = [&](std::string& line, const TemplateEmit& emit) {
    ReplaceCommonPagePlaceholders(line);
    ReplacePlaceholderXml(line, "@@PhoneNumber@@", number);
    emit(line);
  };
  BuildTemplatePage(request, page, GetRelayPageDirectory(kMirelSignupDir));
}

// The code SMS for a known subscriber, then the page that takes the code.
void SendRecoveryCode(AdminRequest& request, const std::string& number) {
  MmsSubscriber record;
  if (IsInternationalNumber(number) == 0 ||
      MirelFindUserRecord(number.c_str(), record.data()) == 0) {
    SendPasswordPage(request, "PASSWORD.HTM", number, "Phone number not defined to system");
    return;
  }
  const std::string code = gRecoveryCodes.MakeCode(number);
  if (code.empty() || gRecoveryCodes.AdmitSend(number, request.clientAddress) == 0) {
    SendPasswordPage(request, "PASSWORDSENT.HTM", number,
                     "Too many codes were asked for lately; please use the code sent before "
                     "or try again later");
    return;
  }
  std::string text = ReadMirelKey("SMSRecoveryCodeTemplate", "", 1024);
  if (text.empty()) text = kDefaultCodeTemplate;
  ReplaceAllNoCase(text, "@@SystemTitle@@", GetSystemTitle(), 1024);
  ReplaceAllNoCase(text, "@@UserName@@", record.Alias(), 1024);
  ReplaceAllNoCase(text, "@@CODE@@", code, 1024);
  std::string name;
  if (QueueCodeSms("SYSTEM - MMS PasswordRecovery", number, text, name) == 0) {
    SendPasswordPage(request, "PASSWORD.HTM", number,
                     "Internal Error - Unable to connect to SMS Gateway to send message");
    return;
  }
  WriteRelayLog("MMSPasswordRecovery", request.clientAddress, "", number, "", name, 0);
  SendPasswordPage(request, "PASSWORDSENT.HTM", number, "");
}

// The new password, when the code is the number's.
void SetRecoveredPassword(AdminRequest& request, const std::string& number) {
  const std::string code = RelayFormText(request, "RecoveryCode", 250);
  const std::string password = RelayFormText(request, "NewPassword", 250);
  const std::string confirm = RelayFormText(request, "ConfirmPassword", 250);
  std::string error;
  if (password != confirm) {
    error = "Password fields do not match";
  } else if (password.empty()) {
    error = "Password is required";
  } else if (password.size() > kMmsPasswordMax) {
    error = "Password is too long (at most 50 characters)";
  } else if (gRecoveryCodes.Check(number, code) == 0) {
    error = "Invalid code.  Please re-enter";
  }
  if (error.empty()) {
    MirelUserWriter writer;
    MmsSubscriber record;
    if (!writer.Open() || !writer.Find(number, record)) {
      error = "Phone number not defined to system";
    } else {
      record.SetPassword(password);
      if (!writer.Store(record)) error = "The password could not be stored; please try again";
    }
  }
  if (!error.empty()) {
    SendPasswordPage(request, "PASSWORDSENT.HTM", number, error);
    return;
  }
  gRecoveryCodes.Remove(number);
  WriteRelayLog("MMSPasswordChanged", request.clientAddress, "", number, "", "", 0);
  // On to the subscriber pages, which ask for the new login.
  SendAdminAnswer(request, "HTTP/1.0 302 Redirect\r\nLocation: /USER\r\n\r\n");
}

}  // namespace

void ProcessPasswordRequest(RelayRequest& relayRequest, const char* extra) {
  relayRequest.keepAlive = false;
  AdminRequest request = MakeRelayPageRequest(relayRequest);
  const std::string error = extra != nullptr ? extra : "";
  const std::string number = RelayFormText(request, "PhoneNumber", 250);
  if (!request.post || !error.empty()) {
    SendPasswordPage(request, "PASSWORD.HTM", number, error);
    return;
  }
  if (IsForeignRequestOrigin(request) != 0) {
    SendAdminForbidden(request, "This form was sent from another site.");
    return;
  }
  if (RelayFormPressed(request, "SetPassword") && !number.empty()) {
    SetRecoveredPassword(request, number);
  } else if (RelayFormPressed(request, "RecoverPassword") && !number.empty()) {
    SendRecoveryCode(request, number);
  } else if (RelayFormPressed(request, "RecoverPasswordCancel") &&
             !GetCancelRedirectURL().empty()) {
    SendAdminAnswer(request,
                    "HTTP/1.0 302 Redirect\r\nLocation: " + GetCancelRedirectURL() + "\r\n\r\n");
  } else {
    RelayDebugLog(kTag, "Recovery page");
    SendPasswordPage(request, "PASSWORD.HTM", number, "");
  }
}

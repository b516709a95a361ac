// The subscriber pages under "/USER", behind a Basic login with the phone
// number or the alias and the password: the account, its change, the
// operator's connection settings (sent over the air or shown for manual
// entry), a test SMS and a test MMS.  Everything for the handset goes
// through the gateway's web send interface as the internal account.
// Templates, "Operators.ini" and the other files are in "MIRELUSER".
//
// A change of number needs the code sent by SMS to the new number, as a
// sign-up does; empty password fields keep the password.  The settings go
// only to the subscriber's own number and carry only OTA_* fields; the
// test MMS fetches only the configured `TestMMSURL`.
#include <cctype>
#include <mutex>
#include <string>
#include <vector>

#include "core/accounts/mms_subscribers.h"
#include "core/base/login_guard.h"
#include "core/base/placeholders.h"
#include "core/base/text_utils.h"
#include "platform/file_names.h"
#include "platform/shared_file.h"
#include "relay/content/text_templates.h"
#include "relay/core/delivery_helpers.h"
#include "relay/core/relay_logs.h"
#include "relay/web/form_fields.h"
#include "relay/web/relay_handlers.h"
#include "relay/web/relay_http.h"
#include "relay/web/relay_pages.h"
#include "relay/web/sms_codes.h"

namespace {

// Serves the subscriber's requests from login to answer. ProcessUserRequest checks the login and
// where the request came from, then picks a handler by path. The handlers get the Subscriber that
// LogIn filled and take the subscriber's own number from it, not from the form. Pages come from
// template files, and each page's fill callback puts the values into the lines. Between requests
// the code keeps the table of number-change codes and the last numbers that asked for a test SMS
// and a test MMS. An account change passes all its checks before anything is stored.
constexpr const char* kTag = "ProcessUserRequest";

// Shared by all requests and keyed by the new number: one save makes the code, a later one checks
// it, and a finished change removes it.
SmsCodeTable gNumberChangeCodes;
// Guards the two strings below, which requests on different threads may read and set.
std::mutex gGuardLock;
std::string gLastTestSmsNumber;
std::string gLastTestMmsNumber;

// The logged-in subscriber.
struct Subscriber {
  // Kept whole after the login, because an account change starts from a copy of it.
  MmsSubscriber record;
  std::string number;
  std::string userName;  // the alias
  std::string fullName;
};

// The login: the number or the alias, and the record's password exactly.
bool LogIn(const AdminRequest& request, Subscriber& who) {
  std::string user;
  std::string password;
  ParseBasicAuthorization(request.text, user, password);
  // An empty name or password is refused before any look-up.
  if (user.empty() || password.empty()) return false;
  // The login is tried as a number first. If no record has it, it is tried as an alias, which
  // gives the owner's number, and the record is then read under that number.
  if (MirelFindUserRecord(user.c_str(), who.record.data()) == 0) {
    char owner[kMmsUserTextSize] = "";
    if (MirelFindAlias(user.c_str(), owner) == 0 ||
        MirelFindUserRecord(owner, who.record.data()) == 0)
      return false;
  }
  const std::string stored = who.record.Password();
  // A record with no stored password cannot be logged in to at all. SecretsEqual gives 0 for a
  // mismatch.
  if (stored.empty() || SecretsEqual(stored, password) == 0) return false;
  // The number comes from the record and not from what was typed, so a login by alias ends with
  // the same number as a login by number.
  who.number = who.record.Number();
  who.userName = who.record.Alias();
  who.fullName = who.record.FullName();
  return true;
}

void SendLoginRequired(AdminRequest& request) {
  // The 401 with a Basic challenge makes the browser ask for a login. It answers both a first
  // visit without one and a failed attempt.
  SendAdminAnswer(request,
                  "HTTP/1.0 401 Auth Required\r\n"
                  "WWW-Authenticate: Basic realm=\"MIREL User Settings\"\r\n"
                  "Content-Type: text/html\r\n\r\n"
                  "<HTML><BODY>\r\n"
                  "Forgot your password?  Click <a href=\"/password\">here</a>.\r\n"
                  "</BODY></HTML>\r\n");
}

void SendRedirect(AdminRequest& request, const std::string& location) {
  // The location goes into the header as it stands. The callers pass the fixed "/USER" or the
  // address from GetCancelRedirectURL, not form input.
  SendAdminAnswer(request, "HTTP/1.0 302 Redirect\r\nLocation: " + location + "\r\n\r\n");
}

// The placeholders every subscriber page has.
void ReplaceSubscriberPlaceholders(std::string& line, const Subscriber& who) {
  // Text placeholders are escaped for the page, while those ending in URL are encoded for use
  // inside a link.
  ReplaceCommonPagePlaceholders(line);
  ReplacePlaceholderXml(line, "@@UserName@@", who.userName);
  // An account without a full name is shown by its alias.
  ReplacePlaceholderXml(line, "@@FullName@@", who.fullName.empty() ? who.userName : who.fullName);
  ReplacePlaceholderXml(line, "@@PhoneNumber@@", who.number);
  // A password is never put into a page.
  ReplacePlaceholderXml(line, "@@Password@@", "");
  ReplacePlaceholderUrlEncoded(line, "@@UserNameURL@@", who.userName);
  ReplacePlaceholderUrlEncoded(line, "@@PhoneNumberURL@@", who.number);
  // Replaced by nothing, so that a template still using it does not show the raw placeholder.
  ReplacePlaceholderUrlEncoded(line, "@@PasswordURL@@", "");
}

// Fills in what the subscriber pages share; the caller adds its own fill callback and, where
// needed, conditions or a line limit. `path` serves both as the form's target and as the way out.
AdminTemplatePage UserPage(const char* name, const char* path, const std::string& error) {
  AdminTemplatePage page;
  page.templateName = name;
  page.postUrl = path;
  page.quitUrl = path;
  page.errorMessage = error;
  page.missingAnswer = kTemplateFileNotFound;
  return page;
}

void SendPage(AdminRequest& request, const AdminTemplatePage& page) {
  // The fill callbacks hold references to their caller's local variables, so the page has to be
  // used up within this call.
  BuildTemplatePage(request, page, GetRelayPageDirectory(kMirelUserDir));
}

// `error` is the page's message line in general: the test functions also pass their success
// notices through it.
void SendUserIndexPage(AdminRequest& request, const Subscriber& who, const std::string& error) {
  AdminTemplatePage page = UserPage("INDEX.HTM", "/USER", error);
  page.fill = [&](std::string& line, const TemplateEmit& emit) {
    ReplaceSubscriberPlaceholders(line, who);
    ReplacePlaceholderXml(line, "@@TestMMSURL@@", GetTestMmsURL());
    emit(line);
  };
  SendPage(request, page);
}

// What the edit page shows.
struct EditValues {
  // After a refused save the typed number and alias come back to the form through these, so they
  // need not be entered again.
  std::string oldNumber, newNumber, alias, fullName;
  bool askCode = false;  // the code of a number change is asked for
};

void SendUserEditAccountPage(AdminRequest& request, const Subscriber& who, const EditValues& v,
                             const std::string& error) {
  AdminTemplatePage page = UserPage("EDITACCOUNT.HTM", "/USER/EDIT", error);
  // Without its template this page answers with a bare 404 in place of the answer set by UserPage.
  page.missingAnswer = "HTTP/1.0 404 Not Found\r\nContent-Length: 0\r\n\r\n";
  // Turns on the template's "NumberCode" part, where the code is entered.
  page.conditions["NumberCode"] = v.askCode;
  page.fill = [&](std::string& line, const TemplateEmit& emit) {
    ReplaceSubscriberPlaceholders(line, who);
    ReplacePlaceholderXml(line, "@@OldPhoneNumber@@", v.oldNumber);
    ReplacePlaceholderXml(line, "@@NewPhoneNumber@@", v.newNumber);
    ReplacePlaceholderXml(line, "@@Alias@@", v.alias);
    ReplacePlaceholderXml(line, "@@FullName@@", v.fullName);
    emit(line);
  };
  SendPage(request, page);
}

// --- Operators.ini --------------------------------------------------------

struct OperatorSection {
  std::string name;
  // A list rather than a map: SendPhonePage writes out the fields in this order, and a repeated
  // key keeps all its entries.
  std::vector<std::pair<std::string, std::string>> keys;  // in file order

  // The first entry with the key wins, in any letter case. A key that is present with an empty
  // value gives the empty text; the fallback is for a missing key.
  std::string Value(std::string_view key, std::string_view fallback) const {
    for (const auto& [k, v] : keys)
      if (EqualsNoCase(k, key) != 0) return v;
    return std::string(fallback);
  }
  // The number prefix: the name up to its first "-", blanks cut.
  std::string Prefix() const {
    // "+44 - Example" gives "+44". A name without "-" is used whole, as find then returns npos.
    std::string prefix = name.substr(0, name.find('-'));
    TrimTrailingBlanks(prefix);
    return prefix;
  }
};

std::vector<OperatorSection> ReadOperators() {
  std::vector<OperatorSection> sections;
  std::string text;
  // A file that cannot be read gives an empty list, and the phone page then shows no operators.
  // The file is read again for each page, so an edit shows at once.
  if (ReadWholeFile(ResolvePath(GetRelayPageDirectory(kMirelUserDir) + "Operators.ini"), text) != 1)
    return sections;
  size_t at = 0;
  while (at < text.size()) {
    // Either character ends a line, so "\r\n" also yields an empty line between the two, which the
    // blank test below drops.
    size_t end = text.find_first_of("\r\n", at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    at = end + 1;
    TrimTrailingBlanks(line);
    const size_t start = line.find_first_not_of(" \t");
    if (start == std::string::npos || line[start] == ';') continue;
    line.erase(0, start);
    if (line.front() == '[') {
      const size_t close = line.find(']');
      // Keys that follow are added to the section pushed last.
      if (close != std::string::npos) sections.push_back({line.substr(1, close - 1), {}});
      continue;
    }
    const size_t equals = line.find('=');
    // A line without "=" and a key before the first section have no place to go and are dropped.
    if (equals == std::string::npos || sections.empty()) continue;
    std::string key = line.substr(0, equals);
    TrimTrailingBlanks(key);
    // The value is taken from right after the first "=", so it may hold further "=" signs; blanks
    // at its start are kept.
    sections.back().keys.emplace_back(key, line.substr(equals + 1));
  }
  return sections;
}

bool SectionMatches(const OperatorSection& s, const std::string& number) {
  const std::string prefix = s.Prefix();
  // The empty prefix is ruled out first, since every number starts with the empty text. "+44"
  // matches "+447700900123", and several sections may match the same number.
  return !prefix.empty() && StartsWithNoCase(number, prefix) != 0;
}

// The phone settings page, or with `manual` the page for entry by hand.
void SendPhonePage(AdminRequest& request, const Subscriber& who, bool manual,
                   const std::string& error) {
  const std::vector<OperatorSection> operators = ReadOperators();
  AdminTemplatePage page =
      UserPage(manual ? "PHONESETTINGSMANUAL.HTM" : "PHONESETTINGS.HTM", "/USER/PHONE", error);
  page.lineLimit = 4096;
  // This state lives across calls of the fill callback, which sees one line at a time: the lines
  // between the list markers are collected and written once per matching operator when the end
  // marker comes.
  bool inBlock = false;
  std::vector<std::string> block;
  page.fill = [&](std::string& line, const TemplateEmit& emit) {
    ReplaceSubscriberPlaceholders(line, who);
    // The marker's own line is swallowed, and so is the end marker's.
    if (!inBlock && FindText(line.c_str(), "@@BeginOperatorList@@") != nullptr) {
      inBlock = true;
      block.clear();
      return;
    }
    if (!inBlock) {
      emit(line);
      return;
    }
    if (FindText(line.c_str(), "@@EndOperatorList@@") == nullptr) {
      block.push_back(line);
      return;
    }
    // Cleared here so that a template may hold a second operator list.
    inBlock = false;
    for (const OperatorSection& s : operators) {
      if (!SectionMatches(s, who.number)) continue;
      // The manual page lists GPRS settings only; a section that names no bearer counts as GPRS.
      if (manual && EqualsNoCase(s.Value("OTA_BEARER", "GPRS"), "GPRS") == 0) continue;
      // Works on a copy, because the collected line must keep its placeholders for the next
      // operator.
      for (std::string copy : block) {
        ReplacePlaceholderXml(copy, "@@OperatorCountry@@", s.Value("Country", ""));
        ReplacePlaceholderXml(copy, "@@OperatorName@@", s.Value("Operator", ""));
        if (manual) {
          // "(blank)" tells the user to leave the phone's field empty. It appears when the key is
          // missing from the section.
          ReplacePlaceholderXml(copy, "@@OperatorAPN@@",
                                s.Value("OTA_GPRS_ACCESSPOINTNAME", "(blank)"));
          ReplacePlaceholderXml(copy, "@@OperatorUserName@@",
                                s.Value("OTA_PPP_AUTHNAME", "(blank)"));
          ReplacePlaceholderXml(copy, "@@OperatorPassword@@",
                                s.Value("OTA_PPP_AUTHSECRET", "(blank)"));
          ReplacePlaceholderXml(copy, "@@OperatorWAPGW@@", s.Value("OTA_PROXY", ""));
          emit(copy);
          continue;
        }
        // A line with one of these markers is repeated for the operator's keys instead of being
        // written once.
        const bool hidden = FindText(copy.c_str(), "@@IncludeOTAHidden@@") != nullptr;
        const bool visible = FindText(copy.c_str(), "@@IncludeOTAVisible@@") != nullptr;
        if (!hidden && !visible) {
          emit(copy);
          continue;
        }
        ReplacePlaceholder(copy, hidden ? "@@IncludeOTAHidden@@" : "@@IncludeOTAVisible@@", "");
        for (const auto& [key, value] : s.keys) {
          const bool shown = value.rfind("@@", 0) == 0;
          if (shown != visible) continue;
          std::string shownValue = value;
          if (shown) {
            // The search starts at 2 to pass over the opening "@@". If there is no closing one,
            // the rest of the value is used.
            const size_t close = value.find("@@", 2);
            shownValue =
                value.substr(2, close == std::string::npos ? std::string::npos : close - 2);
          }
          std::string field = copy;
          ReplacePlaceholderXml(field, "@@OTANAME@@", key);
          ReplacePlaceholderXml(field, "@@OTAVALUE@@", shownValue);
          emit(field);
        }
      }
    }
  };
  SendPage(request, page);
}

// The settings over the air: only OTA_* parameters of the query, and the
// subscriber's own number as the recipient.
void ProcessUserPhoneOTA(AdminRequest& request, const Subscriber& who) {
  // Without a query there is nothing to send, so the visitor gets the settings page.
  const size_t mark = request.path.find('?');
  if (mark == std::string::npos) {
    SendPhonePage(request, who, false, "");
    return;
  }
  // The recipient is written here from the login. A PhoneNumber in the given query is dropped
  // below, as its name does not start with "OTA_".
  std::string query = "PhoneNumber=" + UrlEncodeValue(who.number);
  const std::string given = request.path.substr(mark + 1);
  size_t at = 0;
  // With "<=" an empty query still gets one pass, whose empty name is skipped; after the last pair
  // `at` is one past the size, which ends the loop.
  while (at <= given.size()) {
    size_t end = given.find('&', at);
    if (end == std::string::npos) end = given.size();
    const std::string pair = given.substr(at, end - at);
    at = end + 1;
    const size_t equals = pair.find('=');
    // Decoded before it is tested, so a name written with % escapes has to pass the same rules as
    // a plain one.
    const std::string name = UrlDecodeValue(pair.substr(0, equals), true);
    // The page's hidden lines are written for plain keys such as Country too; those are sorted out
    // here.
    if (StartsWithNoCase(name, "OTA_") == 0) continue;
    // The bare "OTA_" is refused. The name goes into the new query without encoding, so a decoded
    // "&" or "=" in it would start another parameter; hence only letters, digits and "_".
    bool plain = name.size() > 4;
    for (char c : name) {
      if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) plain = false;
    }
    if (!plain) continue;
    const std::string value =
        equals == std::string::npos ? "" : UrlDecodeValue(pair.substr(equals + 1), true);
    // The value was decoded and is encoded afresh, so an "&" inside it stays part of the value.
    query += "&" + name + "=" + UrlEncodeValue(value);
  }
  // An oversized query is not sent at all and gets the same message as a failed send.
  if (query.size() > 4096 || SendGatewayWebRequest(query, "ProcessUserPhoneOTA") == 0) {
    SendPhonePage(request, who, false,
                  "Internal Error - Unable to connect to SMS Gateway to send settings");
    return;
  }
  WriteRelayLog("MMSOTASettings", request.clientAddress, "", who.number, "", "", 0);
  AdminTemplatePage page = UserPage("PHONESETTINGSOTA.HTM", "/USER/PHONE", "");
  page.lineLimit = 4096;
  page.fill = [&](std::string& line, const TemplateEmit& emit) {
    ReplaceSubscriberPlaceholders(line, who);
    emit(line);
  };
  SendPage(request, page);
}

// True when `number` differs from the last one in `last`, which it then
// becomes.
bool CheckNewNumber(std::string& last, const std::string& number) {
  // Comparing and storing happen under one lock, so of two equal requests arriving together just
  // one gets true. Only the latest number is remembered: after A, a second A is refused, but after
  // A and B, A passes again.
  std::lock_guard<std::mutex> hold(gGuardLock);
  if (EqualsNoCase(last, number) != 0) return false;
  last = number;
  return true;
}

// SMS and MMS remember their numbers apart, so a test of one kind does not block the other.
bool CheckNewTestSMSNumber(const std::string& number) {
  return CheckNewNumber(gLastTestSmsNumber, number);
}
bool CheckNewTestMMSNumber(const std::string& number) {
  return CheckNewNumber(gLastTestMmsNumber, number);
}

void SendUserTestSMS(AdminRequest& request, const Subscriber& who) {
  if (!CheckNewTestSMSNumber(who.number)) {
    SendUserIndexPage(request, who, "Duplicate request ignored");
    return;
  }
  std::string text = RelayFormText(request, "TestSMS", 1000);
  // An empty text field falls back to a greeting with the alias.
  if (text.empty()) text = "Hello " + who.userName + ", this is a test message.";
  if (SendTextSMS("", who.number, text) == 0) {
    SendUserIndexPage(request, who,
                      "Internal Error - Unable to connect to SMS Gateway to send message");
    return;
  }
  WriteRelayLog("MMSTestSMS", request.clientAddress, "", who.number, "", "", 0);
  SendUserIndexPage(request, who, "SMS Message Submitted");
}

void SendUserTestMMS(AdminRequest& request, const Subscriber& who) {
  if (!CheckNewTestMMSNumber(who.number)) {
    SendUserIndexPage(request, who, "Duplicate request ignored");
    return;
  }
  // The configured address only: one from the form would let a visitor
  // have the gateway fetch anything.
  const std::string url = GetTestMmsURL();
  if (url.empty()) {
    SendUserIndexPage(request, who, "Internal Error - MMSURL not configured");
    return;
  }
  // Both values are encoded, so a configured address with its own "?" and "&" arrives as one
  // parameter.
  const std::string query =
      "PhoneNumber=" + UrlEncodeValue(who.number) + "&MMSURL=" + UrlEncodeValue(url);
  if (SendGatewayWebRequest(query, "SendUserTestMMS") == 0) {
    SendUserIndexPage(request, who,
                      "Internal Error - Unable to connect to SMS Gateway to send MMS message");
    return;
  }
  WriteRelayLog("MMSTestMMS", request.clientAddress, "", who.number, "", "", 0);
  SendUserIndexPage(request, who, "MMS Message Submitted");
}

void ProcessUserIndexPost(AdminRequest& request, const Subscriber& who) {
  // Exit is looked at first, so an option that is also selected has no effect.
  if (RelayFormPressed(request, "UserExit")) {
    const std::string cancel = GetCancelRedirectURL();
    if (!cancel.empty()) {
      SendRedirect(request, cancel);
    } else {
      SendUserIndexPage(request, who, "");
    }
    return;
  }
  const std::string option = RelayFormText(request, "UserOption", 1000);
  if (EqualsNoCase(option, "UserEdit") != 0) {
    EditValues v;
    v.oldNumber = who.number;
    // The new number starts out equal to the old one, so saving the form with the number untouched
    // is not a change of number and needs no code.
    v.newNumber = who.number;
    v.alias = who.userName;
    v.fullName = who.fullName;
    SendUserEditAccountPage(request, who, v, "");
  } else if (EqualsNoCase(option, "UserPhone") != 0) {
    SendPhonePage(request, who, false, "");
  } else if (EqualsNoCase(option, "UserTestSMS") != 0) {
    SendUserTestSMS(request, who);
  } else if (EqualsNoCase(option, "UserTestMMS") != 0) {
    SendUserTestMMS(request, who);
  } else {
    SendUserIndexPage(request, who, "");
  }
}

void ProcessUserEditAccount(AdminRequest& request, const Subscriber& who) {
  // Storing needs the SaveUser button; any other post to this page leads back to the index, and so
  // does cancel.
  if (RelayFormPressed(request, "EditUserCancel") || !RelayFormPressed(request, "SaveUser")) {
    SendUserIndexPage(request, who, "");
    return;
  }
  EditValues v;
  v.oldNumber = who.number;  // never the form's: only the subscriber's own account
  v.newNumber = RelayFormText(request, "NewPhoneNumber");
  v.alias = RelayFormText(request, "Alias");
  v.fullName = RelayFormText(request, "FullName");
  const std::string password = RelayFormText(request, "Password");
  const std::string confirm = RelayFormText(request, "ConfirmPassword");
  // Decides whether the format test, the search for an existing account, the code and the removal
  // of the old record apply.
  const bool numberChanges = EqualsNoCase(v.newNumber, who.number) == 0;
  std::string error;
  // The first failing test sets the message, and every later step runs only while `error` is
  // empty.
  if (v.newNumber.empty() || v.alias.empty()) {
    error = "Phone number and alias names are required";
  } else if (password != confirm) {
    error = "Password fields do not match";
  } else if (numberChanges &&
             (v.newNumber.size() > kMmsNumberMax || IsInternationalNumber(v.newNumber) == 0)) {
    error =
        "Invalid format for phone number, please use international format "
        "(+CountryCodePhoneNumber)";
  } else if (v.alias.size() > kMmsAliasMax || password.size() > kMmsPasswordMax ||
             v.fullName.size() > kMmsFullNameMax) {
    error = "A field is too long (at most 50 characters, 100 for the full name)";
  }
  MirelUserWriter writer;
  // Opened only once the form's own fields are in order; the look-ups and the store below go
  // through this one writer.
  if (error.empty() && !writer.Open()) error = "The account could not be changed; please try again";
  MmsSubscriber existing;
  if (error.empty() && numberChanges && writer.Find(v.newNumber, existing))
    error = "Phone number already defined";
  if (error.empty() && EqualsNoCase(v.alias, who.userName) == 0) {
    const std::string owner = writer.FindAlias(v.alias);
    // An alias that already belongs to this subscriber's number is accepted.
    if (!owner.empty() && EqualsNoCase(owner, who.number) == 0)
      error = "Alias " + v.alias + " already in use by " + owner;
  }
  if (error.empty() && numberChanges) {
    // The new number must be the subscriber's: a code goes to it first.
    const std::string code = RelayFormText(request, "NumberCode");
    // A change of number takes two saves. The first has no code, so one is made and sent and the
    // form returns with the code field; the second carries the code, passes Check and goes on to
    // the store.
    if (code.empty() || gNumberChangeCodes.Check(v.newNumber, code) == 0) {
      // Closed before the SMS is queued, as nothing will be stored in this round.
      writer.Close();
      v.askCode = true;
      if (!code.empty()) {
        // A wrong code does not send a new one; saving with the code field empty does.
        error = "Invalid code.  Please re-enter";
      } else {
        const std::string made = gNumberChangeCodes.MakeCode(v.newNumber);
        std::string name;
        // The order matters: without a code, or when AdmitSend refuses, no SMS is queued.
        if (made.empty() || gNumberChangeCodes.AdmitSend(v.newNumber, request.clientAddress) == 0 ||
            QueueCodeSms("SYSTEM - MMS NumberChange", v.newNumber,
                         GetSystemTitle() + " code for your new MMS number: " + made, name) == 0) {
          error = "No code could be sent to the new number now; please try again later";
        } else {
          WriteRelayLog("MMSNumberChangeCode", request.clientAddress, "", v.newNumber, "", name, 0);
          error = "A code was sent by SMS to the new number; enter it to confirm the change";
        }
      }
    }
  }
  // The request for a code arrives here as an error too, so the account stays as it was until a
  // save with a valid code.
  if (!error.empty()) {
    writer.Close();
    SendUserEditAccountPage(request, who, v, error);
    return;
  }
  // The old record is the starting point: limits and the relay's own
  // fields stay.  The new record is stored before the old one goes.
  MmsSubscriber record = who.record;
  record.SetNumber(v.newNumber);
  record.SetAlias(v.alias);
  record.SetFullName(v.fullName);
  if (!password.empty()) record.SetPassword(password);
  if (!writer.Store(record)) {
    writer.Close();
    SendUserEditAccountPage(request, who, v, "The account could not be changed; please try again");
    return;
  }
  // If the store above failed, the old record would still be in place, because it is deleted only
  // now.
  if (numberChanges) {
    writer.Delete(who.number);
    // A used code must not confirm another change.
    gNumberChangeCodes.Remove(v.newNumber);
  }
  // The old alias goes only when a different one replaces it; a mere change of letter case does
  // not count.
  if (!who.userName.empty() && EqualsNoCase(who.userName, v.alias) == 0)
    writer.DeleteAlias(who.userName);
  // Done on every save, because after a change of number even an unchanged alias has to point to
  // the new one.
  writer.AddAlias(v.alias, v.newNumber);
  writer.Close();
  WriteRelayLog("MMSChangedUserAccount", request.clientAddress, "", v.newNumber, "", "", 0);
  // Back to the account, which asks for the new login when it changed.
  SendRedirect(request, "/USER");
}

}  // namespace

void ProcessUserRequest(RelayRequest& relayRequest) {
  // Some answers here, such as the 401, carry no length, so closing the connection is what marks
  // their end.
  relayRequest.keepAlive = false;
  AdminRequest request = MakeRelayPageRequest(relayRequest);
  Subscriber who;
  if (!LogIn(request, who)) {
    std::string user;
    std::string password;
    ParseBasicAuthorization(request.text, user, password);
    // A first visit without a login is asked for one at once; the delay is for a login that was
    // given and failed.
    if (!user.empty() || !password.empty()) DelayFailedPageLogin(request);
    SendLoginRequired(request);
    return;
  }
  ForgetFailedPageLogins(request);
  // A browser adds the remembered Basic login to requests that another site's page triggers, so a
  // valid login alone does not show that the subscriber sent the form.
  if (request.post && IsForeignRequestOrigin(request) != 0) {
    SendAdminForbidden(request, "This form was sent from another site.");
    return;
  }
  const std::string_view target = CutAbsoluteTarget(request.path);
  // Tested by prefix because the settings follow in the query, as in
  // "/USER/PHONE/OTA?OTA_PROXY=...". The paths below must match exactly.
  if (StartsWithNoCase(target, "/USER/PHONE/OTA") != 0) {
    // A GET too, as the settings page's forms send the chosen operator's
    // fields; but never one another site's page made.
    if (IsForeignRequestOrigin(request) != 0) {
      SendAdminForbidden(request, "This request was sent from another site.");
      return;
    }
    ProcessUserPhoneOTA(request, who);
  } else if (EqualsNoCase(target, "/USER/EDIT") != 0) {
    if (request.post) {
      ProcessUserEditAccount(request, who);
    } else {
      // The edit form opens through the index page's UserEdit option, so a plain GET shows the
      // index.
      SendUserIndexPage(request, who, "");
    }
  } else if (EqualsNoCase(target, "/USER/PHONE/MANUAL") != 0) {
    SendPhonePage(request, who, true, "");
  } else if (EqualsNoCase(target, "/USER/PHONE") != 0) {
    if (request.post && RelayFormPressed(request, "UserPhoneExit")) {
      SendUserIndexPage(request, who, "");
    } else {
      SendPhonePage(request, who, false, "");
    }
  } else if (EqualsNoCase(target, "/USER") != 0) {
    if (request.post) {
      ProcessUserIndexPost(request, who);
    } else {
      SendUserIndexPage(request, who, "");
    }
  } else {
    // Any other path is looked up as a file in the user directory, which also happens only after
    // the login.
    SendRelayStaticFile(request, kMirelUserDir);
  }
}

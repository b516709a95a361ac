// What the relay's web pages share (administration, provisioning, sign-up,
// subscriber settings, password recovery): the page request record built
// from a relay request, the template directories beside the program, the
// static files of those directories, the administrator login, the common
// placeholders of the subscriber pages and their settings, and the form
// readers of posted pages.
//
// Templates are core's (core/base/template_pages.h), as the gateway's
// administration pages use them; a change to subscribers is refused when
// it comes by GET or from a foreign page, as there.
//
// Settings, in [MIREL] of "MIREL.INI", read at every request:
//   `AdminUser`                 the administrator's user name, compared
//                               ignoring case; while empty nobody logs in;
//   `AdminPassword`             the password: a hash ("$pbkdf2-sha256$...",
//                               made by `tolvas --hash-password`), or an older
//                               installation's scrambled or plain value;
//   `AdminPasswordDelete`       optional: also a login password, and needed
//                               for deletions;
//   `AdminPasswordModify`       optional: also a login password, and needed
//                               for changes to a subscriber;
// passwords compared exactly.  A failed login delays its answer by a second
// per recent failure of the client's address.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/template_pages.h"
#include "relay/web/relay_handlers.h"

inline constexpr const char* kMirelAdminDir = "MIRELADMIN";
inline constexpr const char* kMirelSignupDir = "MIRELSIGNUP";
inline constexpr const char* kMirelUserDir = "MIRELUSER";

inline constexpr const char* kMirelAdminRealm = "MIREL Administration";
inline constexpr const char* kMirelAdminDeleteRealm = "MIREL Administration Delete User";
inline constexpr const char* kMirelAdminModifyRealm = "MIREL Administration Modify User";

// The page record of a relay request (its text stays the request's).
AdminRequest MakeRelayPageRequest(const RelayRequest& request);

// "<program directory>/<directory>/", the directory named as written.
std::string GetRelayPageDirectory(const char* directory);

// Serves a file below `directory` named by the path after its first
// segment ("/ADMIN/logo.gif": "logo.gif"): the content type of its
// extension (MIRELTYPE.INI, then the MIME database; without an extension
// application/octet-stream) and its length.  A name holding "..", "\" or
// a control byte, or naming no regular file, gets the empty 404 answer
// and a "Not found:  " debug-log line.
void SendRelayStaticFile(AdminRequest& request, const char* directory);

// The administrator login of /ADMIN and /PROVISION?: the address list
// (403 page), then the credentials (401 with the realm "MIREL
// Administration").  Result 1 when admitted, `user` and `password` of the
// request set.
int AdmitRelayAdmin(AdminRequest& request, const char* logTag);
// The delete or modify password rule: 1 when the setting is empty or the
// request's password is it; otherwise 0, and with `answer` the 401 with
// the rule's realm has gone out.
int RelayDeleteRuleHolds(AdminRequest& request, bool answer);
int RelayModifyRuleHolds(AdminRequest& request, bool answer);

// A change to subscribers: 1 when it may go on; otherwise the 405 answer
// (not a POST) or the 403 answer (sent from a foreign page) has gone out.
int AdmitRelayChange(AdminRequest& request);

// The form field `name` of the body (ParsePostValue), at most `size`
// characters, empty when absent.
std::string RelayFormText(const AdminRequest& request, std::string_view name, size_t size = 250);
// A button: its field, or the ".x" of an image button, has a value.
bool RelayFormPressed(const AdminRequest& request, std::string_view name);
// Every value of a repeated field (first and further occurrences), each cut
// at its first " - ", empty ones left out.
std::vector<std::string> RelayFormValues(const AdminRequest& request, std::string_view name);

// The subscriber pages' kept settings: read from [MIREL] at first use and
// kept while not empty.
std::string GetSystemTitle();        // `SystemTitle`, 50 characters
std::string GetCancelRedirectURL();  // `CancelRedirectURL`, 150
std::string GetWapGatewayAddress();  // `MMSWAPGatewayIP`, 150
std::string GetTestMmsURL();         // `TestMMSURL`, 150
// "@@SystemTitle@@", "@@CancelRedirectURL@@", "@@MMSDomain@@",
// "@@MMSHostName@@" and "@@MMSWAPGatewayIP@@" of a line, XML-escaped.
void ReplaceCommonPagePlaceholders(std::string& line);

// 1 when `number` is "+" and one or more decimal digits, the first not 0:
// the only numbers a form or query may name a subscriber by where that
// becomes a path or a record.
int IsInternationalNumber(std::string_view number);

// Removes a subscriber's directory with everything in it; nothing for a
// number that is not in "+digits" form.
void DeleteSubscriberDirectory(const std::string& number);

// The failed-login delay of the pages: a second per recent failure of the
// client's address (the administrator's and the subscribers' logins).
void DelayFailedPageLogin(const AdminRequest& request);
void ForgetFailedPageLogins(const AdminRequest& request);

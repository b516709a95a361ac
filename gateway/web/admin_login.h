// Who may use the administration area and the provisioning API: the
// administrator login with its three passwords, the delete and modify
// password rules, the administrator sessions that tie a form to the page
// it came from, and the check of the page a form was posted from.
//
// Settings, in [TOLVA] of "TOLVA.INI", read at every request:
//   `AdminUser`            the user name, compared ignoring case; empty: nobody logs in;
//   `AdminPassword`        the password;
//   `AdminPasswordDelete`  optional: also a login password, and required for deletions;
//   `AdminPasswordModify`  optional: also a login password, and required for changes.
// Each password is stored as a hash ("$pbkdf2-sha256$...", made by
// `tolvas --hash-password`).  A value of an older installation still works:
// `AdminPassword` scrambled under the installation's key (or plain), the
// other two plain; start-up warns about each.  Passwords compare exactly.
// A failed login counts against the client's address with the web login's
// delay (web_login.h).
//
// Sessions: a login to /ADMIN that brings no live session cookie gets one
// ("QuorAdmin", HttpOnly, SameSite=Strict, Path=/ADMIN, Secure over TLS;
// forgotten after 30 minutes unused) with a random form token.  The token
// is put as hidden "AdminToken" after every <form> tag of a template page,
// and a POST under /ADMIN counts only with the cookie of a live session and
// that session's token, from no foreign page.
#pragma once

#include <cstdint>
#include <string>

#include "gateway/web/admin_pages.h"

inline constexpr const char* kAdminUserKey = "AdminUser";
inline constexpr const char* kAdminPasswordKey = "AdminPassword";
inline constexpr const char* kAdminPasswordDeleteKey = "AdminPasswordDelete";
inline constexpr const char* kAdminPasswordModifyKey = "AdminPasswordModify";

inline constexpr const char* kAdminRealm = "Quorlink Administration";
inline constexpr const char* kAdminDeleteRealm = "Quorlink Administration Delete User";
inline constexpr const char* kAdminModifyRealm = "Quorlink Administration Modify User";

inline constexpr const char* kAdminSessionCookie = "QuorAdmin";
inline constexpr const char* kAdminTokenField = "AdminToken";

// The Basic credentials of the request; when both are empty, the parameter
// "User" (or, when empty, "UserName") and "Password".  Each at most 99
// characters; a longer one is refused (both come back empty).
void GetRequestCredentials(const char* request, std::string& user, std::string& password);
// 1 when the request line's query holds a parameter named "Password" (any
// case): the administration area takes no password from a URL, which
// browsers keep in their history and servers in their logs.
int HasQueryPassword(const char* request);

// 1 when `password` is the stored value `stored` (a hash, or an older
// scrambled or plain value when `scrambled` says the key stores it
// scrambled).  An empty stored value never matches.
int AdminPasswordMatches(const std::string& stored, const std::string& password, bool scrambled);
// The administrator login rule.  1 when it passes.
int CheckAdminLogin(const std::string& user, const std::string& password);

// The whole login of one request: credentials, the rule, and on failure
// the failed-login delay and the 401 answer (result 0).  On a pass `user`
// and `password` of the request are set and the address's failures are
// forgotten (result 1).  `adminArea`: a query-string password fails.
int AdmitAdminLogin(AdminRequest& request, bool adminArea);

// The delete and modify rules: when the setting is not empty and the
// request's password is not it, the 401 answer with the delete or modify
// realm goes out and the result is 0; otherwise 1.
int RequireDeletePassword(AdminRequest& request);
// The rule of `key` (kAdminPasswordDeleteKey or ...Modify) without an
// answer: 1 when the setting is empty or the request's password is it.
int PasswordRuleHolds(const AdminRequest& request, const char* key);
int RequireModifyPassword(AdminRequest& request);

// The session of the request's cookie, refreshed, or for a GET without one
// a new session (its cookie line in `setCookie`).  Sets `token`.  Result 1
// when the request has a live session afterwards.
int AttachAdminSession(AdminRequest& request);
// 1 when the POST's "AdminToken" form field is the token of the session
// its cookie names (after AttachAdminSession).
int CheckAdminPostToken(const AdminRequest& request);

// Start-up: a debug-log and standard-error warning for every admin
// password stored in an older form.
void WarnAboutStoredAdminPasswords();

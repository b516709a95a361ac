// Who may use the gateway's web server: the client-address filter over the
// [IPRestrictions] lists, the web login against the SMS accounts (Basic
// credentials or the "User" and "Password" parameters, and the relay's
// internal account from the host's own addresses), and the delay that slows
// down guessing after failed logins.
//
// Passwords are compared exactly and in constant time; user names ignore
// case.  The failed-login delay is kept per client address by the core's
// login guard (core/base/login_guard.h).
#pragma once

#include <cstdint>
#include <string>

#include "core/base/login_guard.h"  // SecretsEqual
#include "gateway/web/web_request.h"

// [TOLVA] keys read at every request, so that a change acts at once.
inline constexpr const char* kWebAuthKey = "WebAuth";
// The password of the relay's internal account "localsystem" is the
// setting both services read, [TOLVA] `LocalSystemPassword` (the older key
// `InternalAccountPassword` still counts; core/accounts'
// GetLocalSystemPassword).  Empty (the default): the internal account cannot
// log in, as there is no password everyone knows.  The password compares
// exactly, the name "localsystem" ignoring case (the relay's own requests
// say "localsystem", the gateway's posts to the relay "localSystem").

// 1 when the client may use the web server: 127.0.0.1 always; otherwise
// refused when a blocked pattern matches, and, when allowed patterns exist,
// allowed only when one of them matches.
int CheckWebClientAddress(const char* address);

// 1 for "127.0.0.1" and for every IPv4 address of this host (at most 100
// looked at), compared ignoring case.
int IsLocalAddress(const char* address);

// What the web login found.
struct WebLoginOutcome {
  bool passed = false;
  bool userGiven = false;  // a user name came with the request
};

// The web login of one request (see the top).  On a pass with a user,
// request.user holds the account's name; a found account record also sets
// request.webOptions and, when its web login is enabled, request.forcedSenders,
// whether or not the password then matched.
WebLoginOutcome CheckWebLogin(WebRequest& request);

// A failed login: when a user name was given, counts the failure against
// the client's address and waits one second per recent failure of that
// address (at most 100 seconds; less once the service stops).  A request
// without a user name is answered at once.
void DelayFailedLogin(const std::string& clientAddress, bool userGiven);
// A login that passed forgets the address's failures.
void ForgetFailedLogins(const std::string& clientAddress);

// The "401 Authorization Required" answer, with the realm [MIREL] `HostName`
// or, when that is empty, "Quor Messaging Gateway".
void SendLoginRequiredPage(WebRequest& request);

// The failures now counted against an address.
uint32_t GetFailedLoginCount(const std::string& clientAddress);

// `text` (a request line, a path with its query, or a whole request) with
// every secret replaced by "****": the values of the parameters whose names
// hold "password" or "token", are "PIN" or "OTAPIN", or end in "AUTHSECRET"
// or "PXAUTH-PW" (any case), the value of every "Authorization:" and
// "Proxy-Authorization:" header line after its scheme, and every "Cookie:"
// value.
// What goes to the debug and web logs passes through this.
std::string MaskRequestSecrets(const std::string& text);

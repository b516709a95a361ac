// The relay's SMTP server: the listener on [MIREL] `SMTPPort` (default 25;
// status bytes 5 and 6), one thread per accepted connection up to
// [MIREL] `SMTPMaxConnections` (default 1000; beyond it connections wait in
// the listen backlog) and [MIREL] `SMTPMaxClientConnections` from one
// client address (default 100), and the dialogue of each connection: HELO
// or EHLO, AUTH LOGIN, MAIL FROM, RCPT TO (smtp_recipients.h), DATA, RSET,
// QUIT and the small commands.  When the relay holds a server certificate
// (Corvin's "SERVER.PEM", the one its HTTPS port uses) EHLO offers STARTTLS
// (RFC 3207): after "220" the TLS handshake, and the dialogue starts again
// over TLS with nothing kept of what was said in clear; AUTH LOGIN is then
// offered and taken only over TLS ("538" before it) unless [MIREL]
// `SMTPAuthWithoutTLS` is Yes.  Mail without a login is taken either way.
// Without a certificate there is no STARTTLS and AUTH LOGIN goes in clear.
//
// Every accepted message becomes one `InboundMailFile` in "MIRELIN" under
// the program-data directory, "%08X.RFC", committed whole before "250
// Message Accepted" is sent (a killed relay leaves the whole file or none):
//   Received: from <helo> [<client>] (<MAIL FROM as received>) by <host>; <date>
//   X-MIREL-RCPT-TO: <recipient>               one per recipient, in order
//   X-MIREL-Auth-User: <account>               when logged in with a user name
//   X-MIREL-Sender-Override: <address>         from an [AuthEMail] entry
//   X-MIREL-Received-From: <client>
//   X-MIREL-ENV-MAIL-FROM: <MAIL FROM as received>   when not empty
//   <the message as it came, lines unstuffed>
// Header lines of the client's own message whose names begin "X-MIREL"
// (with their continuation lines) are dropped before the file is written:
// only the relay writes its private lines, and only in the leading block.
// A message larger than kMailDataLimit is answered "552" and not stored.
//
// Authorisation: a client address in `SMTPIPAddressList`; an application
// account named by the client address with an empty password; AUTH LOGIN
// of an application or an SMS account with SMTP login (passwords compared
// exactly and in constant time; each failure waits 5 seconds more per
// failure of that client address, core/base/login_guard.h); or an
// unverified MAIL FROM that matches [AuthEMail] / [AuthEMailSMS], honoured
// only from a client address in [MIREL] `AuthEMailIPAddressList` (empty:
// from none), so that a forged sender alone authorises nothing.
//
// The debug log gets every command and reply under
// "ThreadProcessConnectionSMTP" except the two AUTH LOGIN answers and an
// initial response, which carry the user name and password.
#pragma once

#include <string>
#include <string_view>

#include "platform/sockets.h"

inline constexpr char kInboundMailDirName[] = "MIRELIN";
inline constexpr char kMailFileExtension[] = "RFC";

// The dialogue of one accepted connection, to its end; closes the socket.
void ServeSmtpConnection(Socket s, const std::string& client);

// [AuthEMail] and [AuthEMailSMS]: the first "User%u" entry (1..10000, to the
// first empty one) whose pattern, before its first ",", matches `address`
// ("?" any character, "*" any text).  True then, with `sender` (may be
// null) the entry's second field, blanks in front skipped.
bool CheckAuthEMail(std::string_view address, std::string* sender);
bool CheckAuthEMailSMS(std::string_view address, std::string* sender);

// Cuts `text` at its first byte below 0x20.
void TrimAtControlChar(std::string& text);

// The stored form of a message's data: lines beginning "." lose that "."
// and the header lines named "X-MIREL..." go with their continuations.
std::string UnstuffMessageData(std::string_view data);

// ThreadListenSMTPIn and ThreadProcessConnectionSMTP: mail_threads.h.

// The state of one SMTP connection of the relay's server and the rules
// that judge each RCPT TO: is the address one of the relay's own (in one of
// its mail domains, or without a domain), and if so which MMS user, SMS
// number, WAP push or SMS-with-link recipient, local mailbox or system user
// it names; may an authorised sender relay to a foreign address; does it
// name a distribution list; and do the sender's quota, credit and
// accounting pre-authorisation allow one more message.
//
// An accepted recipient joins the connection's list with the prefix of its
// kind, as the inbound mail worker reads it back from the "X-MIREL-RCPT-TO:"
// lines of the stored mail:
//   (none)        an MMS recipient, usually with its route suffix
//   "SMS:"        a number that receives the mail as text SMS
//   "WAPP:"       an MMS delivered as a WAP push link
//   "SMSP:"       an MMS announced by SMS with a link
//   "LOCALEMAIL:" an SMS account with SMTP login: the mail waits for POP3
//   "REMOTEEMAIL:" a foreign address, relayed for a logged-in SMS account
//   "BCC: "       the `AutoBCC` copy (added at DATA)
//
// Settings read at every RCPT ([MIREL]): `DomainName`, "DomainNameAlias%u"
// (1-10), `HostName`, `SMSEMail`, `SMSDomainName`, "SMSDomainNameAlias%u"
// (1-10), "SystemUser%u" (1-100); read at start (RelaySettings):
// `SMTPRequireAuth`, `MSISDNHeaderDefaultCountryCode`.
//
// Distribution lists are the gateway's files "DLists/<user>/<name>.TXT"
// under the program-data directory (without a user: "DLists/<name>.TXT"),
// one number a line, a blank and a name after it ignored.  A list name or
// user name that could name another file -- a path separator, "..", a
// control character -- names no list.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "relay/connections/mail_sockets.h"

inline constexpr size_t kMaxSmtpRecipients = 1000000;

struct SmtpSession {
  MailConnection connection;
  std::string client;            // dotted address of the peer
  std::string heloName;          // 149
  std::string mailFromArgument;  // as received, blanks in front skipped (249)
  std::string envelopeSender;    // address part of MAIL FROM, or a forced sender (511)
  std::string userName;          // "", an SMS account, or "VASP:" + application
  std::string password;
  bool authorised = false;             // may relay and send to SMS and e-mail recipients
  bool applicationConnection = false;  // the peer is an application (VASP) account
  bool authorisedBySender = false;     // through [AuthEMail] / [AuthEMailSMS]
  bool smsOnly = false;                // every recipient is an SMS recipient
  bool forcedSender = false;           // the application's sender replaces MAIL FROM
  std::string senderOverride;          // second field of the matching sender entry
  std::vector<std::string> recipients;
};

// Judges one RCPT TO (`argument`: the text after "RCPT TO:", blanks
// skipped) and, on acceptance, adds the recipient (or a list's entries) to
// the session.  Result the reply line to send: "250 Ok", "250 Ok.
// Distribution list %s expanded to %u entries", "550 ...", "551 <reason>"
// or "451 Insufficient Memory".  A refusal writes the "SMTPIN" record
// "REJECTED" to the transaction log.
std::string JudgeRcptTo(SmtpSession& session, std::string_view argument);

// True when `name` is the relay's system user: "system-user" or a value of
// [MIREL] "SystemUser1" .. "SystemUser100" (to the first empty one), case
// ignored; the keys are read at each call.
bool IsSystemUser(std::string_view name);

// Keeps a leading "+" and every digit, drops the rest.
std::string StripNonDigits(std::string_view text);

// 1 when `name` can stand as one file name of a list: not empty, no "/",
// "\", "..", ":" or byte below 0x20.
int IsSafeListName(std::string_view name);

// The relay's SMTP server: its listener, the connection threads and the
// dialogue of one connection.
#include "relay/connections/smtp_server.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>

#include "core/accounts/sms_account_record.h"
#include "core/base/base64.h"
#include "core/base/base_settings.h"
#include "core/base/connection_listener.h"
#include "core/base/data_dirs.h"
#include "core/base/login_guard.h"
#include "core/base/settings_keys.h"
#include "core/base/socket_utils.h"
#include "core/base/status_block.h"
#include "core/base/text_utils.h"
#include "core/base/thread_table.h"
#include "core/base/time_utils.h"
#include "core/queue/alerts.h"
#include "outside/ardent/ardent.h"
#include "outside/halden/halden.h"
#include "platform/threads.h"
#include "relay/connections/mail_threads.h"
#include "relay/connections/smtp_recipients.h"
#include "relay/core/addressing.h"
#include "relay/core/relay_files.h"
#include "relay/core/relay_listeners.h"
#include "relay/core/relay_logs.h"
#include "relay/core/relay_settings.h"
#include "relay/core/relay_threads.h"
#include "relay/core/vasp_accounts.h"

namespace {

// Serves inbound SMTP from the listening port to the stored mail file. ThreadListenSMTPIn binds
// the port and lets AcceptConnections pass each socket to Dispatch, which starts a thread that
// ends in ServeSmtpConnection. There Transact reads one command at a time and hands it to its
// handler. The handlers share one SmtpSession: address, AUTH or MAIL FROM grant rights,
// JudgeRcptTo collects recipients under those rights, and HandleData writes envelope and message
// as one file for the inbound mail worker. Between threads only the listener counts and the
// failed-login guard are shared.
constexpr char kListenTag[] = "ThreadListenSMTPIn";
constexpr char kTag[] = "ThreadProcessConnectionSMTP";
constexpr char kThreadTag[] = "ThreadProcessConnection";
constexpr int kBacklog = 100;
constexpr uint32_t kAcceptStepMs = 1000;
constexpr uint32_t kBindRetryMs = 5000;
constexpr uint32_t kCommandTimeoutSeconds = 120;
constexpr uint32_t kDataTimeoutSeconds = 300;
constexpr uint32_t kDefaultMaxConnections = 1000;
constexpr uint32_t kDefaultMaxClientConnections = 100;
constexpr uint32_t kLoginDelayUnitMs = 5000;
constexpr int kMaxAuthEntries = 10000;
constexpr size_t kHeloMax = 149;
constexpr size_t kMailFromMax = 249;
constexpr size_t kSenderMax = 511;
constexpr char kSmtpAuthWithoutTlsKey[] = "SMTPAuthWithoutTLS";

// Failed logins per client address: 5 seconds more per failure.
FailedLoginGuard gSmtpFailures(0, kLoginDelayUnitMs);

// The setting is read at the first call and kept for the life of the process, so a change needs a
// restart. A value that reads as 0 gives 1000, and 200000 is held to 100000.
int MaxConnections() {
  static const int cap = [] {
    const uint32_t value = ParseLeadingNumber(ReadMirelKey("SMTPMaxConnections", "", 40).c_str());
    return static_cast<int>(
        std::clamp<uint32_t>(value == 0 ? kDefaultMaxConnections : value, 1, 100000));
  }();
  return cap;
}

// The client address is ignored, so the same cap applies to each client. Like the total, it is
// read once and kept.
uint32_t ClientCap(const std::string&) {
  static const uint32_t cap = [] {
    const uint32_t value =
        ParseLeadingNumber(ReadMirelKey("SMTPMaxClientConnections", "", 40).c_str());
    return std::max<uint32_t>(value == 0 ? kDefaultMaxClientConnections : value, 1);
  }();
  return cap;
}

// The listener and the connection threads must work on the same counts, so the object is fetched
// once and its reference kept.
ListenerCounts& Counts() {
  static ListenerCounts& counts = KeepListenerCounts(MaxConnections);
  return counts;
}

// Carries one accepted socket from the listener thread to its own thread. It has no destructor
// that closes the socket; ServeSmtpConnection does that.
struct AcceptedConnection {
  Socket socket = kInvalidSocket;
  std::string client;
};

void Log(const std::string& text) {
  WriteRelayDebugLog(kTag, text.c_str());
}

// The text is written to the debug log before it is sent, so a reply must not contain anything
// secret. The result is that of the send, and 0 means it failed.
int Reply(SmtpSession& session, std::string_view text) {
  Log(std::string(text));
  return SendCommand(session.connection.socket, session.connection.tls, text, true);
}

// STARTTLS is offered when the relay holds a server certificate; a login
// then waits for it unless [MIREL] `SMTPAuthWithoutTLS` keeps the old
// plain AUTH LOGIN for the peers that need it.
bool OffersStartTls() {
  return gRelaySettings.tlsServerAvailable != 0;
}

// Without a server certificate the client has no way to get TLS, so a login in clear is accepted.
// HandleAuth and EhloReply both ask here, which keeps the offer and the actual behaviour in step.
bool AuthAllowed(const SmtpSession& session) {
  if (session.connection.tls != nullptr || !OffersStartTls()) return true;
  return ParseBoolSetting(ReadMirelKey(kSmtpAuthWithoutTlsKey, "No", 40).c_str()) != 0;
}

// A "-" after the code announces another line and a blank marks the last, so "250 HELP" has to
// stay at the end. Once TLS runs, STARTTLS is no longer offered.
std::string EhloReply(const SmtpSession& session) {
  std::string reply = "250-Ok\r\n";
  if (OffersStartTls() && session.connection.tls == nullptr) reply += "250-STARTTLS\r\n";
  if (AuthAllowed(session)) reply += "250-AUTH LOGIN\r\n";
  return reply + "250 HELP";
}

// An empty list means no restriction. The sender entries in HandleMail treat an empty list the
// other way round.
bool AddressAllowed(const std::string& list, const std::string& client) {
  return list.empty() || MatchIPAddressList(client.c_str(), list.c_str()) != 0;
}

void BecomeApplication(SmtpSession& session, const VaspAccount& account, const std::string& name) {
  session.authorised = true;
  session.applicationConnection = true;
  session.envelopeSender = account.sender.substr(0, kSenderMax);
  session.forcedSender = account.forceSender;
  // The "VASP:" in front keeps applications apart from SMS accounts of the same name. `name` may
  // be `session.userName` itself, as in LoginAccount; this works because the right side is
  // complete before it is assigned.
  session.userName = "VASP:" + name;
}

// The application account the client address names, when it has no
// password and may send by SMTP.
bool TryAddressAccount(SmtpSession& session) {
  const VaspAccount account = FindVaspAccount(session.client);
  // An account that has a password is not granted by address alone; its client has to use AUTH.
  if (!account.found || !account.password.empty() || !account.smtpInbound) return false;
  BecomeApplication(session, account, session.client);
  return true;
}

bool CheckAuthEntries(const char* section, std::string_view address, std::string* sender) {
  ProfileReadScope scope;
  // The first matching entry wins and the first empty one ends the search, so the numbering must
  // have no gaps.
  for (int n = 1; n <= kMaxAuthEntries; ++n) {
    char key[32];
    std::snprintf(key, sizeof key, "User%d", n);
    const std::string entry = ReadSettingText(SettingsFile::kMirel, section, key, "", 500);
    if (entry.empty()) return false;
    const size_t comma = entry.find(',');
    if (!CheckPatternMatch(std::string_view(entry).substr(0, comma), address)) continue;
    if (sender != nullptr)
      *sender = comma == std::string::npos ? std::string() : SkipBlanks(entry.c_str() + comma + 1);
    return true;
  }
  return false;
}

// One line of the dialogue: blanks in front skipped, cut at its first
// control character.  False when none came in time.
bool ReadCommandLine(SmtpSession& session, std::string& line) {
  std::string raw;
  if (WaitForResponsePOP3(session.connection, raw, kCommandTimeoutSeconds) == 0) return false;
  line = SkipBlanks(raw.c_str());
  TrimAtControlChar(line);
  return true;
}

std::string DecodeBase64Line(const std::string& text) {
  return Base64Decode(text.c_str());
}

// Runs when an AUTH LOGIN begins, so rights granted earlier by address or sender do not carry over
// into it. If the login then fails, the session is left without them.
void ClearLogin(SmtpSession& session) {
  session.userName.clear();
  session.password.clear();
  session.authorised = false;
  session.applicationConnection = false;
  session.authorisedBySender = false;
  session.smsOnly = false;
  session.forcedSender = false;
}

bool LoginAccount(SmtpSession& session) {
  const VaspAccount application = FindVaspAccount(session.userName);
  // A name that belongs to an application is judged by that application first, and on a mismatch
  // only an SMS account of that name can still succeed.
  if (application.found) {
    if (application.smtpInbound && SecretsEqual(application.password, session.password) &&
        AddressAllowed(application.addresses, session.client)) {
      BecomeApplication(session, application, session.userName);
      return true;
    }
  } else {
    // The name is no application's, but the client address may be one without a password. Such a
    // client had its rights from the start of the connection and lost them in ClearLogin; this
    // gives them back.
    const VaspAccount byAddress = FindVaspAccount(session.client);
    if (byAddress.found && byAddress.password.empty() && byAddress.smtpInbound) {
      BecomeApplication(session, byAddress, session.client);
      return true;
    }
  }
  SmsAccountRecord account;
  // The length is tested before the name goes to the lookup.
  if (session.userName.empty() || session.userName.size() > kSmsAccountNameMax ||
      LoadSmsAccountRecord(session.userName.c_str(), account) != 1)
    return false;
  if (account.SmtpLoginAllowed() == 0 || !SecretsEqual(account.Password(), session.password) ||
      !AddressAllowed(account.AllowedClientAddresses(), session.client))
    return false;
  session.authorised = true;
  // The name as stored in the account replaces the typed one, so later quota, credit and list
  // lookups use a single spelling.
  session.userName = account.AccountName();
  if (account.WebOptionsType() == kWebOptionsTextOnly) session.smsOnly = true;
  return true;
}

// AUTH.  False when the connection ends (a failed read).
bool HandleAuth(SmtpSession& session, const std::string& line) {
  // This refusal and the one for an unknown mechanism come before ClearLogin, so the rights the
  // session already has stay untouched.
  if (!AuthAllowed(session)) {
    Reply(session, "538 Encryption required for requested authentication mechanism");
    return true;
  }
  std::string rest = SkipBlanks(line.c_str() + 4);
  if (StartsWithNoCase(rest, "LOGIN") == 0) {
    Reply(session, "504 Unrecognised authentication type");
    return true;
  }
  ClearLogin(session);
  const std::string initial = SkipBlanks(rest.c_str() + 5);
  std::string answer;
  // The user name may come on the AUTH line itself: "AUTH LOGIN dXNlcg==" gives "user" and skips
  // the first prompt. The password is prompted for in either case.
  if (!initial.empty()) {
    session.userName = DecodeBase64Line(initial);
  } else {
    Reply(session, "334 " + Base64Encode("Username:"));
    if (!ReadCommandLine(session, answer)) return false;
    session.userName = DecodeBase64Line(answer);
  }
  Reply(session, "334 " + Base64Encode("Password:"));
  if (!ReadCommandLine(session, answer)) return false;
  session.password = DecodeBase64Line(answer);
  if (LoginAccount(session)) {
    // A successful login wipes the failures counted for this address, so earlier typing errors do
    // not slow the client down later.
    gSmtpFailures.Forget(session.client);
    Log("Login accepted");
    Reply(session, "235 Ok");
    return true;
  }
  Log("Login failed");
  // The delay comes before the 535 is sent, so the client learns of the failure only after it. The
  // count belongs to the address and not to the connection; reconnecting does not reset it.
  gSmtpFailures.DelayFailure(session.client, gRelayStopFlag);
  session.userName.clear();
  session.password.clear();
  Reply(session, "535 Authentication Failed");
  return true;
}

void HandleMail(SmtpSession& session, const std::string& line) {
  std::string argument = SkipBlanks(line.c_str() + 10);
  // The raw argument is kept, cut to 249 characters, for the stored envelope. The address part is
  // taken from the cut text.
  session.mailFromArgument = argument.substr(0, kMailFromMax);
  const std::string address = ExtractEMailAddress(session.mailFromArgument).substr(0, kSenderMax);
  // An application with a forced sender keeps the one from its account, whatever MAIL FROM says.
  if (!session.forcedSender) session.envelopeSender = address;
  // A sender entry authorises only a connection from an address allowed to
  // use them: MAIL FROM is not verified, and anyone can write any sender.
  if (!session.authorised && !address.empty()) {
    // An empty list honours no sender entry at all, so the feature is off until addresses are
    // configured.
    const std::string allowed = ReadMirelKey("AuthEMailIPAddressList", "", 1024);
    if (!allowed.empty() && MatchIPAddressList(session.client.c_str(), allowed.c_str()) != 0) {
      std::string sender;
      // The SMS section is asked first. A sender found only there is limited to SMS recipients;
      // one found in both sections is not, and the override of the SMS entry goes before the
      // general one.
      if (CheckAuthEMailSMS(address, &sender)) {
        session.authorised = session.authorisedBySender = true;
        if (!sender.empty()) session.senderOverride = sender;
        std::string general;
        if (CheckAuthEMail(address, &general)) {
          if (session.senderOverride.empty()) session.senderOverride = general;
        } else {
          session.smsOnly = true;
        }
      } else if (CheckAuthEMail(address, &sender)) {
        session.authorised = session.authorisedBySender = true;
        session.senderOverride = sender;
      }
    } else if (CheckAuthEMailSMS(address, nullptr) || CheckAuthEMail(address, nullptr)) {
      // Only the log tells of the match. The client still gets 250, and its rights at RCPT TO
      // remain those of an unauthorised sender.
      Log("Sender " + address + " matches a sender entry; not honoured from " + session.client);
    }
  }
  Reply(session, "250 Ok");
}

// Builds the header lines put in front of the message. There is no empty line at the end, so the
// message's own header continues the same block. The client cannot add to the X-MIREL lines,
// because UnstuffMessageData drops those found in its header.
std::string BuildEnvelope(const SmtpSession& session) {
  std::string text = "Received: from " + session.heloName + " [" + session.client + "] (" +
                     session.mailFromArgument + ") by " + GetRelayHostName() + "; " +
                     FormatRFC822Date() + "\r\n";
  for (const std::string& recipient : session.recipients)
    text += "X-MIREL-RCPT-TO: " + recipient + "\r\n";
  if (session.authorised && !session.userName.empty())
    text += "X-MIREL-Auth-User: " + session.userName + "\r\n";
  if (!session.senderOverride.empty())
    text += "X-MIREL-Sender-Override: " + session.senderOverride + "\r\n";
  text += "X-MIREL-Received-From: " + session.client + "\r\n";
  if (!session.mailFromArgument.empty())
    text += "X-MIREL-ENV-MAIL-FROM: " + session.mailFromArgument + "\r\n";
  return text;
}

// DATA.  False when the connection ends.
bool HandleData(SmtpSession& session) {
  // Tested before the 354 is sent, so the client does not transmit a message that has nowhere to
  // go.
  if (session.recipients.empty()) {
    Reply(session, "503 Invalid sequence, no recipients (RCPT TO) specified");
    return true;
  }
  // The copy is added only after the test for recipients, so it cannot stand in for a missing RCPT
  // TO. It also comes after the account checks, which therefore do not count it.
  std::string bcc = ReadMirelKey("AutoBCC", "", 500);
  TrimTrailingBlanks(bcc);
  if (!bcc.empty() && session.recipients.size() < kMaxSmtpRecipients)
    session.recipients.push_back("BCC: " + bcc);
  Reply(session, "354 Ok, end with \".\" on a new line...");
  std::string data;
  bool oversized = false;
  if (WaitForResponseMultiLinePOP3(session.connection, data, kDataTimeoutSeconds, true,
                                   &oversized) == 0)
    return false;
  // An oversized message is refused but the dialogue goes on, and nothing is written.
  if (oversized) {
    RelayDebugLog(kTag, "Message larger than %lu bytes refused",
                  static_cast<unsigned long>(kMailDataLimit));
    Reply(session, "552 Message size exceeds fixed maximum message size");
  } else {
    RelayDebugLog(kTag, "Message received %lu bytes ... processing ...",
                  static_cast<unsigned long>(data.size()));
    const std::string text = BuildEnvelope(session) + UnstuffMessageData(data);
    std::string name;
    // The 250 is sent only once the file is written, since from then on the client may forget the
    // message. A failure to write gets a 4xx reply, which in SMTP invites another attempt.
    if (WriteRandomNameFile(name, GetMirelInDirectory(), kMailFileExtension, text) != 1) {
      Reply(session, "451 Insufficient Memory");
    } else {
      Log("Stored " + name);
      Reply(session, "250 Message Accepted");
    }
  }
  session.envelopeSender.clear();
  // Recipients go whether or not the message was stored, so the next message on this connection
  // starts with none, while a login stays valid.
  session.recipients.clear();
  return true;
}

// What the client address alone authorises.
void AuthoriseByAddress(SmtpSession& session) {
  // The list must also be non-empty to grant anything here, so a relay without a configured list
  // does not authorise its clients through it.
  if (CheckSMTPIPAddressList(session.client.c_str()) != 0 &&
      !gRelaySettings.smtpIPAddressList.empty()) {
    // No user name is set. Such a session may send to plain numbers, but JudgeRcptTo does not
    // relay foreign addresses for it.
    session.authorised = true;
  } else {
    TryAddressAccount(session);
  }
}

// STARTTLS.  False when the connection ends (the handshake failed).  After
// it the dialogue starts again: what the client said and was granted in
// clear is forgotten.
bool HandleStartTls(SmtpSession& session, const std::string& line) {
  if (!OffersStartTls()) {
    Reply(session, "500 Unknown command");
    return true;
  }
  if (session.connection.tls != nullptr) {
    Reply(session, "503 TLS already active");
    return true;
  }
  if (*SkipBlanks(line.c_str() + 8) != '\0') {
    Reply(session, "501 Syntax error (no parameters allowed)");
    return true;
  }
  // This reply still goes out in clear, and the client starts its handshake only after reading it.
  // The order of the reply and StartTlsAsServer must not change.
  if (Reply(session, "220 Ready to start TLS") == 0) return false;
  std::string note;
  if (StartTlsAsServer(session.connection, note) == 0) {
    Log("TLS handshake failed: " + note);
    return false;
  }
  Log("TLS started: " + note);
  SmtpSession fresh;
  // Only the connection and the peer address move to the new session. A field added to SmtpSession
  // falls back to its default here unless it is moved as well.
  fresh.connection = std::move(session.connection);
  fresh.client = std::move(session.client);
  session = std::move(fresh);
  // Rights by address depend on nothing said in clear, so they are worked out again; a login has
  // to be repeated.
  AuthoriseByAddress(session);
  return true;
}

void Transact(SmtpSession& session) {
  Reply(session, "220 SMTP Ready");
  AuthoriseByAddress(session);
  std::string line;
  // The loop ends when the relay stops or no line comes in time; QUIT and a handler that returns
  // false leave the function directly.
  while (!IsRelayStopping() && ReadCommandLine(session, line)) {
    // An AUTH line can carry the user name, so the log gets a placeholder. The answers to the
    // prompts are read inside HandleAuth and do not pass through here.
    const bool secret = StartsWithNoCase(line, "AUTH") != 0;
    Log(secret ? std::string("AUTH ...") : line);
    if (StartsWithNoCase(line, "HELO") != 0 || StartsWithNoCase(line, "EHLO") != 0) {
      // Commands are recognised by their beginning, and the fixed offsets, 4 here and 8 for "RCPT
      // TO:", are the lengths of those words.
      session.heloName = std::string(SkipBlanks(line.c_str() + 4)).substr(0, kHeloMax);
      Reply(session, StartsWithNoCase(line, "EHLO") != 0 ? EhloReply(session) : "250 Ok");
    } else if (StartsWithNoCase(line, "STARTTLS") != 0) {
      if (!HandleStartTls(session, line)) return;
    } else if (secret) {
      if (!HandleAuth(session, line)) return;
    } else if (StartsWithNoCase(line, "MAIL FROM:") != 0) {
      HandleMail(session, line);
    } else if (StartsWithNoCase(line, "RCPT TO:") != 0) {
      Reply(session, JudgeRcptTo(session, SkipBlanks(line.c_str() + 8)));
    } else if (StartsWithNoCase(line, "DATA") != 0) {
      if (!HandleData(session)) return;
    } else if (StartsWithNoCase(line, "VRFY") != 0) {
      Reply(session, "252 Argument not checked");
    } else if (StartsWithNoCase(line, "HELP") != 0) {
      Reply(session, "250 Help?!?! You're asking the wrong guy.");
    } else if (StartsWithNoCase(line, "NOOP") != 0) {
      Reply(session, "250 Ok, thanks for wasting my time.");
    } else if (StartsWithNoCase(line, "RSET") != 0) {
      session.envelopeSender.clear();
      session.recipients.clear();
      session.senderOverride.clear();
      session.smsOnly = false;
      // Rights that came from a sender entry belong to the MAIL FROM now withdrawn and go with it.
      // Those from a login or the client address stay.
      if (session.authorisedBySender)
        session.authorised = session.applicationConnection = session.authorisedBySender = false;
      Reply(session, "250 Ok");
    } else if (StartsWithNoCase(line, "QUIT") != 0) {
      Reply(session, "221 Goodbye");
      return;
    } else {
      Reply(session, "500 Unknown command");
    }
  }
}

void ThreadProcessConnectionSMTPInner(AcceptedConnection& connection) {
  BeginRelayThread(kThreadTag);
  ServeSmtpConnection(connection.socket, connection.client);
  EndRelayThread(kThreadTag);
  // The counts are given back only after the connection has been served and closed, once for each
  // thread. The client text is still needed here, so the connection object must outlive this call.
  Counts().clients.Release(connection.client);
  Counts().slots.Release();
}

void ThreadProcessConnectionSMTP(void* argument) {
  // Takes over the object that Dispatch let go of and frees it when the thread function returns.
  std::unique_ptr<AcceptedConnection> connection(static_cast<AcceptedConnection*>(argument));
  ThreadProcessConnectionSMTPInner(*connection);
}

int Dispatch(Socket accepted, const std::string& client) {
  auto connection = std::make_unique<AcceptedConnection>();
  connection->socket = accepted;
  connection->client = client;
  // Ownership is let go before the thread starts, because the new thread may finish and free the
  // object at once. After a successful start `handed` must not be touched.
  AcceptedConnection* handed = connection.release();
  if (StartWorkerThread(ThreadProcessConnectionSMTP, handed) != 0) return 1;
  // No thread took the object, so it is freed here. Result 0 tells the caller so.
  std::unique_ptr<AcceptedConnection>(handed).reset();
  return 0;
}

void WriteLogLine(const char* tag, const char* text) {
  WriteRelayDebugLog(tag, text);
}

uint16_t ReadSmtpPort() {
  const uint32_t value = ParseLeadingNumber(ReadMirelKey("SMTPPort", "25", 40).c_str());
  // A port that does not fit 16 bits falls back to the default: 70000 gives 25 and not its lower
  // 16 bits, 4464.
  return value == 0 || value > 0xFFFF ? 25 : static_cast<uint16_t>(value);
}

}  // namespace

void TrimAtControlChar(std::string& text) {
  for (size_t i = 0; i < text.size(); ++i)
    if (static_cast<unsigned char>(text[i]) < 0x20) {
      text.erase(i);
      return;
    }
}

bool CheckAuthEMail(std::string_view address, std::string* sender) {
  return CheckAuthEntries("AuthEMail", address, sender);
}

bool CheckAuthEMailSMS(std::string_view address, std::string* sender) {
  return CheckAuthEntries("AuthEMailSMS", address, sender);
}

std::string UnstuffMessageData(std::string_view data) {
  std::string out;
  // Lines ended by a bare LF grow by one byte each, so a little room is added to spare a
  // reallocation.
  out.reserve(data.size() + data.size() / 50);
  bool header = true;
  bool droppingHeader = false;
  while (!data.empty()) {
    const size_t lf = data.find('\n');
    std::string_view line = data.substr(0, lf);
    data = lf == std::string_view::npos ? std::string_view() : data.substr(lf + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // The doubled dot of the transfer is undone: "..abc" becomes ".abc". Doing it before the
    // header test means that ".X-MIREL-Auth-User:" is recognised and dropped too.
    if (!line.empty() && line[0] == '.') line.remove_prefix(1);
    if (header) {
      // The first empty line ends the header. Lines beginning with "X-MIREL" in the body are text
      // and stay.
      if (line.empty()) {
        header = false;
      } else if (line[0] == ' ' || line[0] == '\t') {
        // A continuation line shares the fate of the header line it belongs to; kept alone, it
        // would attach itself to the line before.
        if (droppingHeader) continue;
      } else {
        droppingHeader = StartsWithNoCase(line, "X-MIREL") != 0;
        if (droppingHeader) continue;
      }
    }
    out += line;
    // Whatever ended the line before, CR LF ends it now: "a\nb" becomes "a\r\nb\r\n".
    out += "\r\n";
  }
  return out;
}

void ServeSmtpConnection(Socket s, const std::string& client) {
  SmtpSession session;
  session.connection.socket = s;
  session.client = client;
  RelayDebugLog(kTag, "Processing SMTP connection from %s...", client.c_str());
  Transact(session);
  // TLS is ended while the socket is still open, and the socket is closed after that.
  EndMailTls(session.connection);
  CloseSocketAfterDrain(s);
  WriteRelayDebugLog(kTag, "Closing SMTP Connection");
}

void ThreadListenSMTPIn(void*) {
  BeginRelayThread(kListenTag);
  bool reported = false;
  Socket listener = kInvalidSocket;
  uint16_t port = 25;
  while (!IsRelayStopping()) {
    // Read again on each attempt, so a corrected port is picked up within about 5 seconds without
    // a restart.
    port = ReadSmtpPort();
    int stage = 0;
    int error = 0;
    listener = TcpListen(GetBindAddress(), port, kBacklog, &stage, &error);
    if (listener != kInvalidSocket) break;
    // The alert is raised once, not at each retry, while the status byte is set every time.
    if (!reported) {
      reported = true;
      char text[256];
      std::snprintf(text, sizeof text, "%s service unable to allocate port %u for SMTP server.",
                    gBaseSettings.productTitle.c_str(), static_cast<unsigned>(port));
      ReportServiceEvent(kAlertError, text);
      WriteRelayDebugLog(kListenTag, text);
    }
    SetRelayStatusByte(kRelayStatusSmtpPortFailed, 1);
    SleepUnlessRelayStopping(kBindRetryMs);
  }
  if (listener != kInvalidSocket) {
    // The handle is published before the stop flag is tested again. A stop that arrives in between
    // is then seen either by the test or by whoever finds the handle here.
    gRelayListeners.smtp.store(listener);
    SetRelayStatusByte(kRelayStatusSmtpPortFailed, 0);
    SetRelayStatusByte(kRelayStatusSmtpListening, 1);
    RelayDebugLog(kListenTag, "Quor MIREL SMTP server started on port number %u",
                  static_cast<unsigned>(SocketLocalPort(listener)));
    if (IsRelayStopping()) {
      // The exchange hands the socket to one taker only. If it was taken already, kInvalidSocket
      // comes back and nothing is closed twice.
      const Socket left = gRelayListeners.smtp.exchange(kInvalidSocket);
      if (left != kInvalidSocket) CloseSocket(left);
    } else {
      ListenerRules rules;
      rules.realm = kListenTag;
      rules.stopping = IsRelayStopping;
      rules.counts = &Counts();
      rules.clientCap = ClientCap;
      rules.acceptStepMs = kAcceptStepMs;
      rules.log = WriteLogLine;
      rules.dispatch = Dispatch;
      AcceptConnections(listener, rules);
    }
  }
  EndRelayThread(kListenTag);
}

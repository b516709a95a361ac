// The outbound mail workers and the SMTP client dialogue.
#include "relay/connections/smtp_out.h"

#include <cstdio>
#include <ctime>

#include "core/accounts/sms_account_record.h"
#include "core/base/base64.h"
#include "core/base/data_dirs.h"
#include "core/base/settings_keys.h"
#include "core/base/socket_utils.h"
#include "core/base/text_utils.h"
#include "core/queue/alerts.h"
#include "core/queue/queue_claim.h"
#include "core/queue/queue_file.h"
#include "core/queue/queue_scan.h"
#include "outside/ardent/ardent.h"
#include "outside/halden/halden.h"
#include "platform/clock.h"
#include "platform/file_names.h"
#include "platform/shared_file.h"
#include "platform/sockets.h"
#include "relay/connections/dns_mx.h"
#include "relay/connections/mail_sockets.h"
#include "relay/connections/mail_threads.h"
#include "relay/connections/smtp_server.h"
#include "relay/connections/vasp_out_settings.h"
#include "relay/core/addressing.h"
#include "relay/core/relay_files.h"
#include "relay/core/relay_logs.h"
#include "relay/core/relay_settings.h"
#include "relay/core/relay_threads.h"

namespace {

// Delivers the mails waiting in a queue directory to their recipients over SMTP, once per
// recipient, and retries those that fail. The worker thread runs passes over the directory; a pass
// claims each ".RFC", chooses a route for each address still listed, and holds the SMTP dialogue
// with the server found. Progress lives in an ".INI" beside the mail: the addresses still to be
// served, the retry count and the times of the first and the last attempt. That list has to be on
// disk before the first delivery, and it must outlive the mail file, because a mail without a list
// counts as new.
constexpr char kTag[] = "ThreadRouteSMTPOut";
constexpr char kRecipients[] = "Recipients";
constexpr char kRouting[] = "Routing";
constexpr uint32_t kNamedGreetingSeconds = 300;
constexpr uint32_t kMxGreetingSeconds = 120;
constexpr uint32_t kReplySeconds = 120;
constexpr uint32_t kQuitSeconds = 10;
constexpr uint32_t kConnectMs = 30000;
constexpr unsigned kRecipientsBufferSize = 262144;
constexpr size_t kSendPiece = 16384;
// Age and attempts must both be exceeded before a mail is given up. The waits between attempts add
// up to only 55 minutes by the 11th failure (1 + 2 + ... + 10), so in a steady run the day
// decides; the count protects a mail that was hardly tried because the relay was down.
constexpr uint32_t kFinalAgeMinutes = 1440;
constexpr uint32_t kFinalAttempts = 10;
constexpr uint32_t kMaxRetryWaitMinutes = 15;
constexpr int kMxDepth = 20;
constexpr uint32_t kMxTimeoutSeconds = 120;

// kTemporary keeps the recipient on the list for a later pass. kPermanent takes it off and sends
// the error notice, so it may be returned only when another attempt is pointless.
enum class Outcome { kDelivered, kTemporary, kPermanent };

constexpr char kRelayHostVerifyKey[] = "RelayHostSSLVerifyPeer";

// A login, and whether the server's certificate is checked when it offers
// STARTTLS.
struct Login {
  std::string user;
  std::string password;
  // Checking is the default, so a login built without any setting read still verifies the server.
  bool verifyPeer = true;
};

// Only a "No" turns the check off: a missing or empty value keeps it.
bool VerifyUnlessNo(const std::string& value) {
  return value.empty() || ParseBoolSetting(value.c_str()) != 0;
}

void Log(const std::string& text) {
  WriteRelayDebugLog(kTag, text.c_str());
}

// `secret` keeps the line out of the log. The login lines need it, since Base64 is readable by
// anyone who decodes it.
bool Send(MailConnection& c, std::string_view line, bool secret = false) {
  if (!secret) Log(std::string(line));
  return SendCommand(c.socket, c.tls, line, true) != 0;
}

// One reply; logged.  `permanent` set when it failed with a "5".
bool Await(MailConnection& c, uint32_t seconds, bool* permanent = nullptr) {
  std::string reply;
  const int ok = WaitForResponseSMTP(c, reply, seconds);
  TrimTrailingBlanks(reply);
  Log(reply);
  // A reply "550 ..." is permanent, "451 ..." is not. A timeout or a lost peer that leaves the
  // reply empty is not permanent either, so network trouble leads to a retry.
  if (permanent != nullptr) *permanent = ok == 0 && !reply.empty() && reply[0] == '5';
  return ok != 0;
}

// The dialogue after a positive greeting with the server `host`.  A login
// goes over STARTTLS when the server offers it, and never in clear to one
// that offered it and failed it.
Outcome Converse(MailConnection& c, const std::string& host, const Login* login,
                 const std::string& sender, const std::string& recipient, const std::string& data) {
  const std::string name = GetSmtpHostName();
  if (login == nullptr) {
    // Without a login the plain HELO is used, so this path never starts TLS.
    if (!Send(c, "HELO " + name) || !Await(c, kReplySeconds)) return Outcome::kTemporary;
  } else {
    std::string reply;
    if (EhloWithStartTls(c, name, host, login->verifyPeer, kReplySeconds, reply, kTag) ==
        MailTls::kFailed)
      return Outcome::kTemporary;
    // No permanent flag is taken during the login: even a "5" reply to a wrong password is
    // temporary. The fault lies in the settings, not with the recipient, and the mail stays queued
    // while they are corrected.
    if (!Send(c, "AUTH LOGIN") || !Await(c, kReplySeconds)) return Outcome::kTemporary;
    if (!Send(c, Base64Encode(login->user), true) || !Await(c, kReplySeconds))
      return Outcome::kTemporary;
    if (!Send(c, Base64Encode(login->password), true) || !Await(c, kReplySeconds))
      return Outcome::kTemporary;
  }
  // Stays false when a Send fails, so a broken connection gives kTemporary; only a "5" reply from
  // here on gives kPermanent.
  bool permanent = false;
  if (!Send(c, "MAIL FROM:<" + sender + ">") || !Await(c, kReplySeconds, &permanent))
    return permanent ? Outcome::kPermanent : Outcome::kTemporary;
  if (!Send(c, "RCPT TO:<" + recipient + ">") || !Await(c, kReplySeconds, &permanent)) {
    if (permanent) Log("Recipient rejected");
    return permanent ? Outcome::kPermanent : Outcome::kTemporary;
  }
  if (!Send(c, "DATA") || !Await(c, kReplySeconds, &permanent))
    return permanent ? Outcome::kPermanent : Outcome::kTemporary;
  // `data` already ends with the line holding the single dot, so the server's verdict can be
  // awaited right after the last piece. 40000 bytes go out as 16384, 16384 and 7232. The socket is
  // checked after each piece to avoid pushing a long mail at a lost peer.
  for (size_t at = 0; at < data.size(); at += kSendPiece) {
    const size_t piece = std::min(kSendPiece, data.size() - at);
    if (SendData(c.socket, c.tls, data.data() + at, piece) == 0 || IsSocketAlive(c.socket) == 0)
      return Outcome::kTemporary;
  }
  if (!Await(c, kReplySeconds, &permanent))
    return permanent ? Outcome::kPermanent : Outcome::kTemporary;
  // The server has accepted the mail by now, so the result of QUIT is ignored: treating a missing
  // answer as a failure would send the mail a second time.
  if (Send(c, "QUIT")) Await(c, kQuitSeconds);
  return Outcome::kDelivered;
}

// A named server ("host" or "host:port").
Outcome DeliverToServer(const std::string& target, const Login* login, const std::string& sender,
                        const std::string& recipient, const std::string& data) {
  std::string host;
  int port = 25;
  SplitHostPort(target, host, port);
  // A port outside 1 to 65535 falls back to 25, which also keeps the cast to 16 bits below from
  // cutting it: 65561 would otherwise turn into 25 only by chance, and 65537 into 1.
  if (port <= 0 || port > 0xFFFF) port = 25;
  Socket s = CreateTcpSocket();
  if (s == kInvalidSocket) return Outcome::kTemporary;
  BindSocketToPort(s, 0);
  Outcome outcome = Outcome::kTemporary;
  if (InetServerConnect(&s, host, static_cast<uint16_t>(port), kConnectMs) == 0) {
    MailConnection c{s, {}};
    if (Await(c, kNamedGreetingSeconds))
      outcome = Converse(c, host, login, sender, recipient, data);
    // TLS is ended while the socket is still open. The call is made whether or not Converse
    // started TLS, or even ran.
    EndMailTls(c);
    CloseSocketAfterDrain(s);
  } else {
    Log("Could not connect to " + target);
    CloseSocket(s);
  }
  return outcome;
}

// One mail exchanger: connected and greeted, then the dialogue.  Result
// false when it did not greet (the next one is tried).
bool TryExchanger(const std::string& host, const std::string& sender, const std::string& recipient,
                  const std::string& data, Outcome& outcome) {
  Socket s = CreateTcpSocket();
  if (s == kInvalidSocket) return false;
  if (InetServerConnect(&s, host, 25, kConnectMs) != 0) {
    Log("Could not connect to " + host);
    CloseSocket(s);
    return false;
  }
  MailConnection c{s, {}};
  const bool greeted = Await(c, kMxGreetingSeconds);
  // `outcome` is written only after a greeting. Once greeted, the result is true even when the
  // dialogue fails, so a refusal by one exchanger is final for this pass and is not put to the
  // next one.
  if (greeted) outcome = Converse(c, host, nullptr, sender, recipient, data);
  CloseSocketAfterDrain(s);
  return greeted;
}

// Asks the configured DNS servers in turn until one leads to a mail exchanger that greets. If none
// of the hosts named by one DNS server greets, the next DNS server is asked and its hosts are
// tried, which may be the same ones again. When nobody greets, the result is temporary.
Outcome DeliverByMx(const std::string& domain, const std::string& sender,
                    const std::string& recipient, const std::string& data) {
  std::vector<std::string> servers;
  if (GetDNSServerList(servers) == 0) {
    Log("No DNS server configured");
    return Outcome::kTemporary;
  }
  Outcome outcome = Outcome::kTemporary;
  for (const std::string& server : servers) {
    if (IsRelayStopping()) break;
    std::vector<MxResult> mx;
    const int result = LookupMXRecords(domain, server, mx, kMxDepth, kMxTimeoutSeconds);
    if (result == -1) {
      // The domain does not exist: no server will ever take the mail.
      Log("Domain " + domain + " does not exist");
      return Outcome::kPermanent;
    }
    if (result != 0 || mx.empty()) {
      // With a failed lookup or no MX record the domain name itself is tried as the mail host, as
      // SMTP provides for domains without MX records.
      if (TryExchanger(domain, sender, recipient, data, outcome)) return outcome;
      continue;
    }
    for (const MxResult& exchanger : mx) {
      if (IsRelayStopping()) break;
      if (TryExchanger(exchanger.host, sender, recipient, data, outcome)) return outcome;
    }
  }
  return Outcome::kTemporary;
}

// True when the address is in the relay's own domain and its local part names an account that may
// log in over SMTP. Without a configured domain no address is local. The length is checked before
// the name is used for the account lookup.
bool IsLocalSmtpAccount(const std::string& recipient) {
  const size_t at = recipient.rfind('@');
  const std::string domain = GetDomainName();
  if (at == std::string::npos || domain.empty() || !EqualsNoCase(recipient.substr(at + 1), domain))
    return false;
  const std::string local = recipient.substr(0, at);
  SmsAccountRecord account;
  return local.size() <= kSmsAccountNameMax && LoadSmsAccountRecord(local.c_str(), account) == 1 &&
         account.SmtpLoginAllowed() != 0;
}

// Chooses the route for one recipient; the first match wins: a local account, the server named in
// the mail's route header, the configured relay host, then the MX records of the recipient's
// domain. The order matters, since a local recipient stays local even when the mail carries a
// route or a relay host is set.
Outcome Deliver(const OutboundMailHeader& header, const std::string& recipient,
                const std::string& data) {
  if (IsLocalSmtpAccount(recipient)) {
    // A local recipient is served through the relay's own SMTP port, without a login. Loopback
    // stands in when `IPAddress` is not a dotted address, for instance when it is unset.
    std::string address = ReadMirelKey("IPAddress", "", 100);
    if (IsDottedIPAddress(address) == 0) address = "127.0.0.1";
    return DeliverToServer(address + ":" + ReadMirelKey("SMTPPort", "25", 40), nullptr,
                           header.sender, recipient, data);
  }
  if (!header.routeServer.empty()) {
    Login login;
    if (!header.routeConnection.empty()) {
      VaspOutSettings settings;
      // If the connection's settings do not load, the user name stays empty and the mail goes to
      // the route server without a login.
      if (LoadVaspOutSettings(header.routeConnection, settings) == 1) {
        login.user = settings.userName;
        login.password = settings.password;
        login.verifyPeer = VerifyUnlessNo(ReadVaspIniKey(kVaspOutTree, header.routeConnection,
                                                         kVaspSection, "SSLVerifyPeer", "", 40));
      }
    }
    return DeliverToServer(header.routeServer, login.user.empty() ? nullptr : &login, header.sender,
                           recipient, data);
  }
  const std::string relayHost = ReadMirelKey("RelayHost", "", 250);
  if (!relayHost.empty()) {
    const Login login{ReadMirelKey("RelayHostUsername", "", 101),
                      ReadMirelKey("RelayHostPassword", "", 101),
                      VerifyUnlessNo(ReadMirelKey(kRelayHostVerifyKey, "", 40))};
    return DeliverToServer(relayHost, login.user.empty() ? nullptr : &login, header.sender,
                           recipient, data);
  }
  const size_t at = recipient.rfind('@');
  // An address without "@" is taken to belong to the relay's own domain.
  const std::string domain = at == std::string::npos ? GetDomainName() : recipient.substr(at + 1);
  return DeliverByMx(domain, header.sender, recipient, data);
}

// The error notice to the local MMS sender of a mail that failed for good.
void WriteErrorNotice(const OutboundMailHeader& header, const std::string& recipient) {
  std::string domain = GetDomainName();
  if (domain.empty()) domain = ReadMirelKey("HostName", "", 151);
  if (domain.empty()) domain = "unknown";
  const std::string sender = header.sender.substr(0, 500);
  const size_t at = sender.find('@');
  // A sender without a local part, or with one too long for the user record buffers, cannot be a
  // local MMS user, so no notice is written.
  if (at == std::string::npos) return;
  const std::string local = sender.substr(0, at);
  if (local.empty() || local.size() >= kMmsUserTextSize) return;
  std::string user;
  char target[kMmsUserTextSize] = {};
  unsigned char record[kMmsUserRecordSize] = {};
  // The alias is tried first and counts only if its target has a user record; otherwise the local
  // part itself must be a user. If neither is found, the notice is dropped, so it never goes to an
  // outside sender.
  if (MirelFindAlias(local.c_str(), target) != 0 && MirelFindUserRecord(target, record) != 0)
    user = target;
  else if (MirelFindUserRecord(local.c_str(), record) != 0)
    user = local;
  if (user.empty()) return;
  const std::string text =
      "X-MIREL-RCPT-TO: " + user + "\r\nTo: " + sender +
      "\r\nFrom: MMS Delivery Notification <MMS.Delivery@" + domain +
      ">\r\nSubject: ERROR: " + header.subject +
      "\r\n\r\nAn ERROR occurred routing your message to an e-mail recipient.  " +
      "The MMS message that you sent to \"" + recipient + "\" with subject \"" + header.subject +
      "\" was NOT delivered.\r\n";
  std::string name;
  // The notice is put into the incoming directory as a mail of its own and does not pass through
  // this worker's queue here.
  WriteRandomNameFile(name, GetMirelInDirectory(), kMailFileExtension, text);
}

// Swaps the three letters after the dot: "ab/12.RFC" gives "ab/12.INI". The path must end in a
// three-letter extension, which the "*.RFC" scan ensures.
std::string IniPathOf(const std::string& rfc) {
  return rfc.substr(0, rfc.size() - 3) + "INI";
}

// Reads one short value, an empty string when the key or the file is missing. The buffer limits it
// to 63 characters, enough for the counts and time stamps kept here.
std::string IniText(const std::string& ini, const char* section, const char* key) {
  char value[64] = "";
  IniFileGetProfileString(ini.c_str(), section, key, "", value, sizeof value);
  return value;
}

// [Recipients] as key=value pairs.
std::vector<std::pair<std::string, std::string>> ReadRecipients(const std::string& ini) {
  std::vector<char> buffer(kRecipientsBufferSize, '\0');
  const unsigned used = IniFileGetProfileSection(ini.c_str(), kRecipients, buffer.data(),
                                                 static_cast<unsigned>(buffer.size()));
  std::vector<std::pair<std::string, std::string>> out;
  // The section arrives as lines that each end with a zero byte: "Recip1=a@x", zero, "Recip3=b@y",
  // zero gives two pairs. Lines without "=" are skipped. Only the first "=" splits, so an address
  // may contain another one.
  std::string_view rest(buffer.data(), used);
  while (!rest.empty()) {
    const size_t end = rest.find('\0');
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    const size_t equals = line.find('=');
    if (line.empty() || equals == std::string_view::npos) continue;
    out.emplace_back(std::string(line.substr(0, equals)), std::string(line.substr(equals + 1)));
  }
  return out;
}

// An edit without a value removes the key. The numbers of the remaining keys do not change, so the
// keys read at the start of a pass stay valid while entries are removed.
bool DeleteRecipient(const std::string& ini, const std::string& key) {
  return IniFileWriteRecordBatch(ini.c_str(), {ProfileEdit{kRecipients, key, std::nullopt}}) != 0;
}

// Reads the mail through the handle of the claim. The seek to the start is needed because a new
// mail is read twice under one claim: once to make the list, once to send. On result 0 `text` may
// hold only a part and must not be used.
int ReadClaimed(QueueClaim& claim, std::string& text) {
  SharedFile& file = claim.File();
  text.clear();
  if (SeekShared(file, 0, SEEK_SET) != 0) return 0;
  char buffer[16384];
  for (;;) {
    const long got = ReadShared(file, buffer, sizeof buffer);
    if (got < 0) return 0;
    if (got == 0) return 1;
    text.append(buffer, static_cast<size_t>(got));
  }
}

std::string Stamp(const LocalTime& time) {
  char text[16];
  FormatTimeStamp(time, text);
  return text;
}

// Guards the time of the first attempt: a mail whose stamp is missing or malformed is never judged
// too old and goes on being retried.
bool Is14Digits(const std::string& text) {
  if (text.size() != 14) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

// The mail is done: the ".RFC" goes while held, then its ".INI".
void FinishMail(QueueClaim& claim, const std::string& ini) {
  const std::string rfc = claim.Path();
  claim.Complete();
  // The list goes only once the mail is really gone. If the mail could not be removed, its empty
  // list must stay, because without it the next pass would rebuild the recipients from the header
  // and send everything again.
  if (PathExists(rfc) == 0) DeleteSharedFile(ini);
}

// One ".RFC" of the pass.  Result the recipients delivered.
int ProcessMailFile(const std::string& rfc) {
  const std::string ini = IniPathOf(rfc);
  QueueClaim claim;
  // No list yet means a new mail. It is claimed before the list is made from its header, and the
  // claim is kept for the delivery below.
  if (PathExists(ini) == 0) {
    if (claim.Open(rfc) != 1) return 0;
    std::string text;
    if (ReadClaimed(claim, text) != 1) return 0;
    OutboundMailHeader header;
    ReadOutboundMailHeader(text, header);
    if (header.recipients.empty()) {
      Log("No recipients in " + rfc);
      claim.Complete();
      DeleteSharedFile(ini);
      return 0;
    }
    std::vector<ProfileEdit> edits;
    for (size_t i = 0; i < header.recipients.size(); ++i)
      edits.push_back(
          ProfileEdit{kRecipients, "Recip" + std::to_string(i + 1), header.recipients[i]});
    // If the list cannot be stored, nothing is sent: without it a later pass could not tell who
    // has already received the mail.
    if (IniFileWriteRecordBatch(ini.c_str(), edits) == 0) return 0;
  }

  // The retry gate, before the mail itself is read.
  const uint32_t retryCount = ParseLeadingNumber(IniText(ini, kRouting, "RetryCount").c_str());
  bool finalAttempt = false;
  if (retryCount > 0) {
    LocalTime last;
    ParseTimeStamp(IniText(ini, kRouting, "LastRetryTime").c_str(), last);
    const std::string firstText = IniText(ini, kRouting, "FirstAttemptTime");
    const time_t now = GetClockSeconds();
    if (Is14Digits(firstText)) {
      LocalTime first;
      ParseTimeStamp(firstText.c_str(), first);
      const time_t firstAt = FromLocalTime(first);
      // With 12 retries and a first attempt 25 hours ago this is the last attempt; with 12 retries
      // after 5 hours, or 8 retries after 25 hours, it is not.
      finalAttempt = first.year > 2000 && firstAt != -1 &&
                     now > firstAt + static_cast<time_t>(kFinalAgeMinutes) * 60 &&
                     retryCount > kFinalAttempts;
    }
    const time_t lastAt = FromLocalTime(last);
    // The wait in minutes equals the retry count, up to 15: after 3 failed passes 3 minutes, after
    // 40 still 15. A last time that cannot be converted (-1) does not hold the mail back.
    const uint32_t wait = std::min(retryCount, kMaxRetryWaitMinutes);
    if (lastAt != -1 && now < lastAt + static_cast<time_t>(wait) * 60) return 0;
  }

  // A mail that already had its list is claimed only here, after the gate, so a waiting mail costs
  // a few key reads and is not held.
  if (!claim.IsOpen() && claim.Open(rfc) != 1) return 0;
  std::string text;
  if (ReadClaimed(claim, text) != 1) return 0;
  OutboundMailHeader header;
  ReadOutboundMailHeader(text, header);
  // The addresses come from the list, not from the header, which still names those already served.
  // An empty list means that all are done but the mail was left behind.
  const auto recipients = ReadRecipients(ini);
  if (recipients.empty()) {
    FinishMail(claim, ini);
    return 0;
  }
  const std::string data = BuildOutboundData(text);
  int delivered = 0;
  for (const auto& [key, address] : recipients) {
    if (IsRelayStopping()) break;
    if (address.empty()) {
      DeleteRecipient(ini, key);
      continue;
    }
    const Outcome outcome = Deliver(header, address, data);
    if (outcome == Outcome::kDelivered) {
      // Removed right after the server accepted the mail, before the next recipient is tried, so
      // that a stop or a later failure does not send this one again.
      DeleteRecipient(ini, key);
      AddRelayCounter(kRelayCounterMmsOutSmtp, 1);
      ++delivered;
    } else if (outcome == Outcome::kPermanent || finalAttempt) {
      Log("Delivery to " + address + " failed for good");
      DeleteRecipient(ini, key);
      // Also reached by a temporary failure in the final attempt, so the sender hears of a mail
      // given up for age as well as of a refused one.
      WriteErrorNotice(header, address);
    }
  }
  // Read again from the file, because the entries in memory do not show which were removed.
  // Anything left, including recipients skipped by a stop, leads to a retry.
  if (ReadRecipients(ini).empty()) {
    FinishMail(claim, ini);
    return delivered;
  }
  RelayDebugLog(kTag, "Outbound route SMTP:  setting retry for %s",
                GetLastPathComponent(rfc).c_str());
  const std::string now = Stamp(GetClockLocalTime());
  std::vector<ProfileEdit> edits = {
      ProfileEdit{kRouting, std::string("RetryCount"), std::to_string(retryCount + 1)},
      ProfileEdit{kRouting, std::string("LastRetryTime"), now}};
  // Written once, on the first pass that leaves recipients over; overwriting it later would
  // restart the age and the mail would never be given up.
  if (IniText(ini, kRouting, "FirstAttemptTime").empty())
    edits.push_back(ProfileEdit{kRouting, std::string("FirstAttemptTime"), now});
  IniFileWriteRecordBatch(ini.c_str(), edits);
  return delivered;
}

// The header lines of `text` with their continuations joined by CR LF kept
// apart: each entry one logical line.
std::vector<std::string_view> HeaderLines(std::string_view text) {
  // A continuation line is an entry of its own that still begins with its blank, which is how
  // ReadOutboundMailHeader recognises it. The views point into `text`, so its buffer must outlive
  // them. A line of nothing but blanks ends the header.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const size_t lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    text = lf == std::string_view::npos ? std::string_view() : text.substr(lf + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    bool blank = true;
    for (char c : line)
      if (c != ' ' && c != '\t') blank = false;
    if (blank) break;
    lines.push_back(line);
  }
  return lines;
}

// A header value, blanks around it cut.  A control character ends it (a
// tab counts as a blank): no value may carry a line break into a command
// or into the notice this worker writes.
std::string ValueAfter(std::string_view line, size_t nameLength) {
  std::string raw(line.substr(nameLength));
  for (char& c : raw)
    if (c == '\t') c = ' ';
  TrimAtControlChar(raw);
  std::string value(SkipBlanks(raw.c_str()));
  TrimTrailingBlanks(value);
  return value;
}

}  // namespace

// Collects the sender, the subject, the route and the recipients from the header. The private
// recipient lines take precedence: To, Cc and Bcc are read only if there are none, so the visible
// addresses of a mail do not add recipients to an explicit list. The result is 1 even when no
// recipient is found; callers must look at `recipients`.
int ReadOutboundMailHeader(std::string_view text, OutboundMailHeader& out) {
  out = OutboundMailHeader();
  const std::vector<std::string_view> lines = HeaderLines(text);
  std::string from;
  std::string sender;
  for (const std::string_view line : lines) {
    if (StartsWithNoCase(line, "X-MIRELSMTP-RCPT-TO:") != 0) {
      const std::string value = ValueAfter(line, 20);
      if (!value.empty()) out.recipients.push_back(value);
    } else if (StartsWithNoCase(line, "From:") != 0) {
      from = ExtractEMailAddress(ValueAfter(line, 5));
    } else if (StartsWithNoCase(line, "Sender:") != 0) {
      sender = ExtractEMailAddress(ValueAfter(line, 7));
    } else if (StartsWithNoCase(line, "Subject:") != 0) {
      out.subject = ValueAfter(line, 8).substr(0, 250);
    } else if (StartsWithNoCase(line, "X-MIREL-MM4-Route-Info:") != 0) {
      const std::string value = ValueAfter(line, 23);
      std::vector<std::string> fields;
      // At most three fields, blanks around them cut: "a, mx1:2525, conn" gives the server
      // "mx1:2525" and the connection "conn"; the first field is not used. The test `at <=
      // value.size()` lets a trailing comma yield an empty last field.
      for (size_t at = 0; at <= value.size() && fields.size() < 3;) {
        const size_t comma = value.find(',', at);
        std::string field =
            value.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
        field = std::string(SkipBlanks(field.c_str())).substr(0, 100);
        TrimTrailingBlanks(field);
        fields.push_back(field);
        if (comma == std::string::npos) break;
        at = comma + 1;
      }
      if (fields.size() > 1) out.routeServer = fields[1];
      if (fields.size() > 2) out.routeConnection = fields[2];
    }
  }
  // This address goes into MAIL FROM and is also the one the error notice is meant for.
  out.sender = !sender.empty() ? sender : from;
  if (!out.recipients.empty()) return 1;
  bool continuing = false;
  for (const std::string_view line : lines) {
    std::string value;
    // An indented line counts only if the address line before it ended with a comma: "To: a@x,"
    // followed by " b@y" gives both addresses. Any other line ends the run, so continuations of,
    // say, a Subject are not taken for addresses.
    if (continuing && !line.empty() && (line[0] == ' ' || line[0] == '\t')) {
      value = ValueAfter(line, 0);
    } else if (StartsWithNoCase(line, "To:") != 0) {
      value = ValueAfter(line, 3);
    } else if (StartsWithNoCase(line, "Cc:") != 0) {
      value = ValueAfter(line, 3);
    } else if (StartsWithNoCase(line, "Bcc:") != 0) {
      value = ValueAfter(line, 4);
    } else {
      continuing = false;
      continue;
    }
    continuing = !value.empty() && value.back() == ',';
    if (continuing) value.pop_back();
    const std::string address = ExtractEMailAddress(value);
    if (!address.empty()) out.recipients.push_back(address);
  }
  return 1;
}

// Turns the stored mail into what follows DATA: private header lines removed, line ends made CR
// LF, leading dots doubled, and the closing dot line added. An empty mail still gives that last
// line.
std::string BuildOutboundData(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 64);
  bool header = true;
  bool dropping = false;
  while (!text.empty()) {
    const size_t lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    text = lf == std::string_view::npos ? std::string_view() : text.substr(lf + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (header) {
      if (line.empty()) {
        header = false;
      } else if (line[0] == ' ' || line[0] == '\t') {
        if (dropping) continue;
      } else {
        // The prefix also covers the private recipient lines, so no recipient learns of the others
        // through them. `dropping` stays set for the indented lines that follow, because a
        // continuation left behind would attach itself to the header line before it.
        dropping = StartsWithNoCase(line, "X-MIREL") != 0;
        if (dropping) continue;
      }
    }
    // The receiver takes a line with a single dot as the end of the mail and strips one leading
    // dot from others, so "." goes out as ".." and ".x" as "..x".
    if (!line.empty() && line[0] == '.') out += '.';
    out += line;
    out += "\r\n";
  }
  out += ".\r\n";
  return out;
}

std::string GetOutboundMailDir(int which) {
  // "MIRELOUT" is where the gateway's alerts go too: one name for both.
  return which == 0 ? GetMirelOutDirectory() : GetProgramDataDir() + kMm4AckMailDirName + "/";
}

// One pass: first the mails, then the lists left without a mail. A stop ends the first loop
// between two mails. The result counts recipients delivered, not mails.
int ProcessOutboundMailOnce(int which) {
  const std::string dir = GetOutboundMailDir(which);
  int delivered = 0;
  QueueScan scan;
  for (int more = QueueScanFirst(scan, dir, kQueueScanPlainSubdirs, "*.RFC");
       more && IsRelayStopping() == 0; more = QueueScanNext(scan)) {
    delivered += ProcessMailFile(scan.queueDir + scan.relativeName);
  }
  QueueScanClose(scan);
  // A list whose mail is gone.
  for (int more = QueueScanFirst(scan, dir, kQueueScanPlainSubdirs, "*.INI"); more;
       more = QueueScanNext(scan)) {
    // Such a list can remain when work ends between the removal of the mail and that of its list.
    // Left in place, it would give a later mail of the same name the old recipients and retry
    // count.
    const std::string ini = scan.queueDir + scan.relativeName;
    if (PathExists(ini.substr(0, ini.size() - 3) + "RFC") == 0) DeleteSharedFile(ini);
  }
  QueueScanClose(scan);
  return delivered;
}

void ThreadRouteSMTPOut(void* argument) {
  // The argument is a number carried in the pointer, not an address: 0 selects the outgoing
  // directory, anything else the one for MM4 acknowledgements.
  const int which = reinterpret_cast<uintptr_t>(argument) == 0 ? 0 : 1;
  BeginRelayThread(kTag);
  Log(which == 0 ? kOutboundMailDirName : kMm4AckMailDirName);
  CreateDirectoriesShared(GetOutboundMailDir(which));
  while (!IsRelayStopping()) {
    // Frequent passes are cheap, since a mail whose retry is not due is turned away in
    // ProcessMailFile before it is opened.
    ProcessOutboundMailOnce(which);
    SleepUnlessRelayStopping(1000);
  }
  EndRelayThread(kTag);
}

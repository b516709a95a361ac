// The inbound mail worker (see mail_in.h).
#include "relay/connections/mail_in.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "core/accounts/sms_account_record.h"
#include "core/base/data_dirs.h"
#include "core/base/mime_charsets.h"
#include "core/base/settings_keys.h"
#include "core/base/text_utils.h"
#include "core/mms/part_names.h"
#include "core/queue/alerts.h"
#include "core/queue/queue_claim.h"
#include "core/queue/queue_scan.h"
#include "outside/halden/halden.h"
#include "platform/clock.h"
#include "platform/file_names.h"
#include "platform/shared_file.h"
#include "relay/connections/email_names.h"
#include "relay/connections/email_to_mms.h"
#include "relay/connections/email_to_sms.h"
#include "relay/connections/mail_threads.h"
#include "relay/connections/mm4_in.h"
#include "relay/connections/smtp_recipients.h"
#include "relay/connections/smtp_server.h"
#include "relay/connections/vasp_policy.h"
#include "relay/content/text_templates.h"
#include "relay/core/addressing.h"
#include "relay/core/relay_files.h"
#include "relay/core/relay_logs.h"
#include "relay/core/relay_settings.h"
#include "relay/core/relay_threads.h"
#include "relay/core/vasp_accounts.h"

namespace {

// Polls the inbound directory for "*.RFC" mails and turns each into MMS messages, queued SMS,
// local mailbox copies and one outbound mail for remote addresses. A mail that is due and can be
// claimed is read whole, and its header is parsed line by line into an InboundMail, whose
// recipient lists decide which conversions and copies run. HeaderReader carries state from line to
// line, so the order of the header lines matters; the account rules are applied after the last
// one. When a conversion asks for another pass, the steps already done are noted in an INI
// companion so that they are not repeated, and after kMaxMailAttempts passes the mail is set aside
// as ".ERR".
constexpr char kTag[] = "ThreadRouteSMTPIn";
// Differs from kTag in the case of the last letter and is used for the two report lines, so a
// case-sensitive search of the log needs both spellings.
constexpr char kReportTag[] = "ThreadRouteSMTPIN";
constexpr char kState[] = "Inbound";
// Caps the wait between two passes: attempt 3 waits 3 minutes, attempt 20 waits 15.
constexpr uint32_t kMaxRetryWaitMinutes = 15;

// --- Reading the header ------------------------------------------------------

// One header line of `text` from `at`: its bytes without the line end, and
// the offset after the line end.
struct Line {
  std::string_view text;
  // Where to go on reading: one past the LF, or the size of the text when the last line has no LF,
  // which ends the callers' loops.
  size_t next = 0;
};

// Takes LF as the line end and drops a single CR before it, so both CR LF and bare LF mails are
// read. For "To: a\r\nCc: b" from 0 the text is "To: a" and next is 7. The view points into the
// caller's text and is valid as long as that is.
Line NextLine(std::string_view text, size_t at) {
  const size_t lf = text.find('\n', at);
  Line line;
  line.text = text.substr(at, lf == std::string_view::npos ? std::string_view::npos : lf - at);
  line.next = lf == std::string_view::npos ? text.size() : lf + 1;
  if (!line.text.empty() && line.text.back() == '\r') line.text.remove_suffix(1);
  return line;
}

// An empty line counts as blank, and so does one of spaces and tabs alone. ReadInboundMail asks
// this before it looks for continuations, so a folded line with nothing in it ends the header.
bool IsBlankLine(std::string_view line) {
  for (char c : line)
    if (c != ' ' && c != '\t') return false;
  return true;
}

// The value after a header name: blanks in front skipped, control
// characters (tabs too) made blanks so that no value carries a line break
// or a NUL anywhere, trailing blanks cut, at most `limit` characters.
std::string ValueOf(std::string_view line, size_t nameLength, size_t limit) {
  // The min keeps substr from throwing when the line is shorter than the name. nameLength counts
  // the colon; 0 means that the whole line is the value, as for continuations and decoded
  // subjects.
  std::string value(line.substr(std::min(nameLength, line.size())));
  for (char& c : value)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
  const size_t start = value.find_first_not_of(' ');
  value = start == std::string::npos ? std::string() : value.substr(start);
  TrimTrailingBlanks(value);
  if (value.size() > limit) value.resize(limit);
  return value;
}

std::string Unquoted(std::string value) {
  StripQuotes(value);
  return value;
}

bool IsTrue(const std::string& value) {
  return ParseBoolSetting(value.c_str()) != 0;
}

// The pieces of the header reading that outlive one line.
struct HeaderReader {
  InboundMail& mail;
  bool wholeFileTrusted = true;  // no SMTP "Received:" first line
  // Cleared by the first line that is neither a continuation nor an "X-MIREL" line, and not set
  // again for this mail.
  bool inEnvelope = true;        // still within the relay's leading block
  bool responseSeen = false;     // a forward or other MM4 response came before
  bool authorised = false;       // the mail came from a logged-in account or the relay
  // The recipient line a continuation may follow: 0 none, 1 envelope, 2 display.
  int continuing = 0;
};

// Drops an empty entry, and any entry once the list holds kMaxMailRecipients. The limit counts for
// each list by itself, and what goes beyond it is left out without a log line.
bool AddTo(std::vector<std::string>& list, std::string entry) {
  if (entry.empty() || list.size() >= kMaxMailRecipients) return false;
  list.push_back(std::move(entry));
  return true;
}

// Sorts one envelope address into a list by its prefix. "SMS:15551234" puts "15551234" in the SMS
// list; "WAPP:15551234" puts the number with kRouteWapPush behind it in the MMS list. An address
// with no known prefix is an MMS recipient, unless it names the system user.
void TakeEnvelopeRecipient(HeaderReader& r, std::string value) {
  InboundMail& m = r.mail;
  struct Prefix {
    const char* text;
    std::vector<std::string>* list;
    const char* suffix;
  };
  const Prefix prefixes[] = {
      {"SMS:", &m.sms, ""},
      {"LOCALEMAIL:", &m.localMailboxes, ""},
      {"REMOTEEMAIL:", &m.remote, ""},
      {"WAPP:", &m.mms, kRouteWapPush},
      {"SMSP:", &m.mms, kRouteSmsPush},
  };
  for (const Prefix& p : prefixes) {
    const size_t length = std::char_traits<char>::length(p.text);
    if (StartsWithNoCase(value, p.text) == 0) continue;
    std::string bare = value.substr(length);
    // The name later selects the mailbox directory in WriteLocalCopies, so one that
    // IsSafeAccountName refuses must not reach the list.
    if (p.list == &m.localMailboxes && IsSafeAccountName(bare) == 0) {
      RelayDebugLog(kTag, "Local mailbox %s refused", bare.c_str());
      return;
    }
    if (!bare.empty()) AddTo(*p.list, bare + p.suffix);
    return;
  }
  // Once a response type line has been read, further unprefixed addresses are not MMS recipients.
  // Prefixed ones were handled above, and those read before the type line stay until SettleHeader
  // deals with them.
  if (r.responseSeen) return;
  // An address holding kRouteVaspPrefix already carries its route and is added as it stands.
  // Others lose any routing suffix they came with and get kRouteLocal instead, so the sender's own
  // suffix does not choose the route.
  if (FindTextNoCase(value, kRouteVaspPrefix) == std::string::npos) {
    value = std::string(WithoutRoutingSuffix(value));
    std::string_view bare = value;
    // "BCC:" is skipped just for the system user test; the value added to the list keeps it.
    if (StartsWithNoCase(bare, "BCC:") != 0) bare = SkipBlanks(value.c_str() + 4);
    if (IsSystemUser(bare)) {
      // The system user is not a recipient itself. The flag makes later To, Cc and Bcc lines count
      // as envelope recipients, under the condition in TakeMessageLine, so this line has to come
      // before them.
      m.systemUserAddressed = true;
      return;
    }
    if (value.empty()) return;
    value += kRouteLocal;
  }
  if (AddTo(m.mms, value)) WriteRelayDebugLog(kTag, value.c_str());
}

// The display recipient's name, remembered for the account that sends.
void RememberDisplayName(const HeaderReader& r, const std::string& value) {
  const InboundMail& m = r.mail;
  // Needs the account from an earlier X-MIREL-Auth-User line; display recipients read before that
  // line are not remembered.
  if (m.smsAccount.empty() || gRelaySettings.disableEmailFullNameLookup != 0) return;
  const std::string name = ExtractEMailDisplayName(value);
  const std::string address = ExtractEMailAddress(value);
  const size_t at = address.find('@');
  if (name.empty() || at == std::string::npos || EqualsNoCase(name, address) != 0 ||
      EqualsNoCase(name, std::string_view(address).substr(0, at)) != 0)
    return;
  AddEMailNameIndex(m.smsAccount, address, name);
}

// A recipient value (of a recipient line or its continuation).
void TakeRecipient(HeaderReader& r, std::string value, bool envelope) {
  while (!value.empty() && static_cast<unsigned char>(value.back()) <= 0x20) value.pop_back();
  const bool comma = !value.empty() && value.back() == ',';
  if (comma) value.pop_back();
  r.continuing = comma ? (envelope ? 1 : 2) : 0;
  if (value.empty()) return;
  if (envelope) {
    TakeEnvelopeRecipient(r, ExtractEMailAddress(value));
  } else {
    RememberDisplayName(r, value);
  }
}

// The "From:" address: a number at the relay's own domain is the number.
std::string SenderOf(const std::string& value) {
  std::string address = ExtractEMailAddress(value);
  const size_t at = address.find('@');
  const std::string domain = GetDomainName();
  if (at != std::string::npos && !domain.empty() &&
      EqualsNoCase(std::string_view(address).substr(at + 1), domain) != 0 &&
      IsPhoneNumber(std::string_view(address).substr(0, at)))
    address.resize(at);
  return address;
}

// A private line the relay wrote.  Result false when it is not one.
bool TakePrivateLine(HeaderReader& r, std::string_view line) {
  InboundMail& m = r.mail;
  if (StartsWithNoCase(line, "X-MIREL-RCPT-TO:") != 0) {
    TakeRecipient(r, ValueOf(line, 16, 1023), true);
  } else if (StartsWithNoCase(line, "X-MIREL-Auth-User:") != 0) {
    const std::string value = ValueOf(line, 18, 499);
    if (StartsWithNoCase(value, "VASP:") != 0) {
      // The "VASP:" prefix stays in the value, and SettleSender relies on it when it cuts five
      // characters. An application login also clears an SMS account named by an earlier line.
      m.applicationAccount = value.substr(0, 199);
      m.smsAccount.clear();
    } else {
      m.smsAccount = value;
    }
    r.authorised = !value.empty();
  } else if (StartsWithNoCase(line, "X-MIREL-Received-From:") != 0) {
    m.receivedFrom = ValueOf(line, 22, 49);
  } else if (StartsWithNoCase(line, "X-MIREL-ENV-MAIL-FROM:") != 0) {
    m.envelopeSender = ExtractEMailAddress(ValueOf(line, 22, 1023));
  } else if (StartsWithNoCase(line, "X-MIREL-Sender-Override:") != 0) {
    m.senderOverride = ValueOf(line, 24, 49);
  } else {
    return false;
  }
  WriteRelayDebugLog(kTag, std::string(line.substr(0, 1023)).c_str());
  return true;
}

// The message's own lines of the table.  Result false for any other line.
bool TakeMessageLine(HeaderReader& r, std::string_view line) {
  InboundMail& m = r.mail;
  // The field is the length of the name with its colon, where the value starts.
  const struct {
    const char* name;
    int field;
  } recipients[] = {{"To:", 3}, {"Cc:", 3}, {"Bcc:", 4}};
  for (const auto& name : recipients) {
    if (StartsWithNoCase(line, name.name) == 0) continue;
    // A mail to the system user is delivered to the recipients of its own
    // lines -- when someone the relay knows sent it: an outsider's mail to
    // the system user must not choose recipients the SMTP rules never saw.
    const bool envelope = m.systemUserAddressed && (r.authorised || r.wholeFileTrusted);
    TakeRecipient(r, ValueOf(line, static_cast<size_t>(name.field), 1023), envelope);
    return true;
  }
  if (StartsWithNoCase(line, "From:") != 0) {
    m.sender = SenderOf(ValueOf(line, 5, 1023));
  } else if (StartsWithNoCase(line, "Sender:") != 0) {
    m.senderAddress = ExtractEMailAddress(ValueOf(line, 7, 1023));
  } else if (StartsWithNoCase(line, "Subject:") != 0) {
    std::string subject = ValueOf(line, 8, 1023);
    DecodeRFC2047ToUTF8(subject);
    // ValueOf runs a second time because an encoded word can decode to control characters, a line
    // break among them. The limit of 49 bytes therefore applies to the decoded text.
    m.subject = ValueOf(subject, 0, 49);
    m.hasSubject = true;
  } else if (StartsWithNoCase(line, "X-Mms-Message-ID:") != 0) {
    // The received form keeps its quotes beside the unquoted one, which SettleHeader may rewrite.
    // An id of nothing but quotes leaves hasMessageId false.
    m.messageIdAsReceived = ValueOf(line, 17, 249);
    m.messageId = Unquoted(m.messageIdAsReceived);
    m.hasMessageId = !m.messageId.empty();
  } else if (StartsWithNoCase(line, "X-Mms-Transaction-ID:") != 0) {
    m.transactionIdAsReceived = ValueOf(line, 21, 249);
    m.transactionId = Unquoted(m.transactionIdAsReceived);
  } else if (StartsWithNoCase(line, "References:") != 0) {
    m.references = Unquoted(ValueOf(line, 11, 249));
  } else if (StartsWithNoCase(line, "X-Mms-Status:") != 0) {
    m.status = ValueOf(line, 13, 49);
  } else if (StartsWithNoCase(line, "X-Mms-MM-Status-Code:") != 0) {
    // Shares the field with X-Mms-Status, so the later of the two lines wins.
    m.status = ValueOf(line, 21, 49);
  } else if (StartsWithNoCase(line, "X-Mms-Read-Status:") != 0) {
    m.readStatus = ValueOf(line, 18, 49);
  } else if (StartsWithNoCase(line, "X-Mms-Request-Status-Code:") != 0) {
    m.requestStatus = ValueOf(line, 26, 49);
  } else if (StartsWithNoCase(line, "X-Mms-Originator-System:") != 0) {
    m.originatorSystem = ValueOf(line, 24, 249);
  } else if (StartsWithNoCase(line, "X-Mms-Message-Type:") != 0) {
    m.messageType = ValueOf(line, 19, 149);
    m.kind = ClassifyMm4MessageType(m.messageType);
    if (m.kind == InboundMailKind::kDeliveryReport)
      WriteRelayDebugLog(kReportTag, "X-Mms-Message-Type: m-delivery-ind");
    else if (m.kind == InboundMailKind::kReadReport)
      WriteRelayDebugLog(kReportTag, "X-Mms-Message-Type: m-read-orig-ind");
    // Worked out anew for each type line, so a second one replaces both the kind and this flag. It
    // affects recipients read from here on.
    r.responseSeen =
        m.kind == InboundMailKind::kForwardResponse || m.kind == InboundMailKind::kOtherResponse;
  } else if (StartsWithNoCase(line, "X-Mms-Ack-Request:") != 0 ||
             StartsWithNoCase(line, "X-Mms-Acq-Request:") != 0) {
    // Both spellings are 18 characters long with the colon, so one offset serves them.
    m.ackRequested = IsTrue(ValueOf(line, 18, 49));
  } else if (StartsWithNoCase(line, "Return-Receipt-To:") != 0 ||
             StartsWithNoCase(line, "Disposition-Notification-To:") != 0) {
    // The receipt headers ask by their presence, whatever their value. The flag is just ever
    // switched on: a later "X-Mms-Delivery-Report: No" does not take the request back, whereas the
    // acknowledgement and read reply flags follow their last line.
    m.deliveryReportRequested = true;
  } else if (StartsWithNoCase(line, "X-Mms-Delivery-Report:") != 0) {
    if (IsTrue(ValueOf(line, 22, 49))) m.deliveryReportRequested = true;
  } else if (StartsWithNoCase(line, "Delivery-Report:") != 0) {
    if (IsTrue(ValueOf(line, 16, 49))) m.deliveryReportRequested = true;
  } else if (StartsWithNoCase(line, "X-Mms-Read-Reply:") != 0) {
    m.readReplyRequested = IsTrue(ValueOf(line, 17, 49));
  } else if (StartsWithNoCase(line, "X-Mms-Applic-ID:") != 0) {
    m.applicId = ValueOf(line, 16, 99);
  } else if (StartsWithNoCase(line, "X-Mms-Reply-Applic-ID:") != 0) {
    m.replyApplicId = ValueOf(line, 22, 99);
  } else if (StartsWithNoCase(line, "X-Mms-Aux-Applic-Info:") != 0) {
    m.auxApplicInfo = ValueOf(line, 22, 99);
  } else if (StartsWithNoCase(line, "Content-type:") != 0) {
    const std::string value = ValueOf(line, 13, 249);
    if (StartsWithNoCase(value, "multipart/report") != 0 ||
        StartsWithNoCase(value, "message/disposition-notification") != 0)
      m.reportContent = true;
  } else {
    return false;
  }
  WriteRelayDebugLog(kTag, std::string(line.substr(0, 1023)).c_str());
  return true;
}

void TakeHeaderLine(HeaderReader& r, std::string_view line, bool first) {
  const bool continuation = !line.empty() && (line[0] == ' ' || line[0] == '\t');
  if (continuation) {
    // Folded lines are used for recipients alone. For other headers, such as a long Subject, the
    // value is what stands on the first line.
    if (r.continuing != 0) TakeRecipient(r, ValueOf(line, 0, 1023), r.continuing == 1);
    return;
  }
  r.continuing = 0;
  if (first) {
    // The SMTP server's own first line; anything else: the relay wrote the file.
    r.wholeFileTrusted = StartsWithNoCase(line, "Received:") == 0;
    // The "Received:" line itself holds nothing to take. inEnvelope stays true, so the private
    // lines straight after it are still obeyed.
    if (!r.wholeFileTrusted) return;
    r.authorised = true;
  }
  if (StartsWithNoCase(line, "X-MIREL") != 0) {
    // In a mail that starts with "Received:", an X-MIREL line counts while the leading block
    // lasts. After "Received:", "X-MIREL-RCPT-TO:" and "From:", a second "X-MIREL-RCPT-TO:" is
    // counted and ignored, so a sender cannot add envelope recipients inside the message.
    if (r.wholeFileTrusted || r.inEnvelope) {
      TakePrivateLine(r, line);
    } else {
      ++r.mail.untrustedPrivateLines;
      RelayDebugLog(kTag, "Ignoring a private line inside the message: %.60s",
                    std::string(line.substr(0, 60)).c_str());
    }
    return;
  }
  r.inEnvelope = false;
  TakeMessageLine(r, line);
}

// What the header says beyond its lines.
void SettleHeader(InboundMail& m) {
  // A report that names its message just in References is taken as a read report for that message,
  // whatever kind a type line gave.
  if (m.reportContent && !m.hasMessageId && !m.references.empty()) {
    m.kind = InboundMailKind::kReadReport;
    m.messageId = m.references;
    m.hasMessageId = true;
  }
  const bool response =
      m.kind == InboundMailKind::kForwardResponse || m.kind == InboundMailKind::kOtherResponse;
  if (response || m.kind == InboundMailKind::kReadReport || m.deliveryReportRequested) {
    // An id with a slash is left alone as it is not in the external form; the others are converted
    // back. This has to come before TakeForwardResponse, which works with the settled ids.
    if (m.messageId.find('/') == std::string::npos)
      m.messageId = MessageIDFromExternalForm(m.messageId);
    if (m.transactionId.find('/') == std::string::npos)
      m.transactionId = MessageIDFromExternalForm(m.transactionId);
    const size_t at = m.messageId.find('@');
    if (at != std::string::npos) {
      const std::string host = GetRelayHostName();
      const std::string_view after = std::string_view(m.messageId).substr(at + 1);
      if (!host.empty() && StartsWithNoCase(after, host) != 0 && after.size() > host.size() + 2 &&
          after[host.size()] == '.' && after[host.size() + 1] == 'x' &&
          std::isdigit(static_cast<unsigned char>(after[host.size() + 2])) != 0)
        m.messageId.resize(at + 1 + host.size());
    }
  }
  if (m.kind == InboundMailKind::kForwardResponse) {
    TakeForwardResponse(m);
  } else if (m.kind == InboundMailKind::kOtherResponse) {
    // Other responses are not messages to pass on. With both lists empty, ProcessInboundMailFile
    // skips the conversion and the acknowledgement too.
    m.mms.clear();
    m.sms.clear();
  }
}

// The sender rules of the two kinds of account.
void SettleSender(InboundMail& m) {
  if (!m.applicationAccount.empty()) {
    const VaspAccount account = FindVaspAccount(m.applicationAccount.substr(5));
    if (account.found && !account.sender.empty()) {
      // A forced sender replaces any address. Otherwise the account's sender steps in just for a
      // name such as "SHOP", neither a mail address nor a number, when alphanumeric ones are not
      // allowed.
      if (account.forceSender || (m.sender.find('@') == std::string::npos &&
                                  gRelaySettings.allowAlphaRecip == 0 && !IsPhoneNumber(m.sender)))
        m.sender = account.sender;
    }
  }
  // Runs after the application rule, so a sender forced by the SMS account has the last word. It
  // also fills senderOverride, replacing one from a private line.
  if (!m.smsAccount.empty()) {
    SmsAccountRecord record;
    if (LoadSmsAccountRecord(m.smsAccount.c_str(), record) == 1) {
      const std::string forced = record.ForcedSender();
      if (!forced.empty()) m.senderOverride = m.sender = forced;
    }
  }
}

}  // namespace

// Resets `mail` first, so the object can be used again. For "To: a\r\n\r\nHi" headerEnd is 7,
// where the blank line starts, and bodyOffset is 9. Without a blank line both end at the size of
// the text and the body is empty.
void ReadInboundMail(std::string_view text, InboundMail& mail) {
  mail = InboundMail();
  HeaderReader reader{mail};
  size_t at = 0;
  bool first = true;
  while (at < text.size()) {
    const Line line = NextLine(text, at);
    if (IsBlankLine(line.text)) {
      mail.headerEnd = at;
      mail.bodyOffset = line.next;
      break;
    }
    TakeHeaderLine(reader, line.text, first);
    first = false;
    at = line.next;
    mail.headerEnd = mail.bodyOffset = at;
  }
  SettleHeader(mail);
  SettleSender(mail);
}

namespace {

// --- The copies --------------------------------------------------------------

// The header lines of `text` up to `headerEnd`, each with its line end.
std::vector<std::string_view> RawHeaderLines(std::string_view text, size_t headerEnd) {
  std::vector<std::string_view> lines;
  for (size_t at = 0; at < headerEnd;) {
    const Line line = NextLine(text, at);
    lines.push_back(line.text);
    at = line.next;
  }
  return lines;
}

// The "From:" line of a local copy: a bare address gets the name the
// account's index holds for it.
std::string CopyFromLine(std::string_view line, const std::string& account) {
  if (gRelaySettings.disableEmailFullNameLookup != 0) return std::string(line);
  const std::string value = ValueOf(line, 5, 1023);
  const std::string address = ExtractEMailAddress(value);
  const std::string shown = ExtractEMailDisplayName(value);
  const size_t at = address.find('@');
  const bool bare = shown.empty() || EqualsNoCase(shown, address) != 0 ||
                    (at != std::string::npos &&
                     EqualsNoCase(shown, std::string_view(address).substr(0, at)) != 0);
  std::string name;
  if (address.empty() || !bare || FindEMailNameIndex(account, address, name) != 1)
    return std::string(line);
  name = ValueOf(name, 0, 255);
  std::replace(name.begin(), name.end(), '(', '[');
  std::replace(name.begin(), name.end(), ')', ']');
  return "From: " + address + " (" + name + ")";
}

// A copy of the mail for each local mailbox, whole in the account's "MMSQ".
void WriteLocalCopies(const InboundMail& mail, std::string_view text) {
  const std::vector<std::string_view> lines = RawHeaderLines(text, mail.headerEnd);
  const std::string_view body = text.substr(std::min(mail.bodyOffset, text.size()));
  for (const std::string& account : mail.localMailboxes) {
    const std::string dir = GetUserMmsQueueDir(account);
    if (dir.empty()) continue;
    std::string copy;
    copy.reserve(text.size() + 64);
    for (const std::string_view line : lines) {
      if (StartsWithNoCase(line, "From:") != 0)
        copy += CopyFromLine(line, account);
      else
        copy += line;
      copy += "\r\n";
    }
    copy += "\r\n";
    copy += body;
    std::string name;
    if (WriteRandomNameFile(name, dir, kMailFileExtension, copy) != 1)
      RelayDebugLog(kTag, "Cannot write the copy for %s", account.c_str());
  }
}

// One outbound mail for all remote addresses, without the private lines.
void WriteRemoteCopy(const InboundMail& mail, std::string_view text) {
  if (mail.remote.empty()) return;
  std::string copy;
  copy.reserve(text.size() + 64 * mail.remote.size());
  for (const std::string& address : mail.remote) copy += "X-MIRELSMTP-RCPT-TO: " + address + "\r\n";
  bool dropping = false;
  for (const std::string_view line : RawHeaderLines(text, mail.headerEnd)) {
    const bool continuation = !line.empty() && (line[0] == ' ' || line[0] == '\t');
    // A folded line shares the fate of the line it continues, so no tail of a private line is left
    // behind. The prefix also matches X-MIRELSMTP lines that came with the mail; the recipients in
    // the copy are thus the ones added above.
    if (!continuation) dropping = StartsWithNoCase(line, "X-MIREL") != 0;
    if (dropping) continue;
    copy += line;
    copy += "\r\n";
  }
  copy += "\r\n";
  copy += text.substr(std::min(mail.bodyOffset, text.size()));
  std::string name;
  if (WriteRandomNameFile(name, GetMirelOutDirectory(), kMailFileExtension, copy) != 1)
    RelayDebugLog(kTag, "Cannot write the remote copy");
}

// --- Passes and attempts ------------------------------------------------------

std::string CompanionPath(const std::string& rfc) {
  // Swaps the last three characters, "A.RFC" to "A.INI", so the path must end in a three-letter
  // extension.
  return rfc.substr(0, rfc.size() - 3) + "INI";
}

// What has to survive from one pass to the next. The three flags keep a retry from queuing SMS,
// writing copies or acknowledging a second time.
struct PassState {
  uint32_t attempts = 0;
  time_t lastAttempt = 0;
  bool smsDone = false;
  bool copiesDone = false;
  bool ackDone = false;
};

std::string StateText(const std::string& ini, const char* key) {
  char value[32] = "";
  IniFileGetProfileString(ini.c_str(), kState, key, "", value, sizeof value);
  return value;
}

// No companion means a first pass: no attempts and nothing done. A missing key reads as empty,
// which gives 0 or false in the same way.
PassState ReadPassState(const std::string& ini) {
  PassState state;
  if (PathExists(ini) == 0) return state;
  state.attempts = ParseLeadingNumber(StateText(ini, "Attempts").c_str());
  state.lastAttempt =
      static_cast<time_t>(std::strtoll(StateText(ini, "LastAttempt").c_str(), nullptr, 10));
  state.smsDone = StateText(ini, "SmsDone") == "1";
  state.copiesDone = StateText(ini, "CopiesDone") == "1";
  state.ackDone = StateText(ini, "AckDone") == "1";
  return state;
}

// All five values go out in one batch, so that the counters and flags of one pass are written
// together. The caller takes 0 as failure.
int WritePassState(const std::string& ini, const PassState& state) {
  const auto flag = [](bool on) { return std::string(on ? "1" : "0"); };
  return IniFileWriteRecordBatch(
      ini.c_str(), {ProfileEdit{kState, std::string("Attempts"), std::to_string(state.attempts)},
                    ProfileEdit{kState, std::string("LastAttempt"),
                                std::to_string(static_cast<long long>(state.lastAttempt))},
                    ProfileEdit{kState, std::string("SmsDone"), flag(state.smsDone)},
                    ProfileEdit{kState, std::string("CopiesDone"), flag(state.copiesDone)},
                    ProfileEdit{kState, std::string("AckDone"), flag(state.ackDone)}});
}

// A mail that asked for another pass may come again once a minute per
// attempt so far has passed (at most 15).
bool IsDue(const PassState& state) {
  if (state.attempts == 0) return true;
  const time_t wait = static_cast<time_t>(std::min(state.attempts, kMaxRetryWaitMinutes)) * 60;
  // With 3 attempts and the last at second 1000, the mail is due from second 1180.
  return GetClockSeconds() >= state.lastAttempt + wait;
}

MailReportKind ReportKindOf(InboundMailKind kind) {
  switch (kind) {
    case InboundMailKind::kDeliveryReport:
      return MailReportKind::kDeliveryReport;
    case InboundMailKind::kReadReport:
      return MailReportKind::kReadReport;
    default:
      return MailReportKind::kNone;
  }
}

// The conversions for the MMS and SMS lists.  Result what they did; `ack`
// what the acknowledgement needs.
EMailToMmsResult Convert(QueueClaim& claim, InboundMail& mail, bool queueSms, Mm4Outcome& ack) {
  EMailToMmsInput in;
  in.mail = &claim.File();
  in.mailPath = claim.Path();
  in.report = ReportKindOf(mail.kind);
  in.messageId = mail.messageId;
  in.deliveryReportRequested = mail.deliveryReportRequested;
  in.readReplyRequested = mail.readReplyRequested;
  in.status = mail.status;
  in.readStatus = mail.readStatus;
  in.applicId = mail.applicId;
  in.replyApplicId = mail.replyApplicId;
  in.auxApplicInfo = mail.auxApplicInfo;
  in.subject = mail.subject;
  in.senderAddress = mail.sender;
  in.senderOverride = mail.senderOverride;
  in.sourceAddress = mail.receivedFrom;
  in.smsAccount = mail.smsAccount;
  in.applicationAccount = mail.applicationAccount;
  in.isCircularRoute = IsCircularRoute;
  const bool compiles = !mail.mms.empty();
  MailWorkFiles work;
  const EMailToMmsResult result = ConvertInboundMail(in, mail.mms, mail.sms, queueSms, work);
  // The compiled message existed when it was delivered or refused (the
  // work files are gone then), or when it is still there (it would not
  // open); not when the compiler never ran or wrote nothing.
  ack.messageId = work.messageId;
  ack.failed = result.failed;
  ack.circular = result.circular;
  // Mail for SMS recipients alone never counts as compiled. The last case is a final failure whose
  // header file was named but is gone: the compiler had got as far as using it.
  ack.compiled = compiles && (result.delivered || result.circular ||
                              (!work.compiledPath.empty() && PathExists(work.compiledPath) != 0) ||
                              (result.failed && !result.anotherPass && !work.headerPath.empty() &&
                               PathExists(work.headerPath) == 0));
  return result;
}

// Sets the claimed mail aside as "<name>.ERR" and says so.
void SetAside(QueueClaim& claim, const std::string& ini, uint32_t attempts) {
  const std::string from = claim.Path();
  const std::string to = from.substr(0, from.size() - 3) + "ERR";
  // Renames while the file is still held, and releases it afterwards. If the rename fails, the
  // mail and its companion stay as they are.
  if (RenameHeldFile(claim.File(), to) != 1) {
    RelayDebugLog(kTag, "Cannot set %s aside", from.c_str());
    return;
  }
  claim.Release();
  DeleteSharedFile(ini);
  char text[600];
  std::snprintf(text, sizeof text,
                "Inbound mail %s could not be converted after %u attempts; set aside as %s",
                GetLastPathComponent(from).c_str(), attempts, GetLastPathComponent(to).c_str());
  RelayDebugLog(kTag, "%s", text);
  ReportServiceEvent(2, text);
}

}  // namespace

// Result 1 when the mail is finished with, converted or set aside, and 0 when it is not due,
// cannot be claimed or read, or waits for another pass. A claim or read that fails does not count
// as an attempt.
int ProcessInboundMailFile(const std::string& path) {
  const std::string ini = CompanionPath(path);
  PassState state = ReadPassState(ini);
  if (!IsDue(state)) return 0;
  QueueClaim claim;
  if (claim.Open(path) != 1) return 0;
  WriteRelayDebugLog(kTag, GetLastPathComponent(path).c_str());
  std::string text;
  if (ReadWholeFile(path, text) != 1) return 0;
  InboundMail mail;
  ReadInboundMail(text, mail);

  EMailToMmsResult result;
  if (!mail.mms.empty() || !mail.sms.empty()) {
    Mm4Outcome outcome;
    result = Convert(claim, mail, !state.smsDone, outcome);
    // ackDone is set just when an acknowledgement was really written; otherwise a later pass tries
    // again.
    if (!state.ackDone && WriteMm4Acknowledgement(mail, outcome) == 1) state.ackDone = true;
  }
  if (!state.copiesDone) {
    WriteLocalCopies(mail, text);
    WriteRemoteCopy(mail, text);
  }

  if (!result.anotherPass) {
    // Comes after the acknowledgement and the copies, which must be made before the mail is given
    // up. The companion goes last; one left over without its mail is removed by the sweep in
    // ProcessInboundMailOnce.
    claim.Complete();
    DeleteSharedFile(ini);
    return 1;
  }
  state.attempts += 1;
  state.lastAttempt = GetClockSeconds();
  // SMS count as done when there were none to send or this pass wrote some; with recipients but no
  // files written, the next pass queues them again.
  state.smsDone = state.smsDone || mail.sms.empty() || result.smsFiles > 0;
  state.copiesDone = true;
  if (state.attempts >= kMaxMailAttempts) {
    SetAside(claim, ini, state.attempts);
    return 1;
  }
  if (WritePassState(ini, state) == 0) RelayDebugLog(kTag, "Cannot write %s", ini.c_str());
  RelayDebugLog(kTag, "%s kept for another pass (attempt %u)", GetLastPathComponent(path).c_str(),
                state.attempts);
  return 0;
}

// Returns how many mails were finished in this pass. Stopping is checked between mails, so one
// already begun is carried to its end.
int ProcessInboundMailOnce() {
  const std::string dir = GetMirelInDirectory();
  // The directory itself only: "DECODE" below it is the conversions' work.
  std::vector<FoundFile> found;
  FindFiles(dir, "*.RFC", found);
  int done = 0;
  for (const FoundFile& f : found) {
    if (IsRelayStopping() != 0) break;
    if (f.isDirectory) continue;
    done += ProcessInboundMailFile(dir + f.name);
  }
  // A companion whose mail is gone.
  FindFiles(dir, "*.INI", found);
  for (const FoundFile& f : found) {
    const std::string ini = dir + f.name;
    // Keeps the companion of a mail that is waiting for its next pass, as its ".RFC" still exists.
    if (!f.isDirectory && PathExists(ini.substr(0, ini.size() - 3) + "RFC") == 0)
      DeleteSharedFile(ini);
  }
  return done;
}

// The directory is made once before the first scan. After each pass the thread waits a second, or
// less when the relay stops, so retry waits are kept by IsDue and not by sleeping here.
void ThreadRouteSMTPIn(void*) {
  BeginRelayThread(kTag);
  CreateDirectoriesShared(GetMirelInDirectory());
  while (IsRelayStopping() == 0) {
    ProcessInboundMailOnce();
    SleepUnlessRelayStopping(1000);
  }
  EndRelayThread(kTag);
}

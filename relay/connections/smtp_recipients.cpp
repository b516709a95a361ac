// The RCPT TO rules of the relay's SMTP server.
#include "relay/connections/smtp_recipients.h"

#include <cstdio>

#include "core/accounts/sms_account_record.h"
#include "core/base/data_dirs.h"
#include "core/base/file_utils.h"
#include "core/base/settings_keys.h"
#include "core/base/text_utils.h"
#include "outside/ardent/ardent.h"
#include "platform/shared_file.h"
#include "relay/core/addressing.h"
#include "relay/core/outbound_routing.h"
#include "relay/core/relay_accounting.h"
#include "relay/core/relay_logs.h"
#include "relay/core/relay_quotas.h"
#include "relay/core/relay_settings.h"

namespace {

// Decides what one RCPT TO means and whether the session may have it. JudgeRcptTo looks for a
// local mailbox first, then for a subscriber, system user or plain number, then for a foreign
// address to relay, and last for a distribution list. The outcome becomes a kind prefix plus an
// address. CheckRecipient adds the route and asks for quota, accounting and credit before the
// entry joins the session's recipients; ExpandList does its own account check once a whole list is
// in. The login flags of the session must be set beforehand, since they steer nearly every choice.
constexpr char kSystemUser[] = "system-user";
constexpr char kListDirName[] = "DLists/";
constexpr size_t kListLineSize = 2048;
constexpr char kRejected[] = "REJECTED";

std::string Setting(const char* key) {
  return ReadMirelKey(key, "", 151);
}

// `key` followed by 1..`count`, stopping at the first empty one: true when
// one equals `text` ignoring case.
bool MatchesNumberedKey(const char* key, int count, std::string_view text) {
  for (int n = 1; n <= count; ++n) {
    char name[64];
    std::snprintf(name, sizeof name, "%s%d", key, n);
    const std::string value = Setting(name);
    if (value.empty()) return false;
    if (EqualsNoCase(value, text)) return true;
  }
  return false;
}

// An unset setting names no domain. Without the test for empty, it would equal an address whose
// domain part is empty.
bool IsNamedDomain(const std::string& value, std::string_view domain) {
  return !value.empty() && EqualsNoCase(value, domain);
}

bool IsMailDomain(std::string_view domain) {
  return IsNamedDomain(Setting("DomainName"), domain) ||
         MatchesNumberedKey("DomainNameAlias", 10, domain);
}

// The MMS subscriber `number`, or the subscriber an alias names.
bool IsMmsUser(const std::string& number) {
  // The length must stay below the size of the field, which leaves room for the closing zero. The
  // record is only a landing place; the result of the lookup is what counts.
  if (number.empty() || number.size() >= kMmsUserTextSize) return false;
  unsigned char record[kMmsUserRecordSize] = {};
  return MirelFindUserRecord(number.c_str(), record) != 0;
}

bool IsDigitsNumber(std::string_view text) {
  // One leading "+" is allowed but does not count as a digit: "+555010" passes, "+" alone and "555
  // 010" do not.
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (text.empty()) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

// Cuts `suffix` where it is found (case ignored).  True when it was.
bool CutAt(std::string& text, std::string_view suffix) {
  const size_t at = FindTextNoCase(text, suffix);
  if (at == std::string::npos) return false;
  // Everything from the match to the end goes, not just the suffix: cutting ".sms" from
  // "555010.sms.mms" leaves "555010".
  text.erase(at);
  return true;
}

bool CutPrefix(std::string& text, std::string_view prefix) {
  if (StartsWithNoCase(text, prefix) == 0) return false;
  text.erase(0, prefix.size());
  return true;
}

void LogRejected(const SmtpSession& session, std::string_view recipient) {
  WriteRelayLog("SMTPIN", session.client, session.envelopeSender, recipient, kRejected, kRejected,
                0);
}

struct Kind {
  bool sms = false;
  bool wapPush = false;
  bool smsLink = false;
  bool mailbox = false;
  bool remote = false;
};

// Several flags can be set at once, and the order of the tests decides: a recipient with both
// `sms` and `wapPush` gets "SMS:".
const char* PrefixOf(const Kind& kind) {
  if (kind.sms) return "SMS:";
  if (kind.wapPush) return "WAPP:";
  if (kind.smsLink) return "SMSP:";
  if (kind.mailbox) return "LOCALEMAIL:";
  if (kind.remote) return "REMOTEEMAIL:";
  return "";
}

// The SMS account's checks for `count` messages: quota, pre-authorisation,
// credit.  Empty when all allow, else the reason.
std::string CheckSmsAccount(const std::string& account, uint32_t count) {
  std::string why;
  if (!CheckSmsAccountQuota(account, count, true, &why))
    return why.empty() ? "Quota exceeded" : why;
  if (RelaySMSAccountingPreAuth("SMSSend", account, "", count, why) == 0)
    return why.empty() ? "Message rejected" : why;
  // Text left by the checks that passed must not be returned as the reason for a credit refusal.
  why.clear();
  // A message counts as 1000 units of credit, so 3 messages ask for 3000. The count is widened
  // before the multiplication, so the product is formed in 64 bits.
  if (ChargeSmsCredit(account, &why, static_cast<int64_t>(count) * 1000, true) < 0) {
    char text[160];
    std::snprintf(text, sizeof text, "Account %s:  credit limit exceeded.", account.c_str());
    return why.empty() ? text : why;
  }
  return {};
}

// The checks of one accepted recipient (not a mailbox or remote address).
// `recipient` carries its prefix and may be given its route suffix.
std::string CheckRecipient(SmtpSession& session, std::string& recipient, size_t prefixLength) {
  // The recipient being judged is not in the list yet, hence the `count + 1` below: with 3
  // accepted, the account is asked about 4.
  const uint32_t count = static_cast<uint32_t>(session.recipients.size());
  // Text SMS and WAP push entries skip MMS routing. For the others the callback works on the
  // address without its prefix, which is put back afterwards.
  if (StartsWithNoCase(recipient, "SMS:") == 0 && StartsWithNoCase(recipient, "WAPP:") == 0) {
    std::string routed = recipient.substr(prefixLength);
    MMSRoutingCallback(session.userName, routed, session.envelopeSender, session.senderOverride, 0);
    recipient = recipient.substr(0, prefixLength) + routed;
  }
  const std::string bare = recipient.substr(prefixLength);
  std::string why;
  // Who is checked depends on the session: an application by its own name, an SMS account by its
  // own name, and for an unauthorised sender the receiving number. A session authorised without a
  // user name, as by the address list, matches no branch and passes.
  if (session.applicationConnection) {
    if (!CheckMmsAccountQuota(session.userName, count + 1, true, &why))
      return why.empty() ? "Quota exceeded" : why;
    if (MMSAccountingPreAuth("MMSSend", session.userName, bare, count + 1, 0,
                             session.envelopeSender, nullptr, why) == 0)
      return why.empty() ? "Message rejected" : why;
  } else if (session.authorised && !session.userName.empty()) {
    return CheckSmsAccount(session.userName, count + 1);
  } else if (!session.authorised) {
    // Here the quota belongs to the recipient, so the count is 1 however many others were
    // accepted, and the route suffix is taken off to get the bare number.
    if (!CheckMmsAccountQuota(std::string(WithoutRoutingSuffix(bare)), 1, true, &why))
      return why.empty() ? "Quota exceeded" : why;
    if (MMSAccountingPreAuth("MMSEMail", session.envelopeSender, bare, 1, 0, "", nullptr, why) == 0)
      return why.empty() ? "Message rejected" : why;
  }
  return {};
}

// The list `name` of the session's user, expanded into the session.
std::string ExpandList(SmtpSession& session, const std::string& name, const Kind& kind,
                       std::string_view recipient) {
  const std::string refused = "550 Recipient unknown or not local";
  if (IsSafeListName(name) == 0 ||
      (!session.userName.empty() && IsSafeListName(session.userName) == 0)) {
    LogRejected(session, recipient);
    return refused;
  }
  std::string path = GetProgramDataDir() + kListDirName;
  if (!session.userName.empty()) path += session.userName + "/";
  path += name + ".TXT";
  SharedFile file;
  if (!OpenShared(path, kAccessRead, kShareRead | kShareWrite, Disposition::kOpenExisting, file)) {
    LogRejected(session, recipient);
    return refused;
  }
  // Marks where the list's entries begin, both to count them and to take them back together when
  // the account check refuses.
  const size_t before = session.recipients.size();
  const char* prefix = PrefixOf(kind);
  char line[kListLineSize];
  while (ReadFileLine(file, line, sizeof line) != 0 &&
         session.recipients.size() < kMaxSmtpRecipients) {
    // The cut at the blank must come before the digits are filtered. From "555010 Flat 2" it
    // leaves "555010"; without it the 2 of the name would join the number.
    CutAtBlank(line);
    const std::string number = StripNonDigits(line);
    if (!number.empty()) session.recipients.push_back(prefix + number);
  }
  const size_t added = session.recipients.size() - before;
  if (added == 0) {
    LogRejected(session, recipient);
    return refused;
  }
  // The entries are already in the session, so the full size is asked for without adding one: 3
  // earlier recipients and a list of 10 ask for 13. A refusal removes the 10 and keeps the 3.
  if (!session.userName.empty()) {
    const std::string why =
        CheckSmsAccount(session.userName, static_cast<uint32_t>(session.recipients.size()));
    if (!why.empty()) {
      session.recipients.resize(before);
      return "551 " + why;
    }
  }
  char reply[400];
  std::snprintf(reply, sizeof reply, "250 Ok.  Distribution list %s expanded to %u entries",
                name.c_str(), static_cast<unsigned>(added));
  return reply;
}

}  // namespace

bool IsSystemUser(std::string_view name) {
  return EqualsNoCase(name, kSystemUser) || MatchesNumberedKey("SystemUser", 100, name);
}

std::string StripNonDigits(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // A "+" counts only as the very first character: "+55 (50)" gives "+5550", while "55+50" gives
    // "5550".
    if ((c >= '0' && c <= '9') || (c == '+' && i == 0)) out += c;
  }
  return out;
}

int IsSafeListName(std::string_view name) {
  if (name.empty() || name.find("..") != std::string_view::npos) return 0;
  for (char c : name)
    if (c == '/' || c == '\\' || c == ':' || static_cast<unsigned char>(c) < 0x20) return 0;
  return 1;
}

std::string JudgeRcptTo(SmtpSession& session, std::string_view argument) {
  // `given` keeps the address as the client wrote it for the log and for ExpandList, while
  // `address` is rewritten step by step below.
  const std::string given = ExtractEMailAddress(argument);
  std::string address = given;
  Kind kind;
  kind.sms = session.smsOnly;

  // A mailbox of an SMS account that logs in over SMTP, in one of the
  // relay's domains.
  const size_t at = address.rfind('@');
  // The split is at the last "@", so "a@b@c" has the local part "a@b" and the domain "c". Without
  // an "@" the whole text is the local part.
  const std::string local = at == std::string::npos ? address : address.substr(0, at);
  const std::string domain = at == std::string::npos ? std::string() : address.substr(at + 1);
  std::string mailbox;
  if (domain.empty() || IsMailDomain(domain) || IsNamedDomain(Setting("HostName"), domain)) {
    SmsAccountRecord account;
    if (local.size() <= kSmsAccountNameMax && LoadSmsAccountRecord(local.c_str(), account) == 1 &&
        account.SmtpLoginAllowed() != 0) {
      mailbox = account.AccountName();
      kind.mailbox = true;
    }
  }

  // This stands after the mailbox lookup on purpose: mail for a local mailbox is taken without a
  // login even when `SMTPRequireAuth` is set.
  if (gRelaySettings.smtpRequireAuth != 0 && !session.authorised && !kind.mailbox) {
    LogRejected(session, given);
    return "550 Sender not authorised, authentication required";
  }

  bool accepted = kind.mailbox;
  if (kind.mailbox) {
    address = mailbox;
  } else {
    bool isLocal = domain.empty() || IsMailDomain(domain);
    if (!isLocal && ParseBoolSetting(Setting("SMSEMail").c_str()) != 0 &&
        IsNamedDomain(Setting("SMSDomainName"), domain)) {
      isLocal = kind.sms = true;
    } else if (!isLocal && MatchesNumberedKey("SMSDomainNameAlias", 10, domain)) {
      isLocal = kind.sms = true;
    } else if (!isLocal && IsNamedDomain(Setting("HostName"), domain)) {
      isLocal = true;
    }
    if (isLocal) {
      address = local;
      // Markers are taken off one after the other, and each may set a flag: "sms.555010.mms" ends
      // as "555010" with `sms` set.
      if (CutPrefix(address, "sms.")) kind.sms = true;
      if (CutAt(address, ".sms")) kind.sms = true;
      CutPrefix(address, "mms.");
      CutAt(address, ".mms");
      // CutAt is the left operand, so the suffix is removed even in an SMS-only session; only the
      // flag is withheld there.
      if (CutAt(address, ".wappush") && !session.smsOnly) kind.wapPush = true;
      if (CutAt(address, kRouteWapPush) && !session.smsOnly) kind.wapPush = true;
      if (CutAt(address, kRouteSmsPush) && !session.smsOnly) kind.smsLink = true;
      CutAt(address, kRouteLocal);

      char target[kMmsUserTextSize] = {};
      // An alias counts only if its target is a subscriber; otherwise the address stays as it is
      // and the next forms are tried: as written, then with a "+" in front.
      if (!address.empty() && address.size() < kMmsUserTextSize &&
          MirelFindAlias(address.c_str(), target) != 0 && IsMmsUser(target)) {
        address = target;
        accepted = true;
      } else if (IsMmsUser(address)) {
        accepted = true;
      } else if (!address.empty() && address[0] != '+' && IsMmsUser("+" + address)) {
        address = "+" + address;
        accepted = true;
      } else {
        if (!gRelaySettings.msisdnHeaderDefaultCountryCode.empty() && !address.empty()) {
          // Normalising works on a copy. If it finds no subscriber, the address as written is
          // still needed for the system user, digits and list tests.
          std::string number = address;
          NormalizePhoneNumber("+" + gRelaySettings.msisdnHeaderDefaultCountryCode, number);
          if (IsMmsUser(number)) {
            address = number;
            accepted = true;
          }
        }
        if (!accepted && IsSystemUser(address)) accepted = true;
        // An authorised sender may write to a number that is no subscriber, provided it is digits
        // only.
        if (!accepted && session.authorised && IsDigitsNumber(address)) accepted = true;
      }
    }
    // Relaying needs a named SMS account. A session authorised by address alone or an application
    // does not get it.
    if (!accepted && session.authorised && !session.userName.empty() &&
        !session.applicationConnection && address.find('@') != std::string::npos) {
      kind.remote = accepted = true;
    }
    if (!accepted) {
      // What is left is tried as a list name. The kind found so far goes along, so "news.sms"
      // opens the list "news" and stores each number with "SMS:".
      if (session.authorised) return ExpandList(session, address, kind, given);
      LogRejected(session, given);
      return "550 Recipient unknown or not local";
    }
  }

  const std::string prefix = PrefixOf(kind);
  std::string recipient = prefix + address;
  // Mailbox and relayed addresses skip routing and the account checks.
  if (!kind.mailbox && !kind.remote) {
    const std::string why = CheckRecipient(session, recipient, prefix.size());
    if (!why.empty()) return "551 " + why;
  }
  if (session.recipients.size() >= kMaxSmtpRecipients) return "451 Insufficient Memory";
  session.recipients.push_back(std::move(recipient));
  return "250 Ok";
}

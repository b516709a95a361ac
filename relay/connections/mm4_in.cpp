// MM4 responses, reports and acknowledgements that arrive (see mm4_in.h).
#include "relay/connections/mm4_in.h"

#include <cstdio>

#include "core/base/data_dirs.h"
#include "core/base/settings_keys.h"
#include "core/base/text_utils.h"
#include "core/base/time_utils.h"
#include "platform/file_names.h"
#include "relay/connections/smtp_out.h"
#include "relay/connections/smtp_server.h"
#include "relay/core/addressing.h"
#include "relay/core/message_store.h"
#include "relay/core/relay_files.h"
#include "relay/core/relay_logs.h"
#include "relay/core/relay_random.h"
#include "relay/core/relay_settings.h"
#include "relay/core/vasp_accounts.h"

namespace {

constexpr char kTag[] = "ThreadRouteSMTPIn";
constexpr char kApplicationTree[] = "VASPIN/";
constexpr char kConnectionTree[] = "VASPOUT/";

// The length test comes first because `text.size() - suffix.size()` is unsigned and would wrap
// around for a text shorter than the suffix.
bool EndsWithNoCase(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() &&
         EqualsNoCase(text.substr(text.size() - suffix.size()), suffix) != 0;
}

// The application account's name without "VASP:", "" when there is none.
std::string AccountName(std::string_view applicationAccount) {
  if (!IsVaspAccount(applicationAccount)) return "";
  // The 5 is the length of "VASP:", so "VASP:east" gives "east".
  return std::string(applicationAccount.substr(5));
}

std::string AckRouteOf(const std::string& account) {
  // An empty account has no settings to look up. The empty result means "no route" to both
  // callers, the same as an unset key.
  if (account.empty()) return "";
  return ReadVaspIniKey(kApplicationTree, account, "VASP", "MM4AckRoute", "", 250);
}

// One value for a mail header line: no control character, blanks cut.
std::string Clean(std::string_view text) {
  std::string value(text);
  // Blanking CR and LF keeps a value taken from a mail on its own header line: "a\r\nb" becomes "a
  // b" and cannot begin another header. The cast matters where char is signed, since bytes from
  // 0x80 up would otherwise compare below 0x20 and UTF-8 text would be blanked.
  for (char& c : value)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
  TrimTrailingBlanks(value);
  return std::string(SkipBlanks(value.c_str()));
}

// The store name a forward response's message id names, "" unless it is
// the store's own form "yyyymmdd/hh/XXXXXXXX".
std::string StoreNameOf(std::string id) {
  const size_t at = id.rfind('@');
  if (at != std::string::npos) id.resize(at);
  const size_t dot = id.rfind('.');
  if (dot != std::string::npos) id.resize(dot);
  std::string name;
  // The name that comes back must equal the id exactly, so an id that is merely reduced to a valid
  // store name is refused too.
  if (GetStoreFileKind(id + ".MMS", name) != StoreFileKind::kMessage || name != id) return "";
  return id;
}

}  // namespace

InboundMailKind ClassifyMm4MessageType(std::string_view type) {
  for (const char* report : {"MM4_delivery_report.REQ", "m-delivery-ind"})
    if (EqualsNoCase(type, report) != 0) return InboundMailKind::kDeliveryReport;
  for (const char* report : {"MM4_read_reply_report.REQ", "m-read-orig-ind", "m-read-rec-ind"})
    if (EqualsNoCase(type, report) != 0) return InboundMailKind::kReadReport;
  // This test has to stand before the general ".RES" test below, which would match the same type
  // and lose the forward response.
  if (EqualsNoCase(type, "MM4_forward.RES") != 0) return InboundMailKind::kForwardResponse;
  if (StartsWithNoCase(type, "MM4_") != 0 && EndsWithNoCase(type, ".RES"))
    return InboundMailKind::kOtherResponse;
  // Any other type, an empty one or a plain MM4_forward.REQ included, is handled as a message.
  return InboundMailKind::kMessage;
}

bool IsCircularRoute(std::string_view applicationAccount, const std::string* mms, size_t count) {
  if (ParseBoolSetting(ReadMirelKey("DisableCircularRoutingCheck", "No", 50).c_str()) != 0)
    return false;
  const std::string route = AckRouteOf(AccountName(applicationAccount));
  // Without this return the search text would be the bare prefix, and any recipient holding it
  // would count as circular, whatever connection it names.
  if (route.empty()) return false;
  const std::string back = std::string(kRouteVaspPrefix) + route;
  // One matching recipient is enough to refuse the whole list. With the route "east", a recipient
  // holding "/TYPE=VASP:east" matches.
  for (size_t i = 0; i < count; ++i) {
    if (FindTextNoCase(mms[i], back) != std::string::npos) {
      RelayDebugLog(kTag, "Message rejected for circular routing");
      return true;
    }
  }
  return false;
}

int TakeForwardResponse(InboundMail& mail) {
  // The lists are emptied before any check, so a response that ends in 0 leaves no recipients
  // behind.
  mail.mms.clear();
  mail.sms.clear();
  // A missing status is not taken as a failure; only a status that is present and does not begin
  // with "OK" goes on.
  if (mail.transactionId.empty() || mail.messageId.empty() || mail.requestStatus.empty() ||
      StartsWithNoCase(mail.requestStatus, "OK") != 0)
    return 0;
  // The last dash separates the recipient, so dashes earlier in the id do no harm. The size test
  // guarantees that `recipient[0]` exists.
  const size_t dash = mail.transactionId.rfind('-');
  if (dash == std::string::npos || dash + 1 >= mail.transactionId.size()) return 0;
  std::string recipient = mail.transactionId.substr(dash + 1);
  // Undoes the "+" to "p" change of the transaction id: "ABC-p4912" gives "+4912".
  if (recipient[0] == 'p') recipient[0] = '+';
  const std::string name = StoreNameOf(mail.messageId);
  if (name.empty()) {
    RelayDebugLog(kTag, "Forward response for %s: not a message of the store",
                  mail.messageId.c_str());
    return 0;
  }
  const std::string record = GetStoredMessageRecordPath(name);
  if (record.empty() || PathExists(record) == 0) return 0;
  const std::string sender = Clean(GetStoredMessageValue(name, "Sender", 249));
  if (sender.empty()) return 0;
  // The kind changes only after all checks have passed, so a 0 result leaves it as it was. The
  // direction is reversed here: the stored message's sender becomes the recipient, and the
  // recipient who was refused becomes the sender.
  mail.kind = InboundMailKind::kDeliveryReport;
  mail.status = "Rejected";
  mail.mms.push_back(sender);
  mail.sender = Clean(recipient);
  return 1;
}

int WriteMm4Acknowledgement(const InboundMail& mail, const Mm4Outcome& outcome, std::string* path) {
  if (!mail.ackRequested || !outcome.compiled) return 0;
  // Reports prefer the sender address over the originator system, while other mails prefer the
  // system address. The envelope sender is the last resort for both.
  const bool report =
      mail.kind == InboundMailKind::kDeliveryReport || mail.kind == InboundMailKind::kReadReport;
  std::string originator;
  if (report && !mail.senderAddress.empty())
    originator = mail.senderAddress;
  else if (!mail.originatorSystem.empty())
    originator = mail.originatorSystem;
  else if (!mail.senderAddress.empty())
    originator = mail.senderAddress;
  else
    originator = mail.envelopeSender;
  originator = Clean(originator);
  // Tested after cleaning, so an originator made up only of blanks also gets no acknowledgement.
  if (originator.empty()) return 0;

  // Only a peer the relay knows hears from it.
  const std::string account = AccountName(mail.applicationAccount);
  if (account.empty() || !FindVaspAccount(account).found) {
    RelayDebugLog(kTag, "No MM4 acknowledgement to %s: not from a known peer", originator.c_str());
    return 0;
  }
  const std::string route = AckRouteOf(account);
  std::string server, userName, version = "5.3.0", ackAddress;
  // The connection's settings are used only when its INI file can be found; otherwise the version
  // stays "5.3.0" and the fallbacks below fill in the server and address.
  if (!route.empty() && !GetVaspIniPath(kConnectionTree, route).empty()) {
    server = Clean(ReadVaspIniKey(kConnectionTree, route, "VASP", "Server", "", 250));
    userName = Clean(ReadVaspIniKey(kConnectionTree, route, "VASP", "UserName", "", 100));
    version = Clean(ReadVaspIniKey(kConnectionTree, route, "VASP", "MM7Version", "5.3.0", 250));
    ackAddress =
        Clean(ReadVaspIniKey(kConnectionTree, route, "VASP", "MMSOriginatorSystem", "", 250));
  }
  // This runs after the known-account check, so the source address is used only for a mail from an
  // existing account, and only when the route gave no server.
  if (server.empty() && gRelaySettings.mm4AckToSourceIP != 0) server = mail.receivedFrom;
  if (ackAddress.empty()) {
    std::string systemUser = Clean(ReadMirelKey("SystemUser1", "", 100));
    if (systemUser.empty()) systemUser = "system-user";
    ackAddress = systemUser + "@" + Clean(GetDomainName());
  }

  std::string ack;
  if (!server.empty()) {
    ack += "X-MIREL-MM4-Route-Info: " + Clean(GetRelayHostName()) + "," + server;
    // The route's name, not the user name, is added, and only when the connection has a user name.
    // The line then reads "host,server,route".
    if (!userName.empty()) ack += "," + route;
    ack += "\r\n";
  }
  ack += "X-Mms-3GPP-MMS-Version: " + version + "\r\n";
  const std::string type = Clean(mail.messageType);
  // Dropping the final "Q" and adding "S" turns "MM4_delivery_report.REQ" into
  // "MM4_delivery_report.RES". Types without the MM4 form are answered as a forward.
  if (StartsWithNoCase(type, "MM4_") != 0 && EndsWithNoCase(type, ".REQ"))
    ack += "X-Mms-Message-Type: " + type.substr(0, type.size() - 1) + "S\r\n";
  else
    ack += "X-Mms-Message-Type: MM4_forward.RES\r\n";
  ack += "Date: " + FormatRFC822Date() + "\r\n";
  // An originator without "@" is taken as a bare host and gets a "system-user" mailbox.
  if (originator.find('@') != std::string::npos)
    ack += "To: " + originator + "\r\n";
  else
    ack += "To: system-user@" + originator + "\r\n";
  ack += "Sender: " + ackAddress + "\r\nFrom: " + ackAddress + "\r\n";
  // Normally the ids go back as they were received, so the peer can match them. When the setting
  // forces quotes, or no received form exists, the parsed id is written in quotes instead.
  const bool quoted = gRelaySettings.forceMM4QuotedMessageID != 0;
  if (!mail.messageIdAsReceived.empty() && !quoted)
    ack += "X-Mms-Message-ID: " + Clean(mail.messageIdAsReceived) + "\r\n";
  else
    ack += "X-Mms-Message-ID: \"" + Clean(mail.hasMessageId ? mail.messageId : outcome.messageId) +
           "\"\r\n";
  if (!mail.transactionIdAsReceived.empty() && !quoted)
    ack += "X-Mms-Transaction-ID: " + Clean(mail.transactionIdAsReceived) + "\r\n";
  else if (!mail.transactionId.empty())
    ack += "X-Mms-Transaction-ID: \"" + Clean(mail.transactionId) + "\"\r\n";
  // `circular` only selects the status text and has no effect unless `failed` is set as well.
  if (!outcome.failed) {
    ack += "X-Mms-Request-Status-Code: Ok\r\n";
  } else {
    ack += "X-Mms-Request-Status-Code: Error-unspecified\r\n";
    ack += outcome.circular ? "X-Mms-Status-Text: Recipient is not local, circular routing\r\n"
                            : "X-Mms-Status-Text: Unknown error occurred processing message\r\n";
  }
  ack += "Subject: MM4 Acknowledgement\r\n";
  char messageId[300];
  std::snprintf(messageId, sizeof messageId, "Message-ID: <%08X@%s>\r\n", NextRandom(),
                Clean(GetRelayHostName()).c_str());
  ack += messageId;
  // The empty line ends the headers; the acknowledgement has no body.
  ack += "\r\n";

  std::string name;
  const std::string dir = GetProgramDataDir() + kMm4AckMailDirName + "/";
  if (WriteRandomNameFile(name, dir, kMailFileExtension, ack) != 1) {
    RelayDebugLog(kTag, "Cannot write the MM4 acknowledgement");
    return 0;
  }
  RelayDebugLog(kTag, "MM4 acknowledgement %s", GetLastPathComponent(name).c_str());
  // Set only after a successful write, so the caller's string is untouched whenever the result is
  // 0.
  if (path != nullptr) *path = name;
  return 1;
}

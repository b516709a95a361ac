// Delivery reports queued as mail files for the mail workers.
#include "relay/connections/delivery_reports.h"

#include <string>

#include "core/base/library_binding.h"
#include "core/base/relay_host.h"
#include "core/base/settings_keys.h"
#include "core/base/text_utils.h"
#include "core/queue/alerts.h"
#include "relay/core/addressing.h"
#include "relay/core/relay_files.h"
#include "relay/core/relay_logs.h"
#include "relay/core/relay_settings.h"

namespace {

// Composes a non-delivery report as one mail text and drops it as a file into the outbound or
// inbound mail directory. IsMailSender decides the way once, and that answer then governs the
// routing header, the form of the To line, the directory and whether the relay log gets an entry.
// No state is kept between calls.
constexpr size_t kDomainMax = 150;

// The relay's domain for a report to a number: [MIREL] `DomainName`, else
// `HostName`, else "unknown".
std::string ReportDomain() {
  std::string domain = GetDomainName();
  if (domain.empty()) domain = ReadRelayHostName("");
  if (domain.empty()) domain = "unknown";
  return domain.substr(0, kDomainMax);
}

// A sender with "@" is mailed, unless the message-id store knows the
// message came in over a connection: then its report goes the inbound way.
bool IsMailSender(std::string_view recipient, std::string_view messageId) {
  if (recipient.find('@') == std::string_view::npos) return false;
  // Without an id or a usable store the question cannot be settled, and an address with "@" is
  // then mailed.
  if (messageId.empty() || LoadSQLLibrary() == nullptr) return true;
  const DaltryLibrary* sql = GetDaltryLibrary();
  if (sql == nullptr || sql->sqlMMSLocalIDGet == nullptr) return true;
  char sender[256] = "";
  char route[256] = "";
  if (sql->sqlMMSLocalIDGet(std::string(messageId).c_str(), sender, route) == 0) return true;
  route[sizeof route - 1] = '\0';
  // Only `route` decides. `sender` is just the buffer the look-up also asks for.
  return route[0] == '\0';
}

std::string Line(std::string_view name, std::string_view value) {
  return std::string(name) + ": " + MailHeaderValue(value) + "\r\n";
}

}  // namespace

void QueueDeliveryReport(std::string_view reportRecipient, std::string_view reportedRecipient,
                         std::string_view messageId, std::string_view subject,
                         std::string_view replyApplicId, std::string_view applicId,
                         std::string_view status, std::string_view statusText) {
  if (reportRecipient.empty()) return;
  const bool mail = IsMailSender(reportRecipient, messageId);
  std::string m =
      "X-Mms-3GPP-MMS-Version: 5.3.0\r\nX-Mms-Message-Type: MM4_delivery_report.REQ\r\n";
  // Only the inbound way carries the bare recipient in a header of its own, since the To line
  // below may have a domain added.
  if (!mail) m += Line("X-MIREL-RCPT-TO", reportRecipient);
  if (mail || FindTextNoCase(reportRecipient, kRouteVaspPrefix) != std::string_view::npos)
    m += Line("To", reportRecipient);
  else
    m += "To: " + MailHeaderValue(reportRecipient) + "@" + MailHeaderValue(ReportDomain()) + "\r\n";
  if (!messageId.empty()) m += "X-Mms-Message-ID: \"" + MailHeaderValue(messageId) + "\"\r\n";
  m += Line("X-Mms-Status", status);
  m += Line("X-Mms-MM-Status-Code", status);
  if (!statusText.empty()) m += Line("X-Mms-Status-Text", statusText);
  m += "X-MIREL-Auth-User: localsystem\r\n";
  std::string systemUser = ReadMirelKey("SystemUser1", "", 100);
  if (systemUser.empty()) systemUser = "system-user";
  m += "Sender: " + MailHeaderValue(systemUser) + "@" + MailHeaderValue(GetDomainName()) + "\r\n";
  m += Line("From", reportedRecipient);
  // The two ids change places because the report travels back: the message's reply id becomes the
  // report's application id, and the message's own id becomes the one to reply to.
  if (!replyApplicId.empty()) m += Line("X-Mms-Applic-ID", replyApplicId);
  if (!applicId.empty()) m += Line("X-Mms-Reply-Applic-ID", applicId);
  m += Line("Subject", "Not Delivered: " + std::string(subject));
  // The leading line break makes the empty line that ends the headers, so no header may be added
  // after this point.
  m += "\r\nThe MMS message that you sent to \"" + MailHeaderValue(reportedRecipient) +
       "\" with subject \"" + MailHeaderValue(subject) + "\" was not delivered.";

  std::string path;
  if (WriteRandomNameFile(path, mail ? GetMirelOutDirectory() : GetMirelInDirectory(), "RFC", m) !=
      1) {
    // The report is given up here without a retry, and the caller is not told. The view is copied
    // to a string because %s needs a terminated text.
    RelayDebugLog("QueueDeliveryReport",
                  "No delivery report for %.200s: the mail could not be written",
                  std::string(reportedRecipient).c_str());
    return;
  }
  // Only mailed reports are logged here. The log gets the bare file name: "/out/RFC7" gives
  // "RFC7", and a path without a slash stays whole, because npos + 1 is 0.
  if (mail)
    WriteRelayLog("MMSIN-DeliveryReport", "", reportedRecipient, reportRecipient, messageId,
                  path.substr(path.find_last_of('/') + 1), m.size());
}

// Alert mails for the relay's mail workers, event-log entries, and the
// once-a-day markers that keep a lasting condition from alerting all day.
#include "core/queue/alerts.h"

#include <cstdio>

#include "core/base/debug_log.h"
#include "core/base/relay_host.h"
#include "core/base/settings_keys.h"
#include "core/base/text_utils.h"
#include "core/base/time_utils.h"
#include "core/queue/queue_dirs.h"
#include "core/queue/unique_names.h"
#include "outside/halden/halden.h"
#include "platform/clock.h"
#include "platform/event_log.h"
#include "platform/file_names.h"
#include "platform/shared_file.h"

namespace {

constexpr const char* kMirelOutDirName = "MIRELOUT";
constexpr const char* kMailExtension = "RFC";
constexpr const char* kAccountMarkerName = "QUOTA.ERR";
constexpr const char* kSubjectPrefix = "Subject:  Quorlink Alert - ";
// The sender when [TOLVA] `AlertEMailSender` is empty: this mailbox at the
// relay's domain, or at its host name, or at this fallback host.
constexpr const char* kDefaultSenderLocalPart = "quorlink-alerts";
constexpr const char* kDefaultRelayHostName = "localhost";
constexpr unsigned kRecipientSize = 250;  // AlertEMailRecip holds up to 249 characters

// A header value stays one header line whatever the settings hold.
std::string HeaderValue(std::string value) {
  for (char& c : value)
    if (c == '\r' || c == '\n') c = ' ';
  return value;
}

int SendsType(int type) {
  const char* key = type == kAlertInformation ? "AlertEMailSendInfo"
                    : type == kAlertError     ? "AlertEMailSendError"
                    : type == kAlertWarning   ? "AlertEMailSendWarning"
                                              : nullptr;
  return key ? ParseBoolSetting(ReadTolvaKey(key, "Yes").c_str()) : 1;
}

std::string AlertSender() {
  std::string sender = ReadTolvaKey("AlertEMailSender", "", 260);
  if (!sender.empty()) return sender;
  std::string domain = ReadMirelKey("DomainName", "", 260);
  if (domain.empty()) domain = ReadRelayHostName(kDefaultRelayHostName);
  return std::string(kDefaultSenderLocalPart) + "@" + domain;
}

int SameLocalDay(time_t a, time_t b) {
  LocalTime x = ToLocalTime(a);
  LocalTime y = ToLocalTime(b);
  return x.year == y.year && x.month == y.month && x.day == y.day;
}

// Result 1 when the alert of this marker was not raised today; the marker
// then carries today's date.
int PassDailyGate(const std::string& markerPath) {
  time_t created = 0;
  time_t modified = 0;
  if (GetFileTimes(markerPath, created, modified) && !SameLocalDay(modified, time(nullptr)))
    DeleteSharedFile(markerPath);
  if (PathExists(markerPath)) return 0;
  // A marker that cannot be made lets the alert through; the next call will
  // raise it again.
  SharedFile marker;
  OpenShared(markerPath, kAccessRead | kAccessWrite, kShareRead | kShareWrite,
             Disposition::kOpenAlways, marker);
  return 1;
}

}  // namespace

std::string MailBodyLines(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 16);
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' || text[i] == '\n') {
      out += "\r\n";
      if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string MailHeaderValue(std::string_view value) {
  std::string out(value);
  for (char& c : out) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) c = ' ';
  }
  return out;
}

int WriteOutboundMailFile(std::string_view mail, std::string* name) {
  const std::string dir = GetMirelOutDirectory();
  CreateDirectoriesShared(dir);
  SharedFile file;
  std::string path;
  if (!CreateUniqueFile(path, dir, kMailExtension, file)) return 0;
  if (WriteShared(file, mail.data(), mail.size()) != static_cast<long>(mail.size())) {
    file.Close();
    DeleteSharedFile(path);
    return 0;
  }
  if (name) *name = path;
  return 1;
}

std::string GetMirelOutDirectory() {
  return HaldenDirectory(GetProgramDataDirectory) + kMirelOutDirName + "/";
}

void SendAlertEMail(int type, std::string_view text) {
  std::string recipient = HeaderValue(ReadTolvaKey("AlertEMailRecip", "", kRecipientSize));
  if (recipient.empty() || !SendsType(type)) return;
  const char* word = type == kAlertInformation ? "Information"
                     : type == kAlertError     ? "ERROR"
                                               : "Warning";
  std::string mail;
  mail += "To: " + recipient + "\r\n";
  mail += "X-MIREL-RCPT-TO: " + recipient + "\r\n";
  mail += "Date: " + FormatRFC822Date() + "\r\n";
  mail += "From: " + HeaderValue(AlertSender()) + "\r\n";
  mail += std::string(kSubjectPrefix) + word + "\r\n";
  mail += "\r\n";
  mail += MailBodyLines(text) + "\r\n";
  mail += FormatLongDate() + " @ " + FormatShortTime() + "\r\n";

  std::string name;
  if (!WriteOutboundMailFile(mail, &name)) {
    // The alert still reaches the event log.
    DebugLog("SendAlertEMail", "Unable to write alert mail");
  }
}

void WriteAlertEventLog(int type, std::string_view text) {
  if (ParseBoolSetting(ReadTolvaKey("DisableEventLog", "No").c_str())) return;
  ReportEventLogEntry(HaldenDirectory(GetPrivateDataDirectory), kEventSourceName, type, text);
}

void RaiseAlert(int type, std::string_view text) {
  SendAlertEMail(type, text);
  WriteAlertEventLog(type, text);
}

void RaiseDailyAlert(std::string_view markerName, int type, std::string_view text) {
  if (!PassDailyGate(HaldenDirectory(GetPrivateDataDirectory) + std::string(markerName))) return;
  RaiseAlert(type, text);
}

void RaiseAlertOncePerDay(const std::string& markerPath, int type, std::string_view text) {
  if (!PassDailyGate(markerPath)) return;
  RaiseAlert(type, text);
}

void RaiseAccountLimitAlert(std::string_view account, std::string_view text) {
  // GetUsersDir refuses an account name that would step outside the
  // accounts directory (and gives the accounts directory for an empty one).
  std::string name(account);
  std::string dir = name.empty() ? std::string() : GetUsersDir(name.c_str());
  if (dir.empty()) {
    DebugLog("RaiseAccountLimitAlert", "Account name '%s' cannot name a directory", name.c_str());
    RaiseAlert(kAlertWarning, text);
    return;
  }
  CreateDirectoriesShared(dir);
  if (!PassDailyGate(dir + kAccountMarkerName)) return;
  RaiseAlert(kAlertWarning, text);
}

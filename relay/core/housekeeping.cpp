// The relay's hourly and minutely housekeeping (see housekeeping.h).
//
// Ages and dates:
// - Store days, logs and the retention rule count whole days since the
//   epoch, so a day of late December is judged against early January with
//   the year it belongs to, and leap years are the calendar's.
// - A record's age counts from its `Created` key, else the file's birth
//   time where the file system keeps one, else its last write
//   (GetStoredRecordCreated): a record is rewritten key by key for as long
//   as it lives, so its last write says nothing of when it was stored.
// - Every rule reads the clock of the calendar rules (GetClockSeconds), so
//   tests move the clock rather than the files.
//
// The records are updated key by key while the connection threads go on
// fetching; a message fetched during a re-send at worst gets one more
// notification.
#include "relay/core/housekeeping.h"

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/file_utils.h"
#include "core/base/settings_keys.h"
#include "core/base/text_utils.h"
#include "core/queue/queue_dirs.h"
#include "core/queue/queue_file.h"
#include "core/queue/retention.h"
#include "core/wsp/mms_push.h"
#include "outside/halden/halden.h"
#include "platform/clock.h"
#include "platform/file_names.h"
#include "platform/shared_file.h"
#include "platform/threads.h"
#include "relay/core/addressing.h"
#include "relay/core/delivery_engine.h"
#include "relay/core/message_store.h"
#include "relay/core/push_channels.h"
#include "relay/core/relay_files.h"
#include "relay/core/relay_logs.h"
#include "relay/core/relay_random.h"
#include "relay/core/relay_settings.h"
#include "relay/core/relay_threads.h"
#include "relay/core/stand_in.h"

namespace {

constexpr char kMessageSection[] = "Message";
constexpr char kStatusSection[] = "Recipient Status";
constexpr char kRetrySection[] = "Retry";
constexpr char kUndeliveredSection[] = "UndeliveredScan";
constexpr char kNonDeliverySection[] = "NonDeliveryNotification";
constexpr char kScannedKey[] = "Scanned";
constexpr char kRelayLogPrefix[] = "MIREL-";
constexpr char kRelaySubmitUser[] = "localsystem-mirel";
constexpr char kResendAccount[] = "localsystem-resend";
constexpr char kSmsRoutePrefix[] = "/TYPE=SMS::";
constexpr char kExpiredStatus[] = "Expired";
constexpr char kExpiredText[] = "Message Expired without Delivery";

constexpr unsigned kDefaultStoreRetainDays = 30;
constexpr unsigned kDefaultWebCopyRetainDays = 15;
constexpr unsigned kDefaultLogRetainDays = 90;
constexpr unsigned kDefaultUndeliverableTimeout = 120;
constexpr unsigned kDefaultNotifyRetryDelay = 15;
constexpr unsigned kDefaultNotifyRetryMultiplier = 1;
constexpr time_t kSecondsPerDay = 1440 * 60;
// A VASP queue pair is written ".INI" first, then its ".MMS": a ".INI"
// alone is a writer's pair not yet whole, or one whose writer died.  One
// writes its pair within seconds; an hour later the writer is gone.
constexpr time_t kOrphanAgeSeconds = 3600;
// The [Recipient Status] of one record, as much as is read of it.
constexpr unsigned kStatusBufferSize = 256 * 1024;
constexpr unsigned kNotifyPduLimit = 2047;

// A [MIREL] number; empty, no digits or 0 give `fallback`.
unsigned ReadMirelNumber(const char* key, unsigned fallback) {
  const uint32_t value = ParseLeadingNumber(ReadMirelKey(key).c_str());
  return value == 0 ? fallback : value;
}

bool AllDigits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

// The day number of "yyyymmdd" at the start of `text` (month 0 counts as
// 1); false for no such date.
bool DateDigitsDay(std::string_view text, int64_t& day) {
  if (text.size() < 8 || !AllDigits(text.substr(0, 8))) return false;
  const int year = std::stoi(std::string(text.substr(0, 4)));
  int month = std::stoi(std::string(text.substr(4, 2)));
  const int dayOfMonth = std::stoi(std::string(text.substr(6, 2)));
  if (month == 0) month = 1;
  if (month > 12) return false;
  day = DaysSinceEpoch(year, month, dayOfMonth);
  return true;
}

// The retention rule of the hourly deletions: a thing dated `day` goes once
// `retainDays` whole days lie between it and today.
bool IsPastRetention(int64_t day, unsigned retainDays) {
  const LocalTime now = GetClockLocalTime();
  return day + static_cast<int64_t>(retainDays) < DaysSinceEpoch(now.year, now.month, now.day);
}

// Gives up the processor between records, as the main thread's tasks walk
// the store while the service's other threads work.
void YieldBetweenRecords() {
  SleepMs(0);
}

std::string StoreDirectory() {
  std::string dir = GetMMSDataDir();
  if (!dir.empty() && dir.back() != '/') dir += '/';
  return dir;
}

// One message record met by the store walk.
struct StoreRecord {
  std::string path;  // ".../yyyymmdd/hh/XXXXXXXX.INI"
  std::string name;  // "yyyymmdd/hh/XXXXXXXX"
  time_t modified = 0;
};

bool IsDayName(const FoundFile& entry) {
  return entry.isDirectory && entry.name.size() == 8 && AllDigits(entry.name);
}
bool IsHourName(const FoundFile& entry) {
  return entry.isDirectory && entry.name.size() == 2 && AllDigits(entry.name);
}

// Calls `visit` for every record of the store, day by day and hour by hour;
// ends at once when the relay stops.  `afterHour` and `afterDay` run after
// each directory's records (the expiry removes what it emptied).
void WalkStore(const std::function<void(const StoreRecord&)>& visit,
               const std::function<void(const std::string& day, const std::string& hourDir)>&
                   afterHour = nullptr,
               const std::function<void(const std::string& dayDir)>& afterDay = nullptr) {
  const std::string store = StoreDirectory();
  std::vector<FoundFile> days;
  FindFiles(store, "*", days);
  for (const FoundFile& day : days) {
    if (!IsDayName(day)) continue;
    const std::string dayDir = store + day.name + "/";
    std::vector<FoundFile> hours;
    FindFiles(dayDir, "*", hours);
    for (const FoundFile& hour : hours) {
      if (!IsHourName(hour)) continue;
      const std::string hourDir = dayDir + hour.name + "/";
      std::vector<FoundFile> records;
      FindFiles(hourDir, "*.INI", records, FindDetail::kSizesAndTimes);
      for (const FoundFile& record : records) {
        if (record.isDirectory) continue;
        const size_t dot = record.name.rfind('.');
        StoreRecord found{hourDir + record.name,
                          day.name + "/" + hour.name + "/" + record.name.substr(0, dot),
                          record.modified};
        visit(found);
        if (IsRelayStopping() != 0) return;
        YieldBetweenRecords();
      }
      if (afterHour) afterHour(day.name, hourDir);
      if (IsRelayStopping() != 0) return;
      YieldBetweenRecords();
    }
    if (afterDay) afterDay(dayDir);
    if (IsRelayStopping() != 0) return;
  }
}

std::string ReadRecordKey(const std::string& path, const char* section, const std::string& key,
                          unsigned limit = 250) {
  std::string buffer(limit + 1, '\0');
  const unsigned n =
      IniFileGetProfileString(path.c_str(), section, key.c_str(), "", buffer.data(), limit + 1);
  buffer.resize(n);
  return buffer;
}

bool IsScanned(const std::string& path, const char* section) {
  return ParseBoolSetting(ReadRecordKey(path, section, kScannedKey, 20).c_str()) != 0;
}

int WriteRecordKeys(const std::string& path, std::vector<ProfileEdit> edits) {
  return IniFileWriteRecordBatch(path.c_str(), edits) != 0 ? 1 : 0;
}

// The recipient lines of [Recipient Status]: key (as the record writes it)
// and status.  A locked or missing record gives none.
std::vector<std::pair<std::string, std::string>> ReadRecipientStatus(const std::string& path) {
  std::vector<std::pair<std::string, std::string>> lines;
  std::string keys(kStatusBufferSize, '\0');
  const unsigned n = IniFileGetProfileString(path.c_str(), kStatusSection, nullptr, "", keys.data(),
                                             kStatusBufferSize);
  for (size_t at = 0; at < n && keys[at] != '\0';) {
    const std::string key(keys.c_str() + at);
    at += key.size() + 1;
    lines.emplace_back(key, ReadRecordKey(path, kStatusSection, key, 2047));
  }
  return lines;
}

// The address a record key stands for: "%XX" back to its byte.
std::string RecipientOfKey(std::string_view key) {
  std::string out;
  for (size_t i = 0; i < key.size(); ++i) {
    if (key[i] == '%' && i + 2 < key.size() && IsHexDigit(key[i + 1]) != 0 &&
        IsHexDigit(key[i + 2]) != 0) {
      out += static_cast<char>(HexDigitValue(key[i + 1]) * 16 + HexDigitValue(key[i + 2]));
      i += 2;
    } else {
      out += key[i];
    }
  }
  return out;
}

std::string NowStamp() {
  const LocalTime now = GetClockLocalTime();
  return FormatTimeStamp14(now.year, now.month, now.day, now.hour, now.minute, now.second);
}

// "yyyymmddhhmmss" read as far as digits go (the fields not reached stay
// at their start); -1 when not even the year is there.
time_t ParsePartialStamp(std::string_view text) {
  size_t digits = 0;
  while (digits < text.size() && digits < 14 && text[digits] >= '0' && text[digits] <= '9')
    ++digits;
  if (digits < 4) return -1;
  std::string full(text.substr(0, digits));
  static constexpr char kStart[] = "00000101000000";
  full += std::string(kStart + digits, kStart + 14);
  LocalTime time;
  ParseTimeStamp(full.c_str(), time);
  return FromLocalTime(time);
}

bool OlderThanMinutes(time_t since, unsigned minutes) {
  return since >= 0 && since + static_cast<time_t>(minutes) * 60 < GetClockSeconds();
}

// --- Hourly ------------------------------------------------------------------

// Deletes the names in `dir` matching `pattern` whose date digits, from
// `prefixLength` on, are past `retainDays` (directories with their whole
// tree when `directories`).
void PurgeDated(const std::string& dir, const char* pattern, size_t prefixLength,
                unsigned retainDays, bool directories) {
  std::vector<FoundFile> entries;
  FindFiles(dir, pattern, entries);
  for (const FoundFile& entry : entries) {
    if (IsRelayStopping() != 0) return;
    if (entry.isDirectory != directories) continue;
    int64_t day = 0;
    if (entry.name.size() < prefixLength ||
        !DateDigitsDay(std::string_view(entry.name).substr(prefixLength), day))
      continue;
    if (!IsPastRetention(day, retainDays)) continue;
    if (directories) {
      DeleteDirectoryTree(dir + entry.name);
    } else if (DeleteSharedFileAsListed(dir + entry.name) != 0) {
      RelayDebugLog("PurgeRelayLogs", "Deleted %s%s", dir.c_str(), entry.name.c_str());
    }
    YieldBetweenRecords();
  }
}

// --- Re-sent notifications -----------------------------------------------------

// The push of a [NotifyPDU] line as SMS files for the gateway again, under
// the reference the first send used, so that its segments replace any of
// that push still waiting.  Result the number of files written.
int ResendNotification(std::string_view recipient, std::string_view pushHex, uint32_t reference,
                       std::string_view submitUser) {
  const bool twoByte = gRelaySettings.concatRef16Bit != 0 || reference > 0xFF;
  const std::vector<PushSegment> segments =
      SplitPushIntoSegments(pushHex, reference, gRelaySettings.sendLongMessagesAsIs != 0, twoByte);
  if (segments.empty()) return 0;
  const std::string_view account =
      gRelaySettings.separateUserQueues != 0 && IsVaspAccount(submitUser) ? submitUser
                                                                          : std::string_view();
  char dcs[4];
  std::snprintf(dcs, sizeof dcs, "%02X", gRelaySettings.binaryDCS);
  std::vector<std::string> texts;
  for (const PushSegment& segment : segments) {
    std::string text = std::string(kSmsSectionHeader) + "\r\n";
    AppendQueueKey(text, "SubmitUser", kRelaySubmitUser);
    AppendQueueKey(text, "PhoneNumber", recipient);
    AppendQueueKey(text, "Data", segment.data);
    AppendQueueKey(text, "UDH", segment.udh);
    AppendQueueKey(text, "pid", "00");
    AppendQueueKey(text, "dcs", dcs);
    AppendQueueKey(text, "Binary", "1");
    texts.push_back(std::move(text));
  }
  int written = 0;
  for (const std::string& name : WriteSmsFiles(GetGatewayQueueDir(account, 0),
                                               std::string(recipient), reference, texts, twoByte))
    if (!name.empty()) ++written;
  return written;
}

void RetryRecord(const StoreRecord& record, unsigned attempts) {
  const std::string& path = record.path;
  if (IsScanned(path, kUndeliveredSection)) return;
  time_t reference = ParsePartialStamp(ReadRecordKey(path, kRetrySection, "LastRetry", 20));
  if (reference < 0) reference = GetStoredRecordCreated(path);
  if (reference < 0) return;
  const uint32_t count =
      ParseLeadingNumber(ReadRecordKey(path, kRetrySection, "RetryCount", 20).c_str());
  if (count >= attempts) return;
  uint64_t delay =
      static_cast<uint64_t>(ReadMirelNumber("NotifyRetryDelay", kDefaultNotifyRetryDelay)) *
      ReadMirelNumber("NotifyRetryDelayMultiplier", kDefaultNotifyRetryMultiplier) * (count + 1ULL);
  const unsigned most = ParseLeadingNumber(ReadMirelKey("NotifyRetryDelayMax").c_str());
  if (most != 0 && most < delay) delay = most;
  if (reference + static_cast<time_t>(delay) * 60 > GetClockSeconds()) return;

  bool pending = false;
  for (const auto& [key, status] : ReadRecipientStatus(path)) {
    if (IsDeliveredStatus(status)) continue;
    pending = true;
    const std::string push = ReadRecordKey(path, "NotifyPDU", key, kNotifyPduLimit);
    if (push.empty()) continue;
    const uint32_t id = ParseLeadingNumber(ReadRecordKey(path, "NotifyID", key, 20).c_str());
    const std::string user = ReadRecordKey(path, "NotifySubmitUser", key, 250);
    const std::string recipient = RecipientOfKey(key);
    const int files = ResendNotification(recipient, push, id, user);
    RelayDebugLog("RetryMmsNotifications", "Notification for %s to %s sent again (%d files)",
                  record.name.c_str(), recipient.c_str(), files);
  }
  if (pending) {
    WriteRecordKeys(
        path, {ProfileEdit{kRetrySection, std::string("LastRetry"), NowStamp()},
               ProfileEdit{kRetrySection, std::string("RetryCount"), std::to_string(count + 1)}});
  } else {
    WriteRecordKeys(path, {ProfileEdit{kUndeliveredSection, std::string(kScannedKey), "Yes"}});
  }
}

// --- Conversion to SMS ---------------------------------------------------------

// Converted recipients of a record not yet converted whole: a recipient
// whose delivery failed is tried again next minute, one converted already
// never twice.
constexpr char kConvertedSection[] = "UndeliveredConverted";

void ConvertRecord(const StoreRecord& record, const std::string& connection,
                   const std::string& blocked, unsigned timeout) {
  const std::string& path = record.path;
  if (IsScanned(path, kUndeliveredSection)) return;
  if (!OlderThanMinutes(GetStoredRecordCreated(path), timeout)) return;
  const std::string sender = ReadRecordKey(path, kMessageSection, "Sender", 149);
  std::vector<ProfileEdit> marks;
  bool complete = true;
  if (blocked.empty() || !MatchPatternList(sender, blocked)) {
    std::string messageId = ReadRecordKey(path, kMessageSection, "OriginalMessageID", 149);
    if (messageId.empty()) {
      char hex[12];
      std::snprintf(hex, sizeof hex, "%08X", NextRandom());
      messageId = hex;
    }
    const std::string mmsPath = path.substr(0, path.size() - 4) + ".MMS";
    for (const auto& [key, status] : ReadRecipientStatus(path)) {
      if (IsDeliveredStatus(status)) continue;
      if (!ReadRecordKey(path, kConvertedSection, key, 20).empty()) continue;
      std::string pdu;
      if (ReadWholeFile(ResolvePath(mmsPath), pdu) == 0 || pdu.empty()) continue;
      std::string storeName;
      if (CreateStoredMessageName(storeName) == 0) {
        complete = false;
        continue;
      }
      const std::string recipient = RecipientOfKey(key);
      const size_t slash = record.name.rfind('/');
      RelayDebugLog("ConvertUndeliveredMessagesToSMS", "%s/%s - %s",
                    record.name.substr(0, slash).c_str(), record.name.substr(slash + 1).c_str(),
                    recipient.c_str());
      MmsRecipientList recipients = {recipient + kSmsRoutePrefix + connection};
      const uint32_t number = ParseHexNumber(storeName.substr(storeName.rfind('/') + 1).c_str());
      const int result =
          DeliverMMSMessage(recipients, 1, kResendAccount, sender, "", "", "", number, storeName,
                            messageId, false, reinterpret_cast<const unsigned char*>(pdu.data()),
                            pdu.size(), nullptr, nullptr, "", nullptr);
      if (result == kDeliveryAccepted) {
        marks.push_back(ProfileEdit{kConvertedSection, key, "Yes"});
      } else {
        RelayDebugLog("ConvertUndeliveredMessagesToSMS",
                      "%s for %s not converted (result %d); tried again next minute",
                      record.name.c_str(), recipient.c_str(), result);
        complete = false;
      }
    }
  }
  if (complete) marks.push_back(ProfileEdit{kUndeliveredSection, std::string(kScannedKey), "Yes"});
  if (!marks.empty()) WriteRecordKeys(path, std::move(marks));
}

// --- Expiry reports -------------------------------------------------------------

DeliveryReportWriter gReportWriter = nullptr;

void ReportExpiredRecord(const StoreRecord& record, unsigned timeout) {
  const std::string& path = record.path;
  if (IsScanned(path, kNonDeliverySection)) return;
  if (!OlderThanMinutes(GetStoredRecordCreated(path), timeout)) return;
  const std::string sender = ReadRecordKey(path, kMessageSection, "Sender", 149);
  const std::string subject = ReadRecordKey(path, kMessageSection, "Subject", 249);
  std::string messageId = ReadRecordKey(path, kMessageSection, "OriginalMessageID", 149);
  if (messageId.empty()) {
    char hex[12];
    std::snprintf(hex, sizeof hex, "%08X", NextRandom());
    messageId = hex;
  }
  const std::string senderApplic = ReadRecordKey(path, kMessageSection, "SenderApplicID", 99);
  const std::string recipApplic = ReadRecordKey(path, kMessageSection, "RecipApplicID", 99);
  for (const auto& [key, status] : ReadRecipientStatus(path)) {
    if (IsDeliveredStatus(status)) continue;
    gReportWriter(sender, RecipientOfKey(key), messageId, subject, senderApplic, recipApplic,
                  kExpiredStatus, kExpiredText);
  }
  WriteRecordKeys(path, {ProfileEdit{kNonDeliverySection, std::string(kScannedKey), "Yes"}});
}

// --- Expiry of links -------------------------------------------------------------

// Whether `entry` of an hour directory belongs to the message `stem`
// ("XXXXXXXX"): its part directory, its files, its named views.
bool BelongsToMessage(std::string_view entry, std::string_view stem) {
  if (entry.size() < stem.size() || EqualsNoCase(entry.substr(0, stem.size()), stem) == 0)
    return false;
  if (entry.size() == stem.size()) return true;
  const char next = entry[stem.size()];
  return next == '.' || next == '-';
}

bool IsRecordFile(std::string_view entry, std::string_view stem) {
  return entry.size() == stem.size() + 4 && EqualsNoCase(entry.substr(stem.size()), ".INI") != 0;
}

void ExpireRecord(const StoreRecord& record, unsigned minutes) {
  if (!OlderThanMinutes(record.modified, minutes)) return;
  for (const auto& line : ReadRecipientStatus(record.path))
    if (!IsDeliveredStatus(line.second)) return;
  RelayDebugLog("ExpireDynamicLinks", "Expiring dynamic link for message %s",
                record.path.substr(0, record.path.size() - 4).c_str());
  const size_t slash = record.path.rfind('/');
  const std::string dir = record.path.substr(0, slash + 1);
  const std::string stem = record.path.substr(slash + 1, record.path.size() - slash - 5);
  std::vector<FoundFile> entries;
  FindFiles(dir, stem + "*", entries);
  for (const FoundFile& entry : entries) {
    if (!BelongsToMessage(entry.name, stem) || IsRecordFile(entry.name, stem)) continue;
    if (entry.isDirectory)
      DeleteDirectoryTree(dir + entry.name);
    else
      DeleteSharedFileAsListed(dir + entry.name);
  }
  // The record stays while anything of the message could not be deleted,
  // so the next run tries again.
  FindFiles(dir, stem + "*", entries);
  for (const FoundFile& entry : entries)
    if (BelongsToMessage(entry.name, stem) && !IsRecordFile(entry.name, stem)) return;
  DeleteSharedFileAsListed(record.path);
}

}  // namespace

void PurgeMessageStore() {
  PurgeDated(StoreDirectory(), "*", 0, ReadMirelNumber("DataRetainDays", kDefaultStoreRetainDays),
             true);
}

void PurgeRelayLogs() {
  std::string dir = HaldenDirectory(GetMirelLogDirectory);
  if (!dir.empty() && dir.back() != '/') dir += '/';
  PurgeDated(dir, "MIREL-*.LOG", std::strlen(kRelayLogPrefix),
             ReadMirelNumber("LogRetainDays", kDefaultLogRetainDays), false);
}

void PurgeMmsSmsData() {
  const unsigned days = ReadMirelNumber("DataRetainDays", kDefaultWebCopyRetainDays);
  const time_t limit = GetClockSeconds() - static_cast<time_t>(days) * kSecondsPerDay;
  const std::string base = GetMmsSmsDataDir();
  std::vector<FoundFile> entries;
  FindFiles(base, "*", entries);
  for (const FoundFile& entry : entries) {
    if (IsRelayStopping() != 0) return;
    // The directory's own files (its page template) stay.
    if (!entry.isDirectory || entry.name.find('.') != std::string::npos) continue;
    DeleteFilesOlderThan(base + entry.name, nullptr, limit, gRelayStopFlag);
  }
}

void PurgeVaspQueueOrphans() {
  const std::string dir = GetVASPQueueDir();
  std::vector<FoundFile> records;
  FindFiles(dir, "*.INI", records, FindDetail::kSizesAndTimes);
  std::vector<FoundFile> messages;
  FindFiles(dir, "*.MMS", messages);
  std::vector<std::string> stems;
  for (const FoundFile& message : messages)
    stems.push_back(message.name.substr(0, message.name.size() - 4));
  const time_t now = GetClockSeconds();
  for (const FoundFile& record : records) {
    if (IsRelayStopping() != 0) return;
    if (record.isDirectory) continue;
    const std::string stem = record.name.substr(0, record.name.size() - 4);
    bool paired = false;
    for (const std::string& other : stems)
      if (EqualsNoCase(other, stem) != 0) paired = true;
    if (paired) continue;
    if (std::max(record.created, record.modified) + kOrphanAgeSeconds > now) continue;
    // The ".MMS" may have appeared since the listing.
    if (PathExists(dir + stem + ".MMS") != 0) continue;
    if (DeleteSharedFileAsListed(dir + record.name) != 0)
      RelayDebugLog("PurgeVaspQueueOrphans", "Deleted %s%s", dir.c_str(), record.name.c_str());
  }
}

void ExpireDynamicLinks() {
  const unsigned minutes = ParseLeadingNumber(ReadMirelKey("ExpireDynamicLinks").c_str());
  if (minutes == 0) return;
  const LocalTime now = GetClockLocalTime();
  char today[32];
  std::snprintf(today, sizeof today, "%04u%02u%02u", now.year, now.month, now.day);
  WalkStore([&](const StoreRecord& record) { ExpireRecord(record, minutes); },
            [&](const std::string& day, const std::string& hourDir) {
              if (day != today) RemoveDirectoryShared(hourDir);
            },
            [&](const std::string& dayDir) { RemoveDirectoryShared(dayDir); });
}

void RetryMmsNotifications() {
  const unsigned attempts = ParseLeadingNumber(ReadMirelKey("NotifyRetryAttempts").c_str());
  if (attempts == 0) return;
  WalkStore([&](const StoreRecord& record) { RetryRecord(record, attempts); });
}

void ConvertUndeliveredMessagesToSMS() {
  const std::string connection = ReadMirelKey("UndeliverableRouteToSMS", "", 149);
  if (connection.empty()) return;
  if (EqualsNoCase(ReadVaspIniKey("VASPOUT/", connection, "VASP", "Protocol"), "SMS") == 0) return;
  const unsigned timeout =
      ReadMirelNumber("UndeliverableRouteToSMSTimeout", kDefaultUndeliverableTimeout);
  const std::string blocked = ReadMirelKey("UndeliverableRouteToSMSBlockSender");
  WalkStore(
      [&](const StoreRecord& record) { ConvertRecord(record, connection, blocked, timeout); });
}

void SetDeliveryReportWriter(DeliveryReportWriter writer) {
  gReportWriter = writer;
}

void SendNonDeliveryReports() {
  const unsigned timeout =
      ParseLeadingNumber(ReadMirelKey("NonDeliveryNotificationTimeout").c_str());
  if (timeout == 0) return;
  if (gReportWriter == nullptr) {
    // The records stay unmarked, so their reports go once a writer is set.
    NoteStandIn("SendNonDeliveryReports");
    return;
  }
  WalkStore([&](const StoreRecord& record) { ReportExpiredRecord(record, timeout); });
}

// Inbound routing and local delivery.
//
// The routing cache holds the section text as Halden's section read gives
// it (NUL-terminated "account=entries" lines) behind a shared pointer.  A
// scan copies the pointer under the lock and reads the text without it; a
// reload swaps in a new text under the lock, and the old one lives on until
// the last scan that holds it lets go.  The lock is taken once per scan,
// and a reload holds it while it reads the file, so that the threads that
// meet a due check together read the file once.
//
// A change to "TOLVA.INI" is seen by its stamp (inode, size, nanosecond
// times).  A stamp taken within a second or two of the file's last write
// may miss a second write in the same clock tick, so such a read is not
// trusted: the next check reads the section again whatever the stamp says.
#include "gateway/inbound/inbound_routing.h"

#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>
#include <vector>

#include "core/accounts/accounting_callbacks.h"
#include "core/base/activity_logs.h"
#include "core/base/data_dirs.h"
#include "core/base/day_counters.h"
#include "core/base/debug_log.h"
#include "core/base/text_utils.h"
#include "core/gateway/gateway_settings.h"
#include "core/queue/queue_dirs.h"
#include "core/queue/unique_names.h"
#include "gateway/inbound/inbound_events.h"
#include "gateway/inbound/wildcard_match.h"
#include "outside/halden/halden.h"
#include "platform/clock.h"
#include "platform/file_names.h"

namespace {

constexpr const char* kRealm = "InboundRouting";
constexpr const char* kTolvaIniName = "TOLVA.INI";
constexpr std::string_view kServiceTypePrefix = "service_type=";
constexpr std::string_view kInboundExtensionPrefix = "~SMSIN::";
constexpr size_t kSectionSlack = 1024;
constexpr int64_t kUnsureSeconds = 2;
// No settings file of this size is real; one that big leaves the cache as
// it was rather than take the memory.
constexpr int64_t kMaxSettingsFileSize = 64 * 1024 * 1024;

// Every field under `lock`.
struct RoutingCache {
  std::mutex lock;
  std::shared_ptr<const std::string> section;  // null: none read, or no file
  FileStamp stamp;                             // of "TOLVA.INI" when `section` was read
  bool stampSure = false;                      // the stamp would show a later write
  bool checked = false;
  uint32_t lastCheck = 0;   // tick count
  uint32_t iniChanges = 0;  // Halden's change count at the last check
};

RoutingCache& Cache() {
  static RoutingCache cache;
  return cache;
}

bool CheckDue(const RoutingCache& cache) {
  return !cache.checked || TicksSince(cache.lastCheck) > kInboundRoutingCheckMs ||
         SMSIniChangeCount() != cache.iniChanges;
}

std::shared_ptr<const std::string> ReadSection(int64_t fileSize) {
  // Each line of the file gives at most twice its bytes (a key without "="
  // gains one); the slack covers a file that grew since its stamp.
  std::vector<char> buffer(static_cast<size_t>(fileSize) * 2 + kSectionSlack);
  const unsigned used = SMSIniGetProfileSection(kInboundRoutingSection, buffer.data(),
                                                static_cast<unsigned>(buffer.size()));
  return std::make_shared<const std::string>(buffer.data(), used);
}

// Under the cache lock.
void Refresh(RoutingCache& cache) {
  const uint32_t changes = SMSIniChangeCount();
  const bool named = changes != cache.iniChanges;
  cache.iniChanges = changes;
  FileStamp stamp;
  if (!GetFileStamp(GetProgramDataDir() + kTolvaIniName, stamp)) {
    cache.section.reset();  // no settings file, no table
    cache.stamp = stamp;
  } else if (stamp.size > kMaxSettingsFileSize) {
    DebugLog(kRealm, "%s is %lld bytes: [%s] not read again", kTolvaIniName,
             static_cast<long long>(stamp.size), kInboundRoutingSection);
  } else if (!cache.section || named || !cache.stampSure || stamp != cache.stamp) {
    cache.stamp = stamp;
    cache.stampSure = time(nullptr) - stamp.modifiedNs / 1000000000 > kUnsureSeconds;
    std::shared_ptr<const std::string> fresh = ReadSection(stamp.size);
    if (!cache.section || *fresh != *cache.section) cache.section = std::move(fresh);
  }
  cache.lastCheck = GetTickCount32();
  cache.checked = true;
}

std::shared_ptr<const std::string> RoutingSection() {
  RoutingCache& cache = Cache();
  std::lock_guard<std::mutex> hold(cache.lock);
  if (CheckDue(cache)) Refresh(cache);
  return cache.section;
}

bool IsBlank(char c) {
  return c == ' ' || c == '\t';
}

// Calls `visit` with each entry of a comma-separated list, blanks after
// each comma skipped, until it returns true.  Result whether it did.
template <typename Visit>
bool ForEachEntry(std::string_view list, Visit visit) {
  size_t start = 0;
  for (;;) {
    const size_t comma = list.find(',', start);
    const std::string_view entry = list.substr(
        start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    if (visit(entry)) return true;
    if (comma == std::string_view::npos) return false;
    start = comma + 1;
    while (start < list.size() && IsBlank(list[start])) ++start;
  }
}

bool IsServiceTypeEntry(std::string_view entry) {
  return StartsWithNoCase(entry, kServiceTypePrefix) != 0;
}

// What one table line decides for a message.
struct LineScan {
  std::string_view recipient;
  std::string_view serviceType;
  bool afterServiceTypeMatch = false;  // an earlier line matched by service type
  size_t bestLength = 0;
  std::string_view chosen;
  bool haveChoice = false;

  void Choose(std::string_view account, size_t length) {
    chosen = account;
    bestLength = length;
    haveChoice = true;
  }

  void Line(std::string_view account, std::string_view entries) {
    const bool excluded = ForEachEntry(entries, [&](std::string_view e) {
      if (e.empty() || e[0] != '!') return false;
      e.remove_prefix(1);
      if (IsServiceTypeEntry(e))
        return WildcardMatch(e.substr(kServiceTypePrefix.size()), serviceType) != 0;
      return WildcardMatch(e, recipient) != 0;
    });
    if (excluded) return;

    bool hasServiceTypes = false, serviceTypeMatched = false, hasRecipients = false;
    ForEachEntry(entries, [&](std::string_view e) {
      if (!e.empty() && e[0] == '!') return false;
      if (!IsServiceTypeEntry(e)) {
        hasRecipients = true;
        return false;
      }
      hasServiceTypes = true;
      if (WildcardMatch(e.substr(kServiceTypePrefix.size()), serviceType)) {
        serviceTypeMatched = true;
        // The first line matched by its service type outranks every
        // recipient-only choice before it.
        if (!afterServiceTypeMatch) {
          haveChoice = false;
          chosen = {};
          bestLength = 0;
        }
      }
      return false;
    });
    if (hasServiceTypes && !serviceTypeMatched) return;

    ForEachEntry(entries, [&](std::string_view e) {
      if ((!e.empty() && e[0] == '!') || IsServiceTypeEntry(e)) return false;
      if (e.size() > bestLength && WildcardMatch(e, recipient)) Choose(account, e.size());
      return false;
    });
    if (serviceTypeMatched) {
      if (!hasRecipients && !haveChoice) Choose(account, 0);
      afterServiceTypeMatch = true;
    }
  }
};

bool HasAccountFlag(const char* account) {
  if (!IsDeliverableAccountName(account) || IsInboundQueueAccount(account)) return false;
  const std::string dir = GetUsersDir(account);
  return !dir.empty() && PathExists(dir + kReceiveFlagFileName) != 0;
}

// The UTF-8 text cut to at most `limit` bytes without splitting a
// character; hexadecimal octets (`binary`) to an even count.
std::string_view CutData(std::string_view data, size_t limit, bool binary) {
  if (!binary) return CutUtf8(data, limit);
  if (data.size() <= limit) return data;
  return data.substr(0, limit - limit % 2);
}

// The extension of a file written into the inbound queue for `account`.
std::string_view InboundExtension(std::string_view account) {
  if (StartsWithNoCase(account, kInboundExtensionPrefix) &&
      account.size() > kInboundExtensionPrefix.size())
    return account.substr(kInboundExtensionPrefix.size());
  return kInboundFileExtension;
}

void AppendIfGiven(std::string& text, std::string_view key, const char* value) {
  if (value[0] != '\0') AppendQueueKey(text, key, value);
}

void AppendHexByte(std::string& text, std::string_view key, uint8_t value) {
  char number[4];
  std::snprintf(number, sizeof number, "%02X", value);
  AppendQueueKey(text, key, number);
}

// The file a local delivery writes, in the order its readers know.
std::string BuildLocalFile(const SmsQueueMessage& msg, const char* header, size_t dataCharacters) {
  std::string text = std::string(header) + "\r\n";
  AppendIfGiven(text, "Sender", msg.Sender);
  AppendQueueKey(text, "PhoneNumber", msg.PhoneNumber);
  const std::string_view data =
      CutData(std::string_view(msg.Data), dataCharacters, msg.Binary != 0);
  AppendQueueData(text, data);
  AppendIfGiven(text, "UDH", msg.UDH);
  AppendHexByte(text, "pid", msg.pid);
  AppendHexByte(text, "dcs", msg.dcs);
  AppendQueueKey(text, "Binary", msg.Binary ? "1" : "0");
  const uint32_t flags = msg.MessageFlags;
  if (flags & kFlagReplyRequested) AppendQueueKey(text, "ReplyRequested", "Yes");
  if (flags & kFlagReceiptRequested) AppendQueueKey(text, "ReceiptRequested", "Yes");
  if (flags & kFlagNonDeliveryReceipt) AppendQueueKey(text, "NonDelReceiptRequested", "Yes");
  if (flags & kFlagIsReceipt) {
    const char* kind = (flags & kFlagIntransit) ? "ReceiptIntransit"
                       : (flags & kFlagFailed)  ? "ReceiptFailed"
                                                : "ReceiptDelivered";
    AppendQueueKey(text, kind, "Yes");
    AppendIfGiven(text, "ReceiptMessageId", msg.ReceiptMessageId);
  }
  AppendIfGiven(text, "ServiceType", msg.ServiceType);
  AppendIfGiven(text, "ModemName", msg.ModemName);
  AppendIfGiven(text, "ReceivedSMSC", msg.ReceivedSMSC);
  AppendIfGiven(text, "BillingInfo", msg.BillingInfo);
  AppendIfGiven(text, "AcctInfo", msg.AcctInfo);
  AppendIfGiven(text, "SMPPOptions", msg.SMPPOptions);
  return text;
}

// The activity lines and accounting notice of a delivery to an account.
void LogAccountDelivery(const SmsQueueMessage& msg, const char* account, const std::string& file) {
  const int binary = msg.Binary != 0 ? 1 : 0;
  WriteUserLog(account, "SMSReceive", msg.PhoneNumber, msg.Sender, file.c_str(),
               binary ? "Binary" : "Text", binary, msg.pid, msg.dcs, msg.UDH, msg.Data, msg.Sender);
  const std::string status = std::string("OK -- LocalUser:") + account;
  const char* user = msg.SubmitUser[0] != '\0' ? msg.SubmitUser : msg.ModemName;
  WriteOutLog(file.c_str(), msg.SubmittedBy, msg.PhoneNumber, status.c_str(), binary, msg.pid,
              msg.dcs, msg.UDH, msg.Data, user, "", msg.Sender);
  if (!gSettings.accountingExtended) return;
  AccountingMessage notice;
  notice.type = kAccountingOut;
  notice.account = user;
  notice.recipient = msg.PhoneNumber;
  notice.submitAddress = msg.SubmittedBy;
  notice.sender = msg.Sender;
  notice.binary = binary;
  notice.pid = msg.pid;
  notice.dcs = msg.dcs;
  notice.udh = msg.UDH;
  notice.data = msg.Data;
  notice.receiptRequested = (msg.MessageFlags & kFlagReceiptRequested) != 0 ? 1 : 0;
  notice.accountingText = msg.AcctInfo;
  notice.messageId = file;
  notice.options = msg.SMPPOptions;
  notice.validity = msg.Validity;
  notice.serviceType = msg.ServiceType;
  std::vector<char> statusText(status.begin(), status.end());
  statusText.push_back('\0');
  SMSAccountingCallbackStatus(notice, statusText.data());
}

}  // namespace

int WildcardListMatch(std::string_view list, std::string_view text) {
  const bool matched =
      ForEachEntry(list, [&](std::string_view e) { return WildcardMatch(e, text) != 0; });
  return matched ? 1 : 0;
}

int IsInboundQueueAccount(std::string_view account) {
  return StartsWithNoCase(account, kInboundQueueAccount);
}

int IsDeliverableAccountName(std::string_view account) {
  if (IsInboundQueueAccount(account)) {
    // Only the extension can lead anywhere: it becomes part of a file name.
    std::string_view rest = account.substr(std::string_view(kInboundQueueAccount).size());
    if (StartsWithNoCase(account, kInboundExtensionPrefix))
      rest = account.substr(kInboundExtensionPrefix.size());
    return rest.find_first_of("/\\:") == std::string_view::npos &&
                   rest.find("..") == std::string_view::npos
               ? 1
               : 0;
  }
  return account.find(':') == std::string_view::npos && IsSafeAccountName(account) ? 1 : 0;
}

int LocalDeliveryGauge(std::string_view account) {
  if (!IsInboundQueueAccount(account)) return -1;
  const std::string_view extension = InboundExtension(account);
  if (EqualsNoCase(extension, kInboundFileExtension) ||
      EqualsNoCase(extension, kReceiptFileExtension))
    return kGaugeInQueue;
  if (EqualsNoCase(extension, kUnresolvedReceiptExtension)) return kGaugeReceiptQueue;
  return -1;
}

int CheckInboundSMSRouting(const char* recipient, const char* serviceType,
                           const char* defaultAccount, std::string& account) {
  account.clear();
  if (defaultAccount != nullptr && defaultAccount[0] != '\0' &&
      (EqualsNoCase(defaultAccount, kInboundQueueAccount) || HasAccountFlag(defaultAccount))) {
    account = defaultAccount;
    return 1;
  }
  const std::shared_ptr<const std::string> section = RoutingSection();
  if (!section) return 0;

  LineScan scan;
  scan.recipient = recipient != nullptr ? recipient : "";
  scan.serviceType = serviceType != nullptr ? serviceType : "";
  for (size_t at = 0; at < section->size();) {
    const std::string_view line(section->c_str() + at);
    at += line.size() + 1;
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view name = line.substr(0, eq);
    if (!IsDeliverableAccountName(name)) {
      DebugLog(kRealm, "[%s] line \"%.*s\" passed over: not a usable account name",
               kInboundRoutingSection, static_cast<int>(name.size()), name.data());
      continue;
    }
    scan.Line(name, line.substr(eq + 1));
  }
  if (!scan.haveChoice) return 0;
  account.assign(scan.chosen);
  return 1;
}

int DeliverToLocalUser(const SmsQueueMessage& msg, const char* account, const char* sourceFileName,
                       size_t dataCharacters) {
  const std::string_view name = account != nullptr ? account : "";
  if (name.empty() || !IsDeliverableAccountName(name)) {
    DebugLog(kRealm, "Local delivery of %s refused: account name \"%.*s\" not usable",
             sourceFileName != nullptr ? sourceFileName : "", static_cast<int>(name.size()),
             name.data());
    return 0;
  }
  const bool inbound = IsInboundQueueAccount(name) != 0;
  std::string dir;
  std::string extension;
  const char* header = kSmsSectionHeader;
  if (inbound) {
    dir = GetSmsInQueueDir();
    header = kSmsInSectionHeader;
    extension = InboundExtension(name);
  } else {
    dir = GetUserInQueueDir(account);
    extension = kQueueFileExtension;
  }
  if (dir.empty()) return 0;

  std::string path;
  if (!WriteUniqueQueueFile(path, dir, extension.c_str(),
                            BuildLocalFile(msg, header, dataCharacters))) {
    DebugLog(kRealm, "Local delivery of %s to %s failed: no queue file could be written in %s",
             sourceFileName != nullptr ? sourceFileName : "", account, dir.c_str());
    return 0;
  }
  const std::string file = GetLastPathComponent(path);
  if (!inbound) {
    LogAccountDelivery(msg, account, file);
  } else {
    if (EqualsNoCase(name, kInboundQueueAccount)) {
      const char* route = msg.ModemRouteName[0] != '\0' ? msg.ModemRouteName : msg.ModemName;
      WriteInLog(msg.Sender, route, msg.PhoneNumber, msg.Binary != 0 ? 1 : 0, msg.pid, msg.dcs,
                 msg.UDH, msg.Data, msg.ReceiptMessageId, "");
    }
    SignalInboundEvent();
  }
  return 1;
}

void ResetInboundRoutingCache() {
  RoutingCache& cache = Cache();
  std::lock_guard<std::mutex> hold(cache.lock);
  cache.section.reset();
  cache.stamp = FileStamp{};
  cache.stampSure = false;
  cache.checked = false;
}

void AgeInboundRoutingCheck(uint32_t milliseconds) {
  RoutingCache& cache = Cache();
  std::lock_guard<std::mutex> hold(cache.lock);
  cache.lastCheck -= milliseconds;
}

// The delivery engine's frame (see delivery_engine.h): arguments, forced
// routes, the classification of every recipient, the stages in their order
// and the bookkeeping every copy shares.
#include "relay/core/delivery_engine.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "core/accounts/accounts.h"
#include "core/accounts/sms_account_record.h"
#include "core/base/data_dirs.h"
#include "core/base/debug_log.h"
#include "core/base/file_utils.h"
#include "core/base/internal_account.h"
#include "core/base/library_binding.h"
#include "core/base/relay_host.h"
#include "core/base/settings_keys.h"
#include "core/base/text_utils.h"
#include "core/queue/mms_store.h"
#include "core/queue/queue_dirs.h"
#include "core/queue/unique_names.h"
#include "core/wsp/wsp_header_scan.h"
#include "outside/halden/halden.h"
#include "platform/clock.h"
#include "platform/file_names.h"
#include "platform/shared_file.h"
#include "relay/content/parse_mms_message.h"
#include "relay/core/addressing.h"
#include "relay/core/delivery_context.h"
#include "relay/core/delivery_helpers.h"
#include "relay/core/handset_notifications.h"
#include "relay/core/outbound_routing.h"
#include "relay/core/recipient_entries.h"
#include "relay/core/recipient_mail.h"
#include "relay/core/relay_accounting.h"
#include "relay/core/relay_files.h"
#include "relay/core/relay_logs.h"
#include "relay/core/relay_quotas.h"
#include "relay/core/relay_random.h"
#include "relay/core/relay_settings.h"
#include "relay/core/vasp_queue_entries.h"
#include "relay/core/web_views.h"

namespace {

constexpr const char* kTag = "DeliverMMSMessage";
constexpr const char* kConnectionTag = "ThreadProcessConnection";
constexpr const char* kServedSection = "Delivered Copies";
constexpr int64_t kRescanSeconds = 60;

std::atomic<int64_t> gLastRescan{0};

enum class RecipientClass { kNone, kPhone, kWapPush, kSmsPush, kSmsOnly, kConnection, kEMail };

// One [VASP] key of an application account's or a connection's "VASP.INI".
std::string ReadVaspKey(std::string_view tree, std::string_view name, const char* key) {
  return ReadVaspIniKey(tree, name, "VASP", key);
}

bool OptionIsTrue(const DeliveryOptions* options, std::string_view name) {
  if (options == nullptr) return false;
  for (const std::string& item : *options)
    if (StartsWithNoCase(item, name) != 0) return ParseBoolSetting(item.c_str() + name.size()) != 0;
  return false;
}

// The public host name of the message's URLs.
std::string PublicHostName(std::string_view sender) {
  std::string host = ReadRelayHostName();
  const std::string key(WithoutRoutingSuffix(sender));
  if (!key.empty() && key.find_first_of("=[]\r\n") == std::string::npos) {
    const std::string over =
        ReadSettingText(SettingsFile::kMirel, "HostNameSenderOverride", key.c_str(), "", 151);
    if (!over.empty()) host = over;
  }
  return host;
}

// Rewrites the entry's address, keeping its prefix.
void SetEntryAddress(std::string& entry, std::string_view address) {
  const RecipientEntry parsed = ParseRecipientEntry(entry);
  entry = std::string(parsed.prefix) + (parsed.prefix.empty() ? "" : " ") + std::string(address);
}

// Every recipient's suffix replaced by `suffix`.
void ForceSuffix(DeliveryContext& context, std::string_view suffix) {
  for (size_t i = 0; i < context.count; ++i) {
    std::string& entry = (*context.recipients)[i];
    const RecipientEntry parsed = ParseRecipientEntry(entry);
    if (parsed.address.empty()) continue;
    SetEntryAddress(entry, std::string(WithoutRoutingSuffix(parsed.address)) + std::string(suffix));
  }
}

struct Classification {
  std::vector<RecipientClass> classes;
  bool refused = false;
  bool any = false;
  bool phone = false, web = false, smsOnly = false, connection = false, email = false;
};

// Sorts every entry into its class (see the table of the engine's
// description); a refusal leaves its text in `error`.
Classification Classify(DeliveryContext& context, bool localOnly, std::string& error) {
  Classification out;
  out.classes.assign(context.count, RecipientClass::kNone);
  for (size_t i = 0; i < context.count; ++i) {
    std::string& entry = (*context.recipients)[i];
    WriteRelayDebugLog(kTag, entry.c_str());
    RecipientEntry parsed = ParseRecipientEntry(entry);
    if (parsed.displayOnly || parsed.address.empty()) continue;
    std::string address(parsed.address);
    if (MapShortCode(address)) {
      SetEntryAddress(entry, address);
      parsed = ParseRecipientEntry(entry);
    }
    const std::string_view suffix = RoutingSuffixOf(address);
    RecipientClass kind = RecipientClass::kNone;
    if (!suffix.empty()) {
      const std::string_view type = suffix.substr(std::string_view(kRoutingSuffixStart).size());
      if (localOnly || StartsWithNoCase(type, "DENY") != 0) {
        error = "Unsupported Recipient: " + std::string(WithoutRoutingSuffix(address));
        RelayDebugLog(kConnectionTag, "Unsupported Recipient: %s", error.c_str() + 23);
        out.refused = true;
        continue;
      }
      if (EqualsNoCase(type, "PLMN") != 0) {
        kind = RecipientClass::kPhone;
        WriteRelayDebugLog(kTag, "Found Phone Recip");
      } else if (EqualsNoCase(type, "WAPP") != 0 || StartsWithNoCase(type, "WAPP:") != 0) {
        kind = RecipientClass::kWapPush;
        WriteRelayDebugLog(kTag, "Found WAP Push Recip");
      } else if (EqualsNoCase(type, "SMSP") != 0 || StartsWithNoCase(type, "SMSP:") != 0) {
        kind = RecipientClass::kSmsPush;
        WriteRelayDebugLog(kTag, "Found SMS Push Recip");
      } else if (StartsWithNoCase(type, "SMS::") != 0 && type.size() > 5) {
        kind = RecipientClass::kSmsOnly;
        WriteRelayDebugLog(kTag, "Found SMS Recip");
      } else if (StartsWithNoCase(type, "VASP:") != 0 && type.size() > 5) {
        kind = RecipientClass::kConnection;
        RelayDebugLog(kTag, "Found VASP Recip - %s", std::string(type.substr(5)).c_str());
      } else {
        error = "Invalid Recipient: " + entry;
        WriteRelayDebugLog(kConnectionTag, error.c_str());
        out.refused = true;
        continue;
      }
    } else if (address.find('@') == std::string::npos) {
      error = "Invalid Recipient: " + entry;
      WriteRelayDebugLog(kTag, error.c_str());
      out.refused = true;
      continue;
    } else {
      const std::string_view source = !context.smsSender.empty()
                                          ? std::string_view(context.smsSender)
                                          : std::string_view(context.sender);
      std::string route;
      CheckOutboundRouting(source, address, "", false, true, route);
      const std::string protocol = ReadVaspKey("VASPOUT/", route, "Protocol");
      const bool routed = !route.empty() && EqualsNoCase(protocol, "Direct") == 0 &&
                          EqualsNoCase(protocol, "WAPPush") == 0 &&
                          EqualsNoCase(protocol, "SMSPush") == 0;
      if (routed &&
          (EqualsNoCase(protocol, "SMS") != 0 || EqualsNoCase(protocol, "BlockMessage") != 0)) {
        error = "Unsupported Recipient: " + address;
        RelayDebugLog(kConnectionTag, "Unsupported Recipient: %s", address.c_str());
        out.refused = true;
        continue;
      }
      if (routed) {
        SetEntryAddress(entry, ExtractEMailAddress(address) + kRouteVaspPrefix + route);
        kind = RecipientClass::kConnection;
        RelayDebugLog(kTag, "Found VASP Recip - %s", route.c_str());
      } else {
        kind = RecipientClass::kEMail;
        WriteRelayDebugLog(kTag, "Found E-Mail Recip");
      }
    }
    out.classes[i] = kind;
    out.any = true;
    out.phone |= kind == RecipientClass::kPhone;
    out.web |= kind == RecipientClass::kWapPush || kind == RecipientClass::kSmsPush;
    out.smsOnly |= kind == RecipientClass::kSmsOnly;
    out.connection |= kind == RecipientClass::kConnection;
    out.email |= kind == RecipientClass::kEMail;
  }
  return out;
}

// Local-number mode: the submitter and every recipient are numbers of the
// default country reached as handsets.
bool IsLocalNumberMode(const DeliveryContext& context) {
  if (gRelaySettings.msisdnHeaderConvertToLocalNumber == 0 ||
      gRelaySettings.msisdnHeaderDefaultCountryCode.empty() ||
      !IsDefaultCountryNumber(context.account))
    return false;
  for (size_t i = 0; i < context.count; ++i) {
    const RecipientEntry entry = ParseRecipientEntry((*context.recipients)[i]);
    if (entry.address.empty()) continue;
    if (EqualsNoCase(RoutingSuffixOf(entry.address), kRouteLocal) == 0 ||
        !IsDefaultCountryNumber(WithoutRoutingSuffix(entry.address)))
      return false;
  }
  return true;
}

// --- Retries of a submission ------------------------------------------------
//
// A sender that got no answer, or an error after some copies went out,
// sends the same bytes again.  Each stored message leaves a mark beside it
// in its hour directory, named by a digest of the submitting account, the
// sender, the recipients and the PDU; a delivery that finds a mark of the last ten minutes
// continues the earlier message under its store name, so that its served
// recipients are skipped.  The marks go with the store's hour directories.

constexpr int64_t kRetryWindowSeconds = 600;

// MD5 of the account, the sender, the recipients (a line each) and the PDU
// bytes: 32 hexadecimal digits.
std::string SubmissionDigest(const DeliveryContext& context) {
  std::string key = context.account + '\n' + context.sender + '\n';
  for (size_t i = 0; i < context.count; ++i) key += (*context.recipients)[i] + '\n';
  key.append(reinterpret_cast<const char*>(context.pdu), context.pduLength);
  return ComputeMD5Hex(key);
}

// The hour directory of the store for a time.
std::string StoreHourDir(time_t when) {
  return GetMMSDataDir() + StoreHourName(ToLocalTime(when)) + "/";
}

// The store name of an earlier delivery of the same submission, or "".
std::string FindRetriedSubmission(const std::string& digest) {
  const time_t now = GetClockSeconds();
  for (time_t when : {now, now - 3600}) {
    std::string text;
    if (ReadWholeFile(StoreHourDir(when) + "R" + digest + ".RTY", text) != 1) continue;
    const size_t blank = text.find(' ');
    if (blank == std::string::npos) continue;
    const std::string name = text.substr(0, blank);
    const int64_t at = std::atoll(text.c_str() + blank + 1);
    if (now - at > kRetryWindowSeconds || now < at) continue;
    const std::string record = GetStoredMessageRecordPath(name);
    if (!record.empty() && IsRegularFile(record)) return name;
  }
  return "";
}

void MarkSubmission(const std::string& digest, const std::string& storeName) {
  const std::string dir = StoreHourDir(GetClockSeconds());
  CreateDirectoryPath(dir + "x");
  const std::string text =
      storeName + " " + std::to_string(static_cast<int64_t>(GetClockSeconds()));
  const std::string path = dir + "R" + digest + ".RTY";
  // Nearly always the first mark of this submission: made whole under its
  // name by the committing writer; a mark there already is replaced.
  NewQueueFile mark;
  if (CreateNamedQueueFile(path, mark) == 1 &&
      WriteShared(mark.file, text.data(), text.size()) == static_cast<long>(text.size()) &&
      CommitQueueFile(mark) == 1)
    return;
  if (WriteWholeFile(path + ".tmp", text) == 1) RenameSharedFile(path + ".tmp", path, true);
}

// The recipients an earlier delivery of this store name served.
void LoadServedRecipients(DeliveryContext& context) {
  if (context.storeName.empty()) return;
  const std::string record = GetStoredMessageRecordPath(context.storeName);
  if (record.empty() || !IsRegularFile(record)) return;
  // The message was stored before under this name: this delivery carries
  // it on, and writes its stored file again.
  context.continuesEarlier = true;
  for (size_t i = 0; i < context.count; ++i) {
    const RecipientEntry entry = ParseRecipientEntry((*context.recipients)[i]);
    if (entry.displayOnly || entry.address.empty()) continue;
    const std::string listed(WithoutRoutingSuffix(entry.address));
    char value[16] = "";
    IniFileGetProfileString(record.c_str(), kServedSection, RecordKey(listed).c_str(), "", value,
                            sizeof value);
    if (value[0] != '\0') context.alreadyServed.insert(listed);
  }
}

// Report routing through the message-id store: a report goes back to the
// original sender of the message it is about.
void RouteReport(DeliveryContext& context, std::string& route) {
  if (context.messageId.empty() ||
      ParseBoolSetting(ReadMirelKey("AutoRouteReceipts", "Yes", 10).c_str()) == 0)
    return;
  const DaltryLibrary* sql = GetDaltryLibrary();
  if (sql == nullptr || sql->sqlMMSLocalIDGet == nullptr) return;
  char sender[256] = "";
  char found[256] = "";
  if (sql->sqlMMSLocalIDGet(context.messageId.c_str(), sender, found) == 0) return;
  if (found[0] != '\0') {
    RelayDebugLog(kTag, "Message ID %s receipt originally came from %s via %s",
                  context.messageId.c_str(), sender, found);
    route = found;
    const std::string ack = ReadVaspKey("VASPIN/", route, "MM4AckRoute");
    if (!ack.empty()) {
      route = ack;
      RelayDebugLog(kTag, "Message ID %s receipt should route via %s", context.messageId.c_str(),
                    route.c_str());
    }
    if (!IsRegularFile(GetVaspIniPath("VASPOUT/", route))) route.clear();
  }
  if (sender[0] != '\0' && context.count == 1) {
    std::string& entry = (*context.recipients)[0];
    const RecipientEntry parsed = ParseRecipientEntry(entry);
    if (EqualsNoCase(WithoutRoutingSuffix(parsed.address), sender) == 0) {
      RelayDebugLog(kTag, "Message ID %s, receipt should go to %s, not %s",
                    context.messageId.c_str(), sender, std::string(parsed.address).c_str());
      std::string address = sender;
      if (!route.empty()) {
        address += kRouteVaspPrefix + route;
      } else {
        MMSRoutingCallback(context.account, address, context.sender, "",
                           static_cast<uint32_t>(context.pduLength));
        address = std::string(WithoutRoutingSuffix(address)) + kRouteLocal;
      }
      SetEntryAddress(entry, address);
    }
  }
}

// The forced route "~MMSIN": the message decoded into a header file of the
// gateway's received-MMS directory, the received-message hook run on it,
// and each recipient counted.  Result 1, or 0 when no header file could be
// written.
int HandOffToGateway(DeliveryContext& context) {
  const std::string dir = GetMMSInDir();
  std::string path;
  for (int attempt = 0; attempt < 1000 && path.empty(); ++attempt) {
    char name[16];
    std::snprintf(name, sizeof name, "%08xa.hdr", NextRandom());
    if (!IsRegularFile(dir + name)) path = dir + name;
  }
  if (path.empty()) return 0;
  DebugHexDump(kTag, context.pdu, context.pduLength);
  std::vector<const char*> entries;
  for (size_t i = 0; i < context.count; ++i) entries.push_back((*context.recipients)[i].c_str());
  const std::string application = IsVaspAccount(context.account) ? context.account.substr(5) : "";
  const std::string from = ShownSender(context);
  ParseMMSMessageToFile(
      context.pdu, context.pduLength, application.empty() ? nullptr : application.c_str(),
      from.c_str(), entries.data(), static_cast<int>(entries.size()), path.c_str(), WriteDebugLog);
  if (!IsRegularFile(path)) return 0;
  RunReceivedMessageHook(path);
  // The sender's delivery reports: the gateway delivers the message on.
  SendMmsInDeliveryReportMails(context);
  for (size_t i = 0; i < context.count; ++i) {
    if ((*context.recipients)[i].empty()) continue;
    AddRelayCounter(
        IsVaspAccount(context.account) ? kRelayCounterMmsInVasp : kRelayCounterMmsInUser, 1);
  }
  return 1;
}

std::string AccountingKind(std::string_view logKind) {
  if (logKind == "MMSIN-DeliveryReport") return "MMSDeliveryReport";
  if (logKind == "MMSIN-ReadReport") return "MMSReadReport";
  return "MMSSend";
}

}  // namespace

std::string ShownSender(const DeliveryContext& context) {
  return context.sender.empty() ? context.account : context.sender;
}

void RecordDeliveredCopy(const DeliveryContext& context, std::string_view recipient,
                         std::string_view storeField, std::string_view fileName,
                         std::string_view logKind, bool pushOrSms, bool countAndCharge,
                         const SmsCopyLine* sms) {
  WriteRelayLog(logKind, context.origin, ShownSender(context), recipient, storeField, fileName,
                context.pduLength);
  if (countAndCharge) {
    AddRelayCounter(
        IsVaspAccount(context.account) ? kRelayCounterMmsInVasp : kRelayCounterMmsInUser, 1);
    if (pushOrSms) AddRelayCounter(kRelayCounterMmsOutMirel, 1);
  }
  const std::string& account = context.account;
  if (context.receivedByMail) {
    if (!countAndCharge) return;
    CheckMmsAccountQuota(recipient, 1, false, nullptr);
    MMSAccountingCallback("MMSEMail", ShownSender(context), recipient, context.storeName,
                          static_cast<uint32_t>(context.pduLength), "", "", context.request);
    return;
  }
  if (StartsWithNoCase(account, "SMS:") != 0) {
    const std::string name = account.substr(4);
    const std::string file(fileName);
    const std::string to(recipient);
    // The account's line as the gateway writes it: recipient, origin, file,
    // kind, then what the SMS carried.
    if (sms != nullptr)
      WriteUserSmsLog(name.c_str(), "SMSSubmit", to.c_str(), context.origin.c_str(), file.c_str(),
                      "SendMMS", sms->binary ? 1 : 0, sms->pid, sms->dcs, sms->udh.c_str(),
                      sms->data.c_str());
    else
      WriteUserSmsLog(name.c_str(), "SendMMS", to.c_str(), context.origin.c_str(), "unknown",
                      "SendMMS", 0, 0, 0, "", "");
    RelaySMSAccountingCallback("SMSSend", name, recipient, fileName);
    ChargeSmsCredit(name, nullptr, 1000, false);
    CheckSmsAccountQuota(name, 1, false, nullptr);
    return;
  }
  if (!countAndCharge || account.empty() || StartsWithNoCase(account, kLocalSystemPrefix) != 0)
    return;
  CheckMmsAccountQuota(account, 1, false, nullptr);
  MMSAccountingCallback(AccountingKind(logKind), account, recipient, context.storeName,
                        static_cast<uint32_t>(context.pduLength), "",
                        IsVaspAccount(account) ? std::string_view(context.sender) : "",
                        context.request);
}

void RecordLostCopy(DeliveryContext& context, std::string_view recipient, const char* why) {
  ++context.outcome.failed;
  context.outcome.lost.emplace_back(recipient);
  RelayDebugLog(kTag, "No copy for %s: %s", std::string(recipient).c_str(), why);
  // The transaction log shows the lost copy beside the served ones.
  WriteRelayLog("MMSIN", context.origin, ShownSender(context), recipient, context.storeName,
                "FAILED", context.pduLength);
}

void RecordServedCopy(DeliveryContext& context, std::string_view recipient) {
  ++context.outcome.served;
  context.servedNow.emplace_back(recipient);
  context.records.push_back({kServedSection, std::string(recipient), "Yes"});
}

namespace {

// The push switches, at most once a minute.
void RescanPushSwitches() {
  const int64_t now = static_cast<int64_t>(GetClockSeconds());
  if (now - gLastRescan.load() <= kRescanSeconds) return;
  gLastRescan.store(now);
  std::fputs("Scanning INI...\r\n", stderr);
  ReadPushSwitches(gRelaySettings);
}

// The message type decides the mode.  Result 0, with the reason in
// `error`, for a message of no type or of one the engine does not take.
int ReadDeliveryMode(DeliveryContext& context, std::string& error) {
  unsigned char type[4];
  size_t typeLength = 0;
  if (context.pdu == nullptr ||
      FindMMSHeaderField(context.pdu, context.pduLength, kMmsFieldMessageType, type, &typeLength,
                         sizeof type) != 1 ||
      typeLength < 2) {
    WriteRelayDebugLog(kTag, "MMS Message Type header is missing");
    error = "MMS Message Type header is missing";
    return 0;
  }
  switch (type[1]) {
    case kMmsDeliveryInd:
      context.mode = DeliveryMode::kDeliveryReport;
      return 1;
    case kMmsReadRecInd:
      context.mode = DeliveryMode::kReadReport;
      return 1;
    case kMmsSendReq:
    case kMmsRetrieveConf:
      context.mode = DeliveryMode::kOrdinary;
      return 1;
    default:
      WriteRelayDebugLog(kTag, "MMS Message Type header is invalid");
      error = "MMS Message Type header is invalid";
      return 0;
  }
}

// The id record of an ordinary message, for the reports that come back.
void RecordLocalMessageId(const DeliveryContext& context) {
  const DaltryLibrary* sql = GetDaltryLibrary();
  if (sql == nullptr || sql->sqlMMSLocalIDAdd == nullptr || context.messageId.empty()) return;
  const std::string application = IsVaspAccount(context.account) ? context.account.substr(5) : "";
  sql->sqlMMSLocalIDAdd(context.messageId.c_str(), ShownSender(context).c_str(),
                        application.empty() ? nullptr : application.c_str());
}

// A local SMS account that logs in by SMTP receives the message as mail:
// the route becomes its mail address, or none.
std::string ResolveLocalUserRoute(const std::string& user) {
  SmsAccountRecord record;
  if (LoadSmsAccountRecord(user.c_str(), record) == 0 || record.SmtpLoginAllowed() == 0) return {};
  std::string domain = GetDomainName();
  if (domain.empty()) domain = ReadRelayHostName();
  return user + "@" + domain;
}

enum class RouteStep { kGoOn, kHandedOff, kHandOffFailed };

// A forced route readdresses the recipients, or hands the whole message to
// the gateway.
RouteStep ApplyForcedRoute(DeliveryContext& context, std::string route, bool& localOnly) {
  MmsRecipientList& recipients = *context.recipients;
  if (EqualsNoCase(route, "~LOCALONLY") != 0) {
    localOnly = true;
    return RouteStep::kGoOn;
  }
  if (StartsWithNoCase(route, "localuser:") != 0) route = ResolveLocalUserRoute(route.substr(10));
  if (route.empty()) return RouteStep::kGoOn;
  if (route.find('@') != std::string::npos) {
    if (context.count > 0) recipients[0] = "TO: " + route;
    for (size_t i = 1; i < context.count; ++i) recipients[i].clear();
  } else if (EqualsNoCase(route, "~MMSIN") != 0) {
    return HandOffToGateway(context) == 0 ? RouteStep::kHandOffFailed : RouteStep::kHandedOff;
  } else if (EqualsNoCase(route, "Direct") != 0) {
    ForceSuffix(context, kRouteLocal);
  } else if (EqualsNoCase(route, "WAPPush") != 0) {
    ForceSuffix(context, kRouteWapPush);
  } else if (EqualsNoCase(route, "SMSPush") != 0) {
    ForceSuffix(context, kRouteSmsPush);
  } else {
    ForceSuffix(context, std::string(kRouteVaspPrefix) + route);
  }
  return RouteStep::kGoOn;
}

// A retry of a submission continues the earlier message.  Result the
// submission's digest.
std::string ContinueRetriedSubmission(DeliveryContext& context, std::string& storeName) {
  std::string digest = SubmissionDigest(context);
  const std::string earlier = FindRetriedSubmission(digest);
  if (!earlier.empty() && earlier != context.storeName) {
    RelayDebugLog(kTag, "Retry of message %s: served recipients are skipped", earlier.c_str());
    context.storeName = earlier;
    storeName = earlier;
  }
  return digest;
}

std::string ListedRecipient(const DeliveryContext& context, size_t i) {
  return std::string(WithoutRoutingSuffix(ParseRecipientEntry((*context.recipients)[i]).address));
}

// Makes the web view copy of every recipient of one class.
void ServeWebViewRecipients(DeliveryContext& context, const Classification& found,
                            RecipientClass kind, bool smsOnly) {
  for (size_t i = 0; i < context.count; ++i) {
    if (found.classes[i] != kind) continue;
    const std::string listed = ListedRecipient(context, i);
    if (context.alreadyServed.count(listed) != 0) {
      ++context.outcome.skipped;
      continue;
    }
    if (DeliverWebViewRecipient(context, i, smsOnly) == 1)
      RecordServedCopy(context, listed);
    else
      RecordLostCopy(context, listed, "no web view copy");
  }
}

// A stage that served `served` recipients of one class: those count as
// served in list order, the rest as lost for `why`.
void CountServedRecipients(DeliveryContext& context, const Classification& found,
                           RecipientClass kind, unsigned served, const char* why) {
  unsigned left = served;
  for (size_t i = 0; i < context.count; ++i) {
    if (found.classes[i] != kind) continue;
    const std::string listed = ListedRecipient(context, i);
    if (context.alreadyServed.count(listed) != 0) {
      ++context.outcome.skipped;
    } else if (left > 0) {
      --left;
      RecordServedCopy(context, listed);
    } else {
      RecordLostCopy(context, listed, why);
    }
  }
}

// The stages the recipient classes need, always in this order.
void RunDeliveryStages(DeliveryContext& context, const Classification& found) {
  const bool ordinary = context.mode == DeliveryMode::kOrdinary;
  if (ordinary) {
    ServeWebViewRecipients(context, found, RecipientClass::kSmsOnly, true);
    ServeWebViewRecipients(context, found, RecipientClass::kWapPush, false);
    ServeWebViewRecipients(context, found, RecipientClass::kSmsPush, false);
  }
  if (found.phone) {
    if (context.mode == DeliveryMode::kDeliveryReport)
      PushDeliveryReport(context);
    else if (context.mode == DeliveryMode::kReadReport)
      PushReadReport(context);
    else
      NotifyLocalHandsets(context);
  }
  if (found.connection) WriteVaspQueueEntries(context);
  if (ordinary && found.email)
    CountServedRecipients(context, found, RecipientClass::kEMail,
                          WriteMailForEMailRecipients(context), "no mail");
}

// The call's result from what the stages served and lost; the lost copies
// are named in `error`.
int DeliveryResult(const DeliveryContext& context, std::string& error) {
  if (context.outcome.failed == 0) return kDeliveryAccepted;
  error = "Delivery failed for " + std::to_string(context.outcome.failed) + " of " +
          std::to_string(context.outcome.failed + context.outcome.served) + " recipients:";
  for (const std::string& lost : context.outcome.lost) error += " " + lost;
  WriteRelayDebugLog(kTag, error.c_str());
  // Nothing went out at all: the message is refused and may be sent again.
  if (context.outcome.served == 0 && context.outcome.skipped == 0) return kDeliveryRefused;
  return kDeliveryPartial;
}

}  // namespace

int DeliverMMSMessage(MmsRecipientList& recipients, size_t count, std::string_view account,
                      std::string_view sender, std::string_view displayName,
                      std::string_view origin, std::string_view description, uint32_t messageNumber,
                      std::string& storeName, std::string_view messageId, bool receivedByMail,
                      const unsigned char* pdu, size_t pduLength, const DeliveryOptions* options,
                      std::string* errorText, std::string_view smsSenderOverride,
                      const char* request, DeliveryOutcome* outcome) {
  std::string error;
  auto finish = [&](int result, const DeliveryContext* context) {
    if (errorText != nullptr) *errorText = error;
    if (outcome != nullptr && context != nullptr) *outcome = context->outcome;
    return result;
  };
  RescanPushSwitches();

  DeliveryContext context;
  context.recipients = &recipients;
  context.count = std::min(count, recipients.size());
  context.account = account;
  context.sender = sender;
  context.displayName = displayName;
  context.origin = origin;
  context.description = description;
  context.messageNumber = messageNumber;
  context.storeName = storeName;
  context.messageId = messageId;
  context.receivedByMail = receivedByMail;
  context.pdu = pdu;
  context.pduLength = pdu == nullptr ? 0 : pduLength;
  context.options = options;
  context.smsSender = smsSenderOverride;
  context.request = request;
  context.hostName = PublicHostName(sender);
  context.urlOnly = OptionIsTrue(options, "MMWAPURLOnly=");

  if (ReadDeliveryMode(context, error) == 0) return finish(kDeliveryRefused, &context);
  const bool ordinary = context.mode == DeliveryMode::kOrdinary;

  // Report routing, and the id record of ordinary messages; then the
  // forced route.
  std::string route;
  if (!ordinary)
    RouteReport(context, route);
  else
    RecordLocalMessageId(context);
  if (route.empty() && IsVaspAccount(context.account))
    route = ReadVaspKey("VASPIN/", context.account.substr(5), "MMSRouting");
  bool localOnly = false;
  switch (ApplyForcedRoute(context, route, localOnly)) {
    case RouteStep::kGoOn:
      break;
    case RouteStep::kHandOffFailed:
      error = "Hand-off to the gateway failed";
      return finish(kDeliveryRefused, &context);
    case RouteStep::kHandedOff:
      storeName.clear();
      return finish(kDeliveryAccepted, &context);
  }

  // Classification; one refused recipient refuses the whole message.
  const Classification found = Classify(context, localOnly, error);
  context.localNumberMode = IsLocalNumberMode(context);
  const bool deliverable = ordinary ? found.any : (found.phone || found.connection || found.email);
  if (found.refused || !deliverable) {
    WriteRelayDebugLog(kTag, "Invalid recips or no recips");
    if (error.empty()) error = "Invalid recips or no recips";
    return finish(kDeliveryRefused, &context);
  }
  if (!ordinary && !found.phone && !found.connection) {
    // A report to e-mail recipients only: accepted, nothing to do.
    storeName.clear();
    return finish(kDeliveryAccepted, &context);
  }

  const bool stored = ordinary && (found.phone || found.web);
  const std::string digest = stored ? ContinueRetriedSubmission(context, storeName) : "";
  LoadServedRecipients(context);
  context.reference = NextMessageReference();

  // The stored message first: when it cannot be made nothing has gone out,
  // and a retry of the sender's delivers nothing twice.
  if (stored && WriteStoredMessage(context) == 0) {
    error = "Unable to store the message";
    return finish(kDeliveryRefused, &context);
  }
  if (!stored) storeName.clear();

  RunDeliveryStages(context, found);
  if (stored && !context.records.empty())
    AppendNotificationSections(context.storeName, context.records.data(), context.records.size());
  if (stored) MarkSubmission(digest, context.storeName);
  return finish(DeliveryResult(context, error), &context);
}

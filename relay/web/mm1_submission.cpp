// MM1 and EAIF posts: who sent them, whom they are for, the checks in their
// fixed order, and the hand-over to the delivery engine.
#include "relay/web/mm1_submission.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "core/accounts/accounts.h"
#include "core/base/debug_log.h"
#include "core/base/library_binding.h"
#include "core/base/login_guard.h"
#include "core/base/mime_charsets.h"
#include "core/base/password_hash.h"
#include "core/base/placeholders.h"
#include "core/base/relay_host.h"
#include "core/base/settings_keys.h"
#include "core/base/socket_utils.h"
#include "core/base/text_utils.h"
#include "core/mms/mms_decode.h"
#include "core/mms/mms_reader.h"
#include "core/queue/mms_store.h"
#include "core/queue/queue_dirs.h"
#include "core/wsp/wsp_header_scan.h"
#include "core/wsp/wsp_primitives.h"
#include "core/wsp/wsp_tables.h"
#include "outside/ardent/ardent.h"
#include "outside/daltry/daltry.h"
#include "platform/shared_file.h"
#include "platform/sockets.h"
#include "relay/content/blocked_content.h"
#include "relay/content/text_templates.h"
#include "relay/core/addressing.h"
#include "relay/core/handset_notifications.h"
#include "relay/core/message_store.h"
#include "relay/core/mm7_message_ids.h"
#include "relay/core/outbound_routing.h"
#include "relay/core/recipient_entries.h"
#include "relay/core/relay_accounting.h"
#include "relay/core/relay_logs.h"
#include "relay/core/relay_quotas.h"
#include "relay/core/relay_random.h"
#include "relay/core/relay_settings.h"
#include "relay/core/vasp_accounts.h"
#include "relay/web/form_fields.h"
#include "relay/web/mms_retrieval.h"
#include "relay/web/relay_http.h"
#include "relay/web/wap_headers.h"

namespace {

constexpr char kTag[] = "ProcessMM1Request";
constexpr size_t kConfirmationMax = 2048;
constexpr size_t kTransactionIdMax = 500;
constexpr size_t kSenderMax = 100;
constexpr size_t kAddressMax = 500;
// The longest address (with any routing suffix) routing keeps whole; a
// longer one is not a recipient, since it could only be cut.
constexpr size_t kRoutedAddressMax = 499;
constexpr size_t kOptionTextMax = 2048;
constexpr size_t kMaxPreviouslySentBy = 100;

bool Later(uint8_t version) {
  return version > 0x90;
}
uint8_t Pick(uint8_t version, uint8_t v10, uint8_t later) {
  return Later(version) ? later : v10;
}

std::string_view Body(const RelayRequest& request) {
  const std::string_view text = request.text;
  return request.headerLength <= text.size() ? text.substr(request.headerLength)
                                             : std::string_view();
}

std::string_view HeaderBlock(const RelayRequest& request) {
  return std::string_view(request.text).substr(0, request.headerLength);
}

// The field `code` of the PDU's headers, code byte included; empty when
// missing, cut short, or larger than `capacity`.
std::string FindField(const unsigned char* pdu, size_t length, uint8_t code,
                      size_t capacity = 4096) {
  std::string field(capacity, '\0');
  size_t got = 0;
  if (FindMmsHeaderField(pdu, length, code, reinterpret_cast<unsigned char*>(field.data()), &got,
                         capacity) == 0) {
    return "";
  }
  field.resize(got);
  return field;
}

// A NUL-terminated text of at most `limit` bytes at [p, end).
std::string ReadText(const unsigned char* p, const unsigned char* end, size_t limit) {
  std::string text;
  while (p < end && *p != 0 && text.size() < limit) text += static_cast<char>(*p++);
  return text;
}

// An Encoded-string-value at [p, end), its text cut to `limit`; empty when
// the value has no such form.  `charset` receives the charset's MIBenum
// (0 none).
std::string ReadEncodedString(const unsigned char* p, const unsigned char* end, size_t limit,
                              uint32_t* charset = nullptr) {
  MmsReader r{p, end};
  MmsEncodedString value;
  r.ReadEncodedString(value);
  if (charset) *charset = value.charset;
  if (value.text.size() > limit) value.text.resize(limit);
  return value.text;
}

void TrimEnd(std::string& text) {
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.pop_back();
}

std::string TrimmedLeft(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  return std::string(text.substr(i));
}

size_t DeliveredPrefixLength(std::string_view entry) {
  if (StartsWithNoCase(entry, "TO:")) return 3;
  if (StartsWithNoCase(entry, "CC:")) return 3;
  if (StartsWithNoCase(entry, "BCC:")) return 4;
  return 0;
}

// False when the list is full: the entry is not taken.
bool AppendEntry(MmsRecipientList& list, std::string entry) {
  TrimEnd(entry);
  if (entry.find('@') != std::string::npos) {
    const size_t cut = FindTextNoCase(entry, kRoutingSuffixStart);
    if (cut != std::string::npos) entry.resize(cut);
    TrimEnd(entry);
  }
  if (list.size() >= kMaxMmsRecipients) return false;
  WriteRelayDebugLog(kTag, entry.c_str());
  list.push_back(std::move(entry));
  return true;
}

// The entries that receive a copy: all but the display-only ones.
size_t CountDeliveredEntries(const MmsRecipientList& list) {
  return static_cast<size_t>(std::count_if(list.begin(), list.end(), [](const std::string& e) {
    const RecipientEntry entry = ParseRecipientEntry(e);
    return !entry.displayOnly && !entry.address.empty();
  }));
}

bool IsLocalClient(const std::string& address) {
  if (address == "127.0.0.1") return true;
  for (const std::string& mine : LocalIPv4Addresses()) {
    if (EqualsNoCase(mine, address)) return true;
  }
  return false;
}

std::string RecordText(const unsigned char* record, size_t offset, size_t size) {
  const char* p = reinterpret_cast<const char*>(record + offset);
  return std::string(p, strnlen(p, size));
}

bool IsAutoProvisionPassword(const std::string& given) {
  const std::string shared = ReadMirelKey("AutoProvisionPassword", "", 101);
  return !shared.empty() && SecretsEqual(shared, given) == 1;
}

// A subscriber identified by rule 2 or 4: handset identity, description,
// and the recorded MMS version brought up to date.
void TakeSubscriber(MmsSubmission& post, unsigned char* record) {
  post.identified = true;
  const std::string imsi = RecordText(record, kMmsUserImsiOffset, 21);
  if (IsAllDigits(imsi) && imsi.size() <= 20) post.handsetIdentity = imsi;
  post.fullName = RecordText(record, kMmsUserFullNameOffset, 101);
  const std::string alias = RecordText(record, kMmsUserAliasOffset, kMmsUserTextSize);
  post.description = "MMS user " + post.accountName + " (" + alias + ")";
  if (record[kMmsUserVersionMarkOffset] != kMmsUserVersionKnown ||
      record[kMmsUserVersionOffset] != post.version) {
    record[kMmsUserVersionMarkOffset] = kMmsUserVersionKnown;
    record[kMmsUserVersionOffset] = post.version;
    MirelAddUser(record);
  }
}

void TakeApplication(MmsSubmission& post, const std::string& name) {
  post.identified = true;
  post.application = true;
  post.accountName = "VASP:" + name;
  post.description = "VASP user " + name;
}

bool IdentifyByMsisdn(const RelayRequest& request, MmsSubmission& post) {
  if (gRelaySettings.msisdnHeader.empty()) return false;
  if (CheckMsisdnHeaderGateway(request.client.c_str()) != 1) return false;
  std::string number;
  if (ParseMsisdnHeader(HeaderBlock(request), gRelaySettings.msisdnHeader, number, 100) == 0)
    return false;
  ConvertMsisdnToInternational(number);
  if (number.empty() || number.size() >= kMmsUserTextSize) return false;
  unsigned char record[kMmsUserRecordSize] = {};
  if (MirelFindUserRecord(number.c_str(), record) != 0) {
    post.accountName = number;
    RelayDebugLog(kTag, "msisdnHeader auth for user %s", number.c_str());
    TakeSubscriber(post, record);
    return true;
  }
  if (gRelaySettings.msisdnHeaderAutoProvision == 0) {
    RelayDebugLog(kTag, "msisdnHeader user %s not provisioned", number.c_str());
    return false;
  }
  // A password of its own that nobody is told: the handset is known by its
  // number, and no shared password opens every provisioned account.
  std::memset(record, 0, sizeof record);
  number.copy(reinterpret_cast<char*>(record) + kMmsUserNumberOffset, number.size());
  const std::string secret = RandomHexText(20);
  if (secret.empty()) {
    RelayDebugLog(kTag, "msisdnHeader unable to provision user %s", number.c_str());
    return false;
  }
  secret.copy(reinterpret_cast<char*>(record) + kMmsUserPasswordOffset,
              std::min(secret.size(), kMmsUserTextSize - 1));
  record[kMmsUserVersionMarkOffset] = kMmsUserVersionKnown;
  record[kMmsUserVersionOffset] = post.version;
  MirelAddUser(record);
  std::memset(record, 0, sizeof record);
  if (MirelFindUserRecord(number.c_str(), record) == 0) {
    RelayDebugLog(kTag, "msisdnHeader unable to provision user %s", number.c_str());
    return false;
  }
  post.accountName = number;
  RelayDebugLog(kTag, "msisdnHeader auth (auto provision) for user %s", number.c_str());
  TakeSubscriber(post, record);
  return true;
}

bool IdentifySubscriber(MmsSubmission& post) {
  if (post.account.size() >= kMmsUserTextSize) return false;
  unsigned char record[kMmsUserRecordSize] = {};
  std::string number = post.account;
  if (MirelFindUserRecord(number.c_str(), record) == 0) {
    char found[kMmsUserTextSize + 1] = {};
    if (MirelFindAlias(post.account.c_str(), found) == 0) {
      RelayDebugLog(kTag, "no find alias for %s", post.account.c_str());
      return false;
    }
    number.assign(found, strnlen(found, kMmsUserTextSize));
    RelayDebugLog(kTag, "got alias %s for %s", number.c_str(), post.account.c_str());
    if (MirelFindUserRecord(number.c_str(), record) == 0) {
      RelayDebugLog(kTag, "no find user for user %s", number.c_str());
      return false;
    }
  }
  const std::string stored = RecordText(record, kMmsUserPasswordOffset, kMmsUserTextSize);
  if (!PasswordMatches(stored, post.password) || IsAutoProvisionPassword(post.password)) {
    RelayDebugLog(kTag, "no auth for user %s", number.c_str());
    return false;
  }
  RelayDebugLog(kTag, "got auth for user %s", number.c_str());
  post.accountName = number;
  TakeSubscriber(post, record);
  return true;
}

void IdentifySender(const RelayRequest& request, MmsSubmission& post) {
  const bool marked = post.mm1Path || post.eaifPath;
  if (EqualsNoCase(post.account, kLocalSystemAccount) && IsLocalClient(request.client)) {
    const std::string expected = GetLocalSystemPassword();
    if (PasswordMatches(expected, post.password)) {
      post.identified = true;
      post.internal = true;
      post.accountName.clear();
      post.fullName.clear();
      post.description = "LocalSystem";
      return;
    }
  }
  if (IdentifyByMsisdn(request, post)) return;
  if (!post.account.empty() && marked) {
    const VaspAccount vasp = FindVaspAccount(post.account);
    if (!vasp.found) return;
    RelayDebugLog(kTag, "Found VASP user definition %s", post.account.c_str());
    if (!PasswordMatches(vasp.password, post.password) || !vasp.inbound) return;
    RelayDebugLog(kTag, "VASP password ok for %s", post.account.c_str());
    if (!vasp.addresses.empty() &&
        MatchIPAddressList(request.client.c_str(), vasp.addresses.c_str()) == 0) {
      RelayDebugLog(kTag, "VASP %s not allowed from this IP address", post.account.c_str());
      return;
    }
    TakeApplication(post, post.account);
    return;
  }
  if (!post.account.empty()) {
    IdentifySubscriber(post);
    return;
  }
  if (marked) {
    const VaspAccount vasp = FindVaspAccount(request.client);
    if (vasp.found && vasp.password.empty() && vasp.inbound) TakeApplication(post, request.client);
  }
}

// An EAIF answer without body.
std::string EaifAnswer(const RelayRequest& request, const char* statusLine,
                       const std::string& messageId = "") {
  std::string answer = request.http11 ? "HTTP/1.1 " : "HTTP/1.0 ";
  answer += statusLine;
  answer += "\r\n";
  answer += request.keepAlive ? "Connection: Keep-Alive\r\n" : "Connection: close\r\n";
  answer += "Content-Length: 0\r\n";
  if (!messageId.empty()) answer += "X-Nokia-MMSC-Message-Id: " + messageId + "\r\n";
  answer += "X-Nokia-MMSC-Version: 2.0\r\n\r\n";
  return answer;
}

bool AnswersEaif(const MmsSubmission& post) {
  return post.application && post.eaifPath;
}

std::string Confirmation(const RelayRequest& request, const MmsSubmission& post, uint8_t status,
                         std::string_view text) {
  const std::string pdu =
      BuildMmsConfirmation(post.answerType, post.transactionId, post.version, status, text);
  DebugHexDump(kTag, pdu.data(), pdu.size());
  return BuildMmsConfirmationAnswer(request, pdu);
}

std::string EmptyAnswer(const RelayRequest& request) {
  return BuildEmptyMMSResponse(request.http11, request.keepAlive);
}

// A refusal of the checks after the recipients: EAIF's line or the
// confirmation with the status and text.
std::string Refusal(const RelayRequest& request, const MmsSubmission& post, const char* eaifLine,
                    uint8_t status, const std::string& text) {
  if (AnswersEaif(post)) return EaifAnswer(request, eaifLine);
  return Confirmation(request, post, status, text);
}

const char* IllegalTypeLog(uint8_t type) {
  switch (type) {
    case 0x81:
      return "Got m-send-conf (illegal PDU)";
    case 0x82:
      return "Got m-notification-ind (illegal PDU)";
    case 0x84:
      return "Got m-retrieve-conf (illegal PDU)";
    case 0x86:
      return "Got m-delivery-ind (illegal PDU)";
    case 0x88:
      return "Got m-read-orig-ind (illegal PDU)";
    case 0x8A:
      return "Got m-forward-conf (illegal PDU)";
    case 0x8C:
      return "Got m-mbox-store-conf (illegal PDU)";
    case 0x8E:
      return "Got m-mbox-view-conf (illegal PDU)";
    case 0x90:
      return "Got m-mbox-upload-conf (illegal PDU)";
    case 0x92:
      return "Got m-mbox-delete-conf (illegal PDU)";
    case 0x93:
      return "Got m-mbox-descr (illegal PDU)";
    default:
      return nullptr;
  }
}

const char* MailboxLog(uint8_t type) {
  switch (type) {
    case 0x8B:
      return "Got m_mbox_store_req";
    case 0x8D:
      return "Got m_mbox_view_req";
    case 0x8F:
      return "Got m_mbox_upload_req";
    case 0x91:
      return "Got m_mbox_delete_req";
    default:
      return nullptr;
  }
}

// The account's sender rule for applications (and reports of them).
void ApplySenderRule(MmsSubmission& post) {
  if (!post.application) return;
  if (post.senderAddress.find('@') == std::string::npos && gRelaySettings.allowAlphaRecip == 0 &&
      !IsPhoneNumber(post.senderAddress)) {
    post.senderAddress.clear();
  }
  const VaspAccount vasp = FindVaspAccount(post.accountName.substr(5));
  if (!vasp.sender.empty() && (vasp.forceSender || post.senderAddress.empty()))
    post.senderAddress = vasp.sender;
}

// Reads the MMS store's copy of a message the forwarder received.
bool ReadStoredForSender(const std::string& name, const MmsSubmission& post, std::string& out) {
  if (name.empty() || post.accountName.empty() || IsVaspAccount(post.accountName)) return false;
  if (GetRecipientStatus(name, post.accountName).empty()) return false;
  return ReadWholeFile(StoreFilePath(name, kStoredMessageExtension), out) == 1;
}

void Forward(MmsSubmission& post) {
  const std::string location = FindField(post.pdu, post.pduLength, kMmsFieldContentLocation);
  if (location.size() < 2) {
    post.errorText = "Forward request missing content-location header";
    post.status = 0xE4;
    return;
  }
  const auto* p = reinterpret_cast<const unsigned char*>(location.data()) + 1;
  const std::string url = ReadText(p, p + location.size() - 1, 2048);
  std::string fetched;
  if (!ReadStoredForSender(StoreNameOfForwardLocation(url), post, fetched)) {
    post.errorText = "Unable to retrieve message";
    post.status = 0xE4;
    return;
  }
  std::string error;
  const uint8_t status = BuildForwardedSendRequest(
      post.pdu, post.pduLength, reinterpret_cast<const unsigned char*>(fetched.data()),
      fetched.size(), post.transactionId, post.version, post.forwarded, error);
  if (status != 0) {
    post.errorText = error;
    post.status = status;
    return;
  }
  post.pdu = post.forwarded.data();
  post.pduLength = post.forwarded.size();
}

// The recipient a report goes to, after the local-number conversion and
// the routing of the submitting account.
void RouteReportRecipient(MmsSubmission& post, std::string& entry) {
  if (gRelaySettings.msisdnHeaderConvertToLocalNumber != 0 &&
      !gRelaySettings.msisdnHeaderDefaultCountryCode.empty()) {
    ConvertMsisdnToInternational(entry);
  }
  ApplySenderRule(post);
  post.recipients.assign(1, entry);
  NormalizeRecipientList(post.accountName, post.recipients.data(), 1, post.senderAddress, "", 0,
                         post.internal);
}

void HandReportOver(const RelayRequest& request, MmsSubmission& post, const std::string& pdu,
                    const std::string& reportId) {
  std::string store = reportId;
  std::string error;
  if (DeliverMMSMessage(post.recipients, post.recipients.size(), post.accountName,
                        post.senderAddress, post.fullName, post.origin, post.description,
                        NextRandom(), store, reportId, false,
                        reinterpret_cast<const unsigned char*>(pdu.data()), pdu.size(), nullptr,
                        &error, "", request.text.c_str()) == kDeliveryRefused) {
    RelayDebugLog(kTag, "Report %s not delivered: %s", reportId.c_str(), error.c_str());
  }
}

// The text of a To or From address field value (code byte first).
std::string FieldAddress(const std::string& field) {
  if (field.size() < 2) return "";
  const auto* p = reinterpret_cast<const unsigned char*>(field.data()) + 1;
  std::string text = ReadEncodedString(p, p + field.size() - 1, kAddressMax);
  TrimEnd(text);
  return text;
}

// A handset's read report: the message's sender learns it was read.
void ProcessReadReport(const RelayRequest& request, MmsSubmission& post) {
  ReadMm1Target(request.text, post);
  ParseBasicAuthorization(HeaderBlock(request), post.account, post.password);
  IdentifySender(request, post);
  if (!post.identified) {
    WriteRelayLog("MMSIN", request.client, post.account, "", "User Not Defined", "FAILED", 0);
    return;
  }
  if (!post.handsetIdentity.empty()) post.origin = ("IMSI=" + post.handsetIdentity).substr(0, 50);
  if (CheckMmsPduWhole(post.pdu, post.pduLength) == 0) {
    WriteRelayDebugLog(kTag, "Corrupt read report: its fields run past its end");
    return;
  }
  std::string to = FieldAddress(FindField(post.pdu, post.pduLength, kMmsFieldTo));
  const std::string type = FindField(post.pdu, post.pduLength, kMmsFieldMessageType, 16);
  const std::string version = FindField(post.pdu, post.pduLength, kMmsFieldVersion, 16);
  const std::string id = FindField(post.pdu, post.pduLength, kMmsFieldMessageId, 1024);
  const std::string toField = FindField(post.pdu, post.pduLength, kMmsFieldTo);
  const std::string from = FindField(post.pdu, post.pduLength, kMmsFieldFrom);
  if (to.empty() || type.empty() || version.empty() || id.size() < 2 || from.empty()) {
    WriteRelayDebugLog(kTag, "Read report missing a header field");
    return;
  }
  std::string reportId =
      ReadText(reinterpret_cast<const unsigned char*>(id.data()) + 1,
               reinterpret_cast<const unsigned char*>(id.data()) + id.size(), 1000);
  const std::string original = GetOriginalMessageID(reportId);
  if (!original.empty()) reportId = original;
  std::string pdu = type + version;
  pdu += static_cast<char>(kMmsFieldMessageId);
  pdu += reportId;
  pdu += '\0';
  pdu += toField + from;
  for (uint8_t code :
       {kMmsFieldReadStatus, kMmsFieldApplicId, kMmsFieldReplyApplicId, kMmsFieldAuxApplicInfo}) {
    pdu += FindField(post.pdu, post.pduLength, code, 1024);
  }
  RouteReportRecipient(post, to);
  std::string rejection;
  if (MMSAccountingPreAuthList("MMSReadReport", post.accountName, post.recipients.data(), 1, 1, 0,
                               post.senderAddress, request.text.c_str(), rejection) != 1) {
    RelayDebugLog(kTag, "Read report refused: %s", rejection.c_str());
    return;
  }
  HandReportOver(request, post, pdu, reportId);
}

// An application's delivery report over EAIF: the message's sender learns
// what became of it at the application's recipient.
void ProcessEaifDeliveryReport(const RelayRequest& request, MmsSubmission& post) {
  ParseBasicAuthorization(HeaderBlock(request), post.account, post.password);
  IdentifySender(request, post);
  if (!post.application) {
    WriteRelayLog("MMSIN", request.client, post.account, "", "User Not Defined", "FAILED", 0);
    return;
  }
  if (CheckMmsPduWhole(post.pdu, post.pduLength) == 0) {
    WriteRelayDebugLog(kTag, "Corrupt delivery report: its fields run past its end");
    return;
  }
  const std::string id = FindField(post.pdu, post.pduLength, kMmsFieldMessageId, 1024);
  const std::string to = FieldAddress(FindField(post.pdu, post.pduLength, kMmsFieldTo));
  for (uint8_t code : {kMmsFieldMessageType, kMmsFieldVersion, kMmsFieldDate, kMmsFieldStatus}) {
    if (FindField(post.pdu, post.pduLength, code, 64).empty()) {
      WriteRelayDebugLog(kTag, "Delivery report missing a header field");
      return;
    }
  }
  if (id.size() < 2 || to.empty()) {
    WriteRelayDebugLog(kTag, "Delivery report missing a header field");
    return;
  }
  const std::string remote =
      ReadText(reinterpret_cast<const unsigned char*>(id.data()) + 1,
               reinterpret_cast<const unsigned char*>(id.data()) + id.size(), kDaltryTextSize - 1);
  std::string local = remote;
  const DaltryLibrary* daltry = GetDaltryLibrary();
  const bool sql = gRelaySettings.sqlAvailable != 0 && daltry != nullptr;
  bool translated = false;
  if (sql && daltry->sqlMMSRemoteIDGet != nullptr) {
    char buffer[kDaltryTextSize] = {};
    if (daltry->sqlMMSRemoteIDGet(remote.c_str(), buffer) != 0) {
      buffer[kDaltryTextSize - 1] = '\0';
      local = buffer;
      translated = true;
    }
  }
  if (!translated) FindMM7MessageIDTracking(remote, local);
  char sender[kDaltryTextSize] = {};
  char route[kDaltryTextSize] = {};
  if (!sql || daltry->sqlMMSLocalIDGet == nullptr ||
      daltry->sqlMMSLocalIDGet(local.c_str(), sender, route) == 0 || sender[0] == '\0') {
    RelayDebugLog(kTag, "Message ID %s not found in MMS Message ID tracking database",
                  local.c_str());
    return;
  }
  sender[kDaltryTextSize - 1] = '\0';
  RelayDebugLog(kTag, "Remote Message ID %s matches local Message ID %s", remote.c_str(),
                local.c_str());
  post.senderAddress = to.substr(0, kSenderMax);
  std::string entry = sender;
  RouteReportRecipient(post, entry);
  HandReportOver(request, post,
                 std::string(reinterpret_cast<const char*>(post.pdu), post.pduLength), local);
}

uint32_t MessageNumberOf(const std::string& storeName) {
  const size_t slash = storeName.rfind('/');
  return ParseHexNumber(storeName.c_str() + (slash == std::string::npos ? 0 : slash + 1));
}

}  // namespace

uint8_t ReadMmsVersionByte(const unsigned char* pdu, size_t length) {
  const std::string field = FindField(pdu, length, kMmsFieldVersion, 16);
  if (field.size() < 2) return gRelaySettings.defaultMMSVersion;
  const auto v = static_cast<uint8_t>(field[1]);
  if (v >= 0x94) return 0x93;
  if (v < 0x90 || v > 0x93) return 0x90;
  return v;
}

std::string BuildMmsConfirmation(uint8_t type, std::string_view transactionId, uint8_t version,
                                 uint8_t status, std::string_view text) {
  std::string pdu;
  pdu += static_cast<char>(kMmsFieldMessageType);
  pdu += static_cast<char>(type);
  pdu += static_cast<char>(kMmsFieldTransactionId);
  std::string_view id = transactionId.substr(0, kTransactionIdMax);
  if (id.empty() || id.back() != '\0') {
    pdu += std::string(id.substr(0, id.find('\0')));
    pdu += '\0';
  } else {
    pdu += id;
  }
  pdu += static_cast<char>(kMmsFieldVersion);
  pdu += static_cast<char>(version);
  pdu += static_cast<char>(kMmsFieldResponseStatus);
  pdu += static_cast<char>(status);
  if (!text.empty()) {
    pdu += static_cast<char>(status == 0x80 ? kMmsFieldMessageId : kMmsFieldResponseText);
    std::string clean;
    for (char c : text) {
      const auto u = static_cast<unsigned char>(c);
      if (u == 0) break;
      clean += u < 0x20 ? ' ' : c;
    }
    // A text must not begin with an octet that reads as a length or a
    // token: such a text is quoted.
    if (!clean.empty() && static_cast<unsigned char>(clean[0]) >= 0x80) clean.insert(0, 1, '\x7F');
    const size_t room = kConfirmationMax - pdu.size() - 1;
    if (clean.size() > room) clean.resize(room);
    pdu += clean;
    pdu += '\0';
  }
  return pdu;
}

std::string BuildMmsConfirmationAnswer(const RelayRequest& request, const std::string& pdu) {
  char head[256];
  std::snprintf(head, sizeof head,
                "%s 200 OK\r\n%sContent-Type: application/vnd.wap.mms-message\r\n"
                "Content-Length: %u\r\n\r\n",
                request.http11 ? "HTTP/1.1" : "HTTP/1.0",
                request.keepAlive ? "Connection: Keep-Alive\r\n" : "Connection: close\r\n",
                static_cast<unsigned>(pdu.size()));
  return head + pdu;
}

void ReadMm1Target(std::string_view request, MmsSubmission& post) {
  std::string_view target = CutAbsoluteTarget(GetRequestTarget(request));
  if (!target.empty() && target[0] == '/') target.remove_prefix(1);
  if (StartsWithNoCase(target, "mm1/") || EqualsNoCase(target.substr(0, target.find('?')), "mm1")) {
    post.mm1Path = true;
  } else if (StartsWithNoCase(target, "eaif/") ||
             EqualsNoCase(target.substr(0, target.find('?')), "eaif")) {
    post.eaifPath = true;
  }
  const size_t query = target.find('?');
  if (query == std::string_view::npos) return;
  // Split first, then decoded: an escaped "&" stays inside its item.
  std::string_view text = target.substr(query + 1, kOptionTextMax);
  while (!text.empty()) {
    const size_t stop = text.find_first_of("?&");
    const std::string_view item = text.substr(0, stop);
    if (!item.empty()) post.options.push_back(UrlDecodeValue(item, false));
    if (stop == std::string_view::npos) break;
    text.remove_prefix(stop + 1);
  }
  for (const std::string& option : post.options) WriteRelayDebugLog(kTag, option.c_str());
}

int ReadPduRecipients(const unsigned char* pdu, size_t length, bool displayOnly,
                      MmsRecipientList& list) {
  const unsigned char* p = pdu;
  const unsigned char* end = pdu + length;
  while (p < end) {
    const uint8_t code = *p;
    if (code == kMmsFieldContentType) break;
    if ((code & 0x80) == 0) {
      p = SkipWspField(p, end);  // an application header
      continue;
    }
    const unsigned char* value = p + 1;
    const unsigned char* next = SkipWspValue(value, end);
    const char* prefix = nullptr;
    if (code == kMmsFieldBcc) prefix = displayOnly ? nullptr : "BCC: ";
    if (code == kMmsFieldCc) prefix = displayOnly ? "D-CC: " : "CC: ";
    if (code == kMmsFieldTo) prefix = displayOnly ? "D-TO: " : "TO: ";
    if (prefix != nullptr) {
      // The whole text: a list cut at a length would end in part of an
      // address, and that part would be served as a recipient.
      const std::string text = ReadEncodedString(value, next, static_cast<size_t>(next - value));
      size_t start = 0;
      while (start <= text.size()) {
        size_t stop = text.find_first_of(",;", start);
        if (stop == std::string::npos) stop = text.size();
        std::string address = TrimmedLeft(std::string_view(text).substr(start, stop - start));
        TrimEnd(address);
        if (!address.empty() && !AppendEntry(list, prefix + address)) return 0;
        start = stop + 1;
      }
    }
    p = next;
  }
  return 1;
}

std::string ReadPduSender(const unsigned char* pdu, size_t length) {
  const std::string field = FindField(pdu, length, kMmsFieldFrom);
  if (field.size() < 3) return "";
  const auto* start = reinterpret_cast<const unsigned char*>(field.data()) + 1;
  MmsReader r{start, start + field.size() - 1};
  MmsReader value{};
  unsigned char token = 0;
  // Value length, then the token.
  if (!r.ReadValueLength(value) || !value.ReadOctet(token) || token != 0x80) return "";
  const unsigned char* p = value.pos;
  const unsigned char* end = value.end;
  uint32_t charset = 0;
  std::string text = ReadEncodedString(p, end, kSenderMax, &charset);
  if (p < end && *p < 0x20) {
    const char* name = GetCharsetName(charset);
    if (name != nullptr && *name != '\0') {
      std::string set = name;
      ConvertCharsetToUTF8(set, text);
    }
    return std::string(CutUtf8(text, kSenderMax));
  }
  return ExtractEMailAddress(text).substr(0, kSenderMax);
}

void RemoveInvalidRecipients(MmsRecipientList& list) {
  const size_t maxLength = gRelaySettings.phoneNumberMaxLength;
  std::erase_if(list, [&](const std::string& entry) {
    const size_t prefix = DeliveredPrefixLength(entry);
    if (prefix == 0) return false;  // display-only and bare entries stay
    const std::string routed = TrimmedLeft(entry.substr(prefix));
    if (routed.size() > kRoutedAddressMax) return true;
    const std::string address(WithoutRoutingSuffix(routed));
    const size_t at = address.find('@');
    if (at != std::string::npos) return address.find('@', at + 1) != std::string::npos;
    const bool syntax = gRelaySettings.allowAlphaRecip != 0 || IsPhoneNumber(address);
    const bool fits = maxLength == 0 || address.size() <= maxLength;
    return !(syntax && fits && !address.empty());
  });
}

std::string StoreNameOfForwardLocation(std::string_view location) {
  size_t scheme = 0;
  if (StartsWithNoCase(location, "http://")) {
    scheme = 7;
  } else if (StartsWithNoCase(location, "https://")) {
    scheme = 8;
  } else {
    return "";
  }
  const size_t slash = location.find('/', scheme);
  if (slash == std::string_view::npos) return "";
  std::string_view host = location.substr(scheme, slash - scheme);
  host = host.substr(0, host.find(':'));
  if (!EqualsNoCase(host, ReadRelayHostName())) return "";
  std::string_view path = location.substr(slash + 1);
  path = path.substr(0, path.find('?'));
  std::string name;
  if (path.size() == 13 && path.find('.') == std::string_view::npos) {
    if (!ExpandCompactStoreName(path, name)) return "";
  } else {
    if (path.size() < 4 || !EqualsNoCase(path.substr(path.size() - 4), kStoredMessageExtension))
      return "";
    name = std::string(path.substr(0, path.size() - 4));
  }
  name = CleanStoredMessageName(name);
  return name;
}

uint8_t BuildForwardedSendRequest(const unsigned char* request, size_t requestLength,
                                  const unsigned char* fetched, size_t fetchedLength,
                                  std::string_view transactionId, uint8_t version,
                                  std::vector<unsigned char>& out, std::string& error) {
  out.clear();
  const std::string type = FindField(fetched, fetchedLength, kMmsFieldMessageType, 16);
  if (type.size() < 2) {
    error = "Forwarded message missing message type header";
    return 0xE4;
  }
  if (static_cast<uint8_t>(type[1]) != kMmsRetrieveConf) {
    error = "Forwarded message is not in m-retrieve-conf format";
    return 0xE4;
  }
  auto append = [&out](std::string_view bytes) {
    out.insert(out.end(), bytes.begin(), bytes.end());
  };
  out.push_back(kMmsFieldMessageType);
  out.push_back(kMmsSendReq);
  out.push_back(kMmsFieldTransactionId);
  std::string_view id = transactionId.substr(0, transactionId.find('\0'));
  append(id);
  out.push_back(0);
  out.push_back(kMmsFieldVersion);
  out.push_back(version);
  out.push_back(kMmsFieldFrom);
  out.push_back(0x01);  // value length of the insert-address token
  out.push_back(0x81);

  // Walks the fields before Content-Type, handing each whole field to `take`;
  // result the offset of Content-Type, or npos (none) / npos-1 (cut short).
  constexpr size_t kNone = std::string::npos;
  constexpr size_t kCut = std::string::npos - 1;
  auto walk = [&](const unsigned char* pdu, size_t length, auto&& take) -> size_t {
    const unsigned char* p = pdu;
    const unsigned char* end = pdu + length;
    while (p < end) {
      if (*p == kMmsFieldContentType) return static_cast<size_t>(p - pdu);
      const unsigned char* start = p;
      const unsigned char* next = SkipWspField(p, end);
      if (next >= end) return kCut;
      take(*start, std::string_view(reinterpret_cast<const char*>(start),
                                    static_cast<size_t>(next - start)));
      p = next;
    }
    return kNone;
  };

  walk(request, requestLength, [&](uint8_t code, std::string_view field) {
    if (code == kMmsFieldBcc || code == kMmsFieldCc || code == kMmsFieldTo) append(field);
  });
  size_t sentBy = 0;
  std::string from;
  const size_t body = walk(fetched, fetchedLength, [&](uint8_t code, std::string_view field) {
    if (code == kMmsFieldMessageClass || code == kMmsFieldPriority || code == kMmsFieldSubject ||
        code == kMmsFieldPreviouslySentBy || code == kMmsFieldPreviouslySentDate) {
      append(field);
    }
    if (code == kMmsFieldPreviouslySentBy) ++sentBy;
    if (code == kMmsFieldFrom && from.empty()) from = std::string(field);
  });
  if (body == kCut) {
    error = "Corrupt Message, pointer past end of message";
    out.clear();
    return 0xE2;
  }
  if (body == kNone) {
    error = "Could not locate content-type header in forwarded message";
    out.clear();
    return 0xE2;
  }
  if (sentBy < kMaxPreviouslySentBy && from.size() > 2) {
    // From: code, value length, the address-present token, the address.
    const auto* p = reinterpret_cast<const unsigned char*>(from.data()) + 1;
    const unsigned char* end = reinterpret_cast<const unsigned char*>(from.data()) + from.size();
    if (*p == 0x1F) {
      ++p;
      DecodeWspUintvar(&p, end);
    } else if (*p < 0x1F) {
      ++p;
    }
    if (p < end && *p == 0x80) {
      ++p;
      std::vector<unsigned char> value;
      value.push_back(static_cast<unsigned char>((sentBy & 0x7F) | 0x80));
      value.insert(value.end(), p, end);
      out.push_back(kMmsFieldPreviouslySentBy);
      unsigned char length[8];
      uint32_t at = 0;
      EncodeWspValueLength(static_cast<uint32_t>(value.size()), length, &at);
      out.insert(out.end(), length, length + at);
      out.insert(out.end(), value.begin(), value.end());
      unsigned char date[16];
      uint32_t dateLength = 0;
      EncodeWspLongInteger(static_cast<uint32_t>(std::time(nullptr)), date, &dateLength);
      if (dateLength < 10) {
        out.push_back(kMmsFieldPreviouslySentDate);
        out.push_back(static_cast<unsigned char>(dateLength + 1));
        out.push_back(static_cast<unsigned char>((sentBy & 0x7F) | 0x80));
        out.insert(out.end(), date, date + dateLength);
      }
    }
  }
  out.insert(out.end(), fetched + body, fetched + fetchedLength);
  return 0;
}

namespace {

uint32_t PduLength32(const MmsSubmission& post) {
  return static_cast<uint32_t>(std::min<size_t>(post.pduLength, UINT32_MAX));
}

// The PDU's version, type and transaction id.  Result 0 when it has no
// message type.
int ReadSubmissionHeader(const RelayRequest& request, MmsSubmission& post) {
  const std::string_view body = Body(request);
  post.pdu = reinterpret_cast<const unsigned char*>(body.data());
  post.pduLength = body.size();
  post.origin = request.client;
  post.version = ReadMmsVersionByte(post.pdu, post.pduLength);
  const std::string typeField = FindField(post.pdu, post.pduLength, kMmsFieldMessageType, 16);
  if (typeField.size() < 2) return 0;
  post.type = static_cast<uint8_t>(typeField[1]);
  const std::string tid =
      FindField(post.pdu, post.pduLength, kMmsFieldTransactionId, kTransactionIdMax + 1);
  if (tid.size() >= 2) post.transactionId = tid.substr(1);
  return 1;
}

// Every type but a submission or a forward is answered here: notification
// responses, acknowledgements and reports taken in, mailbox and other
// requests refused.  Result 1 for a submission or a forward, to go on; 0
// when `answer` holds the whole answer.
int AnswerOtherMessageTypes(const RelayRequest& request, MmsSubmission& post, std::string& answer) {
  switch (post.type) {
    case kMmsSendReq:
      WriteRelayDebugLog(kTag, "Got m-send-req");
      return 1;
    case kMmsForwardReq:
      WriteRelayDebugLog(kTag, "Got m-forward-req");
      post.answerType = kMmsForwardConf;
      return 1;
    case kMmsNotifyRespInd:
      WriteRelayDebugLog(kTag, "Got m-notifyresp-ind");
      answer = EmptyAnswer(request);
      return 0;
    case kMmsAcknowledgeInd:
      WriteRelayDebugLog(kTag, "Got m-acknowledge-ind");
      answer = EmptyAnswer(request);
      return 0;
    case kMmsReadRecInd:
      WriteRelayDebugLog(kTag, "Got m-read-rec-ind");
      ProcessReadReport(request, post);
      answer = EmptyAnswer(request);
      return 0;
    default:
      break;
  }
  if (const char* log = MailboxLog(post.type)) {
    WriteRelayDebugLog(kTag, log);
    post.answerType = static_cast<uint8_t>(post.type + 1);
    answer = Confirmation(request, post, Pick(post.version, 0x81, 0xE0),
                          "Mbox transactions not supported");
    return 0;
  }
  if (post.type == kMmsDeliveryInd) WriteRelayDebugLog(kTag, "Got m-delivery-ind");
  if (post.type == kMmsDeliveryInd && gRelaySettings.routeEAIFDeliveryReport != 0) {
    ReadMm1Target(request.text, post);
    if (post.eaifPath) {
      ProcessEaifDeliveryReport(request, post);
      answer = EmptyAnswer(request);
      return 0;
    }
  }
  if (const char* log = IllegalTypeLog(post.type)) WriteRelayDebugLog(kTag, log);
  answer = Confirmation(request, post, 0x88, "");
  return 0;
}

// A PDU cut short or not decodable to its end is taken in by nobody:
// what could be read of it would be stored and notified as if whole.
void CheckPduComplete(MmsSubmission& post) {
  if (CheckMmsPduWhole(post.pdu, post.pduLength) == 0) {
    WriteRelayDebugLog(kTag, "Corrupt message: its fields or parts run past its end");
    post.status = Pick(post.version, 0x83, 0xE2);
  } else if (post.type == kMmsSendReq &&
             FindField(post.pdu, post.pduLength, kMmsFieldContentType, 8 * 1024).empty()) {
    WriteRelayDebugLog(kTag, "Message missing content-type header");
    post.status = Pick(post.version, 0x83, 0xE2);
  }
}

// Address hiding and reply charging are not offered: the status says so.
void CheckUnsupportedFeatures(MmsSubmission& post) {
  const std::string visibility = FindField(post.pdu, post.pduLength, kMmsFieldSenderVisibility, 16);
  if (visibility.size() >= 2 && static_cast<uint8_t>(visibility[1]) == 0x80) {
    WriteRelayDebugLog(kTag, "Address hiding not supported");
    if (post.version >= 0x92) post.status = 0xEA;
  }
  if (post.status == 0 &&
      (!FindField(post.pdu, post.pduLength, kMmsFieldReplyCharging, 64).empty() ||
       !FindField(post.pdu, post.pduLength, kMmsFieldReplyChargingId, 1024).empty())) {
    WriteRelayDebugLog(kTag, "Reply charging not supported");
    post.status = Pick(post.version, 0x87, 0xE9);
  }
}

// The refusal of a sender not identified or of a PDU with a status set.
void RefuseSubmission(const RelayRequest& request, const MmsSubmission& post, std::string& answer) {
  if (!post.errorText.empty()) WriteRelayDebugLog(kTag, post.errorText.c_str());
  if (AnswersEaif(post)) {
    answer = EaifAnswer(request, "499 Rejected");
    return;
  }
  const uint8_t status = post.status != 0 ? post.status : Pick(post.version, 0x84, 0xC1);
  answer = Confirmation(request, post, status, "");
}

// Recipients and sender: an application's from its headers first, then
// the PDU's; invalid ones removed, the automatic Bcc added, each listed
// once.  A list that does not fit is refused whole: a message that
// reached only some of its recipients would look delivered.  Result 0 when
// `answer` holds the refusal.
int ReadSubmissionRecipients(const RelayRequest& request, MmsSubmission& post,
                             std::string& answer) {
  bool displayOnly = false;
  bool headerSender = false;
  bool fits = true;
  if (post.application) {
    ParseHeaderValueToArray(HeaderBlock(request), "X-Nokia-MMSC-To:", "BCC: ", post.recipients,
                            kMaxMmsRecipients + 1);
    fits = post.recipients.size() <= kMaxMmsRecipients;
    displayOnly = !post.recipients.empty();
    const std::string from = GetRequestHeader(HeaderBlock(request), "X-Nokia-MMSC-From:", 1024);
    if (!from.empty()) {
      post.senderAddress = from.substr(0, kSenderMax);
      headerSender = true;
    }
  }
  if (fits) fits = ReadPduRecipients(post.pdu, post.pduLength, displayOnly, post.recipients) == 1;
  if (!fits) {
    WriteRelayDebugLog(kTag, "Too many recipients!");
    answer = Refusal(request, post, "400 Message Format Corrupt", Pick(post.version, 0x83, 0xE2),
                     "Too many recipients for message");
    return 0;
  }
  if ((post.internal || post.application) && !headerSender)
    post.senderAddress = ReadPduSender(post.pdu, post.pduLength);

  RemoveInvalidRecipients(post.recipients);
  if (post.recipients.empty()) {
    WriteRelayDebugLog(kTag, "No valid recipients!");
    answer = Refusal(request, post, "400 No Valid Message Recipients",
                     Pick(post.version, 0x83, 0xE2), "No valid recipients for message");
    return 0;
  }
  std::string autoBcc = ReadMirelKey("AutoBCC", "", 1024);
  TrimEnd(autoBcc);
  if (!autoBcc.empty()) post.recipients.push_back("BCC: " + autoBcc);
  ApplySenderRule(post);

  if (!post.internal) {
    NormalizeRecipientList(post.accountName, post.recipients.data(), post.recipients.size(),
                           post.senderAddress, "", PduLength32(post), false);
  }
  // One copy per recipient, however often the sender listed it.
  if (const size_t dropped = KeepRecipientsOnce(post.recipients); dropped != 0)
    RelayDebugLog(kTag, "%u entries named a recipient listed before: each is served once",
                  static_cast<unsigned>(dropped));
  return 1;
}

// The account's quota and accounting, the size limit and the blocked
// content.  Result 0 when `answer` holds the refusal.
int CheckSubmissionAllowed(const RelayRequest& request, MmsSubmission& post, std::string& answer) {
  if (!post.internal) {
    // Only a check: each copy is counted (and an application's credit
    // taken) as the delivery engine hands it on, so a message refused
    // below, or a copy that could not be written, costs nothing.
    std::string why;
    if (!CheckMmsAccountQuota(post.accountName,
                              static_cast<uint32_t>(CountDeliveredEntries(post.recipients)), true,
                              &why)) {
      answer = Refusal(request, post, "599 Message Quota Exceeded", 0x82,
                       why.empty() ? "Message rejected" : why);
      return 0;
    }
  }
  std::string rejection;
  if (MMSAccountingPreAuthList("MMSSend", post.accountName, post.recipients.data(),
                               post.recipients.size(),
                               static_cast<uint32_t>(post.recipients.size()), PduLength32(post), "",
                               request.text.c_str(), rejection) != 1) {
    answer = Refusal(request, post, "499 Message Rejected", 0x82,
                     rejection.empty() ? "Message rejected" : rejection);
    return 0;
  }
  const uint64_t limit = gRelaySettings.mmsMessageSizeLimit;
  if (limit != 0 && post.pduLength > limit) {
    char text[100];
    std::snprintf(text, sizeof text, "Message Size Limit Exceeded:  %u > %u",
                  static_cast<unsigned>(post.pduLength), static_cast<unsigned>(limit));
    WriteRelayDebugLog(kTag, text);
    answer = Refusal(request, post, "599 Message Size Limit Exceeded", 0x82, text);
    return 0;
  }
  if (!post.application && !post.eaifPath &&
      CheckMMSBlockedContent(post.pdu, post.pduLength) == 1) {
    WriteRelayDebugLog(kTag, "Message Content is not allowed");
    answer = Confirmation(request, post, 0x82, "Message Content is not allowed");
    return 0;
  }
  return 1;
}

}  // namespace

int PrepareMmsSubmission(const RelayRequest& request, MmsSubmission& post, std::string& answer) {
  WriteRelayDebugLog(kTag, "Got application/vnd.wap.mms-message");
  if (ReadSubmissionHeader(request, post) == 0) return -1;
  if (AnswerOtherMessageTypes(request, post, answer) == 0) return 0;

  ReadMm1Target(request.text, post);
  ParseBasicAuthorization(HeaderBlock(request), post.account, post.password);
  CheckPduComplete(post);
  IdentifySender(request, post);
  if (post.identified && !post.handsetIdentity.empty())
    post.origin = ("IMSI=" + post.handsetIdentity).substr(0, 50);
  if (!post.identified) {
    WriteRelayLog("MMSIN", request.client, post.account, "", "User Not Defined", "FAILED", 0);
  }
  if (post.identified && post.status == 0) CheckUnsupportedFeatures(post);
  if (post.type == kMmsForwardReq && post.identified && post.status == 0) Forward(post);
  if (!post.identified || post.status != 0) {
    RefuseSubmission(request, post, answer);
    return 0;
  }
  if (ReadSubmissionRecipients(request, post, answer) == 0) return 0;
  return CheckSubmissionAllowed(request, post, answer);
}

void DeliverMmsSubmission(const RelayRequest& request, MmsSubmission& post, std::string& answer) {
  std::string storeName;
  if (CreateStoredMessageName(storeName) == 0) storeName.clear();
  const uint32_t number = MessageNumberOf(storeName);
  const std::string messageId = storeName + "@" + GetRelayHostName();
  DeliveryOutcome outcome;
  std::string error;
  std::string store = storeName;
  const int result =
      storeName.empty()
          ? kDeliveryRefused
          : DeliverMMSMessage(post.recipients, post.recipients.size(), post.accountName,
                              post.senderAddress, post.fullName, post.origin, post.description,
                              number, store, messageId, false, post.pdu, post.pduLength,
                              post.internal ? &post.options : nullptr, &error, "",
                              request.text.c_str(), &outcome);
  if (result == kDeliveryRefused) {
    if (error.empty())
      error = storeName.empty() ? "Unable to create message store directory"
                                : "Invalid message recipient";
    WriteRelayDebugLog(kTag, error.c_str());
    answer =
        Refusal(request, post, "400 Message Format Corrupt", Pick(post.version, 0x83, 0xE5), error);
    return;
  }
  char hex[16];
  std::snprintf(hex, sizeof hex, "%08X", number);
  const std::string reported =
      (store.empty() ? std::string(hex) : store) + "@" + GetRelayHostName();
  if (result == kDeliveryPartial) {
    // Accepted for some: the sender hears which copies were lost, and the
    // message is not offered again for the ones already served.
    RelayDebugLog(kTag, "Message %s accepted in part: %s", reported.c_str(), error.c_str());
  }
  if (AnswersEaif(post)) {
    RelayDebugLog(kTag, "EAIF message accepted %s", reported.c_str());
    answer = EaifAnswer(request, "204 No Content", reported);
    return;
  }
  std::string pdu =
      BuildMmsConfirmation(post.answerType, post.transactionId, post.version, 0x80, reported);
  if (result == kDeliveryPartial && !error.empty()) {
    const std::string text = ("Not delivered to all recipients: " + error).substr(0, 500);
    pdu += static_cast<char>(kMmsFieldResponseText);
    pdu += text;
    pdu += '\0';
  }
  DebugHexDump(kTag, pdu.data(), pdu.size());
  answer = BuildMmsConfirmationAnswer(request, pdu);
}

// MMS notifications and reports received as WAP push to port 2948: a
// notification is queued for the retrieval thread of its link; a delivery
// or read report is routed back to the application connection that sent
// the original (through Daltry's id mapping) or stored locally.
#include "gateway/inbound/inbound_wap_push.h"

#include <cstring>
#include <string>
#include <vector>

#include "core/base/data_dirs.h"
#include "core/base/day_counters.h"
#include "core/base/debug_log.h"
#include "core/base/file_utils.h"
#include "core/base/library_binding.h"
#include "core/base/recipients.h"
#include "core/base/settings_keys.h"
#include "core/base/text_utils.h"
#include "core/mms/mms_fields.h"
#include "core/mms/part_names.h"
#include "core/wsp/wsp_header_scan.h"
#include "core/wsp/wsp_primitives.h"
#include "core/wsp/wsp_tables.h"
#include "gateway/inbound/inbound_threads.h"
#include "gateway/inbound/mms_notification_queue.h"
#include "gateway/inbound/mms_routing.h"
#include "gateway/inbound/received_mms.h"
#include "outside/halden/halden.h"

namespace {

constexpr const char* kRealm = "ThreadProcessInboundSMS";
constexpr const char* kMmsContentType = "application/vnd.wap.mms-message";
constexpr size_t kMaxPushBytes = 8192;
constexpr size_t kMaxContentLocation = 1023;
constexpr size_t kMaxContentTypeText = 255;
// Daltry's out buffers of ids and routes.
constexpr size_t kDaltryTextSize = 256;

constexpr unsigned char kPduTypePush = 0x06;
constexpr unsigned char kNotificationInd = 0x82;
constexpr unsigned char kDeliveryInd = 0x86;
constexpr unsigned char kReadOrigInd = 0x88;

// The push's content type from its header block [p, end): a well-known
// code, a text, or a value length followed by either.  Empty when it
// cannot be read.
std::string PushContentType(const unsigned char* p, const unsigned char* end) {
  if (p >= end) return {};
  if (*p < 0x20) {
    if (*p == 0x1F) {
      ++p;
      DecodeWspUintvar(&p, end);
    } else {
      ++p;
    }
    if (p >= end) return {};
  }
  if (*p >= 0x80) return WspContentTypeName(*p & 0x7F);
  std::string text;
  for (; p < end && *p != 0 && text.size() < kMaxContentTypeText; ++p)
    text += static_cast<char>(*p);
  return text;
}

// The text value of a field copied by FindMmsHeaderField (code, value):
// a Text-string (a leading quote 0x7F dropped).  Result 1 when the value
// is a text.
int FieldText(const unsigned char* field, size_t length, std::string& text) {
  if (length < 3 || field[1] < 0x20 || field[1] >= 0x80) return 0;
  const unsigned char* p = field + 1;
  if (*p == 0x7F) ++p;
  text.assign(reinterpret_cast<const char*>(p),
              strnlen(reinterpret_cast<const char*>(p), field + length - p));
  return 1;
}

// A key of the link's own section (the section named by
// MakeLinkSectionName: a modem link's is "Modem - <name>").
std::string LinkKey(const char* link, const char* key, unsigned size) {
  return ReadSettingText(SettingsFile::kTolva, MakeLinkSectionName(link).c_str(), key, "", size);
}

// A value that is not one plain line (a control character, a blank) cannot
// be a URL the retrieval thread should fetch.
bool IsPlainUrl(const std::string& url) {
  if (url.empty()) return false;
  for (char c : url)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) return false;
  return true;
}

WapPushOutcome QueueNotification(const SmsQueueMessage& msg, const char* link,
                                 const std::vector<unsigned char>& pdu) {
  unsigned char field[kMaxContentLocation + 3];
  size_t got = 0;
  if (FindMmsHeaderField(pdu.data(), pdu.size(), kMmsFieldContentLocation, field, &got,
                         sizeof field) == 0) {
    DebugLog(kRealm, "MMS Content-location header missing");
    return WapPushOutcome::kBad;
  }
  std::string url;
  if (FieldText(field, got, url) == 0 || url.size() > kMaxContentLocation) {
    DebugLog(kRealm, "MMS Content-location is invalid");
    return WapPushOutcome::kBad;
  }
  DebugLog(kRealm, "MMS Content-location: %s", url.c_str());
  if (!IsPlainUrl(url)) {
    DebugLog(kRealm, "MMS Content-location is invalid");
    return WapPushOutcome::kBad;
  }
  const std::string linkName = link != nullptr ? link : "";
  if (MMSNotificationExist(linkName.c_str(), url.c_str())) {
    DebugLog(kRealm, "MMS Notification is a duplicate, discarding... %s", url.c_str());
    return WapPushOutcome::kDone;
  }
  MmsNotificationEntry entry;
  entry.to = msg.PhoneNumber;
  entry.link = linkName;
  entry.notification = std::string_view(reinterpret_cast<const char*>(pdu.data()), pdu.size());
  entry.contentLocation = url;
  std::string path;
  if (!WriteMmsNotificationQueueFile(entry, path)) {
    DebugLog(kRealm, "Unable to queue the MMS notification");
    return WapPushOutcome::kRetryLater;
  }
  DebugLog(kRealm, "MMS notification queued as %s", path.c_str());
  MMSNotificationAdd(linkName.c_str(), url.c_str());
  if (!linkName.empty()) StartInboundMMSThread(linkName.c_str());
  return WapPushOutcome::kDone;
}

// 1 when "VASPOUT/<connection>/VASP.INI" exists, for a connection name
// that is one plain path component (it comes from Daltry's store).
int VaspConnectionConfigured(const std::string& connection, std::string& ini) {
  if (!IsValidFileName(connection) || connection == "." || connection == "..") return 0;
  ini = GetProgramDataDir() + "VASPOUT/" + connection + "/VASP.INI";
  return CheckFileExists(ini);
}

// Replaces the value of the Message-ID field with `id` (the PDU grows or
// shrinks with it).  Result 1 when the field was found and replaced.
int ReplaceMessageId(std::vector<unsigned char>& pdu, const std::string& id) {
  const unsigned char* begin = pdu.data();
  const unsigned char* end = begin + pdu.size();
  const unsigned char* p = begin;
  while (p < end) {
    const unsigned char code = *p;
    const unsigned char* value = code >= 0x80 ? p + 1 : SkipWspValue(p, end);
    const unsigned char* next = SkipWspValue(value, end);
    if (code == kMmsFieldMessageId) {
      const size_t at = static_cast<size_t>(value - begin);
      const size_t cut = static_cast<size_t>(next - value);
      std::vector<unsigned char> text(id.begin(), id.end());
      if (!text.empty() && text[0] >= 0x80) text.insert(text.begin(), 0x7F);
      text.push_back(0);
      pdu.erase(pdu.begin() + static_cast<std::ptrdiff_t>(at),
                pdu.begin() + static_cast<std::ptrdiff_t>(at + cut));
      pdu.insert(pdu.begin() + static_cast<std::ptrdiff_t>(at), text.begin(), text.end());
      return 1;
    }
    if (code == 0x84 || next <= p) return 0;
    p = next;
  }
  return 0;
}

// A delivery or read report: finished whatever happens below.
WapPushOutcome RouteReport(const SmsQueueMessage& msg, const char* link,
                           std::vector<unsigned char>& pdu) {
  std::string route;
  unsigned char field[kDaltryTextSize + 2];
  size_t got = 0;
  std::string remoteId;
  if (FindMmsHeaderField(pdu.data(), pdu.size(), kMmsFieldMessageId, field, &got, sizeof field) &&
      FieldText(field, got, remoteId)) {
    DebugLog(kRealm, "Processing remote receipt id %s", remoteId.c_str());
    const DaltryLibrary* sql = LoadSQLLibrary() != nullptr ? GetDaltryLibrary() : nullptr;
    if (sql != nullptr && !remoteId.empty()) {
      std::string localId = remoteId;
      char found[kDaltryTextSize] = "";
      if (sql->sqlMMSRemoteIDGet(remoteId.c_str(), found) && found[0] != '\0' &&
          remoteId != found && IsPlainUrl(found)) {
        localId = found;
        if (ReplaceMessageId(pdu, localId))
          DebugLog(kRealm, "Processing local receipt id %s", localId.c_str());
      }
      char sender[kDaltryTextSize] = "";
      char connection[kDaltryTextSize] = "";
      if (sql->sqlMMSLocalIDGet(localId.c_str(), sender, connection) && connection[0] != '\0') {
        DebugLog(kRealm, "Routing receipt to %s", connection);
        std::string ini;
        if (VaspConnectionConfigured(connection, ini))
          route = connection;
        else
          DebugLog(kRealm, "Missing configuration file %s", ini.c_str());
      }
    }
  }
  if (route.empty() && link != nullptr && link[0] != '\0') {
    route = LinkKey(link, "MMSRouting", 150);
    if (!route.empty()) DebugLog(kRealm, "Routing receipt to default route %s", route.c_str());
  }
  route = ResolveMmsRoute(route);

  AddCounter(kCounterMmsInModem, 1);
  CheckEmbedSenderAddress(pdu.data(), 0, pdu.size(), route);
  if (!route.empty()) {
    const std::string recipient =
        msg.PhoneNumber[0] != '\0' ? std::string(msg.PhoneNumber) + "/TYPE=PLMN" : std::string();
    if (RouteInboundMMSToVASP(route, recipient, nullptr, 0, pdu.data(), 0, pdu.size()))
      return WapPushOutcome::kDone;
    // Not taken: stored here rather than lost, since a report is not
    // tried again.
    DebugLog(kRealm, "Receipt not taken by %s, storing it", route.c_str());
  }
  if (!ParseInboundMMS("", pdu.data(), pdu.size(), nullptr, 0, 0))
    DebugLog(kRealm, "ParseInboundMMS failed");
  return WapPushOutcome::kDone;
}

}  // namespace

WapPushOutcome ProcessInboundWapPush(const SmsQueueMessage& msg, const char* link) {
  DebugLog(kRealm, "Processing WAP Push Message");
  std::vector<uint8_t> bytes;
  std::string_view hex(msg.Data, strnlen(msg.Data, sizeof msg.Data));
  if (hex.size() > 2 * kMaxPushBytes) hex = hex.substr(0, 2 * kMaxPushBytes);
  if (IsHexText(hex)) DecodeHexOctets(hex, bytes);
  if (bytes.size() < 2 || bytes[1] != kPduTypePush) {
    DebugLog(kRealm, "WAP Push header is missing");
    return WapPushOutcome::kBad;
  }
  // Transaction id, PDU type, then the headers' length as a uintvar.
  const unsigned char* begin = bytes.data();
  const unsigned char* end = begin + bytes.size();
  const unsigned char* p = begin + 2;
  const uint32_t headersLength = DecodeWspUintvar(&p, end);
  if (p >= end || headersLength > static_cast<size_t>(end - p) ||
      headersLength == static_cast<size_t>(end - p)) {
    DebugLog(kRealm, "WAP Push data missing");
    return WapPushOutcome::kBad;
  }
  const unsigned char* body = p + headersLength;
  const std::string contentType = PushContentType(p, body);
  if (!EqualsNoCase(contentType, kMmsContentType)) {
    DebugLog(kRealm, "Content type not processed:  %s", contentType.c_str());
    return WapPushOutcome::kBad;
  }
  DebugLog(kRealm, "Processing MMS message");
  std::vector<unsigned char> pdu(body, end);
  unsigned char type[8];
  size_t got = 0;
  if (!FindMmsHeaderField(pdu.data(), pdu.size(), kMmsFieldMessageType, type, &got, sizeof type) ||
      got != 2) {
    DebugLog(kRealm, "MMS Message-type header missing");
    return WapPushOutcome::kBad;
  }
  if (type[1] == kNotificationInd) return QueueNotification(msg, link, pdu);
  if (type[1] == kDeliveryInd || type[1] == kReadOrigInd) return RouteReport(msg, link, pdu);
  DebugLog(kRealm, "MMS Message-type %u invalid, should be m-notification-ind", type[1]);
  return WapPushOutcome::kBad;
}

int ReceiveMmsEnabled(const char* link) {
  if (link != nullptr && link[0] != '\0' &&
      ParseBoolSetting(LinkKey(link, "ReceiveMMS", 32).c_str()) != 0)
    return 1;
  return ParseBoolSetting(ReadTolvaKey("ReceiveMMS", "No", 32).c_str()) != 0 ? 1 : 0;
}

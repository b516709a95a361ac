// Deliveries and status reports to the gateway's callbacks, and the
// message-id store on both ends of a receipt.
#include "outside/fenwick/cimd_receive.h"

#include <strings.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "core/base/debug_log.h"
#include "outside/fenwick/cimd_text.h"
#include "outside/halden/halden.h"

namespace {

// Hands received messages to the registered callback and links status reports to the messages they
// report on. StoreCimdSubmission records a submission's local id, account and addresses under a
// key; ReadStatusReport later looks them up under the key CimdReceiptKey builds from the report,
// so both keys must be equal. DeliverCimdMessage fills a Received through one of the two readers
// and passes it on, preferring the extended callback to the plain one. The callback pointers are
// shared by all connections and atomic, so they can be changed while another thread delivers.
std::atomic<CimdReceiveCallback> gPlainCallback{nullptr};
std::atomic<SmppReceiveCallback> gExCallback{nullptr};

constexpr size_t kExtrasSize = 250;  // the callback's writable extras buffer
constexpr size_t kMaxAddress = 151;

// Flags of the gateway's message model.
constexpr uint32_t kFlagReplyPath = 0x01;
// A receipt carries this flag and exactly one of the three below.
constexpr uint32_t kFlagReceipt = 0x04;
constexpr uint32_t kFlagDelivered = 0x08;
constexpr uint32_t kFlagIntermediate = 0x10;
constexpr uint32_t kFlagFailed = 0x20;

bool NoLink(const char* link) {
  return link == nullptr || link[0] == '\0';
}

std::string Bounded(std::string text, size_t most) {
  if (text.size() > most) text.resize(most);
  return text;
}

// "yyMMddhhmm" of a 12-digit CIMD time (yyMMddhhmmss) or a 14-digit store
// time (yyyyMMddhhmmss); the current local time when neither.
std::string ShortDate(const std::string& time) {
  auto digits = [](const std::string& t) {
    return t.find_first_not_of("0123456789") == std::string::npos;
  };
  // The year's century is left out and the seconds are cut off. Only length and digits are tested,
  // so an impossible month passes through unchanged.
  if (time.size() == 12 && digits(time)) return time.substr(0, 10);
  if (time.size() == 14 && digits(time)) return time.substr(2, 10);
  char now[16];
  const std::time_t t = std::time(nullptr);
  std::tm local{};
  localtime_r(&t, &local);
  std::strftime(now, sizeof now, "%y%m%d%H%M", &local);
  return now;
}

// Status code (061) to the receipt flags and the receipt text's state.
uint32_t StatusFlags(int status, const char** state) {
  switch (status) {
    case 4:
      *state = "DELIVRD";
      return kFlagReceipt | kFlagDelivered;
    case 1:
    case 5:
      *state = "ENROUTE";
      return kFlagReceipt | kFlagIntermediate;
    case 2:
      *state = "EXPIRED";
      break;
    case 7:
    case 8:
    case 9:
      *state = "DELETED";
      break;
    case 3:
    case 6:
      *state = "UNDELIV";
      break;
    // Also taken by 0, which stands in when the report has no readable status code, so such a
    // report counts as failed.
    default:
      *state = "REJECTD";
      break;
  }
  return kFlagReceipt | kFlagFailed;
}

// The defaults matter: a status report leaves the protocol id, coding, header and binary mark
// untouched, and a delivery leaves the message id and extras empty.
struct Received {
  std::string sender;
  std::string recipient;
  int protocolId = 0;
  int dataCoding = 0;
  std::string header;
  std::string data;
  uint32_t flags = 0;
  int binary = 0;
  std::string messageId;
  std::string extras;
};

void ReadDelivery(const CimdPacket& packet, Received& m) {
  m.recipient = Bounded(packet.Text(kParDestination), kMaxAddress);
  // A numeric originator wins over an alphanumeric one, and only the latter goes through the text
  // conversion.
  m.sender = packet.Find(kParOriginator) != nullptr
                 ? Bounded(packet.Text(kParOriginator), kMaxAddress)
                 : Bounded(CimdTextToUtf8(packet.Text(kParAlphaOriginator)), kMaxAddress);
  m.protocolId = packet.Number(kParProtocolId, 0);
  m.dataCoding = packet.Number(kParDataCoding, 0);
  m.header = Bounded(packet.Text(kParUserDataHeader), 498);
  // Binary data wins when both kinds are present and is passed on as received, without text
  // conversion.
  if (packet.Find(kParBinaryUserData) != nullptr) {
    m.data = packet.Text(kParBinaryUserData);
    m.binary = 1;
  } else {
    m.data = CimdTextToUtf8(packet.Text(kParUserData));
  }
  if (packet.Number(kParReplyPath, 0) == 1) m.flags |= kFlagReplyPath;
}

void ReadStatusReport(const char* link, const CimdPacket& packet, Received& m) {
  const std::string destination = packet.Text(kParDestination);
  const std::string key = CimdReceiptKey(destination, packet.Text(kParTimeStamp));
  const char* state = "";
  m.flags = StatusFlags(packet.Number(kParStatusCode, 0), &state);
  // An error code is read only for a failed message; the other receipts show err:000.
  const int error = m.flags & kFlagFailed ? packet.Number(kParStatusErrorCode, 0) : 0;
  m.recipient = Bounded(packet.Text(kParOriginator), kMaxAddress);
  // The roles are swapped: the address the message went to is the sender of its receipt. Addresses
  // found in the store replace both below.
  m.sender = Bounded(destination, kMaxAddress);
  m.messageId = key;
  std::string added;
  bool found = false;
  if (!NoLink(link)) {
    // Empty from the start, so a field the lookup does not fill keeps the packet's own value.
    char localId[256] = "", account[256] = "", sender[256] = "", recipient[256] = "",
         time[256] = "";
    if (SMSCMessageIdGet2(link, key.c_str(), localId, account, sender, recipient, time) != 0) {
      found = true;
      m.messageId = Bounded(localId, 149);
      // The receipt travels back the way the message came.
      if (sender[0] != '\0') m.recipient = Bounded(sender, kMaxAddress);
      if (recipient[0] != '\0') m.sender = Bounded(recipient, kMaxAddress);
      if (account[0] != '\0') m.extras = std::string("RouteToLocalUser=") + account;
      added = time;
    }
  }
  // Without a stored record the receipt still goes out, with the CIMD key as its message id.
  if (!found) m.extras = "ResolveReceiptID=Yes";
  char text[512];
  // Status 3 with error 300 gives "dlvrd:000", "stat:UNDELIV" and "err:12C": the error is written
  // in hexadecimal, and the mask holds it to three digits. The temporary strings from ShortDate
  // live until the call returns.
  std::snprintf(text, sizeof text,
                "id:%s sub:001 dlvrd:%03d submit date:%s done date:%s stat:%s err:%03X",
                m.messageId.c_str(), (m.flags & kFlagDelivered) ? 1 : 0,
                found ? ShortDate(added).c_str() : "0000000000",
                ShortDate(packet.Text(kParDischargeTime)).c_str(), state, error & 0xFFF);
  m.data = text;
}

}  // namespace

void SetCimdReceiveCallback(CimdReceiveCallback callback) {
  gPlainCallback.store(callback);
}
void SetCimdReceiveCallbackEx(SmppReceiveCallback callback) {
  gExCallback.store(callback);
}
bool CimdReceiveCallbackRegistered() {
  return gExCallback.load() != nullptr || gPlainCallback.load() != nullptr;
}

std::string CimdReceiptKey(const std::string& destination, const std::string& timeStamp) {
  return destination + ":" + timeStamp;
}

// The first match wins and case is ignored. In "OurMsgId=17; LocalUser=anna" the search for
// LocalUser passes the part ending at 11, starts again at 12, skips the space and returns "anna".
std::string CimdOptionValue(const char* options, const char* name) {
  if (options == nullptr) return "";
  const std::string text(options, strnlen(options, 750));
  const std::string wanted = std::string(name) + "=";
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(';', start);
    if (end == std::string::npos) end = text.size();
    size_t first = text.find_first_not_of(' ', start);
    if (first != std::string::npos && first < end &&
        strncasecmp(text.c_str() + first, wanted.c_str(), wanted.size()) == 0) {
      // The compared text includes the "=", so as long as the name holds no semicolon a match lies
      // wholly before end and the length cannot go below zero.
      std::string value = text.substr(first + wanted.size(), end - first - wanted.size());
      while (!value.empty() && value.back() == ' ') value.pop_back();
      return value;
    }
    start = end + 1;
  }
  return "";
}

void StoreCimdSubmission(const char* link, const std::string& key, const char* options,
                         const char* sender, const char* recipient) {
  const std::string localId = CimdOptionValue(options, "OurMsgId");
  // Without a local id there is nothing to map a receipt back to, so nothing is stored.
  if (NoLink(link) || localId.empty()) return;
  const std::string account = CimdOptionValue(options, "LocalUser");
  // A result of 0 is only logged, and the caller is not told.
  if (SMSCMessageIdAdd(link, key.c_str(), localId.c_str(), account.c_str(),
                       sender != nullptr ? sender : "", recipient != nullptr ? recipient : "") == 0)
    DebugLog("CIMDSubmitMessage", "Could not record message id %s for its receipt", key.c_str());
}

int DeliverCimdMessage(const char* link, const CimdPacket& packet) {
  Received m;
  // Every other operation is read as a delivery, so the caller must pass only deliveries and
  // status reports.
  if (packet.operation == kCimdStatusReport)
    ReadStatusReport(link, packet, m);
  else
    ReadDelivery(packet, m);
  const char* name = link != nullptr ? link : "";
  // Loaded once into a local, so a callback removed by another thread after the test cannot turn
  // the call into one through null.
  if (SmppReceiveCallback ex = gExCallback.load(); ex != nullptr) {
    // The callback may write here, but the buffer is not read afterwards. The other strings belong
    // to m and end with this call, so a callback must copy what it keeps.
    char extras[kExtrasSize];
    std::snprintf(extras, sizeof extras, "%s", m.extras.c_str());
    return ex(name, m.sender.c_str(), m.recipient.c_str(), m.protocolId, m.dataCoding,
              m.header.c_str(), m.data.c_str(), m.flags, m.binary, m.messageId.c_str(), extras);
  }
  if (CimdReceiveCallback plain = gPlainCallback.load(); plain != nullptr)
    return plain(name, m.sender.c_str(), m.recipient.c_str(), m.protocolId, m.dataCoding,
                 m.header.c_str(), m.data.c_str(), m.binary);
  // With no callback registered the message is dropped and 0 returned; otherwise the callback's
  // own result goes back unchanged.
  return 0;
}

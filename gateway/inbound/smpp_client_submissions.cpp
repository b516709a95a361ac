// Client submissions: the library hands each submit_sm or data_sm of a
// bound client to SMPPServerReceiveMessageCallback, which cuts a message
// that does not fit one SMS into concatenated segments and queues each
// through SMPPServerQueueSegment.
//
// A segment is refused before anything is written when the account is over
// its quota, the accounting service says no or the credit does not cover
// it.  Once it passes, its file is written under a temporary name and only
// committed to its final name when complete (core/queue/unique_names.h), so
// a link thread never loads half a message and an answer of 0 always names
// a file that is in the queue.  A file that cannot be made or finished is
// answered with ESME_RMSGQFUL and its credit is given back.
//
// The hot path -- one short text -- reads its settings from gSettings and
// the account's runtime record, lists no directory and opens one file; it
// asks whether the account keeps a credit balance at most once a second.
#include "gateway/inbound/smpp_client_submissions.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "core/accounts/accounting_callbacks.h"
#include "core/accounts/accounts.h"
#include "core/base/activity_logs.h"
#include "core/base/day_counters.h"
#include "core/base/debug_log.h"
#include "core/base/file_retry.h"
#include "core/base/recipients.h"
#include "core/base/settings_keys.h"
#include "core/base/sms_charsets.h"
#include "core/base/sms_segments.h"
#include "core/base/text_utils.h"
#include "core/base/timing.h"
#include "core/gateway/gateway_settings.h"
#include "core/queue/queue_dirs.h"
#include "core/queue/queue_file.h"
#include "core/queue/sar_reference.h"
#include "core/queue/unique_names.h"
#include "gateway/inbound/inbound_sms.h"
#include "gateway/inbound/route_selection.h"
#include "gateway/inbound/smpp_server_callbacks.h"
#include "outside/halden/halden.h"
#include "platform/clock.h"

namespace {

constexpr const char* kRealm = "SMPPServerReceiveMessageCallback";
constexpr const char* kRouteRealm = "ValidateSMSCRoute";
constexpr const char* kOptionPrefix = "SMPPOption_";
constexpr const char* kOptionsSection = "SMPPOptions";

constexpr size_t kSingleHexDigits = 280;  // 140 octets of header and data
constexpr int kSingleSeptets = 160;
constexpr int kMaxTextSeptets = 16383;
constexpr size_t kMaxUserHeaderOctets = 149;
constexpr int kMaxConcatTotal = 255;  // the total travels as one octet
// A reservation of the account's next submission slot further ahead than
// this many intervals is taken for a stale tick, not a queue of sessions.
constexpr int64_t kMaxSlotsAhead = 1000;

std::string_view Text(const char* text) {
  return text != nullptr ? text : "";
}

// The items of the extras text this module reads, each within its bound.
struct SubmissionExtras {
  std::string serviceType;
  std::string localUser;
  std::string validity;
  std::string route;    // SMSCRouteInfo: the route the client asked for
  std::string options;  // "SMPPOption_name=value; ..." of the known options
};

// A known option is one [SMPPOptions] describes; the link's encoder sends
// only those.
bool IsKnownSmppOption(std::string_view name) {
  const std::string key(name);
  return !ReadSettingText(SettingsFile::kTolva, kOptionsSection, key.c_str(), "", 64).empty();
}

// The extras are "Name=value" items separated by ";" (the library writes
// "; " and takes ";" and "=" out of the values).  Items are matched whole,
// so no value can pose as another item; the first of each name counts.
SubmissionExtras ReadExtras(std::string_view extras) {
  SubmissionExtras x;
  bool seenService = false, seenLocal = false, seenValidity = false, seenRoute = false;
  size_t at = 0;
  while (at < extras.size()) {
    size_t end = extras.find(';', at);
    if (end == std::string_view::npos) end = extras.size();
    std::string_view item = extras.substr(at, end - at);
    at = end + 1;
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    const size_t equals = item.find('=');
    if (equals == std::string_view::npos) continue;
    const std::string_view name = item.substr(0, equals);
    const std::string_view value = item.substr(equals + 1);
    auto take = [&](const char* wanted, bool& seen, std::string& out, size_t limit) {
      if (seen || !EqualsNoCase(name, wanted)) return false;
      seen = true;
      out = CutUtf8(value, limit);
      return true;
    };
    if (take("ServiceType", seenService, x.serviceType, kSubmitExtraValueMax) ||
        take("RouteToLocalUser", seenLocal, x.localUser, kSubmitExtraValueMax) ||
        take("Validity", seenValidity, x.validity, kSubmitExtraValueMax) ||
        take("SMSCRouteInfo", seenRoute, x.route, kSubmitRouteInfoMax))
      continue;
    const size_t prefix = std::strlen(kOptionPrefix);
    if (name.size() <= prefix || !EqualsNoCase(name.substr(0, prefix), kOptionPrefix)) continue;
    const std::string_view option = name.substr(prefix);
    // A cut name would name some other option: too long is left out.
    if (option.size() > kSubmitOptionNameMax || !IsKnownSmppOption(option)) continue;
    if (x.options.size() >= kSubmitOptionTextMax) continue;
    if (!x.options.empty()) x.options += "; ";
    x.options.append(name);
    x.options += '=';
    x.options.append(CutUtf8(value, kSubmitOptionValueMax));
    if (x.options.size() > kSubmitOptionTextMax)
      x.options.resize(CutUtf8(x.options, kSubmitOptionTextMax).size());
  }
  return x;
}

void LogSubmission(std::string_view sender, const char* recipient, int pid, int dcs, uint32_t flags,
                   const char* header, const char* data, const char* extras) {
  if (!gBaseSettings.debug) return;
  const std::string senderText(sender);
  const bool withExtras = extras != nullptr && extras[0] != '\0';
  DebugLog(kRealm,
           "inbound message:  sender=%s, recip=%s, pid=%X, dcs=%X, msgFlags=%X, udh=%s, msg=%s%s%s",
           senderText.c_str(), Text(recipient).data(), static_cast<unsigned>(pid),
           static_cast<unsigned>(dcs), flags, Text(header).data(), Text(data).data(),
           withExtras ? ", extraParms=" : "", withExtras ? extras : "");
}

// The reference of the header's concatenation element, all 16 bits of an
// 8-bit-reference element's 16-bit sibling; 0 when there is none.  The
// segment file is named by it, so two messages whose 16-bit references
// share their low byte cannot overwrite each other's waiting segments.
uint32_t ConcatReference(std::string_view header) {
  if (header.size() < 2) return 0;
  const char* p = header.data();
  const size_t declared = static_cast<size_t>(ReadHexByte(p));
  const size_t length = std::min(declared, (header.size() - 2) / 2);
  size_t at = 0;
  while (at + 2 <= length) {
    const char* e = header.data() + 2 + at * 2;
    const int id = ReadHexByte(e);
    const size_t elementLength = static_cast<size_t>(ReadHexByte(e));
    if (at + 2 + elementLength > length) break;
    if (id == 0x00 && elementLength >= 3) return static_cast<uint32_t>(ReadHexByte(e));
    if (id == 0x08 && elementLength >= 4) {
      const uint32_t high = static_cast<uint32_t>(ReadHexByte(e));
      return high << 8 | static_cast<uint32_t>(ReadHexByte(e));
    }
    at += 2 + elementLength;
  }
  return 0;
}

// The header's elements other than concatenation (identifiers 0 and 8), as
// hexadecimal after the length octet.  The length is read as at most 149
// octets and what the text holds; an element running past it is cut off.
std::string OtherElements(std::string_view header) {
  std::string elements;
  if (header.size() < 2) return elements;
  const char* p = header.data();
  const size_t declared = static_cast<size_t>(ReadHexByte(p));
  const size_t length = std::min({declared, kMaxUserHeaderOctets, (header.size() - 2) / 2});
  size_t at = 0;
  while (at + 2 <= length) {
    const char* e = header.data() + 2 + at * 2;
    const int id = ReadHexByte(e);
    const size_t elementLength = static_cast<size_t>(ReadHexByte(e));
    if (at + 2 + elementLength > length) break;
    if (id != 0x00 && id != 0x08)
      elements.append(header.substr(2 + at * 2, (2 + elementLength) * 2));
    at += 2 + elementLength;
  }
  return elements;
}

// Waits for the account's next submission slot.  The slot is reserved with
// one compare-and-swap, so sessions of one account sharing the record are
// spaced by the interval between them too, not only each on its own.
void WaitForSubmissionSlot(AccountRecord& record) {
  const int32_t interval = record.smppIntervalMs.load();
  if (interval <= 0) {
    record.lastSmppSubmitTick.store(GetTickCount32());
    return;
  }
  uint32_t last = record.lastSmppSubmitTick.load();
  uint32_t now = 0;
  uint32_t slot = 0;
  do {
    now = GetTickCount32();
    const int64_t since = static_cast<int32_t>(now - last);
    const bool stale = last == 0 || since >= interval || -since > kMaxSlotsAhead * interval;
    slot = stale ? now : last + static_cast<uint32_t>(interval);
  } while (!record.lastSmppSubmitTick.compare_exchange_weak(last, slot));
  if (slot != now) WaitUntilElapsed(slot - now, now, gSettings.stopFlag);
}

thread_local AccountRecord* tSessionAccount = nullptr;

// The record of `account`: the session's own when it is that account.
AccountRecord* AccountRecordFor(const char* account) {
  AccountRecord* kept = tSessionAccount;
  if (kept != nullptr && EqualsNoCase(kept->name, account)) return kept;
  return FindAccountRecord(account);
}

// Whether the account keeps a credit balance, asked of the file system at
// most once a second per session thread: an account without a balance file
// (most) is then not looked up on disk for every submission, and a balance
// file made for it counts from at most a second later.
constexpr uint32_t kCreditCheckMs = 1000;

bool KeepsCreditBalance(const char* account) {
  struct Known {
    std::string account;
    uint32_t tick = 0;
    bool enabled = false;
  };
  thread_local Known known;
  if (known.account.empty() || !EqualsNoCase(known.account, account) ||
      TicksSince(known.tick) >= kCreditCheckMs) {
    known.enabled = IsCreditBalanceEnabled(account) != 0;
    known.account = account;
    known.tick = GetTickCount32();
  }
  return known.enabled;
}

// The message fields an accounting request carries.
AccountingMessage MakeAccountingMessage(const char* account, const char* recipient,
                                        const char* clientAddress, const std::string& sender,
                                        int binary, int pid, int dcs, const char* header,
                                        const char* data, uint32_t flags,
                                        const SubmissionExtras& x) {
  AccountingMessage m;
  m.type = kAccountingSend;
  m.account = Text(account);
  m.recipient = Text(recipient);
  m.submitAddress = Text(clientAddress);
  m.sender = sender;
  m.binary = binary;
  m.pid = pid;
  m.dcs = dcs;
  m.udh = Text(header);
  m.data = Text(data);
  m.receiptRequested = (flags & kFlagReceiptRequested) != 0 ? 1 : 0;
  m.options = x.options;
  m.validity = x.validity;
  m.serviceType = x.serviceType;
  return m;
}

// The file's text, lines in the order other readers of the queue expect.
std::string QueueFileText(const char* clientAddress, std::string_view account,
                          const std::string& sender, const char* recipient, int pid, int dcs,
                          const char* header, const char* data, uint32_t flags, int binary,
                          const char* receiptedMessageId, const SubmissionExtras& x,
                          const std::string& route) {
  std::string text;
  text.reserve(256 + std::strlen(Text(data).data()));
  text += kSmsSectionHeader;
  text += "\r\n";
  AppendQueueKey(text, "SubmittedBy", Text(clientAddress));
  if (!account.empty()) AppendQueueKey(text, "SubmitUser", account);
  AppendQueueKey(text, "Sender", sender);
  AppendQueueKey(text, "PhoneNumber", Text(recipient));
  AppendQueueData(text, Text(data));
  if (!Text(header).empty()) AppendQueueKey(text, "UDH", Text(header));
  text += "pid=" + HexOctet(static_cast<unsigned>(pid)) + "\r\n";
  text += "dcs=" + HexOctet(static_cast<unsigned>(dcs)) + "\r\n";
  text += binary ? "Binary=1\r\n" : "Binary=0\r\n";
  if (flags & kFlagReceiptRequested) text += "ReceiptRequested=Yes\r\n";
  if (flags & kFlagNonDeliveryReceipt) text += "NonDelReceiptRequested=Yes\r\n";
  if (flags & kFlagIsReceipt) {
    if (flags & kFlagIntransit)
      text += "ReceiptIntransit=Yes\r\n";
    else if (flags & kFlagFailed)
      text += "ReceiptFailed=Yes\r\n";
    else
      text += "ReceiptDelivered=Yes\r\n";
    if (!Text(receiptedMessageId).empty())
      AppendQueueKey(text, "ReceiptMessageId", Text(receiptedMessageId));
  }
  if (!x.serviceType.empty()) AppendQueueKey(text, "ServiceType", x.serviceType);
  if (!x.validity.empty()) AppendQueueKey(text, "Validity", x.validity);
  if (!x.options.empty()) AppendQueueKey(text, "SMPPOptions", x.options);
  if (!route.empty()) AppendQueueKey(text, "SMSCRoute", route);
  if (!x.localUser.empty()) AppendQueueKey(text, "RouteToLocalUser", x.localUser);
  return text;
}

// The file's name without directory and extension.
std::string MessageIdOf(const std::string& path) {
  std::string name = GetLastPathComponent(path);
  const size_t dot = name.rfind('.');
  if (dot != std::string::npos && dot > 0) name.resize(dot);
  return name;
}

// The sender the account must use: the first entry of its forced-sender
// list unless the given one is on the list.  A copy is taken under the
// record lock: a new bind of the account rewrites the list.
std::string ForcedSender(AccountRecord& record, const std::string& sender) {
  char forced[sizeof record.forcedSender];
  {
    SectionLock hold(record.lock);
    std::memcpy(forced, record.forcedSender, sizeof forced);
  }
  forced[sizeof forced - 1] = '\0';
  if (forced[0] == '\0' || IsInCommaList(sender.c_str(), forced)) return sender;
  const char* comma = std::strchr(forced, ',');
  return comma != nullptr ? std::string(forced, static_cast<size_t>(comma - forced))
                          : std::string(forced);
}

// --- queue directories ------------------------------------------------------------------------

std::string SubmissionQueueDir(const std::string& route, std::string_view user, uint32_t sequence) {
  const std::string subdir(gSettings.separateUserQueues ? user : std::string_view());
  return GetQueueDir(route.c_str(), subdir.empty() ? nullptr : subdir.c_str(), sequence, nullptr);
}

// All segments of one message go to one bucket, the one their 8-bit
// reference picks.
std::string SegmentQueueDir(const std::string& route, std::string_view user, uint8_t reference) {
  const uint32_t maxEntries =
      gQueueSettings.maxQDirEntries == 0 ? 1 : gQueueSettings.maxQDirEntries;
  return SubmissionQueueDir(route, user, static_cast<uint32_t>(reference) * maxEntries);
}

// --- splitting ------------------------------------------------------------------------------

struct Submission {
  const char* clientAddress;
  const char* account;
  const char* sender;
  const char* recipient;
  int pid;
  int dcs;
  const char* header;
  const char* data;
  uint32_t flags;
  int binary;
  const char* receiptedMessageId;
  char* messageId;
  const char* extras;
};

// The reference of a message the gateway cuts into segments itself: one no
// waiting message to the recipient holds where the segments go, or they
// would replace that message's segments of the same names.  (A client's
// own segments keep the replacing: there a same name is a segment sent
// again.)  Result 1 with `held` set, or 0 when every reference is waiting.
int ChooseSplitReference(const Submission& s, SarReference& held) {
  const std::string route = ReadExtras(Text(s.extras)).route;
  const auto dirOf = [&](uint32_t reference) {
    return SegmentQueueDir(route, Text(s.account), static_cast<uint8_t>(reference));
  };
  if (ChooseSarReference(dirOf, Text(s.recipient).data(), NextMessageReference(), held)) return 1;
  DebugLog(kRealm, "Every segment reference for %s is held by a waiting message; not queued",
           Text(s.recipient).data());
  return 0;
}

int QueuePiece(const Submission& s, const std::string& header, const std::string& data, int dcs,
               int binary) {
  return SMPPServerQueueSegment(s.clientAddress, s.account, s.sender, s.recipient, s.pid, dcs,
                                header.c_str(), data.c_str(), s.flags, binary, s.receiptedMessageId,
                                s.messageId, s.extras);
}

int SplitBinary(const Submission& s) {
  LogSubmission(CutUtf8(Text(s.sender), kSubmitSenderMax), s.recipient, s.pid, s.dcs, s.flags,
                s.header, s.data, s.extras);
  const std::string_view data = Text(s.data);
  const std::string elements = OtherElements(Text(s.header));
  const int remaining = static_cast<int>(elements.size() / 2);
  const int concatOctets = gSettings.concatRef16Bit ? 6 : 5;
  const int headerOctets = 1 + remaining + concatOctets;
  int hexPerSegment = 280 - 2 * headerOctets;
  // A UCS-2 character cut between two segments would be lost in both.
  if (IsUcs2Dcs(s.dcs)) hexPerSegment -= hexPerSegment % 4;
  const bool septetData = s.dcs == 0;
  const int septetsPerSegment = kSingleSeptets - (8 * headerOctets + 6) / 7;

  std::vector<char> septets;
  int septetCount = 0;
  int total = 0;
  if (septetData) {
    // Counted from the septets, not the hex digits: a segment holds two
    // bits fewer than 280 - 2h digits, and the last septets must not drop.
    if (data.size() / 2 * 8 / 7 <= static_cast<size_t>(kMaxUnpackedSeptets)) {
      septets.resize(kMaxUnpackedSeptets + 1);
      septetCount = kMaxUnpackedSeptets;
      UnpackHexSeptets(s.data, septets.data(), &septetCount,
                       static_cast<int>(std::strlen(Text(s.header).data()) / 2));
      if (septetsPerSegment > 0 && septetCount > 0)
        total = (septetCount - 1) / septetsPerSegment + 1;
    }
  } else if (hexPerSegment > 0 && !data.empty()) {
    total = static_cast<int>((data.size() - 1) / hexPerSegment + 1);
  }
  if (total < 1 || (septetData ? septetsPerSegment : hexPerSegment) < 2 ||
      total > kMaxConcatTotal) {
    DebugLog(kRealm, "Message for %s cannot be split: header %s, %zu hex digits",
             Text(s.recipient).data(), Text(s.header).data(), data.size());
    return kSmppStatusInvalidLength;
  }
  SarReference held;
  if (!ChooseSplitReference(s, held)) return kSmppStatusQueueFull;
  const uint32_t reference = held.reference;

  const std::string withLength = HexOctet(static_cast<unsigned>(remaining + concatOctets));
  const std::string aloneLength = HexOctet(static_cast<unsigned>(concatOctets));
  std::vector<char> hex(2 * kSingleSeptets + 8);
  int result = 0;
  for (int part = 0; part < total && result == 0; ++part) {
    const bool withElements = part == 0 || gSettings.repeatUDHAllSegments;
    const std::string header =
        (withElements ? withLength : aloneLength) +
        ConcatElement(reference, total, part + 1, gSettings.concatRef16Bit != 0) +
        (withElements ? elements : std::string());
    std::string piece;
    if (septetData) {
      const int first = part * septetsPerSegment;
      const int length = std::min(septetCount - first, septetsPerSegment);
      PackSeptetsToHex(septets.data() + first, length, hex.data(), hex.size(),
                       static_cast<int>(header.size() / 2));
      piece = hex.data();
    } else {
      piece = data.substr(static_cast<size_t>(part) * hexPerSegment, hexPerSegment);
    }
    result = QueuePiece(s, header, piece, s.dcs, s.binary);
  }
  return result;
}

int SplitText(const Submission& s) {
  LogSubmission(CutUtf8(Text(s.sender), kSubmitSenderMax), s.recipient, s.pid, s.dcs, s.flags,
                s.header, s.data, s.extras);
  SarReference held;
  if (!ChooseSplitReference(s, held)) return kSmppStatusQueueFull;
  const uint32_t reference = held.reference;
  std::vector<char> septets(kMaxTextSeptets + 1);
  int count = kMaxTextSeptets;
  Utf8ToGsm(Text(s.data).data(), septets.data(), &count);

  const int dcs = s.dcs == 0 ? gSettings.longTextDCS : s.dcs;
  const ConcatOptions concat{reference, gSettings.concatRef16Bit != 0, gSettings.altLongText != 0};
  int result = 0;
  for (const SmsSegment& piece : SegmentSeptets(septets.data(), count, concat)) {
    result = QueuePiece(s, piece.udh, piece.data, dcs, 1);
    if (result != 0) break;
  }
  return result;
}

}  // namespace

// --- entry points -----------------------------------------------------------------------------

int SMPPServerReceiveMessageCallback(const char* clientAddress, const char* account,
                                     const char* sender, const char* recipient, int protocolId,
                                     int dataCoding, const char* userDataHeader, const char* data,
                                     uint32_t flags, int binary, const char* receiptedMessageId,
                                     char* messageId, const char* extras) {
  char ownId[kSubmitMessageIdMax + 1] = "";
  if (messageId == nullptr) messageId = ownId;
  messageId[0] = '\0';
  const Submission s{clientAddress,      account,        sender, recipient, protocolId,
                     dataCoding,         userDataHeader, data,   flags,     binary,
                     receiptedMessageId, messageId,      extras};
  uint8_t reference = 0, total = 0, part = 0;
  uint16_t destinationPort = 0, sourcePort = 0;
  ParseUDH(Text(userDataHeader).data(), reference, total, part, destinationPort, sourcePort);
  const bool segment = total != 0;
  if (!segment && binary &&
      std::strlen(Text(userDataHeader).data()) + std::strlen(Text(data).data()) > kSingleHexDigits)
    return SplitBinary(s);
  if (!segment && !binary && CountGsmSeptets(Text(data).data()) > kSingleSeptets)
    return SplitText(s);
  return SMPPServerQueueSegment(clientAddress, account, sender, recipient, protocolId, dataCoding,
                                userDataHeader, data, flags, binary, receiptedMessageId, messageId,
                                extras);
}

int SMPPServerQueueSegment(const char* clientAddress, const char* account, const char* sender,
                           const char* recipient, int protocolId, int dataCoding,
                           const char* userDataHeader, const char* data, uint32_t flags, int binary,
                           const char* receiptedMessageId, char* messageId, const char* extras) {
  const std::string_view user = Text(account);
  const char* header = Text(userDataHeader).data();
  std::string from(CutUtf8(Text(sender), kSubmitSenderMax));
  LogSubmission(from, recipient, protocolId, dataCoding, flags, header, data, extras);

  const SubmissionExtras x = ReadExtras(Text(extras));
  std::string route = x.route;
  if (!route.empty()) ValidateSMSCRoute(route.c_str());  // an unknown route is only logged

  // Quota, pre-authorisation and credit, for this one message.
  char charge[kAccountingValueSize] = "";
  char userData[kAccountingValueSize] = "";
  int64_t debited = 0;
  AccountRecord* record = user.empty() ? nullptr : AccountRecordFor(account);
  if (!user.empty()) {
    std::string reason;
    int status = 0;
    bool refused = CheckRecordQuota(record, account, &reason, 1, 1) != kQuotaAllowed;
    if (!refused) {
      char newRoute[kAccountingValueSize] = "";
      AccountingMessage m = MakeAccountingMessage(account, recipient, clientAddress, from, binary,
                                                  protocolId, dataCoding, header, data, flags, x);
      m.route = route;
      status = SMSAccountingPreAuth(m, 1, newRoute, charge, userData, &reason);
      refused = status != 0;
      if (!refused && newRoute[0] != '\0') route = newRoute;
    }
    if (!refused && KeepsCreditBalance(account)) {
      const int64_t amount = ParseCredits(charge);
      refused =
          AdjustRecordCreditBalance(record, account, &reason, amount, kCreditDebitCovered) < 0;
      if (!refused) debited = amount;
    }
    if (refused) {
      if (!reason.empty()) DebugLog(kRealm, "%s", reason.c_str());
      DebugLog(kRealm, "User over quota");
      return status != 0 ? status : kSmppStatusThrottled;
    }
  }
  // The credit taken for a message that does not reach the queue goes back.
  auto giveBack = [&] {
    if (debited != 0) AdjustRecordCreditBalance(record, account, nullptr, -debited, kCreditDebit);
  };

  if (record != nullptr) from = ForcedSender(*record, from);

  // All segments of one message go to one bucket.
  uint8_t reference = 0, total = 0, part = 0;
  uint16_t destinationPort = 0, sourcePort = 0;
  const bool segment = ParseUDH(header, reference, total, part, destinationPort, sourcePort);
  const uint32_t sequence = !segment && record != nullptr ? record->smppQueueCount.fetch_add(1) : 0;
  const std::string dir =
      segment ? SegmentQueueDir(route, user, reference) : SubmissionQueueDir(route, user, sequence);
  NewQueueFile file;
  std::string path;
  int made = 0;
  if (!dir.empty()) {
    made = segment ? CreateSarQueueFile(path, dir, Text(recipient).data(), ConcatReference(header),
                                        total, part, kQueueFileExtension, file)
                   : CreateUniqueQueueFile(path, dir, kQueueFileExtension, file);
  }
  if (!made) {
    DebugLog(kRealm, "Cannot create a queue file in %s for %s", dir.c_str(),
             Text(recipient).data());
    giveBack();
    return kSmppStatusQueueFull;
  }

  // The accounting notice may name the route; the file must carry it.
  if (!user.empty()) {
    const std::string tentativeId = MessageIdOf(file.name);
    AccountingMessage m = MakeAccountingMessage(account, recipient, clientAddress, from, binary,
                                                protocolId, dataCoding, header, data, flags, x);
    m.messageId = tentativeId;
    m.route = route;
    m.routeCharge = charge;
    m.userData = userData;
    char replacement[kAccountingValueSize] = "";
    SMSAccountingCallback(m, replacement);
    if (replacement[0] != '\0') route = replacement;
  }

  const std::string text =
      QueueFileText(clientAddress, user, from, recipient, protocolId, dataCoding, header, data,
                    flags, binary, receiptedMessageId, x, route);
  size_t done = 0;
  if (!WriteFileWithRetry(file.file, text.data(), text.size(), &done) || done != text.size() ||
      !CommitQueueFile(file)) {
    DebugLog(kRealm, "Cannot write queue file %s", file.name.c_str());
    AbandonQueueFile(file);
    giveBack();
    return kSmppStatusQueueFull;
  }

  // The commit may have moved the file to a fresh name.
  const std::string id = MessageIdOf(file.name);
  if (messageId != nullptr && messageId[0] == '\0') {
    const size_t length = std::min(id.size(), static_cast<size_t>(kSubmitMessageIdMax));
    std::memcpy(messageId, id.data(), length);
    messageId[length] = '\0';
  }
  const std::string fileName = GetLastPathComponent(file.name);
  const char* kind = binary ? "Binary" : "Text";
  WriteWebLog(Text(clientAddress).data(), user.data(), fileName.c_str(), kind);
  if (!user.empty()) {
    WriteUserLog(account, "SMSSubmit", Text(recipient).data(), Text(clientAddress).data(),
                 fileName.c_str(), kind, binary, protocolId, dataCoding, header, Text(data).data(),
                 from.c_str());
    CheckRecordQuota(record, account, nullptr, 1, 0);
  }
  const RouteQuery query{user, from, Text(recipient), binary, x.serviceType};
  MessageRoutesAdd(file.name, route, query);
  AddCounter(kCounterSubmit, 1);
  AddCounter(kGaugeOutQueue, 1);

  if (record != nullptr) WaitForSubmissionSlot(*record);
  return 0;
}

void SetSmppSessionAccount(AccountRecord* record) {
  tSessionAccount = record;
}

bool ValidateSMSCRoute(const char* route) {
  if (route == nullptr || route[0] == '\0') return false;
  for (unsigned n = 1;; ++n) {
    char key[24];
    snprintf(key, sizeof key, "Modem%u", n);
    const std::string link = ReadTolvaKey(key, "", 256);
    if (link.empty()) break;
    if (EqualsNoCase(route, link)) return true;
    const std::string section = MakeLinkSectionName(link);
    const std::string routeName =
        ReadSettingText(SettingsFile::kTolva, section.c_str(), "RouteName", "", 256);
    if (!routeName.empty() && EqualsNoCase(route, routeName)) return true;
  }
  DebugLog(kRouteRealm, "Unknown smscRoute=%s", route);
  return false;
}

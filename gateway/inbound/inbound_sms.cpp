// ProcessInboundSMS and the link receive callbacks.  A message's way is
// chosen from its extras and its link's section (RouteLocal, then
// ReRouteReceived); its file is written whole before anything counts it:
// the gauges, "SMSRECEIVED", the route record, the accounting notice and
// the wake event follow a file that exists, so a message that could not be
// written leaves no trace and its SMSC may send it again.
#include "gateway/inbound/inbound_sms.h"

#include <strings.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/accounts/accounting_callbacks.h"
#include "core/base/activity_logs.h"
#include "core/base/day_counters.h"
#include "core/base/debug_log.h"
#include "core/base/file_retry.h"
#include "core/base/recipients.h"
#include "core/base/settings_keys.h"
#include "core/base/text_utils.h"
#include "core/gateway/gateway_settings.h"
#include "core/queue/queue_dirs.h"
#include "core/queue/queue_file.h"
#include "core/queue/unique_names.h"
#include "gateway/inbound/inbound_events.h"
#include "gateway/inbound/inbound_routing.h"

namespace {

constexpr char kRealm[] = "ProcessInboundSMS";
constexpr char kOptionPrefix[] = "SMPPOption_";
constexpr char kOptionsSection[] = "SMPPOptions";
constexpr char kAnyRoute[] = "any";
constexpr char kReturnedIdKey[] = "SMSCMsgId=";
constexpr size_t kExtraValueCharacters = 99;
constexpr size_t kReceiptOrigCharacters = 149;
constexpr size_t kOptionTextCharacters = 500;
constexpr size_t kReRouteCharacters = 249;
// ParseUDH reads no more than this many octets after the length octet, whatever the length says:
// FF asks for 255 and gets 149.
constexpr size_t kMaxHeaderOctets = 149;

// Set by SetInboundRouteRecorder and read by receiving threads without a lock. ProcessInboundSMS
// loads it once per message, so the pointer it tests for null is the pointer it calls.
std::atomic<InboundRouteRecorder> gRouteRecorder{nullptr};

// The link callbacks may pass null for a text. Building a string_view or std::string from null, or
// reading its first character, is undefined, so such arguments go through here first.
const char* Text(const char* text) {
  return text != nullptr ? text : "";
}

// The value of the extras item `name` ("Name=value" items separated by
// ";"): after the "=", leading blanks skipped, up to the next ";", at most
// `limit` characters.  Empty when the item is not there.
std::string ExtraValue(std::string_view extras, std::string_view name, size_t limit) {
  // The bound is "<=" because a list ending in ";" leaves at equal to the size, where substr still
  // gives an empty item. After the last item at becomes size + 1 and the loop ends.
  for (size_t at = 0; at <= extras.size();) {
    size_t end = extras.find(';', at);
    if (end == std::string_view::npos) end = extras.size();
    std::string_view item = extras.substr(at, end - at);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    const size_t eq = item.find('=');
    // The "=" must stand exactly where the name ends. This rejects longer names that begin alike,
    // and it guarantees that the item holds at least name.size() characters before strncasecmp
    // reads them, since a view has no terminator. Case is ignored and the first match wins.
    if (eq != std::string_view::npos && eq == name.size() &&
        strncasecmp(item.data(), name.data(), name.size()) == 0) {
      std::string_view value = item.substr(eq + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      // The result is a copy, which matters because ProcessInboundSMS may later overwrite the
      // buffer that extras points into. Blanks at the end of the value are kept.
      return std::string(value.substr(0, limit));
    }
    at = end + 1;
  }
  return {};
}

// Every "SMPPOption_" item of the extras, "; " between them, within 500
// characters; with `knownOnly`, only those whose option has a value in
// [SMPPOptions].
std::string OptionText(std::string_view extras, bool knownOnly) {
  std::string text;
  for (size_t at = 0; at < extras.size();) {
    size_t end = extras.find(';', at);
    if (end == std::string_view::npos) end = extras.size();
    std::string_view item = extras.substr(at, end - at);
    // Moved on before the tests below, so that each "continue" goes to the next item instead of
    // looping on the same one.
    at = end + 1;
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    const size_t prefix = sizeof kOptionPrefix - 1;
    if (item.size() <= prefix || strncasecmp(item.data(), kOptionPrefix, prefix) != 0) continue;
    const size_t eq = item.find('=');
    // The prefix has matched and holds no "=", so a found "=" lies at or after its end and eq -
    // prefix cannot wrap. Equality means an option without a name, which is dropped.
    if (eq == std::string_view::npos || eq == prefix) continue;
    if (knownOnly) {
      const std::string option(item.substr(prefix, eq - prefix));
      if (ReadSettingText(SettingsFile::kTolva, kOptionsSection, option.c_str(), "", 100).empty())
        continue;
    }
    const std::string_view separator = text.empty() ? "" : "; ";
    // Items go in whole or not at all. With 490 characters collected, an 8-character item fits
    // (490 + 2 + 8 = 500), while a 9-character one ends the collection, and shorter items after it
    // are not tried.
    if (text.size() + separator.size() + item.size() > kOptionTextCharacters) break;
    text.append(separator);
    text.append(item);
  }
  return text;
}

// The received text cut to what a queue file holds, at a character
// boundary (hexadecimal octets: an even count).
std::string_view KeptData(const char* data, bool binary) {
  // The result is a view of the caller's text, not a copy, so it must not outlive the receive
  // call.
  std::string_view text = Text(data);
  if (!binary) return CutUtf8(text, kReceivedDataCharacters);
  if (text.size() <= kReceivedDataCharacters) return text;
  // Two hexadecimal digits make one octet, so an odd limit gives up one more character rather than
  // leave half an octet at the end.
  return text.substr(0, kReceivedDataCharacters - kReceivedDataCharacters % 2);
}

// A receipt that says no outcome in its flags (the text form: flag 0x04
// only) reads as delivered; its "stat:" word tells the truth, so that an
// undelivered message is never reported as delivered.
uint32_t ReceiptOutcome(uint32_t flags, std::string_view data) {
  constexpr uint32_t kOutcome = kFlagDelivered | kFlagIntransit | kFlagFailed;
  // A flag that already states an outcome is believed over the text. The text is searched only for
  // a receipt with none of the three flags.
  if ((flags & kFlagIsReceipt) == 0 || (flags & kOutcome) != 0) return flags;
  size_t at = 0;
  // The bound is written as at + 5 <= size because size - 5 would wrap for texts shorter than five
  // characters. The same sum after the loop tells a match from a search that ran out.
  for (; at + 5 <= data.size(); ++at)
    if (strncasecmp(data.data() + at, "stat:", 5) == 0) break;
  if (at + 5 > data.size()) return flags;
  // From "id:7 stat:UNDELIV err:001" this takes "UNDELIV", which adds kFlagFailed. Near the end of
  // the text the view can be shorter than seven characters, so the loop below checks its size
  // before comparing.
  const std::string_view word = data.substr(at + 5, 7);
  static const struct {
    const char* word;
    uint32_t flag;
  } kStates[] = {{"DELIVRD", kFlagDelivered}, {"ACCEPTD", kFlagDelivered},
                 {"ENROUTE", kFlagIntransit}, {"EXPIRED", kFlagFailed},
                 {"DELETED", kFlagFailed},    {"UNDELIV", kFlagFailed},
                 {"REJECTD", kFlagFailed},    {"UNKNOWN", kFlagFailed}};
  for (const auto& state : kStates)
    if (word.size() == 7 && strncasecmp(word.data(), state.word, 7) == 0) return flags | state.flag;
  return flags;
}

// Cuts the text to the field and always terminates it. The size must be at least 1, as size - 1
// would wrap at 0. The cut counts bytes, not characters.
void CopyField(char* field, size_t size, std::string_view text) {
  const size_t n = text.size() < size - 1 ? text.size() : size - 1;
  std::memcpy(field, text.data(), n);
  field[n] = '\0';
}

// One received message as this module passes it around.
struct Received {
  // The strings are owned; the pointers and the data view belong to the caller of
  // ProcessInboundSMS and last only as long as that call. Items taken from the extras must be
  // owned, because a re-route writes its answer over that buffer.
  std::string link;
  const char* sender;
  const char* recipient;
  const char* header;
  std::string_view data;
  int pid;
  int dcs;
  // Holds the flags after ReceiptOutcome, so the file and the local delivery state the same
  // outcome.
  uint32_t flags;
  int binary;
  const char* receiptedId;
  std::string serviceType;
  std::string receivedSMSC;
  std::string options;
  // Steers the message: an account name sends it to that account, and a "~SMSIN" name or an empty
  // one leads to the inbound queue, unless the link re-routes. ProcessInboundSMS changes it
  // several times before it is used.
  std::string localAccount;
};

// Writes the low eight bits in hexadecimal and leaves the key out when they are zero: 245 is
// written as "F5", while 0 and 256 write nothing.
void AppendHex(std::string& text, const char* key, int value) {
  if ((value & 0xFF) == 0) return;
  char number[8];
  std::snprintf(number, sizeof number, "%X", value & 0xFF);
  AppendQueueKey(text, key, number);
}

// The file text of a re-routed message ("[SMS]", `route` empty for "any")
// or of the inbound queue ("[SMS-IN]").
std::string BuildReceivedFile(const Received& m, bool reRoute, const std::string& route) {
  std::string text = reRoute ? kSmsSectionHeader : kSmsInSectionHeader;
  text += "\r\n";
  if (reRoute) {
    // The two kinds of file differ in their origin line: a re-routed message names the route it
    // leaves by, if it has one, and an inbound one names the link it came from.
    if (!route.empty()) AppendQueueKey(text, "SMSCRoute", route);
  } else if (!m.link.empty()) {
    AppendQueueKey(text, "ModemName", m.link);
  }
  AppendQueueKey(text, "Sender", Text(m.sender));
  if (Text(m.recipient)[0] != '\0') AppendQueueKey(text, "PhoneNumber", m.recipient);
  if (Text(m.header)[0] != '\0') AppendQueueKey(text, "UDH", m.header);
  AppendHex(text, "pid", m.pid);
  AppendHex(text, "dcs", m.dcs);
  AppendQueueData(text, m.data);
  if (m.binary != 0) AppendQueueKey(text, "Binary", "1");
  if (m.flags & kFlagReceiptRequested) AppendQueueKey(text, "ReceiptRequested", "Yes");
  if (m.flags & kFlagNonDeliveryReceipt) AppendQueueKey(text, "NonDelReceiptRequested", "Yes");
  if (m.flags & kFlagIsReceipt) {
    // Intransit is tested before failed, and a receipt with neither flag is written as delivered.
    // ReceiptOutcome therefore has to run before the file is built.
    const char* kind = (m.flags & kFlagIntransit) ? "ReceiptIntransit"
                       : (m.flags & kFlagFailed)  ? "ReceiptFailed"
                                                  : "ReceiptDelivered";
    AppendQueueKey(text, kind, "Yes");
    if (Text(m.receiptedId)[0] != '\0') AppendQueueKey(text, "ReceiptMessageId", m.receiptedId);
  }
  if (!m.serviceType.empty()) AppendQueueKey(text, "ServiceType", m.serviceType);
  if (!m.options.empty()) AppendQueueKey(text, "SMPPOptions", m.options);
  if (!m.receivedSMSC.empty()) AppendQueueKey(text, "ReceivedSMSC", m.receivedSMSC);
  return text;
}

// Fills the notice shared by the two accounting steps of a re-route, the question before the file
// and the report after it. The route and message id are left to the caller, since they are not
// known at the same time.
AccountingMessage Notice(const Received& m, const char* type) {
  AccountingMessage notice;
  notice.type = type;
  notice.account = m.link;
  notice.recipient = Text(m.recipient);
  notice.sender = Text(m.sender);
  notice.binary = m.binary;
  notice.pid = m.pid;
  notice.dcs = m.dcs;
  notice.udh = Text(m.header);
  notice.data = m.data;
  notice.receiptRequested = (m.flags & kFlagReceiptRequested) != 0 ? 1 : 0;
  notice.options = m.options;
  notice.serviceType = m.serviceType;
  return notice;
}

// A local account's message, through the one writer of account queues.
int DeliverToAccount(const Received& m) {
  // Value-initialised, so fields not set below are zero or empty. The texts are cut to the size of
  // their fields by CopyField.
  SmsQueueMessage msg{};
  CopyField(msg.ModemName, sizeof msg.ModemName, m.link);
  CopyField(msg.Sender, sizeof msg.Sender, Text(m.sender));
  CopyField(msg.PhoneNumber, sizeof msg.PhoneNumber, Text(m.recipient));
  CopyField(msg.UDH, sizeof msg.UDH, Text(m.header));
  CopyField(msg.Data, sizeof msg.Data, m.data);
  CopyField(msg.ServiceType, sizeof msg.ServiceType, m.serviceType);
  CopyField(msg.RouteToLocalUser, sizeof msg.RouteToLocalUser, m.localAccount);
  CopyField(msg.ReceivedSMSC, sizeof msg.ReceivedSMSC, m.receivedSMSC);
  CopyField(msg.SMPPOptions, sizeof msg.SMPPOptions, m.options);
  CopyField(msg.ReceiptMessageId, sizeof msg.ReceiptMessageId, Text(m.receiptedId));
  msg.pid = static_cast<uint8_t>(m.pid);
  msg.dcs = static_cast<uint8_t>(m.dcs);
  msg.Binary = m.binary != 0 ? 1 : 0;
  msg.MessageFlags = m.flags;
  // Passes the received limit explicitly, because the default of 1023 characters could cut the
  // text shorter than KeptData left it.
  return DeliverToLocalUser(msg, m.localAccount.c_str(), "(received)", kReceivedDataCharacters);
}

// Writes `text` as a new file in `dir`: a segment file when the message is
// a concatenated segment and `segments` asks for one.  Result 1 with
// `path` set.
int WriteReceivedFile(std::string& path, const std::string& dir, const char* extension,
                      const std::string& text, const Received& m, bool segments) {
  uint8_t reference = 0, total = 0, part = 0;
  uint16_t destination = 0, source = 0;
  // ParseUDH succeeds only with a non-zero total and part, so a message without usable segment
  // numbers gets an ordinary unique name. The ports it also reports are not needed here.
  if (!segments || !ParseUDH(m.header, reference, total, part, destination, source))
    return WriteUniqueQueueFile(path, dir, extension, text);
  NewQueueFile file;
  if (!CreateSarQueueFile(path, dir, Text(m.sender), reference, total, part, extension, file))
    return 0;
  size_t done = 0;
  // A failed write skips the commit, and a failure of either one abandons the file before 0 is
  // returned.
  if (!WriteFileWithRetry(file.file, text.data(), text.size(), &done) || !CommitQueueFile(file)) {
    AbandonQueueFile(file);
    return 0;
  }
  // The name is taken over after the commit, because the caller derives the returned message id
  // and the accounting notice from this path.
  path = file.name;
  return 1;
}

}  // namespace

// Null switches recording off. A thread that has already loaded the previous recorder may still
// call it after this returns.
void SetInboundRouteRecorder(InboundRouteRecorder recorder) {
  gRouteRecorder.store(recorder);
}

// Reads a header given as hexadecimal text. "050003A50201" has length 5, then element 00 with 3
// octets: reference A5, total 2, part 1, result true. The result speaks only of segment numbers:
// "0605040B8423F0" sets the ports 2948 and 9200 but returns false.
bool ParseUDH(const char* header, uint8_t& reference, uint8_t& total, uint8_t& part,
              uint16_t& destinationPort, uint16_t& sourcePort) {
  // Cleared before anything can fail, so a caller may ignore the result and still read defined
  // values, as ProcessInboundSMS does with the destination port.
  reference = total = part = 0;
  destinationPort = sourcePort = 0;
  const std::string_view h = Text(header);
  std::vector<uint8_t> octets;
  // Null, empty or non-hexadecimal headers end here. Passing also proves that h has two
  // characters, which the substr at offset 2 below needs in order not to throw.
  if (DecodeHexOctets(h.substr(0, 2), octets) < 2) return false;
  size_t length = octets[0];
  if (length > kMaxHeaderOctets) length = kMaxHeaderOctets;
  // The octets after the length, as many of them as are whole.
  DecodeHexOctets(h.substr(2, 2 * length), octets);
  const size_t count = octets.size();
  // Elements: identifier, length, data; one that runs past the octets read
  // gives only what is there (a missing part reads as zero).
  for (size_t at = 0; at + 1 < count;) {
    const uint8_t id = octets[at];
    const size_t size = octets[at + 1];
    const uint8_t* e = octets.data() + at + 2;
    // The loop condition ensures at + 2 <= count, so the subtraction cannot wrap. What is readable
    // is the smaller of the declared size and the octets left.
    const size_t have = count - (at + 2) < size ? count - (at + 2) : size;
    // A segment element with fewer than three octets present is passed over whole, so its numbers
    // are never read beyond the buffer. If several elements carry the same values, the last one
    // counts.
    if (id == 0 && have >= 3) {
      reference = e[0];
      total = e[1];
      part = e[2];
    } else if (id == 8 && have >= 4) {
      // This element has a 16-bit reference; e[0], its high octet, is not used. From 12 34 03 02
      // come reference 34, total 3 and part 2.
      reference = e[1];
      total = e[2];
      part = e[3];
    } else if (id == 5 && have >= 2) {
      // Ports are sent high octet first: 0B 84 gives 11 * 256 + 132 = 2948. The source port is
      // optional and stays zero when its two octets are absent.
      destinationPort = static_cast<uint16_t>(e[0] << 8 | e[1]);
      if (have >= 4) sourcePort = static_cast<uint16_t>(e[2] << 8 | e[3]);
    }
    // Steps by the declared size, not by what was present, so a cut element ends the loop. The
    // added 2 ensures progress even for an element of size zero.
    at += 2 + size;
  }
  return total != 0 && part != 0;
}

// Result 1 means the message is dealt with, which includes a refusal by accounting; 0 means that
// no file was written. If extras is not null, it must have room for kReceiveExtrasSize characters,
// because a re-route returns its message id there.
int ProcessInboundSMS(const char* linkName, const char* sender, const char* recipient,
                      const char* header, const char* data, int pid, int dcs, uint32_t flags,
                      int binary, const char* receiptedMessageId, char* extras) {
  // Searches the whole text, not the part KeptData keeps, so a "stat:" word beyond the cut is
  // still found.
  flags = ReceiptOutcome(flags, Text(data));
  // The members are given by position, so this list must follow the field order of Received. The
  // four empty ones are filled from the extras and settings below.
  Received m{Text(linkName),
             Text(sender),
             Text(recipient),
             Text(header),
             KeptData(data, binary != 0),
             pid,
             dcs,
             flags,
             binary,
             Text(receiptedMessageId),
             {},
             {},
             {},
             {}};
  const std::string_view extrasText = extras != nullptr ? std::string_view(extras) : "";
  m.serviceType = ExtraValue(extrasText, "ServiceType", kExtraValueCharacters);
  m.localAccount = ExtraValue(extrasText, "RouteToLocalUser", kExtraValueCharacters);
  m.receivedSMSC = ExtraValue(extrasText, "ReceivedSMSC", kExtraValueCharacters);
  const bool resolveReceipt =
      ParseBoolSetting(ExtraValue(extrasText, "ResolveReceiptID", kExtraValueCharacters).c_str()) !=
      0;
  m.options = OptionText(extrasText, true);

  const std::string section = m.link.empty() ? std::string() : MakeLinkSectionName(m.link);
  std::string reRoute;
  // An account in the extras comes before RouteLocal, and RouteLocal before ReRouteReceived, which
  // is read only when neither gave an account. A message without a link name has no section and
  // uses neither setting.
  if (!m.link.empty() && m.localAccount.empty()) {
    m.localAccount = ReadSettingText(SettingsFile::kTolva, section.c_str(), "RouteLocal", "",
                                     kExtraValueCharacters + 1);
    if (m.localAccount.empty())
      reRoute = ReadSettingText(SettingsFile::kTolva, section.c_str(), "ReRouteReceived", "",
                                kReRouteCharacters + 1);
  }
  if (!m.localAccount.empty()) {
    std::string chosen;
    // The named account is only a proposal; the routing decides and may return none. The message
    // then goes to the inbound queue, not to a re-route, as reRoute was not read when an account
    // was named.
    CheckInboundSMSRouting(m.recipient, m.serviceType.c_str(), m.localAccount.c_str(), chosen);
    m.localAccount = chosen;
  }

  const bool reRouting = !reRoute.empty() && m.localAccount.empty();
  std::string route;  // empty for "any"
  if (reRouting) {
    route = strcasecmp(reRoute.c_str(), kAnyRoute) == 0 ? "" : reRoute;
    // Carries the wanted route into the pre-authorisation and may bring another one back.
    char asked[kAccountingValueSize] = "";
    CopyField(asked, sizeof asked, route);
    AccountingMessage notice = Notice(m, kAccountingSend);
    notice.route = route;
    std::string reason;
    if (SMSAccountingPreAuth(notice, 1, asked, nullptr, nullptr, &reason) != 0) {
      DebugLog(kRealm, "Message rejected by Accounting PreAuth: %s -> %s %s", m.sender, m.recipient,
               reason.c_str());
      // Refused messages are reported as taken, so the caller does not answer with a failure.
      // Nothing is written or counted and extras stays as it was, though ReceiveWith still logs
      // the message.
      return 1;
    }
    // Settled before the directory is chosen and the text built, so that both use the same route.
    // An empty answer leaves the route unchanged.
    if (asked[0] != '\0') route = asked;
  }

  if (!m.localAccount.empty()) {
    uint8_t reference, total, part;
    uint16_t destination = 0, source;
    // The result is ignored on purpose: a header with ports but no segment numbers returns false,
    // yet its destination port is what matters here.
    ParseUDH(m.header, reference, total, part, destination, source);
    if (destination == kWapPushPort && !m.link.empty() &&
        ParseBoolSetting(ReadSettingText(SettingsFile::kTolva, section.c_str(), "ReceiveMMS", "",
                                         kExtraValueCharacters + 1)
                             .c_str()) != 0)
      m.localAccount.clear();  // the push goes through the inbound queue to MMS retrieval
  }

  // A receipt without a message id is handled like an ordinary message, in its file extension as
  // well as in the event raised at the end.
  const bool receiptWithId = (flags & kFlagIsReceipt) != 0 && m.receiptedId[0] != '\0';
  std::string path;
  // Stays -1 when no gauge is to be changed, as for an account's own queue or an inbound extension
  // that the gauges do not cover.
  int gauge = -1;
  // "~SMSIN" names are kept out of this branch although DeliverToLocalUser accepts them: the last
  // branch writes them itself, choosing the extension for receipts and the gauge.
  if (!m.localAccount.empty() && !IsInboundQueueAccount(m.localAccount)) {
    if (!DeliverToAccount(m)) return 0;
  } else if (reRouting) {
    const std::string dir = GetQueueDir(route.c_str(), nullptr, 0, nullptr);
    if (dir.empty() || !WriteReceivedFile(path, dir, kQueueFileExtension,
                                          BuildReceivedFile(m, true, route), m, true)) {
      DebugLog(kRealm, "No queue file could be written for a message from %s to %s on %s", m.sender,
               m.recipient, m.link.c_str());
      return 0;
    }
    DebugLog("ReRouteReceived", "%s", path.c_str());
    gauge = kGaugeOutQueue;
  } else {
    // The inbound queue, also for the inbound-queue accounts "~SMSIN" and
    // "~SMSIN::EXT" (the extension given there wins).
    std::string extension = resolveReceipt  ? kUnresolvedReceiptExtension
                            : receiptWithId ? kReceiptFileExtension
                                            : kInboundFileExtension;
    // In "~SMSIN::EXT" the "::" is found at 6, so the extension is the text from 8 on, "EXT". The
    // name is checked first because this text becomes part of a file name.
    const size_t given = m.localAccount.find("::");
    if (given != std::string::npos && IsDeliverableAccountName(m.localAccount))
      extension = m.localAccount.substr(given + 2);
    std::string text = BuildReceivedFile(m, false, "");
    if (!m.localAccount.empty()) AppendQueueKey(text, "RouteToLocalUser", m.localAccount);
    const std::string dir = GetSmsInQueueDir();
    // Segments are not asked for, so each part of a concatenated message gets its own unique name
    // here, unlike in the re-route branch.
    if (dir.empty() || !WriteReceivedFile(path, dir, extension.c_str(), text, m, false)) {
      DebugLog(kRealm, "No inbound queue file could be written for a message from %s to %s on %s",
               m.sender, m.recipient, m.link.c_str());
      return 0;
    }
    // The gauges count what the start-up recount counts.
    if (EqualsNoCase(extension, kUnresolvedReceiptExtension))
      gauge = kGaugeReceiptQueue;
    else if (EqualsNoCase(extension, kInboundFileExtension) ||
             EqualsNoCase(extension, kReceiptFileExtension))
      gauge = kGaugeInQueue;
  }

  if (reRouting) {
    std::string name = GetLastPathComponent(path);
    const size_t dot = name.rfind('.');
    if (dot != std::string::npos) name.resize(dot);
    // Returns the file name without its extension as the message id: a file "AB12.req" gives
    // "SMSCMsgId=AB12". This overwrites the extras, so extrasText must not be read from here on.
    if (extras != nullptr)
      std::snprintf(extras, kReceiveExtrasSize, "%s%s", kReturnedIdKey, name.c_str());
    // Sent only now because it carries the name of the finished file, here with its extension.
    AccountingMessage notice = Notice(m, kAccountingSend);
    notice.messageId = GetLastPathComponent(path);
    notice.route = route;
    char used[kAccountingValueSize] = "";
    CopyField(used, sizeof used, route);
    SMSAccountingCallback(notice, used);
    // The file is already queued, so the answer cannot move the message. It only supplies a route
    // name for the recorder when the route was "any".
    if (route.empty() && used[0] != '\0') route = used;
    if (InboundRouteRecorder record = gRouteRecorder.load())
      record(path, route, m.sender, m.recipient, m.binary, m.serviceType);
  }
  // Reached only after one of the three branches has succeeded, since each returns 0 on failure.
  // Counting earlier would leave the gauge too high after a failed write.
  if (gauge >= 0) AddCounter(gauge, 1);
  AddCounter(kCounterReceived, 1);
  if (receiptWithId)
    SignalReceiptEvent();
  else
    SignalInboundEvent();
  return 1;
}

namespace {

// The debug line every callback writes first.
void DebugReceived(const char* realm, const char* sender, const char* recipient, int pid, int dcs,
                   const char* header, const char* data, uint32_t flags, const char* extras) {
  // Called before processing, while extras still holds the text the library gave, so even a
  // message that cannot be stored leaves its debug line.
  if (extras != nullptr && extras[0] != '\0')
    DebugLog(realm,
             "inbound message:  sender=%s, recip=%s, pid=%X, dcs=%X, msgFlags=%X, udh=%s, "
             "msg=%s, extraParms=%s",
             Text(sender), Text(recipient), pid, dcs, flags, Text(header), Text(data), extras);
  else
    DebugLog(realm,
             "inbound message:  sender=%s, recip=%s, pid=%X, dcs=%X, msgFlags=%X, udh=%s, "
             "msg=%s",
             Text(sender), Text(recipient), pid, dcs, flags, Text(header), Text(data));
}

// The inbound log line and the "SMSIN" notice of a message that was
// taken: one the SMSC must send again is logged when it is taken.
// `extras` is the text the library gave (a re-route overwrites the
// buffer); `smpp` adds the SMPP items.
void LogReceived(const char* link, const char* sender, const char* recipient, int pid, int dcs,
                 const char* header, const char* data, int binary, const char* receiptedId,
                 const std::string& extras, bool smpp) {
  const std::string_view extrasText = extras;
  std::string options;
  std::string original;
  if (smpp) {
    // Receipts still to be resolved are logged once resolved.
    if (ParseBoolSetting(ExtraValue(extrasText, "ResolveReceiptID", kExtraValueCharacters).c_str()))
      return;
    // Lists all options of the message, whereas the queue file holds only those with a value in
    // [SMPPOptions].
    options = OptionText(extrasText, false);
    original = ExtraValue(extrasText, "ReceiptMsgIdOrig", kReceiptOrigCharacters);
  }
  WriteInLog(Text(sender), Text(link), Text(recipient), binary, pid, dcs, Text(header), Text(data),
             Text(receiptedId), original.c_str());
  // The log line above is written in either case; only the notice depends on this setting.
  if (!gSettings.accountingExtended) return;
  AccountingMessage notice;
  notice.type = kAccountingIn;
  notice.recipient = Text(recipient);
  notice.sender = Text(sender);
  notice.binary = binary;
  notice.pid = pid;
  notice.dcs = dcs;
  notice.udh = Text(header);
  // The full text as received, not the part cut for the queue file.
  notice.data = Text(data);
  notice.receiptMessageId = Text(receiptedId);
  notice.receiptMessageIdOrig = original;
  notice.linkName = Text(link);
  notice.options = options;
  SMSAccountingCallback(notice, nullptr);
}

// Common path of the callbacks that take extras: debug line, processing, then the log. A result of
// 0 skips the log, so a message sent again is not logged twice.
int ReceiveWith(const char* realm, bool smpp, const char* link, const char* sender,
                const char* recipient, int pid, int dcs, const char* header, const char* data,
                uint32_t flags, int binary, const char* receiptedMessageId, char* extras) {
  DebugReceived(realm, sender, recipient, pid, dcs, header, data, flags, extras);
  // Copied before processing, since a re-route replaces the buffer's content and LogReceived needs
  // the original items.
  const std::string given = Text(extras);
  if (ProcessInboundSMS(link, sender, recipient, header, data, pid, dcs, flags, binary,
                        receiptedMessageId, extras) == 0)
    return 0;
  LogReceived(link, sender, recipient, pid, dcs, header, data, binary, receiptedMessageId, given,
              smpp);
  return 1;
}

}  // namespace

// The one callback that passes smpp as true, so its log and notice carry the options and original
// receipt id, and receipts still to be resolved are not logged.
int SMPPReceiveMessageCallback(const char* link, const char* sender, const char* recipient, int pid,
                               int dcs, const char* header, const char* data, uint32_t flags,
                               int binary, const char* receiptedMessageId, char* extras) {
  return ReceiveWith("SMPPReceiveMessageCallback", true, link, sender, recipient, pid, dcs, header,
                     data, flags, binary, receiptedMessageId, extras);
}

int UCPReceiveMessageCallback(const char* link, const char* sender, const char* recipient, int pid,
                              int dcs, const char* header, const char* data, uint32_t flags,
                              int binary, const char* receiptedMessageId, char* extras) {
  return ReceiveWith("UCPReceiveMessageCallback", false, link, sender, recipient, pid, dcs, header,
                     data, flags, binary, receiptedMessageId, extras);
}

int CIMDReceiveMessageCallbackEx(const char* link, const char* sender, const char* recipient,
                                 int pid, int dcs, const char* header, const char* data,
                                 uint32_t flags, int binary, const char* receiptedMessageId,
                                 char* extras) {
  return ReceiveWith("CIMDReceiveMessageCallbackEx", false, link, sender, recipient, pid, dcs,
                     header, data, flags, binary, receiptedMessageId, extras);
}

// This form has no flags and no extras. The message is therefore never treated as a receipt, its
// account can come only from the link's section, and a re-route has no buffer in which to return
// its id.
int CIMDReceiveMessageCallback(const char* link, const char* sender, const char* recipient, int pid,
                               int dcs, const char* header, const char* data, int binary) {
  DebugLog("CIMDReceiveMessageCallback",
           "inbound message:  sender=%s, pid=%X, dcs=%X, udh=%s, msg=%s", Text(sender), pid, dcs,
           Text(header), Text(data));
  if (ProcessInboundSMS(link, sender, recipient, header, data, pid, dcs, 0, binary, "", nullptr) ==
      0)
    return 0;
  LogReceived(link, sender, recipient, pid, dcs, header, data, binary, "", "", false);
  return 1;
}

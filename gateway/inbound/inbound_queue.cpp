// The inbound queue workers (see inbound_queue.h).
#include "gateway/inbound/inbound_queue.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "core/base/day_counters.h"
#include "core/base/debug_log.h"
#include "core/base/file_utils.h"
#include "core/base/settings_keys.h"
#include "core/base/sms_charsets.h"
#include "core/base/text_utils.h"
#include "core/gateway/gateway_settings.h"
#include "core/queue/queue_claim.h"
#include "core/queue/queue_dirs.h"
#include "core/queue/queue_file.h"
#include "core/queue/queue_scan.h"
#include "core/queue/unique_names.h"
#include "gateway/inbound/inbound_events.h"
#include "gateway/inbound/inbound_routing.h"
#include "gateway/inbound/inbound_wap_push.h"
#include "gateway/inbound/two_way_commands.h"
#include "outside/halden/halden.h"
#include "platform/file_names.h"
#include "platform/shared_file.h"

namespace {

constexpr const char* kRealm = "ThreadProcessInboundSMS";
constexpr size_t kMaxHeaderBytes = 399;
constexpr size_t kSegmentDataCharacters = 1023;
constexpr uint16_t kWapPushPort = 2948;

enum class Outcome { kDone, kRetryLater, kFailedCommand, kKept };

struct HeaderInfo {
  bool present = false;
  bool malformed = false;
  bool concatenated = false;
  uint32_t reference = 0, total = 0, part = 0;
  bool hasPort = false;
  uint16_t destinationPort = 0, sourcePort = 0;
};

// `path` with its extension (after the last "." of the file name) replaced.
std::string ReplaceExtension(const std::string& path, const char* extension) {
  const size_t slash = path.rfind('/');
  const size_t dot = path.rfind('.');
  const size_t cut =
      (dot == std::string::npos || (slash != std::string::npos && dot < slash)) ? path.size() : dot;
  return path.substr(0, cut) + "." + extension;
}

std::string StemOf(const std::string& name) {
  const size_t dot = name.rfind('.');
  return dot == std::string::npos ? name : name.substr(0, dot);
}

bool IsLoadError(const SmsQueueMessage& msg) {
  return strcmp(msg.PhoneNumber, kLoadErrorPhoneNumber) == 0 &&
         strcmp(msg.SMSCRoute, kLoadErrorRoute) == 0;
}

// The octets of a hexadecimal header, up to the first non-hex pair.
std::vector<uint8_t> HeaderOctets(const char* hex, bool& malformed) {
  const std::string_view text(hex, strnlen(hex, 2 * kMaxHeaderBytes));
  std::vector<uint8_t> octets;
  malformed = DecodeHexOctets(text, octets) < text.size();
  return octets;
}

// Concatenation (8- and 16-bit, the whole reference) and port elements.
HeaderInfo ParseHeader(const char* hex) {
  HeaderInfo info;
  if (hex[0] == '\0') return info;
  info.present = true;
  std::vector<uint8_t> o = HeaderOctets(hex, info.malformed);
  if (info.malformed || o.empty()) return info;
  const size_t end = std::min<size_t>(o.size(), static_cast<size_t>(o[0]) + 1);
  for (size_t i = 1; i + 1 < end;) {
    const uint8_t id = o[i];
    const size_t len = o[i + 1];
    const size_t at = i + 2;
    if (at + len > end) break;  // an element cut short is not read
    if (id == 0 && len == 3) {
      info.concatenated = true;
      info.reference = o[at];
      info.total = o[at + 1];
      info.part = o[at + 2];
    } else if (id == 8 && len == 4) {
      info.concatenated = true;
      info.reference = static_cast<uint32_t>(o[at] << 8 | o[at + 1]);
      info.total = o[at + 2];
      info.part = o[at + 3];
    } else if (id == 5 && len == 4) {
      info.hasPort = true;
      info.destinationPort = static_cast<uint16_t>(o[at] << 8 | o[at + 1]);
      info.sourcePort = static_cast<uint16_t>(o[at + 2] << 8 | o[at + 3]);
    }
    i = at + len;
  }
  return info;
}

// The whole bytes of the claimed file, for the segment copy.
int ReadClaimedBytes(QueueClaim& claim, std::string& bytes) {
  SharedFile& file = claim.File();
  if (SeekShared(file, 0, SEEK_SET) != 0) return 0;
  bytes.clear();
  char buffer[4096];
  for (;;) {
    long got = ReadShared(file, buffer, sizeof buffer);
    if (got < 0) return 0;
    if (got == 0) return 1;
    bytes.append(buffer, static_cast<size_t>(got));
  }
}

// Stores the claimed file as the segment `part` of `total`.
int StoreSegment(QueueClaim& claim, const char* sender, uint32_t reference, uint32_t total,
                 uint32_t part) {
  DebugLog(kRealm, "SAR Segment Reference = %X, Count = %u, Current = %u", reference, total, part);
  std::string bytes;
  if (!ReadClaimedBytes(claim, bytes)) return 0;
  std::string name;
  NewQueueFile out;
  if (!CreateSarQueueFile(name, GetSmsInDir(), sender, reference, total, part, kSegmentExtension,
                          out))
    return 0;
  if (WriteShared(out.file, bytes.data(), bytes.size()) != static_cast<long>(bytes.size())) {
    AbandonQueueFile(out);
    return 0;
  }
  return CommitQueueFile(out);
}

std::string SegmentPath(const std::string& sender, uint32_t reference, uint32_t total,
                        uint32_t part) {
  char numbers[48];
  snprintf(numbers, sizeof numbers, "-%x-%u-%u.%s", reference, total & 0xFF, part & 0xFF,
           kSegmentExtension);
  std::string clean = sender.substr(0, 50);
  SanitizeSarName(clean);
  return GetSmsInDir() + kSarNamePrefix + gQueueSettings.messageIDPrefix + clean + numbers;
}

// Copies the claimed file beside itself with `extension`, replacing a
// file of that name.  The copy is read through the claim (a second open of
// the held file is refused) and written under a temporary name no queue
// mask meets, so the kept file is never seen half-written.
int KeepCopy(QueueClaim& claim, const char* extension) {
  std::string bytes;
  if (!ReadClaimedBytes(claim, bytes)) return 0;
  const std::string target = ReplaceExtension(claim.Path(), extension);
  const size_t slash = target.rfind('/') + 1;  // paths are absolute
  const std::string temp =
      target.substr(0, slash) + kQueueTempPrefix + target.substr(slash) + kQueueTempSuffix;
  if (!WriteWholeFile(temp, bytes)) {
    DeleteSharedFile(temp);
    return 0;
  }
  if (!RenameSharedFile(temp, target, true)) {
    DeleteSharedFile(temp);
    return 0;
  }
  return 1;
}

// The command sees the file's path: its name is the message id, its
// last-write time the message's date and time.
Outcome OfferToTwoWay(const SmsQueueMessage& msg, const std::string& path) {
  switch (ProcessTwoWayCommand(ThreadTwoWayContext(), msg, path)) {
    case TwoWayOutcome::kDone:
      return Outcome::kDone;
    case TwoWayOutcome::kRetryLater:
      return Outcome::kRetryLater;
    case TwoWayOutcome::kFailedCommand:
      return Outcome::kFailedCommand;
    case TwoWayOutcome::kKept:
      break;
  }
  return Outcome::kKept;
}

bool PseudoSegmentFixOn() {
  return ParseBoolSetting(ReadTolvaKey("USASegmentFix", "", 32).c_str()) != 0;
}

size_t Utf8Characters(const char* text) {
  size_t count = 0;
  for (; *text != '\0'; ++text)
    if ((static_cast<unsigned char>(*text) & 0xC0) != 0x80) ++count;
  return count;
}

// Some networks split long texts into 153-character messages without a
// concatenation header.  With the fix on, such a text starts a pseudo set,
// and any text from a sender with a pseudo set waiting is its next part.
// Result the part number, or 0 when the message is no pseudo segment (also
// when all 20 parts are taken: a 21st would lie outside its set).
uint32_t PseudoSegmentPart(const SmsQueueMessage& msg) {
  if (!PseudoSegmentFixOn()) return 0;
  const bool starts = !msg.Binary && Utf8Characters(msg.Data) == kPseudoSegmentLength;
  uint32_t waiting = 0;
  while (waiting < kPseudoSegmentTotal &&
         CheckFileExists(
             SegmentPath(msg.Sender, kPseudoSegmentReference, kPseudoSegmentTotal, waiting + 1)))
    ++waiting;
  if (waiting == 0) return starts ? 1 : 0;
  return waiting < kPseudoSegmentTotal ? waiting + 1 : 0;
}

Outcome Decide(QueueClaim& claim, SmsQueueMessage& msg, const std::string& fileName) {
  if (msg.dcs == 0x11 || msg.dcs == 0xF1) msg.dcs = 0;
  const HeaderInfo header = ParseHeader(msg.UDH);
  // A push to the WAP push port stays with the MMS handling when the link
  // takes MMS, whoever its recipient is.
  const bool mmsPush = header.hasPort && header.destinationPort == kWapPushPort &&
                       ReceiveMmsEnabled(msg.ModemName) != 0;
  if (!mmsPush && (msg.PhoneNumber[0] != '\0' || msg.RouteToLocalUser[0] != '\0')) {
    std::string account;
    if (CheckInboundSMSRouting(msg.PhoneNumber, msg.ServiceType, msg.RouteToLocalUser, account)) {
      return DeliverToLocalUser(msg, account.c_str(), fileName.c_str()) ? Outcome::kDone
                                                                        : Outcome::kRetryLater;
    }
  }
  for (char* c = msg.Sender; *c != '\0'; ++c)
    if (*c == '-') *c = '_';
  if (header.concatenated) {
    return StoreSegment(claim, msg.Sender, header.reference, header.total, header.part)
               ? Outcome::kDone
               : Outcome::kRetryLater;
  }
  if (!header.present) {
    const uint32_t part = PseudoSegmentPart(msg);
    if (part != 0) {
      return StoreSegment(claim, msg.Sender, kPseudoSegmentReference, kPseudoSegmentTotal, part)
                 ? Outcome::kDone
                 : Outcome::kRetryLater;
    }
  }
  if (mmsPush) {
    switch (ProcessInboundWapPush(msg, msg.ModemName)) {
      case WapPushOutcome::kDone:
        return Outcome::kDone;
      case WapPushOutcome::kRetryLater:
        return Outcome::kRetryLater;
      case WapPushOutcome::kBad:
        break;  // read as plain text below
    }
  } else if (header.hasPort) {
    DebugLog(kRealm, "UDH Dest Port = %u", header.destinationPort);
  }
  return OfferToTwoWay(msg, claim.Path());
}

int ProcessOne(QueueClaim& claim, const std::string& fileName) {
  DebugLog(kRealm, "Processing %s...", fileName.c_str());
  SmsQueueMessage msg;
  claim.Load(msg);
  if (IsLoadError(msg)) return 0;  // unreadable: it stays (or was set aside) for an operator
  if (msg.Sender[0] == '\0' && msg.PhoneNumber[0] == '\0') {
    DebugLog(kRealm, "Processing complete (empty) %s...", fileName.c_str());
    claim.Complete();
    return 0;
  }
  Outcome outcome = Decide(claim, msg, fileName);
  if (outcome == Outcome::kFailedCommand || outcome == Outcome::kKept) {
    // The copy must stand before the original goes.
    if (!KeepCopy(claim, outcome == Outcome::kKept ? kKeptExtension : kFailedCommandExtension))
      outcome = Outcome::kRetryLater;
    else
      outcome = Outcome::kDone;
  }
  if (outcome == Outcome::kRetryLater) {
    DebugLog(kRealm, "Processing incomplete %s...", fileName.c_str());
    claim.Release();
    return 0;
  }
  DebugLog(kRealm, "Processing complete %s...", fileName.c_str());
  if (!claim.Complete()) return 0;
  SubtractCounter(kGaugeInQueue, 1);
  return 1;
}

// Sender, reference, total and part from a segment file's name.
bool ParseSegmentName(const std::string& name, std::string& sender, uint32_t& reference,
                      uint32_t& total, uint32_t& part) {
  std::string stem = StemOf(name);
  const std::string prefix = std::string(kSarNamePrefix) + gQueueSettings.messageIDPrefix;
  if (stem.compare(0, prefix.size(), prefix) != 0) return false;
  stem.erase(0, prefix.size());
  // From the right: the sender itself has no "-" (made "_" before storing).
  size_t p3 = stem.rfind('-');
  if (p3 == std::string::npos || p3 == 0) return false;
  size_t p2 = stem.rfind('-', p3 - 1);
  if (p2 == std::string::npos || p2 == 0) return false;
  size_t p1 = stem.rfind('-', p2 - 1);
  if (p1 == std::string::npos) return false;
  sender = stem.substr(0, p1);
  char* end = nullptr;
  reference = static_cast<uint32_t>(strtoul(stem.c_str() + p1 + 1, &end, 16));
  total = static_cast<uint32_t>(strtoul(stem.c_str() + p2 + 1, &end, 10));
  part = static_cast<uint32_t>(strtoul(stem.c_str() + p3 + 1, &end, 10));
  return true;
}

// The data one segment adds to its joined message: packed GSM 7-bit
// septets behind a header become text; anything else is added as it is.
std::string SegmentData(const SmsQueueMessage& part, bool gsm) {
  const std::string raw(part.Data, strnlen(part.Data, kSegmentDataCharacters));
  const size_t headerOctets = strnlen(part.UDH, sizeof part.UDH) / 2;
  if (!gsm || part.Binary == 0 || headerOctets == 0) return raw;
  // A septet may become three bytes of UTF-8, and 1023 hex digits hold
  // fewer than 600 septets.
  std::vector<char> text(4 * kSegmentDataCharacters);
  const int length =
      HexSeptetsToUtf8(raw.c_str(), text.data(), text.size(), static_cast<int>(headerOctets));
  return std::string(text.data(), static_cast<size_t>(std::max(length, 0)));
}

// Joins one set when every part is there (or has waited long enough).
int JoinSet(const std::string& sender, uint32_t reference, uint32_t total, time_t enumeratedWrite,
            time_t now) {
  std::vector<std::string> paths;
  std::vector<SmsQueueMessage> parts(total);
  std::vector<bool> placeholder(total, false);
  std::vector<SharedFile> held(total);
  const time_t wait =
      (reference == kPseudoSegmentReference ? kPseudoSegmentWaitMinutes : kSegmentWaitMinutes) * 60;
  for (uint32_t part = 1; part <= total; ++part) {
    const std::string path = SegmentPath(sender, reference, total, part);
    paths.push_back(path);
    if (OpenShared(path, kAccessRead | kAccessWrite, kShareRead, Disposition::kOpenExisting,
                   held[part - 1], nullptr)) {
      LoadSMSMessage(held[part - 1], parts[part - 1]);
      if (IsLoadError(parts[part - 1])) return 0;  // never joined away unread
      continue;
    }
    if (CheckFileExists(path)) return 0;  // held by someone: later
    if (now - enumeratedWrite <= wait) return 0;
    // Stopped waiting: the placeholder is an empty part.
    if (!OpenShared(path, kAccessRead | kAccessWrite, kShareRead, Disposition::kCreateNew,
                    held[part - 1], nullptr))
      return 0;
    placeholder[part - 1] = true;
    DebugLog("RecombineSARMessages", "Stopped waiting for %s", path.c_str());
  }
  int model = -1;
  for (uint32_t i = 0; i < total; ++i)
    if (!placeholder[i] && model < 0 && (parts[i].Sender[0] != '\0' || parts[i].Data[0] != '\0'))
      model = static_cast<int>(i);
  if (model < 0) return 0;
  DebugLog("RecombineSARMessages", "First valid segment is %u", static_cast<unsigned>(model + 1));
  SmsQueueMessage joined = parts[static_cast<size_t>(model)];
  std::snprintf(joined.Sender, sizeof joined.Sender, "%s", sender.c_str());
  const HeaderInfo header = ParseHeader(joined.UDH);
  if (header.malformed) {
    // kept as it is
  } else if (header.hasPort) {
    std::snprintf(joined.UDH, sizeof joined.UDH, "060504%04X%04X", header.destinationPort,
                  header.sourcePort);
  } else {
    joined.UDH[0] = '\0';
  }
  // Each GSM 7-bit segment packs its septets after the fill bits of its own
  // header, so the packed parts cannot simply be put end to end: each is
  // made text first, and the joined message is text.
  const bool gsm = IsGsmAlphabetDcs(joined.dcs) != 0;
  if (gsm) joined.Binary = 0;
  std::string data;
  for (uint32_t i = 0; i < total; ++i) {
    if (placeholder[i]) continue;
    data += SegmentData(parts[i], gsm);
  }
  std::snprintf(joined.Data, sizeof joined.Data, "%s", data.c_str());
  joined.RetryCount = 0;
  std::string name;
  if (!WriteUniqueQueueFile(name, GetSmsInQueueDir(), kInboundFileExtension,
                            BuildQueueFileText(joined, kSmsInSectionHeader)))
    return 0;  // every segment stays for the next try
  DebugLog("RecombineSARMessages", "Created %s", name.c_str());
  for (uint32_t i = 0; i < total; ++i) DeleteHeldFile(held[i]);
  AddCounter(kGaugeInQueue, 1);
  SignalInboundEvent();
  return 1;
}

int Stopping() {
  return gSettings.stopFlag.load() != 0 ? 1 : 0;
}

}  // namespace

int RecombineSARMessages(time_t now) {
  int joined = 0;
  QueueScan scan;
  std::vector<std::string> names;
  const std::string root = GetSmsInDir();
  for (int more = QueueScanFirst(scan, root, kQueueScanPlainSubdirs,
                                 std::string("*.") + kSegmentExtension);
       more; more = QueueScanNext(scan)) {
    if (scan.subDir.empty()) names.push_back(scan.found.name);
  }
  for (const std::string& name : names) {
    const std::string path = root + name;
    time_t created = 0, modified = 0;
    if (!GetFileTimes(path, created, modified)) continue;  // joined with an earlier one
    std::string sender;
    uint32_t reference = 0, total = 0, part = 0;
    if (!ParseSegmentName(name, sender, reference, total, part)) continue;
    if (total == 0 || part == 0) {
      RenameSharedFile(path, ReplaceExtension(path, kKeptExtension), true);
      continue;
    }
    joined += JoinSet(sender, reference, total, modified, now);
  }
  return joined;
}

int ProcessInboundQueuePass(int kind) {
  if (gBaseSettings.debug2) DebugLog(kRealm, "Begin scan loop");
  const std::string dir = GetSmsInDir();
  const std::string mask = kind == kInboundWorkerReceipt ? "*.REC" : "*.IN";
  int completed = 0;
  QueueScan scan;
  for (int more = QueueScanFirst(scan, dir, kQueueScanPlainSubdirs, mask); more && !Stopping();
       more = QueueScanNext(scan)) {
    QueueClaim claim;
    if (!claim.Open(scan.queueDir + scan.relativeName)) continue;  // taken or gone
    completed += ProcessOne(claim, scan.relativeName);
  }
  QueueScanClose(scan);
  if (gBaseSettings.debug2) DebugLog(kRealm, "End scan loop");
  if (kind == kInboundWorkerFirst) RecombineSARMessages(time(nullptr));
  return completed;
}

void RunInboundQueueWorker(int kind) {
  while (!Stopping()) {
    const int completed = ProcessInboundQueuePass(kind);
    // A kept two-way connection the server closed meanwhile goes now, not
    // at the next command.
    ThreadTwoWayContext().CloseIfDead();
    if (completed == 0 && !Stopping()) WaitForInboundEvents(kInboundIdleWaitMs);
  }
}

// The joining of received segments in SMS accounts' queues (see
// sar_joining.h).
//
// A pass over one directory:
//   1. new queue files carrying a concatenation element become segment
//      files "SAR-<sender>-<ref>-<count>-<seq>.REQ" (copied whole through
//      the queue's committing writer, then the original deleted);
//   2. for every segment file, the message's segments 1..count are claimed
//      (opened sharing reads only, so a second joiner finds them held);
//      when all are there, or the message has waited 30 minutes and only
//      gaps a text can show are left, the joined file is written whole and
//      the segments deleted.
// Every file written appears complete under its name or not at all.
#include "relay/core/sar_joining.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/accounts/sms_account_record.h"
#include "core/base/sms_charsets.h"
#include "core/base/text_utils.h"
#include "core/queue/queue_dirs.h"
#include "core/queue/queue_file.h"
#include "core/queue/unique_names.h"
#include "core/wsp/wsp_primitives.h"
#include "core/wsp/wsp_tables.h"
#include "outside/halden/halden.h"
#include "platform/clock.h"
#include "platform/file_names.h"
#include "platform/shared_file.h"
#include "relay/core/relay_files.h"
#include "relay/core/relay_logs.h"
#include "relay/core/relay_threads.h"

namespace {

constexpr char kTag[] = "RecombineSARMessages";
constexpr char kScanMarker[] = "SCAN.FLG";
constexpr char kSegmentPrefix[] = "SAR-";
constexpr char kMmsContentType[] = "application/vnd.wap.mms-message";
constexpr unsigned kMmsPushPort = 2948;
constexpr time_t kSegmentWaitSeconds = 30 * 60;
constexpr uint32_t kPassIntervalMs = 5000;
constexpr size_t kMaxHeaderOctets = 499;
constexpr size_t kMaxPushOctets = 1023;
constexpr size_t kMaxTreeDepth = 16;
constexpr size_t kTextBufferSize = 4 * kMaxUnpackedSeptets + 1;

// What a user data header says about concatenation and ports.
struct HeaderInfo {
  bool lengthDigits = false;  // the first two characters are hexadecimal digits
  bool concatenated = false;
  uint32_t reference = 0;
  unsigned count = 0;
  unsigned sequence = 0;
  unsigned destinationPort = 0;
  unsigned sourcePort = 0;
};

// Walks the information elements of a header in hexadecimal text (length
// octet first, at most `maxOctets` used); the last concatenation element
// counts.
HeaderInfo DecodeHeader(std::string_view hex, size_t maxOctets) {
  HeaderInfo info;
  if (hex.size() < 2 || IsHexDigit(hex[0]) == 0 || IsHexDigit(hex[1]) == 0) return info;
  info.lengthDigits = true;
  size_t length = static_cast<size_t>(HexDigitValue(hex[0]) * 16 + HexDigitValue(hex[1]));
  if (length > maxOctets) length = maxOctets;
  std::vector<uint8_t> octets;
  for (size_t at = 2; octets.size() < length && at + 1 < hex.size(); at += 2) {
    if (IsHexDigit(hex[at]) == 0 || IsHexDigit(hex[at + 1]) == 0) break;
    octets.push_back(
        static_cast<uint8_t>(HexDigitValue(hex[at]) * 16 + HexDigitValue(hex[at + 1])));
  }
  for (size_t at = 0; at + 2 <= octets.size();) {
    const uint8_t id = octets[at];
    const size_t size = octets[at + 1];
    const size_t body = at + 2;
    if (body + size > octets.size()) break;
    if (id == 0x00 && size >= 3) {
      info.concatenated = true;
      info.reference = octets[body];
      info.count = octets[body + 1];
      info.sequence = octets[body + 2];
    } else if (id == 0x08 && size >= 4) {
      info.concatenated = true;
      info.reference = static_cast<uint32_t>(octets[body] << 8 | octets[body + 1]);
      info.count = octets[body + 2];
      info.sequence = octets[body + 3];
    } else if (id == 0x05) {
      if (size >= 2)
        info.destinationPort = static_cast<unsigned>(octets[body] << 8 | octets[body + 1]);
      if (size >= 4)
        info.sourcePort = static_cast<unsigned>(octets[body + 2] << 8 | octets[body + 3]);
    }
    at = body + size;
  }
  return info;
}

// A sender that can stand in a segment name and be read back from it.
bool IsNameableSender(std::string_view sender) {
  return !sender.empty() && sender.find_first_of("-\\/:") == std::string_view::npos &&
         sender.find("..") == std::string_view::npos && sender.find('\0') == std::string_view::npos;
}

std::string SegmentFileName(std::string_view sender, uint32_t reference, unsigned count,
                            unsigned sequence) {
  char tail[64];
  std::snprintf(tail, sizeof tail, "-%X-%u-%u.REQ", reference, count, sequence);
  return std::string(kSegmentPrefix) + std::string(sender) + tail;
}

struct SegmentName {
  std::string sender;
  uint32_t reference = 0;
  unsigned count = 0;
  unsigned sequence = 0;
};

// "SAR-<sender>-<hex ref>-<count>-<seq>.REQ" read back; false for any other.
bool ParseSegmentName(std::string_view name, SegmentName& out) {
  if (name.size() < 5 || StartsWithNoCase(name, kSegmentPrefix) == 0) return false;
  std::string_view rest = name.substr(4);
  const size_t dash = rest.find('-');
  if (dash == 0 || dash == std::string_view::npos) return false;
  out.sender = std::string(rest.substr(0, dash));
  rest = rest.substr(dash + 1);
  unsigned long values[3] = {0, 0, 0};
  for (int field = 0; field < 3; ++field) {
    const int base = field == 0 ? 16 : 10;
    size_t used = 0;
    while (used < rest.size() && used < 8 &&
           (base == 16 ? IsHexDigit(rest[used]) != 0 : rest[used] >= '0' && rest[used] <= '9'))
      ++used;
    if (used == 0) return false;
    values[field] = std::stoul(std::string(rest.substr(0, used)), nullptr, base);
    rest = rest.substr(used);
    const char end = field < 2 ? '-' : '.';
    if (rest.empty() || rest[0] != end) return false;
    rest = rest.substr(1);
  }
  if (EqualsNoCase(rest, "REQ") == 0 || values[1] > 255 || values[2] > 255) return false;
  out.reference = static_cast<uint32_t>(values[0]);
  out.count = static_cast<unsigned>(values[1]);
  out.sequence = static_cast<unsigned>(values[2]);
  return true;
}

// Reads the whole file the caller holds.
bool ReadHeld(SharedFile& file, std::string& text) {
  text.clear();
  if (SeekShared(file, 0, SEEK_SET) != 0) return false;
  char buffer[8192];
  for (;;) {
    const long n = ReadShared(file, buffer, sizeof buffer);
    if (n < 0) return false;
    if (n == 0) return true;
    text.append(buffer, static_cast<size_t>(n));
    if (text.size() > static_cast<size_t>(kMaxQueueFileSize)) return false;
  }
}

// Writes `text` as `path` through the committing writer, replacing a file
// of that name.  Result 1 or 0.
int WriteWholeQueueFile(const std::string& path, std::string_view text) {
  NewQueueFile file;
  if (CreateNamedQueueFile(path, file, true) == 0) return 0;
  if (WriteShared(file.file, text.data(), text.size()) != static_cast<long>(text.size())) return 0;
  return CommitQueueFile(file);
}

// The media type of a WSP push PDU (`octets`: transaction id, PDU type,
// header length, content type...); "" when it is no push.
std::string PushContentType(const std::vector<uint8_t>& octets, bool log) {
  if (octets.size() < 4 || octets[1] != 0x06) {
    if (log) RelayDebugLog(kTag, "Missing WAP Push PDU header");
    return "";
  }
  const unsigned char* at = octets.data() + 3;
  const unsigned char* end = octets.data() + octets.size();
  auto typeAt = [&](const unsigned char* p) -> std::string {
    if (p >= end) return "";
    if (*p & 0x80) return GetWellKnownContentType(*p & 0x7F);
    if (*p > 31) {
      const unsigned char* stop = p;
      while (stop < end && *stop != 0) ++stop;
      return std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(stop - p));
    }
    return "";
  };
  std::string type;
  if (*at & 0x80 || *at > 31) {
    type = typeAt(at);
  } else {
    // The general form: a value length, then the media type.
    const unsigned char* p = at;
    if (*p == 31) {
      ++p;
      DecodeWspUintvar(&p, end);
    } else {
      ++p;
    }
    type = typeAt(p);
  }
  if (log) RelayDebugLog(kTag, "Got WAP Push PDU %s", type.c_str());
  return type;
}

bool IsMmsNotificationPush(std::string_view dataHex, bool log) {
  std::vector<uint8_t> octets;
  DecodeHexOctets(dataHex.substr(0, 2 * kMaxPushOctets), octets);
  return EqualsNoCase(PushContentType(octets, log), kMmsContentType) != 0;
}

// First pass: a new queue file with a concatenation element becomes its
// segment file.
void SetAsideSegment(const std::string& dir, const std::string& name) {
  const std::string path = dir + name;
  SharedFile file;
  if (ClaimSharedAsListed(path, file) != 1) return;
  RelayDebugLog(kTag, "Processing %s", path.c_str());
  std::string text;
  if (!ReadHeld(file, text)) return;
  auto msg = std::make_unique<SmsQueueMessage>();
  if (ParseQueueFileText(text.c_str(), *msg) == 0) return;
  if (msg->Sender[0] == '\0' || msg->UDH[0] == '\0') return;
  const HeaderInfo header = DecodeHeader(msg->UDH, kMaxHeaderOctets);
  if (!header.concatenated) return;
  // A segment beyond its count, or of no count, could never be joined.
  if (header.count == 0 || header.sequence == 0 || header.sequence > header.count) return;
  if (!IsNameableSender(msg->Sender)) return;
  RelayDebugLog(kTag, "SAR Segment Reference = %X, Count = %u, Current = %u", header.reference,
                header.count, header.sequence);
  const std::string segment =
      dir + SegmentFileName(msg->Sender, header.reference, header.count, header.sequence);
  if (WriteWholeQueueFile(segment, text) != 1) return;
  if (DeleteHeldFile(file) == 0) {
    // The copy would be joined and the original listed too: take it back.
    DeleteSharedFileAsListed(segment);
  }
}

// One segment of a message being joined.
struct HeldSegment {
  SharedFile file;
  std::string path;
  bool present = false;  // false: a gap
  std::unique_ptr<SmsQueueMessage> msg;
  bool empty = true;
};

std::string JoinedHeader(const HeaderInfo& info, std::string_view original, bool& keepHeader) {
  keepHeader = true;
  if (!info.lengthDigits) return std::string(original);
  if (info.destinationPort != 0 || info.sourcePort != 0) {
    char text[32];
    std::snprintf(text, sizeof text, "060504%02X%02X%02X%02X", info.destinationPort >> 8,
                  info.destinationPort & 0xFF, info.sourcePort >> 8, info.sourcePort & 0xFF);
    return text;
  }
  keepHeader = false;
  return "";
}

// The joined queue file's text, lines in the order the mailbox reader and
// the gateway expect.
std::string JoinedText(const SegmentName& message, const SmsQueueMessage& first,
                       const std::string& header, bool keepHeader, bool binary,
                       const std::string& data) {
  std::string text = std::string(kSmsSectionHeader) + "\r\n";
  AppendQueueKey(text, "Sender", message.sender);
  if (first.PhoneNumber[0] != '\0') AppendQueueKey(text, "PhoneNumber", first.PhoneNumber);
  if (first.ModemName[0] != '\0') AppendQueueKey(text, "ModemName", first.ModemName);
  if (keepHeader) AppendQueueKey(text, "UDH", header);
  char number[8];
  if (first.pid != 0) {
    std::snprintf(number, sizeof number, "%X", first.pid);
    AppendQueueKey(text, "pid", number);
  }
  if (first.dcs != 0) {
    std::snprintf(number, sizeof number, "%X", first.dcs);
    AppendQueueKey(text, "dcs", number);
  }
  AppendQueueKey(text, "Binary", binary ? "1" : "0");
  const uint32_t flags = first.MessageFlags;
  if (flags & kFlagReceiptRequested) AppendQueueKey(text, "ReceiptRequested", "Yes");
  if (flags & kFlagNonDeliveryReceipt) AppendQueueKey(text, "NonDelReceiptRequested", "Yes");
  bool receipt = true;
  if (flags & kFlagIntransit)
    AppendQueueKey(text, "ReceiptIntransit", "Yes");
  else if (flags & kFlagFailed)
    AppendQueueKey(text, "ReceiptFailed", "Yes");
  else if (flags & kFlagDelivered)
    AppendQueueKey(text, "ReceiptDelivered", "Yes");
  else
    receipt = false;
  if (receipt && first.ReceiptMessageId[0] != '\0')
    AppendQueueKey(text, "ReceiptMessageId", first.ReceiptMessageId);
  AppendQueueData(text, data);
  return text;
}

// Joins the message of one segment file.  Result 1 when joined.
int JoinMessage(const std::string& dir, const SegmentName& message, time_t lookedAtWritten,
                bool joinAll) {
  const bool waitedLongEnough = lookedAtWritten + kSegmentWaitSeconds < GetClockSeconds();
  std::vector<HeldSegment> segments(message.count);
  for (unsigned n = 1; n <= message.count; ++n) {
    HeldSegment& segment = segments[n - 1];
    segment.path = dir + SegmentFileName(message.sender, message.reference, message.count, n);
    if (OpenShared(segment.path, kAccessRead | kAccessWrite, kShareRead | kShareDelete,
                   Disposition::kOpenExisting, segment.file) == 1) {
      segment.present = true;
      std::string text;
      segment.msg = std::make_unique<SmsQueueMessage>();
      if (ReadHeld(segment.file, text) && !text.empty()) {
        segment.empty = ParseQueueFileText(text.c_str(), *segment.msg) == 0;
      }
      continue;
    }
    // Held by another joiner, or not there yet: wait, unless it never came.
    if (PathExists(segment.path) != 0 || !waitedLongEnough) {
      RelayDebugLog(kTag, "Waiting for %s", segment.path.c_str());
      return 0;
    }
    RelayDebugLog(kTag, "Stopped waiting for %s", segment.path.c_str());
  }

  unsigned firstValid = 1;
  for (unsigned n = 1; n <= message.count; ++n)
    if (segments[n - 1].present && !segments[n - 1].empty) {
      firstValid = n;
      break;
    }
  if (!segments[firstValid - 1].present || segments[firstValid - 1].empty) return 0;
  RelayDebugLog(kTag, "First valid segment is %u", firstValid);
  const SmsQueueMessage& first = *segments[firstValid - 1].msg;
  const HeaderInfo header = DecodeHeader(first.UDH, 99);
  bool keepHeader = true;
  const std::string joinedHeader = JoinedHeader(header, first.UDH, keepHeader);
  const bool septets = IsSeptetDcs(first.dcs);
  bool binary = first.Binary != 0;
  if (!keepHeader && septets) binary = false;

  if (!joinAll) {
    if (header.destinationPort != kMmsPushPort) {
      RelayDebugLog(kTag, "Destination port = %u", header.destinationPort);
      return 0;
    }
    if (!IsMmsNotificationPush(first.Data, true)) return 0;
  }

  // The data of every segment in sequence order; a text shows its gaps.
  std::string data;
  for (unsigned n = 1; n <= message.count; ++n) {
    const HeldSegment& segment = segments[n - 1];
    if (!segment.present || segment.empty) {
      if (segment.present) continue;  // an empty file stands for nothing
      if (binary) {
        // Hexadecimal data cannot show where bytes are missing: the message
        // stays as its segments.
        RelayDebugLog(kTag, "Segment %u of %s is missing; binary data is not joined with a gap", n,
                      segment.path.c_str());
        return 0;
      }
      char marker[64];
      std::snprintf(marker, sizeof marker, "[segment %u of %u missing]", n, message.count);
      data += marker;
      continue;
    }
    const SmsQueueMessage& part = *segment.msg;
    if (part.UDH[0] != '\0' && septets && part.Binary != 0) {
      std::string text(kTextBufferSize, '\0');
      const int length = HexSeptetsToUtf8(part.Data, text.data(), text.size(),
                                          static_cast<int>(std::strlen(part.UDH) / 2));
      text.resize(static_cast<size_t>(length > 0 ? length : 0));
      data += text;
    } else {
      data += part.Data;
    }
  }

  std::string joined = JoinedText(message, first, joinedHeader, keepHeader, binary, data);
  std::string written;
  int ok = 0;
  if (first.ModemName[0] != '\0' && header.destinationPort == kMmsPushPort) {
    RelayDebugLog(kTag, "WAP Push Message check");
    if (IsMmsNotificationPush(data, true)) {
      // On to the gateway, which fetches the MMS the notification names.
      const std::string inbound = std::string(kSmsInSectionHeader) + "\r\n" +
                                  joined.substr(std::strlen(kSmsSectionHeader) + 2);
      ok = WriteRandomNameFile(written, GetSmsInQueueDir(), kInboundFileExtension, inbound);
    }
  }
  if (written.empty()) ok = WriteRandomNameFile(written, dir, kQueueFileExtension, joined);
  if (ok != 1) return 0;
  RelayDebugLog(kTag, "Created %s", written.c_str());
  for (HeldSegment& segment : segments) {
    if (!segment.present) continue;
    RelayDebugLog(kTag, "Deleting %s", segment.path.c_str());
    if (DeleteHeldFile(segment.file) == 0)
      RelayDebugLog(kTag, "Delete failed:  %s", segment.path.c_str());
  }
  return 1;
}

time_t ModifiedTime(const std::string& path) {
  std::vector<FoundFile> found;
  const size_t slash = path.rfind('/');
  FindFiles(path.substr(0, slash + 1), path.substr(slash + 1), found, FindDetail::kSizesAndTimes);
  return found.empty() ? 0 : found[0].modified;
}

int RecombineInTree(const std::string& dir, bool joinAll, size_t depth) {
  int joined = RecombineSARMessages(dir, joinAll);
  if (depth >= kMaxTreeDepth) return joined;
  std::vector<FoundFile> entries;
  FindFiles(dir, "*", entries);
  for (const FoundFile& entry : entries) {
    if (IsRelayStopping() != 0) break;
    if (!entry.isDirectory || entry.name.empty() || entry.name[0] == '.') continue;
    std::error_code ignored;
    const std::string path = dir + entry.name + "/";
    if (std::filesystem::is_symlink(dir + entry.name, ignored)) continue;
    joined += RecombineInTree(path, joinAll, depth + 1);
  }
  return joined;
}

}  // namespace

int RecombineSARMessages(const std::string& directory, bool joinAll) {
  std::string dir = directory;
  if (!dir.empty() && dir.back() != '/') dir += '/';
  const std::string marker = dir + kScanMarker;
  std::vector<FoundFile> files;
  FindFiles(dir, "*.REQ", files, FindDetail::kSizesAndTimes);
  if (files.empty()) {
    DeleteSharedFile(marker);
    return 0;
  }
  const time_t scanTime = PathExists(marker) != 0 ? ModifiedTime(marker) : 0;
  bool changed = false;
  for (const FoundFile& file : files)
    if (!file.isDirectory && file.modified >= scanTime) changed = true;

  if (changed) {
    WriteWholeFile(marker, "");
    for (const FoundFile& file : files) {
      if (IsRelayStopping() != 0) return 0;
      if (file.isDirectory || StartsWithNoCase(file.name, kSegmentPrefix) != 0) continue;
      if (file.modified < scanTime) continue;
      SetAsideSegment(dir, file.name);
    }
  }

  int joined = 0;
  FindFiles(dir, "SAR-*.REQ", files, FindDetail::kSizesAndTimes);
  for (const FoundFile& file : files) {
    if (IsRelayStopping() != 0) break;
    if (file.isDirectory) continue;
    if (!joinAll && file.modified < scanTime) continue;
    if (IsRegularFile(dir + file.name) == 0) continue;  // joined with an earlier one
    SegmentName name;
    if (!ParseSegmentName(file.name, name) || name.count == 0 || name.sequence == 0) continue;
    RelayDebugLog(kTag, "Processing %s", (dir + file.name).c_str());
    joined += JoinMessage(dir, name, file.modified, joinAll);
  }
  return joined;
}

int RecombineSARMessagesInTree(const std::string& directory, bool joinAll) {
  std::string dir = directory;
  if (!dir.empty() && dir.back() != '/') dir += '/';
  return RecombineInTree(dir, joinAll, 0);
}

void ThreadRecombineSARMessages(void*) {
  BeginRelayThread("ThreadRecombineSARMessages");
  while (IsRelayStopping() == 0) {
    SmsUserFile accounts = nullptr;
    if (SMSOpenUserFile(&accounts, kHaldenRead) != 0) {
      SmsAccountRecord record;
      for (int index = 0;
           IsRelayStopping() == 0 && SMSGetUserRecord(accounts, index, record.data()) != 0;
           ++index) {
        if (record.SmtpLoginAllowed() == 0) continue;
        const std::string queue = GetUserQueueDir(record.AccountName().c_str());
        if (!queue.empty()) RecombineSARMessagesInTree(queue, false);
      }
      SMSCloseUserFile(accounts);
    }
    if (SleepUnlessRelayStopping(kPassIntervalMs) != 0) break;
  }
  EndRelayThread("ThreadRecombineSARMessages");
}

bool IsSeptetDcs(int dcs) {
  if ((dcs & 0xC0) == 0) return (dcs & 0x0C) == 0;
  return (dcs & 0xF0) == 0xF0 && (dcs & 0x04) == 0;
}

bool IsUnicodeDcs(int dcs) {
  return (dcs & 0xC0) == 0 && (dcs & 0x08) != 0;
}

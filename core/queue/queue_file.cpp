// Reading, writing and rewriting queue files.  The parser runs on every pass
// of every link thread over every waiting file, so it makes one pass over
// the text in a fixed buffer (heap only for files of 8 KB and more) and
// finds keys by their first letter.
#include "core/queue/queue_file.h"

#include <strings.h>

#include <cctype>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>

#include "core/base/debug_log.h"
#include "core/base/file_retry.h"
#include "core/base/memory.h"
#include "core/base/recipients.h"
#include "core/base/settings_keys.h"
#include "core/base/text_utils.h"
#include "platform/file_names.h"

namespace {

constexpr const char* kRealm = "LoadSMSMessage";
constexpr const char* kDataExactKey = "DataExact";
constexpr size_t kErrorDetailLength = 13;
constexpr unsigned kRouteNameSize = 250;

// --- Lines as the parser sees them --------------------------------------------
// A line ends at the first byte below 0x20; the next one starts after the
// run of bytes 0x01-0x20 that follows, so blank lines and indentation vanish.

const char* LineEnd(const char* p) {
  while (static_cast<unsigned char>(*p) >= 0x20) ++p;
  return p;
}

const char* NextLine(const char* p) {
  return SkipBlanks(LineEnd(p));
}

int StartsWithNoCase(const char* text, const char* prefix, size_t length) {
  return strncasecmp(text, prefix, length) == 0;
}

// --- Keys of [SMS] and [SMS-IN] -----------------------------------------------

enum class KeyKind { kText, kData, kDataExact, kFlag, kHexByte, kBinary };

struct KeySpec {
  const char* key;  // with its "="
  KeyKind kind;
  size_t offset;  // of the field in SmsQueueMessage
  size_t size;    // of the field; for flags the bits
};

const KeySpec kKeys[] = {
    {"PhoneNumber=", KeyKind::kText, offsetof(SmsQueueMessage, PhoneNumber),
     sizeof(SmsQueueMessage::PhoneNumber)},
    {"Sender=", KeyKind::kText, offsetof(SmsQueueMessage, Sender), sizeof(SmsQueueMessage::Sender)},
    {"Data=", KeyKind::kData, offsetof(SmsQueueMessage, Data), sizeof(SmsQueueMessage::Data)},
    {"DataExact=", KeyKind::kDataExact, 0, 0},
    {"UDH=", KeyKind::kText, offsetof(SmsQueueMessage, UDH), sizeof(SmsQueueMessage::UDH)},
    {"pid=", KeyKind::kHexByte, offsetof(SmsQueueMessage, pid), 1},
    {"dcs=", KeyKind::kHexByte, offsetof(SmsQueueMessage, dcs), 1},
    {"Binary=", KeyKind::kBinary, 0, 0},
    {"ReplyRequested=", KeyKind::kFlag, 0, kFlagReplyRequested},
    {"ReceiptRequested=", KeyKind::kFlag, 0, kFlagReceiptRequested},
    {"ReceiptDelivered=", KeyKind::kFlag, 0, kFlagIsReceipt | kFlagDelivered},
    {"ReceiptIntransit=", KeyKind::kFlag, 0, kFlagIsReceipt | kFlagIntransit},
    {"ReceiptFailed=", KeyKind::kFlag, 0, kFlagIsReceipt | kFlagFailed},
    {"NonDelReceiptRequested=", KeyKind::kFlag, 0, kFlagNonDeliveryReceipt},
    {"ReceiptMessageId=", KeyKind::kText, offsetof(SmsQueueMessage, ReceiptMessageId),
     sizeof(SmsQueueMessage::ReceiptMessageId)},
    {"SubmittedBy=", KeyKind::kText, offsetof(SmsQueueMessage, SubmittedBy),
     sizeof(SmsQueueMessage::SubmittedBy)},
    {"SubmitUser=", KeyKind::kText, offsetof(SmsQueueMessage, SubmitUser),
     sizeof(SmsQueueMessage::SubmitUser)},
    {"ServiceType=", KeyKind::kText, offsetof(SmsQueueMessage, ServiceType),
     sizeof(SmsQueueMessage::ServiceType)},
    {"RouteToLocalUser=", KeyKind::kText, offsetof(SmsQueueMessage, RouteToLocalUser),
     sizeof(SmsQueueMessage::RouteToLocalUser)},
    {"SMPPOptions=", KeyKind::kText, offsetof(SmsQueueMessage, SMPPOptions),
     sizeof(SmsQueueMessage::SMPPOptions)},
    {"SMSCRoute=", KeyKind::kText, offsetof(SmsQueueMessage, SMSCRoute),
     sizeof(SmsQueueMessage::SMSCRoute)},
    {"ModemName=", KeyKind::kText, offsetof(SmsQueueMessage, ModemName),
     sizeof(SmsQueueMessage::ModemName)},
    {"ReceivedSMSC=", KeyKind::kText, offsetof(SmsQueueMessage, ReceivedSMSC),
     sizeof(SmsQueueMessage::ReceivedSMSC)},
    {"Validity=", KeyKind::kText, offsetof(SmsQueueMessage, Validity),
     sizeof(SmsQueueMessage::Validity)},
    {"BillingInfo=", KeyKind::kText, offsetof(SmsQueueMessage, BillingInfo),
     sizeof(SmsQueueMessage::BillingInfo)},
    {"AcctInfo=", KeyKind::kText, offsetof(SmsQueueMessage, AcctInfo),
     sizeof(SmsQueueMessage::AcctInfo)},
};

void CopyCut(char* field, size_t size, const char* from, const char* to) {
  size_t length = static_cast<size_t>(to - from);
  if (length > size - 1) length = size - 1;
  memcpy(field, from, length);
  field[length] = '\0';
}

int ValueIsTrue(const char* from, const char* to) {
  char value[16];
  CopyCut(value, sizeof value, from, to);
  return ParseBoolSetting(value);
}

int32_t ReadSignedDecimal(const char* p) {
  int negative = 0;
  if (*p == '-' || *p == '+') negative = *p++ == '-';
  uint32_t value = 0;
  while (*p >= '0' && *p <= '9') value = value * 10 + static_cast<uint32_t>(*p++ - '0');
  return static_cast<int32_t>(negative ? 0u - value : value);
}

// Data's escapes undone while the value is copied, so that the field keeps
// 8191 bytes of text rather than of escapes.  "\r" and "\n" become CR and
// LF; in DataExact (`exact`) a doubled backslash is one backslash.
void DecodeData(const char* from, const char* to, char* data, size_t size, int exact) {
  size_t out = 0;
  for (const char* p = from; p < to && out < size - 1; ++p) {
    if (*p == '\\' && p + 1 < to) {
      const char next = p[1];
      if (next == 'r' || next == 'n' || (exact && next == '\\')) {
        data[out++] = next == 'r' ? '\r' : next == 'n' ? '\n' : '\\';
        ++p;
        continue;
      }
    }
    data[out++] = *p;
  }
  data[out] = '\0';
}

// The value of a key line: where it starts and where its line ends.
struct ValueRange {
  const char* from = nullptr;
  const char* to = nullptr;
};

// 1 when `data` is exactly what the writer puts in `Data` for the text that
// `exact` (a DataExact value) holds.  A program that knows only `Data` may
// change it and leave DataExact as it was; the two then disagree and `Data`
// is the one that was meant.
int ExactAgreesWithData(ValueRange exact, ValueRange data) {
  const char* d = data.from;
  auto expect = [&](char c) {
    if (d == data.to || *d != c) return false;
    ++d;
    return true;
  };
  for (const char* p = exact.from; p < exact.to; ++p) {
    char c = *p;
    if (c == '\\' && p + 1 < exact.to && (p[1] == 'r' || p[1] == 'n' || p[1] == '\\')) {
      c = p[1] == 'r' ? '\r' : p[1] == 'n' ? '\n' : '\\';
      ++p;
    }
    // The writer's Data form of that character (see AppendQueueKey).
    const bool same = c == '\r'   ? expect('\\') && expect('r')
                      : c == '\n' ? expect('\\') && expect('n')
                                  : expect(c);
    if (!same) return 0;
  }
  return d == data.to ? 1 : 0;
}

void ApplyKeyLine(const char* line, SmsQueueMessage& msg, ValueRange& data, ValueRange& exact) {
  const int first = ToLowerChar(static_cast<unsigned char>(*line));
  char* base = reinterpret_cast<char*>(&msg);
  for (const KeySpec& k : kKeys) {
    if (ToLowerChar(static_cast<unsigned char>(k.key[0])) != first) continue;
    const size_t length = strlen(k.key);
    if (!StartsWithNoCase(line, k.key, length)) continue;
    const char* value = line + length;
    const char* end = LineEnd(value);
    switch (k.kind) {
      case KeyKind::kText:
        CopyCut(base + k.offset, k.size, value, end);
        break;
      case KeyKind::kData:
        data = {value, end};
        break;
      case KeyKind::kDataExact:
        exact = {value, end};
        break;
      case KeyKind::kHexByte:
        *reinterpret_cast<uint8_t*>(base + k.offset) = static_cast<uint8_t>(ParseHexNumber(value));
        break;
      case KeyKind::kBinary:
        msg.Binary = ValueIsTrue(value, end);
        break;
      case KeyKind::kFlag:
        if (ValueIsTrue(value, end)) msg.MessageFlags |= static_cast<uint32_t>(k.size);
        break;
    }
    return;
  }
}

void ApplyErrorDetailLine(const char* line, SmsQueueMessage& msg) {
  if (StartsWithNoCase(line, "RetryCount=", 11)) {
    msg.RetryCount = ReadSignedDecimal(line + 11);
  } else if (StartsWithNoCase(line, "LastRetryTime=", 14)) {
    ParseTimeStamp(line + 14, msg.LastRetryTime);
  } else if (StartsWithNoCase(line, "FirstAttemptTime=", 17)) {
    ParseTimeStamp(line + 17, msg.FirstAttemptTime);
  }
}

void ResolveModemRouteName(SmsQueueMessage& msg) {
  if (!msg.ModemName[0]) return;
  const std::string routeName =
      ReadSettingText(SettingsFile::kTolva, MakeLinkSectionName(msg.ModemName).c_str(), "RouteName",
                      "", kRouteNameSize);
  const char* source = !routeName.empty() ? routeName.c_str() : msg.ModemName;
  CopyCut(msg.ModemRouteName, sizeof msg.ModemRouteName, source, source + strlen(source));
}

void MarkLoadError(SmsQueueMessage& msg) {
  ClearSmsQueueMessage(msg);
  snprintf(msg.PhoneNumber, sizeof msg.PhoneNumber, "%s", kLoadErrorPhoneNumber);
  snprintf(msg.SMSCRoute, sizeof msg.SMSCRoute, "%s", kLoadErrorRoute);
}

// Moves an oversized file out of every queue walk, under a name beside it.
// The holder renames its own open, so the file is never out of its hands.
void SetAsideOversizeFile(SharedFile& file, int64_t size, const char* realm) {
  const std::string from = file.Path();
  std::string to = from + kOversizeQueueSuffix;
  int error = kErrNone;
  for (int n = 1; !RenameHeldFile(file, to, &error); ++n) {
    if (error != kErrFileExists || n == 100) {
      DebugLog(realm,
               "%s holds %lld bytes, more than a queue file may (%lld); error %d setting it aside",
               from.c_str(), static_cast<long long>(size),
               static_cast<long long>(kMaxQueueFileSize), error);
      return;
    }
    to = from + "." + std::to_string(n) + kOversizeQueueSuffix;
  }
  DebugLog(realm, "%s holds %lld bytes, more than a queue file may (%lld); set aside as %s",
           from.c_str(), static_cast<long long>(size), static_cast<long long>(kMaxQueueFileSize),
           to.c_str());
}

struct GWfreeDeleter {
  void operator()(char* block) const { GWfree(block); }
};

// --- Writing ---------------------------------------------------------------------

template <size_t N>
std::string_view FieldText(const char (&field)[N]) {
  return {field, strnlen(field, N)};
}

int NeedsDataExact(std::string_view data) {
  for (size_t i = 0; i + 1 < data.size(); ++i) {
    if (data[i] == '\\' && (data[i + 1] == 'r' || data[i + 1] == 'n')) return 1;
  }
  return 0;
}

void AppendTextKey(std::string& text, const char* key, std::string_view value) {
  if (!value.empty()) AppendQueueKey(text, key, value);
}

}  // namespace

int ParseQueueFileText(const char* text, SmsQueueMessage& msg) {
  ClearSmsQueueMessage(msg);
  // 2. Leading blanks and control bytes, but an end-of-file mark stops.
  const char* line = text;
  while (*line >= 0x01 && *line <= 0x20 && *line != '\x1A') ++line;
  if (*line == '\x1A') return 0;

  // 3. The section header; lines before it are ignored.
  while (*line && !StartsWithNoCase(line, kSmsSectionHeader, 5) &&
         !StartsWithNoCase(line, kSmsInSectionHeader, 8))
    line = NextLine(line);
  if (!*line) return 0;

  // 4. Key lines up to the next section.
  ValueRange data, exact;
  for (line = NextLine(line); *line && *line != '['; line = NextLine(line))
    ApplyKeyLine(line, msg, data, exact);

  // 5. Data with its line breaks; the exact form when the writer left one
  // and nobody changed Data since.
  if (exact.from && data.from && ExactAgreesWithData(exact, data)) {
    DecodeData(exact.from, exact.to, msg.Data, sizeof msg.Data, 1);
  } else if (data.from) {
    DecodeData(data.from, data.to, msg.Data, sizeof msg.Data, 0);
  }

  // 6. The route name of the link the message came by.
  ResolveModemRouteName(msg);

  // 7. The retry section, from the line that ended the keys.
  while (*line && !StartsWithNoCase(line, kErrorDetailHeader, kErrorDetailLength))
    line = NextLine(line);
  if (*line) {
    for (line = NextLine(line); *line && *line != '['; line = NextLine(line))
      ApplyErrorDetailLine(line, msg);
  }
  return 1;
}

void ClearSmsQueueMessage(SmsQueueMessage& msg) {
  for (char* text : {msg.PhoneNumber, msg.Sender, msg.Data, msg.UDH, msg.SubmittedBy,
                     msg.SubmitUser, msg.ServiceType, msg.RouteToLocalUser, msg.SMPPOptions,
                     msg.SMSCRoute, msg.ModemName, msg.ModemRouteName, msg.ReceivedSMSC,
                     msg.Validity, msg.BillingInfo, msg.AcctInfo, msg.ReceiptMessageId})
    text[0] = '\0';
  msg.pid = 0;
  msg.dcs = 0;
  msg.Binary = 0;
  msg.RetryCount = 0;
  msg.MessageFlags = 0;
  msg.LastRetryTime = LocalTime{};
  msg.FirstAttemptTime = LocalTime{};
}

int LoadSMSMessage(SharedFile& file, SmsQueueMessage& msg) {
  return LoadFreshSMSMessage(file, msg, false);
}

int LoadFreshSMSMessage(SharedFile& file, SmsQueueMessage& msg, bool atStart) {
  // Every way out clears the record: MarkLoadError or the parser.
  const int64_t size = SizeShared(file);
  if (size < 0) {
    DebugLog(kRealm, "Error %u from GetFileSize", static_cast<unsigned>(kErrOther));
    MarkLoadError(msg);
    return 0;
  }
  if (size > kMaxQueueFileSize) {
    SetAsideOversizeFile(file, size, kRealm);
    MarkLoadError(msg);
    return 0;
  }
  char fixed[kQueueDataSize];
  std::unique_ptr<char, GWfreeDeleter> heap;
  char* buffer = fixed;
  if (static_cast<uint64_t>(size) >= sizeof fixed) {
    heap.reset(static_cast<char*>(GWmalloc(static_cast<size_t>(size) + 16)));
    if (!heap) {
      DebugLog(kRealm, "Error %u from ReadFile", static_cast<unsigned>(kErrNoSystemResources));
      MarkLoadError(msg);
      return 0;
    }
    buffer = heap.get();
  }
  size_t total = 0;
  int error = 0;
  if (!atStart && SeekShared(file, 0, 0) != 0) {
    DebugLog(kRealm, "Error %u from ReadFile", static_cast<unsigned>(kErrOther));
    MarkLoadError(msg);
    return 0;
  }
  while (total < static_cast<size_t>(size)) {
    size_t done = 0;
    if (!ReadFileWithRetry(file, buffer + total, static_cast<size_t>(size) - total, &done,
                           &error)) {
      DebugLog(kRealm, "Error %u from ReadFile", static_cast<unsigned>(error));
      MarkLoadError(msg);
      return 0;
    }
    if (done == 0) break;  // the file got shorter since its size was taken
    total += done;
  }
  buffer[total] = '\0';
  return ParseQueueFileText(buffer, msg);
}

void ParseTimeStamp(const char* text, LocalTime& time) {
  time = LocalTime();
  int digits = 0;
  while (digits < 14 && text[digits] >= '0' && text[digits] <= '9') ++digits;
  if (digits < 14) {
    time.year = 2000;
    time.month = 1;
    time.day = 1;
    return;
  }
  auto number = [text](int from, int count) {
    uint16_t value = 0;
    for (int i = from; i < from + count; ++i)
      value = static_cast<uint16_t>(value * 10 + (text[i] - '0'));
    return value;
  };
  time.year = number(0, 4);
  time.month = number(4, 2);
  time.day = number(6, 2);
  time.hour = number(8, 2);
  time.minute = number(10, 2);
  time.second = number(12, 2);
}

void FormatTimeStamp(const LocalTime& t, char* buffer) {
  snprintf(buffer, 15, "%04u%02u%02u%02u%02u%02u", t.year % 10000u, t.month % 100u, t.day % 100u,
           t.hour % 100u, t.minute % 100u, t.second % 100u);
}

void FormatTimeStamp(char* buffer) {
  FormatTimeStamp(GetLocalTimeNow(), buffer);
}

char* CutAtControlChar(char* text, char* cut) {
  while (static_cast<unsigned char>(*text) >= 0x20) ++text;
  *cut = *text;
  *text = '\0';
  return text;
}

char* CutAtLineEnd(char* text, char* cut) {
  while (*text && *text != '\r' && *text != '\n') ++text;
  *cut = *text;
  *text = '\0';
  return text;
}

void AppendQueueKey(std::string& text, std::string_view key, std::string_view value) {
  text.append(key);
  text += '=';
  for (char c : value) {
    if (c == '\r') {
      text += "\\r";
    } else if (c == '\n') {
      text += "\\n";
    } else if (static_cast<unsigned char>(c) < 0x20) {
      text += ' ';  // would end the line for the parser and start a new key
    } else {
      text += c;
    }
  }
  text += "\r\n";
}

void AppendQueueData(std::string& text, std::string_view data) {
  AppendQueueKey(text, "Data", data);
  if (!NeedsDataExact(data)) return;
  std::string doubled;
  doubled.reserve(data.size() + 8);
  for (char c : data) {
    if (c == '\\') doubled += '\\';
    doubled += c;
  }
  AppendQueueKey(text, kDataExactKey, doubled);
}

std::string BuildQueueFileText(const SmsQueueMessage& msg, const char* header) {
  std::string text;
  text.reserve(256 + strnlen(msg.Data, sizeof msg.Data) * 2);
  text += header;
  text += "\r\n";
  AppendTextKey(text, "PhoneNumber", FieldText(msg.PhoneNumber));
  AppendTextKey(text, "Sender", FieldText(msg.Sender));
  const std::string_view data = FieldText(msg.Data);
  if (!data.empty()) AppendQueueData(text, data);
  AppendTextKey(text, "UDH", FieldText(msg.UDH));
  char number[8];
  snprintf(number, sizeof number, "%02X", msg.pid);
  AppendQueueKey(text, "pid", number);
  snprintf(number, sizeof number, "%02X", msg.dcs);
  AppendQueueKey(text, "dcs", number);
  AppendQueueKey(text, "Binary", msg.Binary ? "1" : "0");
  const struct {
    const char* key;
    uint32_t bit;
  } flags[] = {
      {"ReplyRequested", kFlagReplyRequested}, {"ReceiptRequested", kFlagReceiptRequested},
      {"ReceiptDelivered", kFlagDelivered},    {"ReceiptIntransit", kFlagIntransit},
      {"ReceiptFailed", kFlagFailed},          {"NonDelReceiptRequested", kFlagNonDeliveryReceipt},
  };
  for (const auto& f : flags) {
    if (msg.MessageFlags & f.bit) AppendQueueKey(text, f.key, "Yes");
  }
  AppendTextKey(text, "ReceiptMessageId", FieldText(msg.ReceiptMessageId));
  AppendTextKey(text, "SubmittedBy", FieldText(msg.SubmittedBy));
  AppendTextKey(text, "SubmitUser", FieldText(msg.SubmitUser));
  AppendTextKey(text, "ServiceType", FieldText(msg.ServiceType));
  AppendTextKey(text, "RouteToLocalUser", FieldText(msg.RouteToLocalUser));
  AppendTextKey(text, "SMPPOptions", FieldText(msg.SMPPOptions));
  AppendTextKey(text, "SMSCRoute", FieldText(msg.SMSCRoute));
  AppendTextKey(text, "ModemName", FieldText(msg.ModemName));
  AppendTextKey(text, "ReceivedSMSC", FieldText(msg.ReceivedSMSC));
  AppendTextKey(text, "Validity", FieldText(msg.Validity));
  AppendTextKey(text, "BillingInfo", FieldText(msg.BillingInfo));
  AppendTextKey(text, "AcctInfo", FieldText(msg.AcctInfo));
  return text;
}

size_t FindErrorDetailOffset(std::string_view text) {
  const size_t n = text.size();
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  auto lineEnd = [&](size_t i) {
    while (i < n && s[i] >= 0x20) ++i;
    return i;
  };
  auto skipBlanks = [&](size_t i) {
    while (i < n && s[i] >= 0x01 && s[i] <= 0x20) ++i;
    return i;
  };
  auto isDetailHeader = [&](size_t i) {
    return n - i >= kErrorDetailLength &&
           strncasecmp(text.data() + i, kErrorDetailHeader, kErrorDetailLength) == 0;
  };
  auto isOwnHeader = [&](size_t i) {
    return (n - i >= 5 && strncasecmp(text.data() + i, kSmsSectionHeader, 5) == 0) ||
           (n - i >= 8 && strncasecmp(text.data() + i, kSmsInSectionHeader, 8) == 0);
  };
  // A retry section counts only after the file's own section header, as
  // the parser reads it; one that stands before the header is left alone,
  // also when some other section stands before it: cutting there would
  // take the message with it.
  int seenSection = 0;
  size_t orphanDetail = n;
  for (size_t i = skipBlanks(0); i < n && s[i] != 0; i = skipBlanks(lineEnd(i))) {
    if (s[i] != '[') continue;
    if (!isDetailHeader(i)) {
      if (isOwnHeader(i)) seenSection = 1;
    } else if (seenSection) {
      return i;
    } else if (orphanDetail == n) {
      orphanDetail = i;
    }
  }
  return seenSection ? n : orphanDetail;
}

namespace {

// The whole of a queue file through the handle held on it, from offset 0.
// 0 when a read failed or the file is above kMaxQueueFileSize (set aside
// untouched, see there).
int ReadHeldQueueFile(SharedFile& file, const char* caller, std::string& text) {
  const int64_t size = SizeShared(file);
  if (size < 0) return 0;
  if (size > kMaxQueueFileSize) {
    SetAsideOversizeFile(file, size, caller);
    return 0;
  }
  if (SeekShared(file, 0, 0) != 0) return 0;
  text.assign(static_cast<size_t>(size), '\0');
  size_t total = 0;
  while (total < text.size()) {
    size_t done = 0;
    if (!ReadFileWithRetry(file, text.data() + total, text.size() - total, &done)) return 0;
    if (done == 0) break;
    total += done;
  }
  text.resize(total);
  return 1;
}

}  // namespace

int CutErrorDetail(SharedFile& file) {
  std::string text;
  if (!ReadHeldQueueFile(file, "CutErrorDetail", text)) return 0;
  const size_t cut = FindErrorDetailOffset(text);
  if (cut == text.size()) return 1;
  time_t created = 0, modified = 0;
  const int haveTimes = GetFileTimes(file.Path(), created, modified);
  const int result = TruncateShared(file, static_cast<int64_t>(cut));
  if (haveTimes) SetFileTimes(file.Path(), created);
  return result;
}

int RewriteErrorDetail(SharedFile& file, uint32_t retryCount, const char* linkName,
                       const char* errorText) {
  // The age limit counts from the file's creation, which this platform
  // knows only as the modification time: the rewrite puts it back.
  std::string text;
  if (!ReadHeldQueueFile(file, "RewriteErrorDetail", text)) return 0;
  time_t created = 0, modified = 0;
  const int haveTimes = GetFileTimes(file.Path(), created, modified);

  const size_t cut = FindErrorDetailOffset(text);
  std::string block;
  // A last key line without its line end would swallow the header.
  if (cut == text.size() && cut > 0 && text.back() != '\n' && text.back() != '\r') block = "\r\n";
  block += kErrorDetailHeader;
  block += "\r\n";
  AppendQueueKey(block, "RetryCount", std::to_string(retryCount));
  char stamp[16];
  FormatTimeStamp(stamp);
  AppendQueueKey(block, "LastRetryTime", stamp);
  if (linkName) {
    std::string info = errorText && *errorText ? errorText : "ERROR";
    info += " -- ";
    info += linkName;
    AppendQueueKey(block, "LastErrorInfo", info);
  }
  size_t done = 0;
  if (SeekShared(file, static_cast<int64_t>(cut), 0) != static_cast<int64_t>(cut)) return 0;
  int result = WriteFileWithRetry(file, block.data(), block.size(), &done);
  if (result) result = TruncateShared(file, static_cast<int64_t>(cut + block.size()));
  if (haveTimes) SetFileTimes(file.Path(), created);
  return result;
}

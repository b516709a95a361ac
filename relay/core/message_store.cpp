// The message store's names and records (message_store.h).
#include "relay/core/message_store.h"

#include <cctype>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "core/base/debug_log.h"
#include "core/base/library_binding.h"
#include "core/base/relay_host.h"
#include "core/base/settings_keys.h"
#include "core/base/text_utils.h"
#include "core/base/time_utils.h"
#include "core/queue/alerts.h"
#include "core/queue/mms_store.h"
#include "core/queue/queue_dirs.h"
#include "core/queue/queue_file.h"
#include "outside/halden/halden.h"
#include "platform/clock.h"
#include "platform/file_names.h"
#include "relay/core/addressing.h"
#include "relay/core/outbound_routing.h"
#include "relay/core/relay_accounting.h"
#include "relay/core/relay_files.h"
#include "relay/core/relay_logs.h"
#include "relay/core/relay_quotas.h"
#include "relay/core/relay_random.h"
#include "relay/core/relay_settings.h"

namespace {

// A stored message's record keeps its message-wide values in [Message] and one line per recipient
// in the other two sections, under the key RecordKey makes of the address. A web copy has a single
// recipient, so its status is the key `Status` of [Message] instead.
constexpr char kMessageSection[] = "Message";
constexpr char kStatusSection[] = "Recipient Status";
constexpr char kVersionSection[] = "Recipient MMS Version";
// Both info writers add this key only while the record has none, so writing a record's info again
// keeps the first time and does not make the message look younger to GetStoredRecordCreated.
constexpr char kCreatedKey[] = "Created";

// The pending-to-delivered step reads and then writes; this keeps two
// retrieval threads from both seeing "Pending".  Only the relay writes
// records, so a process-wide lock is enough.
std::mutex gDeliveredMutex;

bool IsNamePart(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '+';
}

// Letters, digits and "-_.+" in parts separated by "/" (a "\" is read as
// "/"); no empty part, no part made of dots only.  Result "" when unsafe.
std::string SafeRelativeName(std::string_view name) {
  std::string out;
  std::string part;
  auto endPart = [&]() {
    // The dots test stops ".." from climbing out of the directory the name is later joined to;
    // ".a" still passes. The empty test catches a leading or doubled slash: "a\b" becomes "a/b",
    // while "a//b" and "a/../b" are refused whole.
    if (part.empty() || part.find_first_not_of('.') == std::string::npos) return false;
    if (!out.empty()) out += '/';
    out += part;
    part.clear();
    return true;
  };
  for (char c : name) {
    if (c == '/' || c == '\\') {
      if (!endPart()) return "";
    } else if (IsNamePart(c)) {
      part += c;
    } else {
      return "";
    }
  }
  // The last part has no slash after it, so it is closed here. An empty name and a name ending in
  // "/" fail at this point.
  if (!endPart()) return "";
  return out;
}

// A value as one INI line holds it: control characters become blanks.
std::string RecordValue(std::string_view value) {
  std::string out(value);
  // Each byte is replaced one for one, so "a\r\nb" becomes "a", two blanks and "b", and a value
  // cannot start a line of its own. The mail writers use this for header values for the same
  // reason. Bytes from 0x80 up stay; without the cast a signed char would make them negative and
  // blank them.
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
  return out;
}

// `limit` is the longest value wanted and the buffer has one byte more. An empty path, which is
// what a refused name turns into, reads as "" without a file being opened. Callers treat "" as "no
// such key", so a missing and an empty value mean the same to them.
std::string ReadKey(const std::string& path, const char* section, const std::string& key,
                    unsigned limit) {
  if (path.empty()) return "";
  std::string buffer(limit + 1, '\0');
  unsigned n =
      IniFileGetProfileString(path.c_str(), section, key.c_str(), "", buffer.data(), limit + 1);
  buffer.resize(n);
  return buffer;
}

// Result 1 when written, 0 for an empty path or key or a failed write. The value is cleaned here
// but the key is not, so an address has to come through RecordKey first.
int WriteKey(const std::string& path, const char* section, const std::string& key,
             std::string_view value) {
  if (path.empty() || key.empty()) return 0;
  return IniFileWriteRecordBatch(path.c_str(), {ProfileEdit{section, key, RecordValue(value)}}) !=
         0;
}

// Keys of one record gathered and written together: one open, one
// rewrite and one flush of the record for all of them, not one per key.
struct RecordEdits {
  std::vector<ProfileEdit> edits;
  int ok = 1;  // 0 once a key could not be written

  // An empty key fails the batch's result but not the batch: with the recipients "" and "+1555",
  // the second line is still written and Write then gives 0.
  void Add(const char* section, const std::string& key, std::string_view value) {
    if (key.empty()) {
      ok = 0;
      return;
    }
    edits.push_back(ProfileEdit{section, key, RecordValue(value)});
  }
  // Result 1 when every key was written.
  int Write(const std::string& path) const {
    if (path.empty()) return 0;
    // With nothing gathered the record is not opened, and the result is 1 unless a key was
    // refused.
    if (edits.empty()) return ok;
    return IniFileWriteRecordBatch(path.c_str(), edits) != 0 && ok ? 1 : 0;
  }
};

// A page of a web view stands for the message it shows: the view of a
// named template is "<store>-<tag>" and its first page may take any
// extension (web_views.h), so "yyyymmdd/hh/XXXXXXXX" followed by "-" or
// "." and no further "/" is that stored message.  Part files, one level
// below, keep their own names.
void CutToStoredMessage(std::string& name) {
  // The bounds test sits inside the loop, so a name that is too short simply fails. The cast is
  // needed because isdigit and isxdigit are undefined for negative values.
  const auto digits = [&](size_t from, size_t count, int (*test)(int)) {
    for (size_t i = from; i < from + count; ++i)
      if (i >= name.size() || !test(static_cast<unsigned char>(name[i]))) return false;
    return true;
  };
  constexpr size_t kLeaf = 12;  // "yyyymmdd/hh/"
  // More than 20 characters means that name[20], the one after the eight hex digits, can be read.
  // "yyyymmdd/hh/0A1B2C3D-big.htm" is cut to its first 20 characters. "yyyymmdd/hh/0A1B2C3D/a.gif"
  // has "/" at that place and stays, and the search for a further "/" keeps "0A1B2C3D-big/a.gif"
  // whole too.
  if (name.size() <= kLeaf + 8 || !digits(0, 8, isdigit) || name[8] != '/' ||
      !digits(9, 2, isdigit) || name[11] != '/' || !digits(kLeaf, 8, isxdigit) ||
      (name[kLeaf + 8] != '-' && name[kLeaf + 8] != '.') ||
      name.find('/', kLeaf) != std::string::npos)
    return;
  name.resize(kLeaf + 8);
}

// Turns a requested name into a store name in a fixed order: leading slashes go, then one known
// extension, then the characters are checked, and last a page name is cut to its message. The cut
// comes last because it expects "/" as the only separator. A refused name comes out as "".
std::string CleanName(std::string_view name, bool withHtm) {
  while (!name.empty() && (name.front() == '/' || name.front() == '\\')) name.remove_prefix(1);
  for (const char* ext : {".mms", ".wml", ".htm"}) {
    if (!withHtm && ext[1] == 'h') continue;
    // The name must be longer than the extension, so ".mms" alone is not emptied. Only one
    // extension is taken off: "x.mms.wml" becomes "x.mms".
    if (name.size() > 4 && EqualsNoCase(name.substr(name.size() - 4), ext)) {
      name.remove_suffix(4);
      break;
    }
  }
  std::string clean = SafeRelativeName(name);
  if (withHtm) CutToStoredMessage(clean);
  return clean;
}

}  // namespace

std::string CleanStoredMessageName(std::string_view name, bool withHtm) {
  return CleanName(name, withHtm);
}

// "" means the name was refused, and the readers and writers below take it as "no record". With
// `withHtm` the name of a view's page leads to the record of the message it shows.
std::string GetStoredMessageRecordPath(std::string_view name, bool withHtm) {
  std::string clean = CleanName(name, withHtm);
  if (clean.empty()) return "";
  return StoreFilePath(clean, kStoredRecordExtension);
}

namespace {

// True only for exactly `count` characters that all pass. The loop reads them as unsigned char, so
// bytes from 0x80 up reach `test` as positive numbers.
bool AllOf(std::string_view text, size_t count, int (*test)(int)) {
  if (text.size() != count) return false;
  for (unsigned char c : text)
    if (test(c) == 0) return false;
  return true;
}

int IsDecimalDigit(int c) {
  return c >= '0' && c <= '9' ? 1 : 0;
}

// The extensions a web view page is written with.
bool IsPageExtension(std::string_view extension) {
  for (const char* page : {"WML", "HTM", "HTML", "XHTML"})
    if (EqualsNoCase(extension, page)) return true;
  return false;
}

// Files of the store that belong to its own bookkeeping, never to a view.
bool IsStoreOwnExtension(std::string_view extension) {
  // Asked only for files in a part directory. Beside the message these extensions need no test, as
  // they are neither "MMS" nor a page extension and so give kNone.
  for (const char* own : {"INI", "LCK", "RTY", "HDR", "TMP"})
    if (EqualsNoCase(extension, own)) return true;
  return false;
}

}  // namespace

// Sorts a path by its shape alone, without looking at the disk. After the eight hex digits, ".MMS"
// is the message, "-big.htm" a page and "-big/a.gif" a part, while "-big.MMS" and "/x.INI" are
// kNone. `messageName` stays empty for kNone and for the index, which belongs to no message.
StoreFileKind GetStoreFileKind(std::string_view relative, std::string& messageName) {
  messageName.clear();
  if (EqualsNoCase(relative, "index.htm")) return StoreFileKind::kIndex;
  // "yyyymmdd/hh/" and then the message's leaf.
  if (relative.size() < 12 || relative[8] != '/' || relative[11] != '/' ||
      !AllOf(relative.substr(0, 8), 8, IsDecimalDigit) ||
      !AllOf(relative.substr(9, 2), 2, IsDecimalDigit)) {
    return StoreFileKind::kNone;
  }
  const std::string_view leaf = relative.substr(12);
  // Nine characters at least, so that `rest` is not empty and rest[0] can be read. The bare name
  // of a part directory, "0A1B2C3D", is therefore kNone.
  if (leaf.size() < 9 || !AllOf(leaf.substr(0, 8), 8, IsHexDigit)) return StoreFileKind::kNone;
  std::string_view rest = leaf.substr(8);
  // The view of a named template: "-<tag>" after the store name, the tag
  // in letters, digits and "_" (web_views.h); its page and parts follow.
  bool namedView = false;
  if (rest[0] == '-') {
    size_t end = 1;
    while (end < rest.size() &&
           (std::isalnum(static_cast<unsigned char>(rest[end])) != 0 || rest[end] == '_'))
      ++end;
    // Refuses an empty tag ("-.htm") and a tag with nothing after it ("-big"). The second test
    // also keeps rest[0] readable once the tag is removed.
    if (end == 1 || end == rest.size()) return StoreFileKind::kNone;
    rest.remove_prefix(end);
    namedView = true;
  }
  StoreFileKind kind = StoreFileKind::kNone;
  if (rest[0] == '.') {
    // The extension is everything after the first dot, so "0A1B2C3D.x.HTM" is compared as "x.HTM"
    // and is no page.
    const std::string_view extension = rest.substr(1);
    if (EqualsNoCase(extension, "MMS")) {
      if (!namedView) kind = StoreFileKind::kMessage;
    } else if (IsPageExtension(extension)) {
      kind = StoreFileKind::kPage;
    }
  } else if (rest[0] == '/') {
    const std::string_view file = rest.substr(1);
    // The last dot decides here: "a.ini.gif" is a part, "a.gif.INI" is not. A leading dot, an
    // empty name and a deeper path are refused as well, so a part lies exactly one level below its
    // message.
    const size_t dot = file.rfind('.');
    if (!file.empty() && file[0] != '.' && file.find('/') == std::string_view::npos &&
        (dot == std::string_view::npos || !IsStoreOwnExtension(file.substr(dot + 1)))) {
      kind = StoreFileKind::kPart;
    }
  }
  // The 20 characters are "yyyymmdd/hh/" and the eight hex digits. A template's tag is left off,
  // so pages and parts of a named view give the message they were made from.
  if (kind != StoreFileKind::kNone) messageName = std::string(relative.substr(0, 20));
  return kind;
}

int CreateStoredMessageName(std::string& name) {
  // The clock is read once, so the hour directory and the names tried in it agree even when the
  // hour turns during the loop. `name` is set only with result 1; 0 means that the directory could
  // not be made or that 1000 random names were all taken.
  const LocalTime now = GetClockLocalTime();
  const std::string hour = GetMMSDataDir() + StoreHourName(now) + "/";
  if (CreateDirectoriesShared(hour) == 0) return 0;
  for (int attempt = 0; attempt < 1000; ++attempt) {
    std::string candidate = StoreMessageName(now, NextRandom());
    // Every file a message of this name could have, in one look at the
    // hour's directory.  The stored file itself is also never linked over
    // one that took its name since (WriteStoredMessage).
    const std::string leaf = candidate.substr(candidate.rfind('/') + 1);
    if (AnyEntryExists(hour, {leaf + kStoredRecordExtension, leaf + kStoredMessageExtension,
                              leaf + kLinkPageExtension, leaf}))
      continue;
    name = candidate;
    return 1;
  }
  return 0;
}

// Writes an address so that it can stand as an INI key: "a b%c" becomes "a%20b%25c". Escaping "%"
// itself is what lets the housekeeping's RecipientOfKey turn the key back into the address. Every
// read and write of a recipient's line must use this form, or it misses the line.
std::string RecordKey(std::string_view recipient) {
  std::string out;
  out.reserve(recipient.size());
  for (unsigned char c : recipient) {
    if (c <= 0x20 || c == 0x7F || c == '=' || c == '%' || c == '[' || c == ']' || c == ';') {
      out += '%';
      out += HexDigitChar(c >> 4);
      out += HexDigitChar(c & 15);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

int WriteStoredMessageInfo(std::string_view name, std::string_view sender, std::string_view subject,
                           std::string_view originalMessageId, std::string_view senderApplicId,
                           std::string_view recipApplicId, bool deliveryReport,
                           const std::vector<std::string>* pending) {
  const std::string path = GetStoredMessageRecordPath(name);
  if (path.empty()) return 0;
  // Everything is gathered first and written in one batch at the end, the pending lines included.
  // A null `pending` leaves the recipients' status lines as they are.
  RecordEdits record;
  record.Add(kMessageSection, "Sender", WithoutRoutingSuffix(sender));
  record.Add(kMessageSection, "Subject", subject);
  record.Add(kMessageSection, "DeliveryNotification", deliveryReport ? "Yes" : "No");
  // The record's age for the housekeeping: a rewrite of the record moves
  // its file times, and not every file system keeps a birth time.
  if (ReadKey(path, kMessageSection, kCreatedKey, 20).empty()) {
    const LocalTime now = GetClockLocalTime();
    record.Add(kMessageSection, kCreatedKey,
               FormatTimeStamp14(now.year, now.month, now.day, now.hour, now.minute, now.second));
  }
  if (!originalMessageId.empty())
    record.Add(kMessageSection, "OriginalMessageID", originalMessageId);
  if (!senderApplicId.empty()) record.Add(kMessageSection, "SenderApplicID", senderApplicId);
  if (!recipApplicId.empty()) record.Add(kMessageSection, "RecipApplicID", recipApplicId);
  if (pending != nullptr)
    for (const std::string& recipient : *pending)
      record.Add(kStatusSection, RecordKey(recipient), kRecipientPending);
  return record.Write(path);
}

// Replaces whatever status the line had. A recipient already delivered becomes pending again, and
// the next fetch then counts as a first one.
int SetRecipientPending(std::string_view name, std::string_view recipient) {
  return WriteKey(GetStoredMessageRecordPath(name), kStatusSection, RecordKey(recipient),
                  kRecipientPending);
}

// Gives "" for a refused name as well as for a recipient the record does not list;
// SendWebViewReply relies on this to turn away strangers.
std::string GetRecipientStatus(std::string_view name, std::string_view recipient) {
  return ReadKey(GetStoredMessageRecordPath(name, true), kStatusSection, RecordKey(recipient),
                 2047);
}

// Two wordings count as delivered: plain "Delivered" and the one SetRecipientDelivered writes. The
// housekeeping asks here too before it re-sends, converts, reports or expires, so a new wording
// has to be added here.
bool IsDeliveredStatus(std::string_view status) {
  return EqualsNoCase(status, "Delivered") || EqualsNoCase(status, kRecipientDelivered);
}

// Result 1 when this call moved the recipient to delivered, 0 when that had happened before, -1
// when there is no such record or recipient or the write failed. MarkMessageRetrieved sends its
// report only on 1.
int SetRecipientDelivered(std::string_view name, std::string_view recipient) {
  const std::string path = GetStoredMessageRecordPath(name, true);
  if (path.empty() || recipient.empty() || !IsRegularFile(ResolvePath(path))) return -1;
  const std::string key = RecordKey(recipient);
  // Held from the read to the end of the write. Of two threads fetching for the same recipient,
  // the one that comes second reads the delivered status and gets 0, so the report goes out once.
  std::lock_guard<std::mutex> hold(gDeliveredMutex);
  std::string status = ReadKey(path, kStatusSection, key, 2047);
  if (status.empty()) return -1;
  if (IsDeliveredStatus(status)) return 0;
  return WriteKey(path, kStatusSection, key, kRecipientDelivered) ? 1 : -1;
}

// Compares the exact text, so an unknown recipient or a missing record, both read as "", also
// count as no longer pending. The arguments are in the reverse order of GetRecipientStatus.
bool IsRecipientNoLongerPending(std::string_view recipient, std::string_view name) {
  return GetRecipientStatus(name, recipient) != kRecipientPending;
}

uint8_t GetRecipientMmsVersion(std::string_view name, std::string_view recipient) {
  std::string version =
      ReadKey(GetStoredMessageRecordPath(name, true), kVersionSection, RecordKey(recipient), 15);
  // No line for the recipient gives 0x90, the same as "1.0"; "1.2" is the third of the table and
  // gives 0x92. A line with any other text takes the configured default instead.
  if (version.empty()) return 0x90;
  static constexpr const char* kVersions[] = {"1.0", "1.1", "1.2", "1.3"};
  for (uint8_t i = 0; i < 4; ++i)
    if (EqualsNoCase(version, kVersions[i])) return static_cast<uint8_t>(0x90 + i);
  return gRelaySettings.defaultMMSVersion;
}

std::string GetStoredMessageValue(std::string_view name, const char* key, unsigned limit) {
  return ReadKey(GetStoredMessageRecordPath(name, true), kMessageSection, key, limit);
}

std::string GetOriginalMessageID(std::string_view messageId) {
  // The id is a store name, "@" and this relay's host name, parted at the last "@". An id of
  // another host gives "" without any record being read.
  size_t at = messageId.rfind('@');
  if (at == std::string_view::npos) return "";
  if (!EqualsNoCase(messageId.substr(at + 1), GetRelayHostName())) return "";
  return GetStoredMessageValue(messageId.substr(0, at), "OriginalMessageID", 249);
}

int AppendNotificationSections(std::string_view name, const NotificationLine* lines, size_t count) {
  const std::string path = GetStoredMessageRecordPath(name);
  if (path.empty()) return 0;
  RecordEdits record;
  for (size_t i = 0; i < count; ++i) {
    // A line without a section is skipped and does not count as an error. When no line is left,
    // the result is still 1 and the record is not touched.
    if (!lines[i].section) continue;
    record.Add(lines[i].section, RecordKey(lines[i].recipient), lines[i].value);
  }
  return record.Write(path);
}

// Code 123456 gives "34/56/" from its last four digits, and recipient "+15550123" adds its last
// six characters, so the name is "34/56/550123".
std::string MakeWebCopyName(uint32_t accessCode, std::string_view recipient) {
  std::string_view tail = recipient.size() > 6 ? recipient.substr(recipient.size() - 6) : recipient;
  std::string safeTail;
  // Dots are replaced as well, so the tail cannot be made of dots only or end in something
  // CleanName takes for an extension. The "_" for an empty recipient avoids an empty last part,
  // which would be refused.
  for (char c : tail) safeTail += (IsNamePart(c) && c != '.') ? c : '_';
  if (safeTail.empty()) safeTail = "_";
  char head[16];
  std::snprintf(head, sizeof head, "%02u/%02u/", (accessCode / 100) % 100u, accessCode % 100u);
  return head + safeTail;
}

// Web copies live under a directory of their own, not in the message store, but their names pass
// the same cleaning. The ".htm" name of a copy leads to its record.
std::string GetWebCopyRecordPath(std::string_view name) {
  std::string clean = CleanName(name, true);
  if (clean.empty()) return "";
  return GetMmsSmsDataDir() + clean + ".INI";
}

int WriteWebMessageInfo(std::string_view name, std::string_view sender, std::string_view recipient,
                        std::string_view subject, std::string_view originalMessageId,
                        bool deliveryReport) {
  const std::string path = GetWebCopyRecordPath(name);
  if (path.empty()) return 0;
  // The two numbered directories are made on first use. The result is not looked at; the caller
  // gets that of the record's write.
  CreateDirectoriesShared(path.substr(0, path.rfind('/') + 1));
  RecordEdits record;
  record.Add(kMessageSection, "Sender", WithoutRoutingSuffix(sender));
  record.Add(kMessageSection, "Recipient", WithoutRoutingSuffix(recipient));
  // Set at every call, so writing the info again makes a delivered copy pending once more.
  record.Add(kMessageSection, "Status", kRecipientPending);
  record.Add(kMessageSection, "Subject", subject);
  record.Add(kMessageSection, "DeliveryNotification", deliveryReport ? "Yes" : "No");
  // The record's age for the housekeeping: a rewrite of the record moves
  // its file times, and not every file system keeps a birth time.
  if (ReadKey(path, kMessageSection, kCreatedKey, 20).empty()) {
    const LocalTime now = GetClockLocalTime();
    record.Add(kMessageSection, kCreatedKey,
               FormatTimeStamp14(now.year, now.month, now.day, now.hour, now.minute, now.second));
  }
  if (!originalMessageId.empty())
    record.Add(kMessageSection, "OriginalMessageID", originalMessageId);
  return record.Write(path);
}

int SetWebCopyDelivered(std::string_view name) {
  const std::string path = GetWebCopyRecordPath(name);
  if (path.empty() || !IsRegularFile(ResolvePath(path))) return -1;
  // The same lock as for stored messages, held over the read and the write, so one of two
  // simultaneous fetches gets 1 and the other 0. As there, -1 means no record, no status or a
  // failed write.
  std::lock_guard<std::mutex> hold(gDeliveredMutex);
  std::string status = ReadKey(path, kMessageSection, "Status", 2047);
  if (status.empty()) return -1;
  if (EqualsNoCase(status, kWebCopyDelivered)) return 0;
  return WriteKey(path, kMessageSection, "Status", kWebCopyDelivered) ? 1 : -1;
}

std::string FormatTimeStamp14(int year, int month, int day, int hour, int minute, int second) {
  LocalTime time;
  time.year = static_cast<uint16_t>(year);
  time.month = static_cast<uint16_t>(month);
  time.day = static_cast<uint16_t>(day);
  time.hour = static_cast<uint16_t>(hour);
  time.minute = static_cast<uint16_t>(minute);
  time.second = static_cast<uint16_t>(second);
  // Fourteen digits and the terminator fit in the 16 bytes.
  char text[16];
  FormatTimeStamp(time, text);
  return text;
}

time_t GetStoredRecordCreated(const std::string& recordPath) {
  const std::string stamp = ReadKey(recordPath, kMessageSection, kCreatedKey, 20);
  // Text after the first 14 digits is ignored. A shorter stamp, or one FromLocalTime cannot turn
  // into a time, falls through to the file's own time from the directory listing.
  if (stamp.size() >= 14 && AllOf(std::string_view(stamp).substr(0, 14), 14, IsDecimalDigit)) {
    LocalTime time;
    ParseTimeStamp(stamp.substr(0, 14).c_str(), time);
    const time_t t = FromLocalTime(time);
    if (t != -1) return t;
  }
  std::vector<FoundFile> found;
  const size_t slash = recordPath.rfind('/');
  // -1 means that the age is unknown. The housekeeping's OlderThanMinutes is false for it and
  // RetryRecord leaves the record alone, so such a record is not converted, reported or re-sent on
  // account of its age.
  if (slash == std::string::npos) return -1;
  FindFiles(recordPath.substr(0, slash + 1), recordPath.substr(slash + 1), found,
            FindDetail::kSizesAndTimes);
  if (found.empty() || found[0].isDirectory) return -1;
  return found[0].created;
}

int64_t DaysSinceEpoch(int year, int month, int day) {
  // Howard Hinnant's days_from_civil.
  const int64_t y = static_cast<int64_t>(year) - (month <= 2 ? 1 : 0);
  // Division in C++ rounds toward zero, so negative years are shifted by 399 first; that keeps
  // `yoe` within 0 to 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t mp = (month + 9) % 12;
  // (153 * mp + 2) / 5 is the number of days before the month, counted from March: 0 for March, 31
  // for April, 61 for May. The day is added unchecked, so one past the month's end runs on into
  // the next month.
  const int64_t doy = (153 * mp + 2) / 5 + day - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

namespace {

std::string MailDomain() {
  std::string domain = GetDomainName();
  if (domain.empty()) domain = ReadRelayHostName("");
  if (domain.empty()) domain = "unknown";
  return domain.substr(0, 99);
}

// An "@" anywhere makes an e-mail address. This one test decides the directory of a report,
// whether it carries "X-MIREL-RCPT-TO", and whether the relay's domain is added to "To:".
bool IsEMail(std::string_view address) {
  return address.find('@') != std::string_view::npos;
}

// Where a report or reply to `sender` goes: "MIRELOUT" for e-mail, unless
// Daltry knows the original id as having come in over a connection;
// "MIRELIN" for everything else.
std::string MailDirectoryFor(std::string_view sender, const std::string& originalId) {
  bool out = IsEMail(sender);
  if (out && !originalId.empty()) {
    const DaltryLibrary* daltry = GetDaltryLibrary();
    // Without the library or this function the lookup is skipped and e-mail stays with "MIRELOUT".
    // `route` starts empty, so only a route that was really filled in moves the mail to "MIRELIN".
    if (daltry && daltry->sqlMMSLocalIDGet) {
      char originalSender[256] = "";
      char route[256] = "";
      if (daltry->sqlMMSLocalIDGet(originalId.c_str(), originalSender, route) && route[0] != '\0')
        out = false;
    }
  }
  std::string dir = out ? GetMirelOutDirectory() : GetMirelInDirectory();
  CreateDirectoriesShared(dir);
  return dir;
}

// The "To:" line's address: e-mail and application senders as they are,
// handsets at the relay's domain.
std::string ToAddress(std::string_view sender) {
  if (IsEMail(sender) || FindTextNoCase(sender, kRouteVaspPrefix) != std::string_view::npos)
    return std::string(sender);
  return std::string(sender) + "@" + MailDomain();
}

// Writes `text` as a new ".RFC" file in `dir`, committed whole.  Result
// its path, "" when it could not be written.
std::string WriteMailFile(const std::string& dir, const std::string& text) {
  // Only result 1 counts as written; whatever the call left in `path` otherwise is dropped, so
  // callers can test for "".
  std::string path;
  return WriteRandomNameFile(path, dir, "RFC", text) == 1 ? path : "";
}

// The delivery report of a fetched message, and its accounting.
void SendDeliveryReport(const std::string& sender, std::string_view recipient,
                        const std::string& subject, const std::string& originalId,
                        const std::string& senderApplicId, const std::string& recipApplicId,
                        const char* request) {
  // The routing callback works on a copy. A handset is then addressed with what `routed` holds
  // afterwards, while the directory and the e-mail tests go by the sender as the record has it.
  std::string routed = sender;
  MMSRoutingCallback(recipient, routed, "", "", 0);
  std::string rejection;
  // Asked before anything is written, so a refused report leaves no file, no log line and no
  // accounting entry.
  if (!MMSAccountingPreAuth("MMSDeliveryReport", recipient, routed, 1, 0, "", request, rejection)) {
    DebugLog("MarkMessageRetrieved", "delivery report refused: %s", rejection.c_str());
    return;
  }
  const std::string dir = MailDirectoryFor(sender, originalId);
  const bool toMailOut = dir == GetMirelOutDirectory();
  std::string mail =
      "X-Mms-3GPP-MMS-Version: 5.3.0\r\nX-Mms-Message-Type: MM4_delivery_report.REQ\r\n";
  if (!IsEMail(sender)) mail += "X-MIREL-RCPT-TO: " + RecordValue(routed) + "\r\n";
  mail += "To: " + RecordValue(ToAddress(IsEMail(sender) ? sender : routed)) + "\r\n";
  if (!originalId.empty()) mail += "X-Mms-Message-ID: \"" + RecordValue(originalId) + "\"\r\n";
  mail +=
      "X-Mms-MM-Status-Code: retrieved\r\nX-Mms-Status: retrieved\r\nX-MIREL-Auth-User: "
      "localsystem\r\n";
  if (!senderApplicId.empty()) mail += "X-Mms-Applic-ID: " + RecordValue(senderApplicId) + "\r\n";
  if (!recipApplicId.empty())
    mail += "X-Mms-Reply-Applic-ID: " + RecordValue(recipApplicId) + "\r\n";
  mail += "Date: " + FormatRFC822Date() + "\r\n";
  std::string systemUser = ReadMirelKey("SystemUser1", "", 100);
  if (systemUser.empty()) systemUser = "system-user";
  mail += "Sender: " + systemUser + "@" + GetDomainName() + "\r\n";
  mail += "From: " + RecordValue(recipient) + "\r\n";
  // The second line break ends the headers. What follows is body text, where a line break does no
  // harm, so the recipient and subject go in there without RecordValue.
  mail += "Subject: Delivered: " + RecordValue(subject) + "\r\n\r\n";
  mail += "The MMS message that you sent to \"" + std::string(recipient) + "\" with subject \"" +
          subject + "\" was delivered to the recipient's mobile phone on " + FormatLongDate() +
          " @ " + FormatShortTime();
  const std::string path = WriteMailFile(dir, mail);
  // The log line and the accounting below stand for a report that exists as a file, so neither is
  // made when the write failed.
  if (path.empty()) return;
  if (toMailOut)
    WriteRelayLog("MMSIN-DeliveryReport", "", recipient, routed, originalId,
                  path.substr(path.rfind('/') + 1), mail.size());
  std::string connection;
  const std::string_view suffix = RoutingSuffixOf(routed);
  // Only a suffix with the VASP prefix names a connection; for other senders the accounting gets
  // an empty one.
  if (StartsWithNoCase(suffix, kRouteVaspPrefix)) connection = std::string(suffix.substr(11));
  MMSAccountingCallback("MMSDeliveryReport", recipient, WithoutRoutingSuffix(routed), originalId, 0,
                        connection, "", request);
}

// Keeps the extension, unlike CleanName, because MarkMessageRetrieved wants the size of the very
// file that was fetched.
std::string FileOfName(std::string_view name) {
  while (!name.empty() && (name.front() == '/' || name.front() == '\\')) name.remove_prefix(1);
  std::string safe = SafeRelativeName(name);
  return safe.empty() ? "" : GetMMSDataDir() + safe;
}

}  // namespace

void MarkMessageRetrieved(std::string_view name, std::string_view recipient, std::string& sender,
                          const char* request) {
  const std::string file = FileOfName(name);
  const int64_t fileSize = file.empty() ? -1 : GetFileSizeByName(ResolvePath(file));
  // A refused name, a missing file and an empty one all count as size 0.
  const uint32_t size = fileSize > 0 ? static_cast<uint32_t>(fileSize) : 0;
  const std::string bare = CleanName(name, true);
  const std::string path = GetStoredMessageRecordPath(name, true);
  sender.clear();
  if (!recipient.empty() && !path.empty() && IsRegularFile(ResolvePath(path))) {
    sender = GetStoredMessageValue(bare, "Sender", 249);
    // The three results part ways here: 0 ends the call, so a repeated fetch is not accounted
    // again; 1 is accounted and may be reported; -1 goes on to the last line, which accounts the
    // fetch without a sender. `sender` is already filled for the caller in all three cases.
    const int moved = SetRecipientDelivered(bare, recipient);
    if (moved == 0) return;  // fetched before: nothing more
    if (moved == 1) {
      const bool wanted =
          EqualsNoCase(GetStoredMessageValue(bare, "DeliveryNotification", 10), "Yes");
      const std::string originalId = GetStoredMessageValue(bare, "OriginalMessageID", 249);
      AddRelayCounter(kRelayCounterRetrieved, 1);
      MMSAccountingCallback("MMSRetrieve", sender, recipient, bare, size, "", "", request);
      // Tested after the counter and the accounting, so the fetch is recorded even when no report
      // is wanted or the relay has reports switched off.
      if (sender.empty() || !gRelaySettings.enableDeliveryNotification || !wanted) return;
      SendDeliveryReport(sender, recipient, GetStoredMessageValue(bare, "Subject", 249), originalId,
                         GetStoredMessageValue(bare, "SenderApplicID", 99),
                         GetStoredMessageValue(bare, "RecipApplicID", 99), request);
      return;
    }
  }
  // Reached with no recipient, with no record, or when the recipient could not be moved to
  // delivered. Such a fetch raises no counter and sends no report.
  MMSAccountingCallback("MMSRetrieve", "", recipient, bare, size, "", "", request);
}

void MarkWebMessageRetrieved(std::string_view name, std::string& recipient, std::string& sender) {
  const std::string path = GetWebCopyRecordPath(name);
  recipient.clear();
  sender.clear();
  const std::string clean = CleanName(name, true);
  if (path.empty() || !IsRegularFile(ResolvePath(path))) {
    MMSAccountingCallback("MMSRetrieve", "", "", clean, 0, "", "", nullptr);
    return;
  }
  // The recipient comes from the record, as the caller has only the copy's name. Both values are
  // filled before the status is tested, so a repeated fetch returns them too.
  recipient = ReadKey(path, kMessageSection, "Recipient", 249);
  sender = ReadKey(path, kMessageSection, "Sender", 249);
  const int moved = SetWebCopyDelivered(name);
  if (moved == 0) return;
  if (moved < 0) {
    MMSAccountingCallback("MMSRetrieve", "", recipient, clean, 0, "", "", nullptr);
    return;
  }
  MMSAccountingCallback("MMSRetrieve", sender, recipient, clean, 0, "", "", nullptr);
  const bool wanted =
      EqualsNoCase(ReadKey(path, kMessageSection, "DeliveryNotification", 10), "Yes");
  if (sender.empty() || !gRelaySettings.enableDeliveryNotification || !wanted) return;
  // The application ids are empty because WriteWebMessageInfo stores none in a web copy's record.
  SendDeliveryReport(sender, recipient, ReadKey(path, kMessageSection, "Subject", 249),
                     ReadKey(path, kMessageSection, "OriginalMessageID", 249), "", "", nullptr);
}

bool SendWebViewReply(std::string_view name, std::string_view recipient, std::string_view text) {
  const std::string bare = CleanName(name, true);
  const std::string path = GetStoredMessageRecordPath(name, true);
  if (path.empty() || !IsRegularFile(ResolvePath(path))) return false;
  // Any status will do, pending or delivered; what counts is that the record lists this recipient.
  // Someone not listed cannot reply in the message's name.
  if (GetRecipientStatus(bare, recipient).empty()) return false;
  const std::string sender = GetStoredMessageValue(bare, "Sender", 249);
  if (sender.empty()) return false;
  // Quota and accounting both have to agree before the mail is written, so a refusal by either
  // leaves no file behind.
  if (!CheckMmsAccountQuota(sender, 1, true, nullptr)) return false;
  std::string rejection;
  const std::string from = std::string(recipient) + kRouteLocal;
  if (!MMSAccountingPreAuth("MMSEMail", from, sender, 1, static_cast<uint32_t>(text.size()), "",
                            nullptr, rejection)) {
    return false;
  }
  // No original id is given, so the library is not asked and the sender's address alone picks the
  // directory.
  const std::string dir = MailDirectoryFor(sender, "");
  std::string mail;
  if (!IsEMail(sender)) mail += "X-MIREL-RCPT-TO: " + RecordValue(sender) + "\r\n";
  mail += "To: " + RecordValue(ToAddress(sender)) + "\r\n";
  mail += "From: " + RecordValue(from) + "\r\n";
  mail += "Subject: RE: " + RecordValue(GetStoredMessageValue(bare, "Subject", 249)) + "\r\n\r\n";
  // The text follows the blank line that ends the headers, so it keeps its line breaks. The result
  // is true only once the mail file is written.
  mail += std::string(text);
  return !WriteMailFile(dir, mail).empty();
}

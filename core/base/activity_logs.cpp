// The daily outbound, inbound and web activity logs and the per-account
// logs.  A line is built before any lock.  A daily log's line goes out in
// one write under its log's lock held shared, so writers never wait for
// each other (the kernel keeps each write whole); the lock is taken
// exclusively only to open the file of a new day, which waits for the
// writes in flight and so loses none of them.  The per-account logs, which
// another process appends to as well, are written the same way through
// handles that append (see below).
#include "core/base/activity_logs.h"

#include <strings.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string_view>
#include <unordered_map>

#include "core/base/base_settings.h"
#include "core/base/data_dirs.h"
#include "core/base/debug_log.h"
#include "core/base/file_retry.h"
#include "core/base/internal_account.h"
#include "core/base/sms_charsets.h"
#include "core/base/text_utils.h"
#include "outside/halden/halden.h"
#include "platform/shared_append.h"
#include "platform/shared_file.h"
#include "platform/threads.h"

namespace {

constexpr const char* kOutLogPrefix = "SMSOUT-";
constexpr const char* kInLogPrefix = "SMSIN-";
constexpr const char* kWebLogPrefix = "SMSWEB-";
constexpr const char* kUserLogPrefix = "SMS-";
constexpr const char* kLogExtension = ".LOG";
// The MMS relay's own account keeps no activity log.
constexpr size_t kUserLogLimit = 2048;  // bytes for the details and for the whole line
constexpr uint32_t kUserLogOpenTimeoutMs = 120000;
constexpr size_t kConvertedTextSize = 3 * kMaxUnpackedSeptets + 1;

std::string_view Given(const char* text) {
  return text ? std::string_view(text) : std::string_view();
}

// One event is one line: line breaks in any value are written as "\r" and
// "\n", and in a quoted text the quote as "\"".
std::string Escaped(std::string_view text, bool quoted = false) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\r')
      out += "\\r";
    else if (c == '\n')
      out += "\\n";
    else if (c == '"' && quoted)
      out += "\\\"";
    else
      out += c;
  }
  return out;
}

std::string TimeStamp(const LocalTime& t) {
  char stamp[80];
  std::snprintf(stamp, sizeof stamp, "%u-%02u-%02u %02u:%02u:%02u", t.year, t.month, t.day, t.hour,
                t.minute, t.second);
  return stamp;
}

std::string DatedName(const char* prefix, const LocalTime& t) {
  char name[64];
  std::snprintf(name, sizeof name, "%s%04u%02u%02u%s", prefix, t.year, t.month, t.day,
                kLogExtension);
  return name;
}

void AddItem(std::string& details, std::string_view item) {
  if (!details.empty()) details += ';';
  details += item;
}

void AddNamedItem(std::string& details, const char* name, const char* value) {
  if (Given(value).empty()) return;
  AddItem(details, std::string(name) + "=" + Escaped(value));
}

void AddHexItem(std::string& details, const char* name, int value) {
  if ((value & 0xFF) == 0) return;
  char item[16];
  std::snprintf(item, sizeof item, "%s=%X", name, static_cast<unsigned>(value & 0xFF));
  AddItem(details, item);
}

// The message-details items of the outbound and inbound logs.  Binary data
// in the GSM 7-bit or UCS-2 alphabet is shown as its text.
void AddMessageDetails(std::string& details, int binary, int pid, int dcs, const char* udh,
                       const char* data) {
  if (gBaseSettings.excludeSmsDetailsFromLog) return;
  std::string_view header = Given(udh);
  std::string text;
  bool asText = !binary;
  if (binary && !Given(data).empty()) {
    std::string converted(kConvertedTextSize, '\0');
    int length = -1;
    if (IsGsmAlphabetDcs(dcs & 0xFF))
      length = HexSeptetsToUtf8(data, converted.data(), converted.size(),
                                static_cast<int>(header.size() / 2 % 7));
    else if (IsUcs2Dcs(dcs & 0xFF))
      length = Ucs2HexToUtf8(data, converted.data(), converted.size());
    if (length >= 0) {
      converted.resize(static_cast<size_t>(length));
      text = std::move(converted);
      asText = true;
    }
  } else if (!binary) {
    text = Given(data);
  }
  if (binary && !asText) AddItem(details, "Binary=1");
  AddHexItem(details, "PID", pid);
  AddHexItem(details, "DCS", dcs);
  AddNamedItem(details, "UDH", udh);
  if (Given(data).empty()) return;
  if (asText)
    AddItem(details, "Text=\"" + Escaped(text, true) + "\"");
  else
    AddItem(details, "Data=" + Escaped(data));
}

std::string BuildLine(const LocalTime& t, std::initializer_list<const char*> fields,
                      const std::string& details) {
  std::string line = TimeStamp(t);
  for (const char* field : fields) {
    line += ',';
    line += Escaped(Given(field));
  }
  if (!details.empty()) line += "," + details;
  line += "\r\n";
  return line;
}

// --- The three daily logs ------------------------------------------------------

struct DailyLog {
  explicit DailyLog(const char* p) : prefix(p) {}
  const char* prefix;
  // Shared by the writers of lines, exclusive to whoever opens or closes
  // the file; `file` and `day` change only under it exclusively.
  std::shared_mutex lock;
  SharedFile file;
  int day = -1;  // day of the month of the open file
};

DailyLog gOutLog(kOutLogPrefix);
DailyLog gInLog(kInLogPrefix);
DailyLog gWebLog(kWebLogPrefix);

// Opens the file of the day `t` in place of the open one.  Caller holds the
// lock exclusively.  Only this gateway writes the file; readers may look in.
void OpenDailyLogFor(DailyLog& log, const LocalTime& t) {
  log.file.Close();
  log.day = t.day;
  if (OpenShared(HaldenDirectory(GetLogDirectory) + DatedName(log.prefix, t),
                 kAccessRead | kAccessWrite, kShareRead, Disposition::kOpenAlways, log.file))
    SeekShared(log.file, 0, 2);
}

int OpenDailyLog(DailyLog& log) {
  std::unique_lock<std::shared_mutex> lock(log.lock);
  if (!log.file.IsOpen()) OpenDailyLogFor(log, GetClockLocalTime());
  return log.file.IsOpen() ? 1 : 0;
}

void CloseDailyLog(DailyLog& log) {
  std::unique_lock<std::shared_mutex> lock(log.lock);
  log.file.Close();
  log.day = -1;
}

// Writes the line when the open file is the one of day `t`.  Result -1
// when it is not (the caller opens it), 0 when a write failed with `*done`
// bytes out (the caller goes on with the rest), 1 when the line went out.
int AppendDailyLine(DailyLog& log, const std::string& line, const LocalTime& t, bool flush,
                    size_t* done) {
  std::shared_lock<std::shared_mutex> lock(log.lock);
  if (t.day != log.day || !log.file.IsOpen()) return -1;
  const int written = AppendShared(log.file, line.data(), line.size(), done);
  if (written && flush) FlushShared(log.file);
  return written;
}

// `built` is the time in the line; the outbound log files a line by it, the
// other two by the time of writing.
bool WriteDailyLog(DailyLog& log, const std::string& line, const LocalTime* built, bool flush) {
  LocalTime t = built ? *built : GetClockLocalTime();
  size_t done = 0;
  int written = AppendDailyLine(log, line, t, flush, &done);
  if (written <= 0) {
    // A new day, a file not open, or a failed write: alone with the file,
    // which a failed write then retries while resources are short.
    std::unique_lock<std::shared_mutex> lock(log.lock);
    if (written < 0) {
      done = 0;
      if (!built) t = GetClockLocalTime();
      // A file that could not be opened is tried again with the next line
      // rather than losing the rest of the day.  A line of another day than
      // the open file's (built before midnight, written after) reopens its
      // own day's file, as every line goes to the file of its day.
      if (t.day != log.day || !log.file.IsOpen()) OpenDailyLogFor(log, t);
    }
    written = 0;
    if (log.file.IsOpen()) {
      size_t rest = 0;
      written = WriteFileWithRetry(log.file, line.data() + done, line.size() - done, &rest) != 0 &&
                done + rest == line.size();
      if (flush) FlushShared(log.file);
    }
  }
  if (gBaseSettings.debug) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  }
  return written > 0;
}

// --- Per-account logs ----------------------------------------------------------
//
// The relay appends to the same files from another process (or another
// gateway on the same volume), so they are opened sharing reading and
// writing and switched to appending: each line is one write that the kernel
// puts at the end of the file as it stands, whoever wrote last, with no seek
// and no lock between the processes.  Within this process the open files
// are kept by path under a reader-writer lock held shared across a write and
// exclusively only to add or drop a file, so writers of one account or of
// many never wait for one another.

// Files kept open at once; a new day's file or one more account beyond
// this drops the files of earlier days, then all.
constexpr size_t kMaxOpenUserLogs = 64;

struct UserLogs {
  std::shared_mutex lock;
  // By the path lowercased: the directories are found ignoring case.
  std::unordered_map<std::string, std::unique_ptr<SharedFile>> open;
};

UserLogs gUserLogs;

std::string LowerPath(const std::string& path) {
  std::string key = path;
  for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return key;
}

// Writes one line through the file.  Result as AppendShared (a failed
// write goes on with the rest while resources are short).
int WriteUserLine(SharedFile& file, const std::string& line) {
  size_t done = 0;
  if (AppendShared(file, line.data(), line.size(), &done)) return 1;
  size_t rest = 0;
  return WriteFileWithRetry(file, line.data() + done, line.size() - done, &rest) != 0 &&
                 done + rest == line.size()
             ? 1
             : 0;
}

// Writes the line through the kept file of `key`.  Result -1 when no file is
// kept for it, else as WriteUserLine.
int AppendUserLine(const std::string& key, const std::string& line) {
  std::shared_lock<std::shared_mutex> hold(gUserLogs.lock);
  auto found = gUserLogs.open.find(key);
  if (found == gUserLogs.open.end()) return -1;
  return WriteUserLine(*found->second, line);
}

// Keeps `file` as the one of `key` unless another thread kept one first,
// and writes the line through the kept one before another thread can drop
// it again.
int KeepUserLogAndAppend(const std::string& key, const std::string& datedName, SharedFile file,
                         const std::string& line) {
  std::unique_lock<std::shared_mutex> hold(gUserLogs.lock);
  auto found = gUserLogs.open.find(key);
  if (found == gUserLogs.open.end()) {
    if (gUserLogs.open.size() >= kMaxOpenUserLogs) {
      const std::string today = LowerPath(datedName);
      std::erase_if(gUserLogs.open,
                    [&today](const auto& entry) { return !entry.first.ends_with(today); });
      if (gUserLogs.open.size() >= kMaxOpenUserLogs) gUserLogs.open.clear();
    }
    found = gUserLogs.open.emplace(key, std::make_unique<SharedFile>(std::move(file))).first;
  }
  return WriteUserLine(*found->second, line);
}

}  // namespace

void WriteOutLog(const char* fileName, const char* submittedBy, const char* recipient,
                 const char* result, int binary, int pid, int dcs, const char* udh,
                 const char* data, const char* submitUser, const char* smscMsgId,
                 const char* sender) {
  if (gBaseSettings.disableOutLog) return;
  LocalTime now = GetClockLocalTime();
  std::string details;
  AddNamedItem(details, "SubmitUser", submitUser);
  AddNamedItem(details, "Sender", sender);
  AddNamedItem(details, "SMSCMsgId", smscMsgId);
  AddMessageDetails(details, binary, pid, dcs, udh, data);
  std::string line = BuildLine(now, {fileName, submittedBy, recipient, result}, details);
  WriteDailyLog(gOutLog, line, &now, gBaseSettings.flushOutLog != 0);
}

int WriteInLog(const char* sender, const char* linkName, const char* recipient, int binary, int pid,
               int dcs, const char* udh, const char* data, const char* receiptMsgId,
               const char* receiptMsgIdOrig) {
  if (gBaseSettings.disableInLog) return 1;
  LocalTime now = GetClockLocalTime();
  std::string details;
  AddMessageDetails(details, binary, pid, dcs, udh, data);
  AddNamedItem(details, "Recip", recipient);
  AddNamedItem(details, "SMSCReceiptMsgId", receiptMsgId);
  AddNamedItem(details, "SMSCReceiptMsgIdOrig", receiptMsgIdOrig);
  return WriteDailyLog(gInLog, BuildLine(now, {sender, linkName}, details), nullptr, false) ? 1 : 0;
}

void WriteWebLog(const char* clientAddress, const char* account, const char* recipient,
                 const char* kind) {
  if (gBaseSettings.disableWebLog) return;
  std::string line = BuildLine(GetClockLocalTime(), {clientAddress, account, recipient, kind}, "");
  WriteDailyLog(gWebLog, line, nullptr, false);
}

void WriteUserLog(const char* account, const char* event, const char* recipient, const char* origin,
                  const char* queueFileName, const char* kind, int binary, int pid, int dcs,
                  const char* udh, const char* data, const char* sender) {
  std::string_view name = Given(account);
  if (gBaseSettings.disableUserLog || name.empty() || strcasecmp(account, kLocalSystemAccount) == 0)
    return;
  // Empty for an account name that would step outside the accounts directory.
  std::string dir = GetUserLogDir(account);
  if (dir.empty()) {
    DebugLog("WriteUserLog", "Account name '%s' cannot name a log directory", account);
    return;
  }
  LocalTime now = GetClockLocalTime();
  const std::string datedName = DatedName(kUserLogPrefix, now);
  const std::string path = dir + datedName;

  std::string details;
  AddNamedItem(details, "Sender", sender);
  if (!gBaseSettings.excludeSmsDetailsFromLog) {
    if (binary) AddItem(details, "Binary=1");
    AddHexItem(details, "PID", pid);
    AddHexItem(details, "DCS", dcs);
    AddNamedItem(details, "UDH", udh);
    AddNamedItem(details, binary ? "Data" : "Text", data);
  }
  details.resize(CutUtf8(details, kUserLogLimit - 1).size());
  std::string line =
      BuildLine(now, {account, event, recipient, origin, queueFileName, kind}, details);
  line.resize(line.size() - 2);
  line.resize(CutUtf8(line, kUserLogLimit - 3).size());
  line += "\r\n";

  const std::string key = LowerPath(path);
  if (AppendUserLine(key, line) >= 0) return;
  // Opened without the lock: the open may wait for another program.
  SharedFile file = CreateFileWithRetry(path, kAccessRead | kAccessWrite, kShareRead | kShareWrite,
                                        Disposition::kOpenAlways, kUserLogOpenTimeoutMs);
  if (!file.IsOpen()) return;
  if (SetAppending(file) == 0) {
    DebugLog("WriteUserLog", "Cannot append to %s", path.c_str());
    return;
  }
  KeepUserLogAndAppend(key, datedName, std::move(file), line);
}

int OpenOutLog() {
  return OpenDailyLog(gOutLog);
}
int OpenInLog() {
  return OpenDailyLog(gInLog);
}
int OpenWebLog() {
  return OpenDailyLog(gWebLog);
}
void CloseOutLog() {
  CloseDailyLog(gOutLog);
}
void CloseInLog() {
  CloseDailyLog(gInLog);
}
void CloseWebLog() {
  CloseDailyLog(gWebLog);
}

void CloseUserLog() {
  std::unique_lock<std::shared_mutex> hold(gUserLogs.lock);
  gUserLogs.open.clear();
}

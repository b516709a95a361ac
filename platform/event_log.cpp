// The event log on Linux: syslog for the machine's administrators, and
// "EVENTLOG.TXT" for the configuration program, which lists and clears the
// entries the way it did with the Windows application log.
#include "platform/event_log.h"

#include <fcntl.h>
#include <sys/file.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "platform/clock.h"
#include "platform/file_names.h"

namespace {

// Keeps a log of one escaped text line per event and mirrors new events to syslog. An append
// builds the line in memory, then writes it under an exclusive lock; a reader copies the whole
// file under a shared lock and parses it after letting go. Escaping leaves no raw TAB or LF inside
// a field, so lines split at LF and fields at the first three tabs. Each call opens its own
// descriptor, so the file lock also holds between threads of one process.
std::atomic<int> gSyslogOn{1};
std::mutex gSyslogMutex;  // openlog's ident is process-wide

// A descriptor of the log file that holds a whole-file lock while it lives.
struct LockedLogFile {
  LockedLogFile(const std::string& path, int flags, int lockKind) {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, 0660);
    if (fd < 0) {
      error = errno;
      return;
    }
    // Waits until the lock is granted; a signal can interrupt the wait, which is then simply
    // repeated.
    while (::flock(fd, lockKind) != 0) {
      if (errno != EINTR) {
        // Saved before the close, which may change errno.
        error = errno;
        ::close(fd);
        fd = -1;
        return;
      }
    }
  }
  ~LockedLogFile() {
    if (fd >= 0) ::close(fd);  // closing releases the flock
  }
  // A copy would close the same descriptor twice and drop the lock early.
  LockedLogFile(const LockedLogFile&) = delete;
  LockedLogFile& operator=(const LockedLogFile&) = delete;
  int fd = -1;
  int error = 0;  // errno of the failed open or lock
};

std::string LogFilePath(const std::string& directory) {
  std::string dir = directory;
  if (!dir.empty() && dir.back() != '/') dir += '/';
  // An existing file whose name differs only in case is used instead of making a second one.
  return ResolvePath(dir + kEventLogFileName);
}

void AppendEscaped(std::string& out, std::string_view text) {
  for (char c : text) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += c;
    }
  }
}

// One pass from left to right, so an escaped backslash followed by "n" gives a backslash and "n",
// not LF. A lone backslash at the end is kept.
std::string Unescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 == text.size()) {
      out += text[i];
      continue;
    }
    char next = text[++i];
    switch (next) {
      case 'r':
        out += '\r';
        break;
      case 'n':
        out += '\n';
        break;
      case 't':
        out += '\t';
        break;
      default:
        out += next;  // "\\" and anything unexpected
    }
  }
  return out;
}

// A short write goes on from where it stopped; empty data counts as written.
int WriteAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return 0;
    done += static_cast<size_t>(n);
  }
  return 1;
}

void WriteSyslog(std::string_view source, int type, std::string_view text) {
  if (!gSyslogOn.load()) return;
  int priority = type == kEventTypeError     ? LOG_ERR
                 : type == kEventTypeWarning ? LOG_WARNING
                                             : LOG_INFO;
  // Copied because a string_view need not end in NUL, which the syslog calls need.
  std::string ident(source);
  std::string message(text);
  std::lock_guard<std::mutex> lock(gSyslogMutex);
  // openlog may keep the pointer rather than the text, so ident must outlive closelog and no other
  // thread may come between.
  openlog(ident.c_str(), LOG_PID, LOG_DAEMON);
  // The fixed "%s" keeps percent signs in the text from being read as formats.
  syslog(priority, "%s", message.c_str());
  closelog();
}

// "YYYY-MM-DD HH:MM:SS" TAB type TAB source TAB text.
int ParseLine(std::string_view line, EventLogRecord& record) {
  size_t tab1 = line.find('\t');
  if (tab1 == std::string_view::npos) return 0;
  size_t tab2 = line.find('\t', tab1 + 1);
  if (tab2 == std::string_view::npos) return 0;
  size_t tab3 = line.find('\t', tab2 + 1);
  if (tab3 == std::string_view::npos) return 0;
  std::string stamp(line.substr(0, tab1));
  LocalTime t;
  unsigned y, mo, d, h, mi, s;
  if (std::sscanf(stamp.c_str(), "%u-%u-%u %u:%u:%u", &y, &mo, &d, &h, &mi, &s) != 6) return 0;
  t.year = static_cast<uint16_t>(y);
  t.month = static_cast<uint16_t>(mo);
  t.day = static_cast<uint16_t>(d);
  t.hour = static_cast<uint16_t>(h);
  t.minute = static_cast<uint16_t>(mi);
  t.second = static_cast<uint16_t>(s);
  time_t when = FromLocalTime(t);
  if (when == -1) return 0;
  std::string typeText(line.substr(tab1 + 1, tab2 - tab1 - 1));
  char* end = nullptr;
  long type = std::strtol(typeText.c_str(), &end, 10);
  // strtol stops at the first non-digit, so "1x" is refused; an empty field would also end at NUL
  // and needs its own test.
  if (typeText.empty() || *end != '\0') return 0;
  record.timeGenerated = when;
  record.type = static_cast<int>(type);
  record.source = Unescape(line.substr(tab2 + 1, tab3 - tab2 - 1));
  record.text = Unescape(line.substr(tab3 + 1));
  return 1;
}

}  // namespace

void EnableEventLogSyslog(int on) {
  gSyslogOn = on ? 1 : 0;
}

int ReportEventLogEntry(const std::string& directory, std::string_view source, int type,
                        std::string_view text) {
  // Comes first, so the event reaches syslog even when the file cannot be written.
  WriteSyslog(source, type, text);

  LocalTime now = GetLocalTimeNow();
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%04u-%02u-%02u %02u:%02u:%02u\t%d\t", now.year, now.month,
                now.day, now.hour, now.minute, now.second, type);
  std::string line = stamp;
  AppendEscaped(line, source);
  line += '\t';
  AppendEscaped(line, text);
  line += '\n';

  CreateDirectoriesShared(directory);
  // With O_APPEND each write lands at the current end, so after a clear the next entry starts at
  // offset 0.
  LockedLogFile file(LogFilePath(directory), O_WRONLY | O_CREAT | O_APPEND, LOCK_EX);
  if (file.fd < 0) return 0;
  return WriteAll(file.fd, line);
}

int ReadEventLogEntries(const std::string& directory, uint32_t fromRecord,
                        std::vector<EventLogRecord>& out) {
  out.clear();
  std::string content;
  {
    LockedLogFile file(LogFilePath(directory), O_RDONLY, LOCK_SH);
    if (file.fd < 0) return file.error == ENOENT ? 0 : -1;
    char buffer[65536];
    for (;;) {
      ssize_t n = ::read(file.fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      // Nothing has been put in `out` yet, so it is still empty here.
      if (n < 0) return -1;
      if (n == 0) break;
      content.append(buffer, static_cast<size_t>(n));
    }
  }
  uint32_t number = 0;
  size_t start = 0;
  while (start < content.size()) {
    size_t end = content.find('\n', start);
    // A line still being written by another process has no LF yet.
    if (end == std::string::npos) break;
    // Counted before parsing: with three lines and the second unreadable, the records are 1 and 3,
    // and fromRecord 2 returns only record 3.
    ++number;
    EventLogRecord record;
    if (number >= fromRecord &&
        ParseLine(std::string_view(content).substr(start, end - start), record)) {
      record.recordNumber = number;
      out.push_back(std::move(record));
    }
    start = end + 1;
  }
  return static_cast<int>(out.size());
}

int ClearEventLog(const std::string& directory) {
  std::string path = LogFilePath(directory);
  if (!PathExists(path)) return 1;
  LockedLogFile file(path, O_WRONLY, LOCK_EX);
  if (file.fd < 0) return 0;
  // Truncating keeps the same file, so a process waiting for its lock still appends to the right
  // one; numbering restarts at 1.
  return ::ftruncate(file.fd, 0) == 0 ? 1 : 0;
}

// The monthly message-id index (see mm7_message_ids.h).
#include "relay/core/mm7_message_ids.h"

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <vector>

#include "core/base/text_utils.h"
#include "outside/ardent/ardent.h"
#include "platform/clock.h"
#include "platform/file_names.h"
#include "platform/shared_file.h"
#include "relay/core/relay_files.h"
#include "relay/core/relay_logs.h"

namespace {

// Keeps pairs of message ids in one keyed index file per month, so that the id a far side gave can
// be turned back into the relay's own. An addition picks the file by the local clock, makes it
// when none is there and inserts one fixed-size record; a lookup tries the current month, then the
// one before. The only state kept between calls is the month of the last addition, which decides
// when old files are deleted. Two separate helpers write ids in a restricted character set and
// read them back.
constexpr char kTag[] = "FindMM7MessageIDTracking";
constexpr char kAddTag[] = "AddMM7MessageIDTracking";
constexpr size_t kLocalIdOffset = 256;
constexpr int kRecordSize = static_cast<int>(kIndexRecordSize);
constexpr int kKeySize = static_cast<int>(kIndexKeySize);
// The files whose presence says an index exists though it would not open.
constexpr const char* kPresenceExtensions[] = {".DTA", ".D2A", ".D2I"};

// The month of the last addition (year * 100 + month), 0 before the first.
std::atomic<unsigned> gLastAddedMonth{0};

struct Month {
  unsigned year;
  unsigned month;
};

Month ThisMonth() {
  const LocalTime now = GetClockLocalTime();
  return {now.year, now.month};
}

// January steps back into the year before: {2025, 1} gives {2024, 12}.
Month MonthBefore(Month m) {
  return m.month == 1 ? Month{m.year - 1, 12} : Month{m.year, m.month - 1};
}

// The remainders hold the name at eight characters, the length IsMonthlyIndexName tests: {2025, 3}
// gives "ID202503".
std::string BaseName(Month m) {
  char base[32];
  std::snprintf(base, sizeof base, "ID%04u%02u", m.year % 10000u, m.month % 100u);
  return base;
}

std::string IndexDirectory() {
  return GetVaspConfigDir() + "VASPOUT/";
}

// An index that does not open counts as "not found", and `localId` is written only on a hit, so
// the caller can go on to another month with it unchanged.
bool FindInMonth(const std::string& directory, Month m, const std::string& key,
                 std::string& localId) {
  unsigned char handle[kArdentHandleSize] = {};
  if (IndexFileOpen((directory + BaseName(m)).c_str(), handle, kHaldenRead) == 0) return false;
  unsigned char record[kIndexRecordSize] = {};
  const bool found = IndexFileFindRecord(handle, key.c_str(), record) != 0;
  IndexFileClose(handle);
  if (!found) return false;
  const char* own = reinterpret_cast<const char*>(record) + kLocalIdOffset;
  localId.assign(own, strnlen(own, kIndexRecordSize - kLocalIdOffset - 1));
  return true;
}

// "ID" and six digits: a monthly index of this Part's naming.
bool IsMonthlyIndexName(std::string_view name) {
  if (name.size() < 8 || (name[0] != 'I' && name[0] != 'i') || (name[1] != 'D' && name[1] != 'd'))
    return false;
  for (size_t i = 2; i < 8; ++i)
    if (std::isdigit(static_cast<unsigned char>(name[i])) == 0) return false;
  return true;
}

// Deletes the indexes older than last month.
void DeleteOldIndexes(const std::string& directory, Month now) {
  // Names are compared as prefixes, so each file of the two kept months stays whatever its
  // extension: in January 2025 those are "ID202501" and "ID202412".
  const std::string keep[] = {BaseName(now), BaseName(MonthBefore(now))};
  std::vector<FoundFile> found;
  FindFiles(directory, "ID*.DT?", found);
  for (const FoundFile& f : found) {
    if (f.isDirectory || !IsMonthlyIndexName(f.name)) continue;
    if (StartsWithNoCase(f.name, keep[0]) != 0 || StartsWithNoCase(f.name, keep[1]) != 0) continue;
    RelayDebugLog(kAddTag, "Deleting old index %s", f.name.c_str());
    DeleteSharedFile(directory + f.name);
  }
}

}  // namespace

int AddMM7MessageIDTracking(std::string_view remoteId, std::string_view localId) {
  if (remoteId.empty() || localId.empty() || remoteId.size() > kIndexKeySize ||
      localId.size() > kIndexKeySize)
    return 0;
  const Month now = ThisMonth();
  const std::string directory = IndexDirectory();
  const unsigned stamp = now.year * 100 + now.month;
  // The exchange lets one caller per month and process do the deleting; others see the new stamp
  // at once and go on without waiting. As the stamp starts at 0, the first addition after a start
  // cleans up too.
  if (gLastAddedMonth.exchange(stamp) != stamp) DeleteOldIndexes(directory, now);
  CreateDirectoriesShared(directory);

  const std::string base = directory + BaseName(now);
  unsigned char handle[kArdentHandleSize] = {};
  if (IndexFileOpen(base.c_str(), handle, kHaldenReadWrite) == 0) {
    // A failed open does not prove that the index is absent. If one of its files is there, the
    // addition gives up instead of creating an index over it.
    for (const char* extension : kPresenceExtensions) {
      if (IsRegularFile(base + extension) != 0) {
        RelayDebugLog(kAddTag, "Index %s exists but cannot be opened", base.c_str());
        return 0;
      }
    }
    if (IndexFileCreate(base.c_str(), kRecordSize, kKeySize, handle) == 0) return 0;
    IndexFileClose(handle);
    if (IndexFileOpen(base.c_str(), handle, kHaldenReadWrite) == 0) return 0;
  }
  // The copies below write no terminator; the zero fill ends each shorter id, and the strnlen in
  // FindInMonth relies on that.
  unsigned char record[kIndexRecordSize] = {};
  std::memcpy(record, remoteId.data(), remoteId.size());
  std::memcpy(record + kLocalIdOffset, localId.data(), localId.size());
  const int stored = IndexFileInsertRecord(handle, record);
  IndexFileClose(handle);
  return stored != 0 ? 1 : 0;
}

bool FindMM7MessageIDTracking(std::string_view remoteId, std::string& localId) {
  // The copy is taken before anything is written to `localId`, which may be the very string
  // `remoteId` views.
  const std::string key(remoteId);
  WriteRelayDebugLog(kTag, key.c_str());
  if (key.empty() || key.size() > kIndexKeySize) return false;
  const std::string directory = IndexDirectory();
  CreateDirectoriesShared(directory);
  const Month now = ThisMonth();
  bool found = FindInMonth(directory, now, key, localId);
  if (!found) found = FindInMonth(directory, MonthBefore(now), key, localId);
  if (found) WriteRelayDebugLog(kTag, localId.c_str());
  return found;
}

std::string EscapeIDChars(std::string_view id) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(id.size());
  for (char c : id) {
    if (std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '.' || c == '-' || c == '_' ||
        c == ':') {
      out += c;
      continue;
    }
    // The unsigned value keeps bytes from 0x80 up from giving a negative table index. "/" is 0x2F,
    // so "a/b" becomes "a-x2Fx-b".
    const auto byte = static_cast<unsigned char>(c);
    out += "-x";
    out += kHex[byte >> 4];
    out += kHex[byte & 0xF];
    out += "x-";
  }
  return out;
}

std::string UnescapeIDChars(std::string_view id) {
  std::string out;
  out.reserve(id.size());
  for (size_t p = 0; p < id.size();) {
    // Only a complete six-character group is decoded, with hexadecimal digits of either case;
    // anything else, such as a cut "-x4", is copied as it stands. The length test comes first
    // because it guards the indexing after it.
    if (p + 6 <= id.size() && id[p] == '-' && id[p + 1] == 'x' &&
        std::isxdigit(static_cast<unsigned char>(id[p + 2])) != 0 &&
        std::isxdigit(static_cast<unsigned char>(id[p + 3])) != 0 && id[p + 4] == 'x' &&
        id[p + 5] == '-') {
      out += static_cast<char>(HexDigitValue(id[p + 2]) * 16 + HexDigitValue(id[p + 3]));
      p += 6;
      continue;
    }
    out += id[p++];
  }
  return out;
}

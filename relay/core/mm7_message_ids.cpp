// The look-up of the monthly message-id index (see mm7_message_ids.h).
#include "relay/core/mm7_message_ids.h"

#include <cstdio>
#include <cstring>

#include "outside/ardent/ardent.h"
#include "platform/clock.h"
#include "platform/file_names.h"
#include "relay/core/relay_files.h"
#include "relay/core/relay_logs.h"

namespace {

constexpr char kTag[] = "FindMM7MessageIDTracking";
constexpr size_t kLocalIdOffset = 256;

bool FindInMonth(const std::string& directory, unsigned year, unsigned month,
                 const std::string& key, std::string& localId) {
  char base[32];
  std::snprintf(base, sizeof base, "ID%04u%02u", year % 10000u, month % 100u);
  unsigned char handle[kArdentHandleSize] = {};
  if (IndexFileOpen((directory + base).c_str(), handle, kHaldenRead) == 0) return false;
  unsigned char record[kIndexRecordSize] = {};
  const bool found = IndexFileFindRecord(handle, key.c_str(), record) != 0;
  IndexFileClose(handle);
  if (!found) return false;
  const char* own = reinterpret_cast<const char*>(record) + kLocalIdOffset;
  localId.assign(own, strnlen(own, kIndexRecordSize - kLocalIdOffset - 1));
  return true;
}

}  // namespace

bool FindMM7MessageIDTracking(std::string_view remoteId, std::string& localId) {
  const std::string key(remoteId.substr(0, kIndexKeySize));
  WriteRelayDebugLog(kTag, key.c_str());
  if (key.empty()) return false;
  const std::string directory = GetVaspConfigDir() + "VASPOUT/";
  CreateDirectoriesShared(directory);
  const LocalTime now = GetClockLocalTime();
  bool found = FindInMonth(directory, now.year, now.month, key, localId);
  if (!found) {
    const unsigned year = now.month == 1 ? now.year - 1 : now.year;
    const unsigned month = now.month == 1 ? 12 : now.month - 1;
    found = FindInMonth(directory, year, month, key, localId);
  }
  if (found) WriteRelayDebugLog(kTag, localId.c_str());
  return found;
}

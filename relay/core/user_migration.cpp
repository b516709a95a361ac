// The migration threads of start-up (see user_migration.h).
//
// Older installations kept every subscriber's quota and quota-warning files
// side by side in "MirelUsers", named "<number>-<year>.QTA" and
// "<number>-QUOTA.ERR"; the quotas now read them from the subscriber's own
// directory (GetMMSUserDirectory) under the same names.
#include "relay/core/user_migration.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/base/data_dirs.h"
#include "core/base/day_counters.h"
#include "outside/ardent/ardent.h"
#include "outside/halden/halden.h"
#include "platform/file_names.h"
#include "platform/shared_file.h"
#include "relay/core/relay_files.h"
#include "relay/core/relay_logs.h"
#include "relay/core/relay_threads.h"

namespace {

constexpr char kTag[] = "MoveMirelUsersFiles";
constexpr char kFlatDirName[] = "MirelUsers/";
constexpr uint32_t kBusyWaitMs = 30000;

// The 366 day slots of a quota file; a short file reads as zeros beyond
// its end.
std::vector<uint32_t> ReadSlots(SharedFile& file) {
  unsigned char bytes[kDayCounterFileSize] = {};
  SeekShared(file, 0, SEEK_SET);
  ReadShared(file, bytes, sizeof bytes);
  std::vector<uint32_t> slots(kDayCounterSlots);
  for (int i = 0; i < kDayCounterSlots; ++i)
    slots[i] = static_cast<uint32_t>(bytes[4 * i]) | static_cast<uint32_t>(bytes[4 * i + 1]) << 8 |
               static_cast<uint32_t>(bytes[4 * i + 2]) << 16 |
               static_cast<uint32_t>(bytes[4 * i + 3]) << 24;
  return slots;
}

// Folds an old quota file into the subscriber's: each day keeps the larger
// count, so nothing counted in either is forgotten.  The old file goes
// once the target holds the result; a target that cannot be opened leaves
// both for the next start.
void MergeQuotaFile(const std::string& old, const std::string& target) {
  SharedFile to = CreateFileWaitBusy(target, kAccessRead | kAccessWrite, kShareRead,
                                     Disposition::kOpenAlways, kBusyWaitMs);
  if (!to.IsOpen()) return;
  SharedFile from;
  if (OpenShared(old, kAccessRead | kAccessWrite, kShareRead | kShareWrite | kShareDelete,
                 Disposition::kOpenExisting, from) == 1) {
    const std::vector<uint32_t> kept = ReadSlots(to);
    const std::vector<uint32_t> moved = ReadSlots(from);
    unsigned char bytes[kDayCounterFileSize];
    for (int i = 0; i < kDayCounterSlots; ++i) {
      const uint32_t value = kept[i] > moved[i] ? kept[i] : moved[i];
      for (int b = 0; b < 4; ++b) bytes[4 * i + b] = static_cast<unsigned char>(value >> (8 * b));
    }
    if (SeekShared(to, 0, SEEK_SET) != 0 ||
        WriteShared(to, bytes, sizeof bytes) != static_cast<long>(sizeof bytes) ||
        FlushShared(to) == 0) {
      RelayDebugLog(kTag, "Could not merge %s into %s", old.c_str(), target.c_str());
      return;
    }
    from.Close();
  }
  to.Close();
  DeleteSharedFile(old);
}

// Every file of `pattern` in the flat directory, to its subscriber's
// directory: `merge` for one whose target exists.
void MoveFlatFiles(const std::string& flat, const char* pattern,
                   void (*merge)(const std::string& old, const std::string& target)) {
  std::vector<FoundFile> files;
  FindFiles(flat, pattern, files);
  for (const FoundFile& file : files) {
    if (IsRelayStopping() != 0) return;
    const size_t dash = file.name.find('-');
    if (file.isDirectory || dash == std::string::npos || dash == 0) continue;
    const std::string number = file.name.substr(0, dash);
    if (IsSafeSubscriberNumber(number) == 0) continue;
    const std::string dir = GetMMSUserDirectory(number);
    if (dir.empty()) continue;
    const std::string old = ResolvePath(flat) + file.name;
    const std::string target = dir + file.name;
    if (PathExists(target) != 0) {
      merge(old, target);
    } else if (RenameSharedFile(old, target, false) != 0) {
      RelayDebugLog(kTag, "Moved %s to %s", old.c_str(), target.c_str());
    }
  }
}

// A warning already in the subscriber's directory is the newer one.
void DropOldWarning(const std::string& old, const std::string&) {
  DeleteSharedFile(old);
}

}  // namespace

void MoveMirelUsersFiles(void*) {
  BeginRelayThread(kTag);
  std::string flat = HaldenDirectory(GetProgramDataDirectory);
  if (!flat.empty() && flat.back() != '/') flat += '/';
  flat += kFlatDirName;
  if (IsDirectory(flat) != 0) {
    MoveFlatFiles(flat, "*.QTA", MergeQuotaFile);
    MoveFlatFiles(flat, "*.ERR", DropOldWarning);
  }
  EndRelayThread(kTag);
}

void MirelMigrateUserDBThread(void*) {
  BeginRelayThread("MirelMigrateUserDBThread");
  MirelMigrateUserDB();
  EndRelayThread("MirelMigrateUserDBThread");
}

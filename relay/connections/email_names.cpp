// The "EMNAME" index of an SMS account (see email_names.h).
#include "relay/connections/email_names.h"

#include <cstring>

#include "core/base/data_dirs.h"
#include "core/base/text_utils.h"
#include "outside/ardent/ardent.h"
#include "outside/halden/halden.h"
#include "relay/core/relay_files.h"
#include "relay/core/relay_logs.h"

namespace {

// Keeps one fixed-size record per address in an index file, with a store and a look-up that hold
// nothing between calls. Both pass the address through Key, which is what makes them meet on the
// same record, and both get the file from IndexPath, where an empty path means refusal. Each opens
// the index, does one operation and closes the handle before it looks at the result.
constexpr char kIndexName[] = "EMNAME";
constexpr size_t kNameOffset = 256;
constexpr size_t kFieldMax = 255;  // characters a field holds beside its NUL
constexpr int kRecordSize = static_cast<int>(kIndexRecordSize);
constexpr int kKeySize = static_cast<int>(kIndexKeySize);

// The copies below rely on the record being exactly two fields of 256 bytes.
static_assert(kIndexRecordSize == 2 * kNameOffset);

// Works byte by byte, so the length stays the same and a limit checked on the address also holds
// for its key.
std::string Key(std::string_view address) {
  std::string key(address);
  for (char& c : key) c = static_cast<char>(ToLowerChar(static_cast<unsigned char>(c)));
  return key;
}

// The index's base path, "" for an unsafe account name.
std::string IndexPath(std::string_view account) {
  if (account.empty() || IsSafeAccountName(account) == 0) return "";
  // The index name is appended with no separator, so the directory must end in one.
  const std::string dir = GetRelayUsersDir(account);
  return dir.empty() ? "" : dir + kIndexName;
}

}  // namespace

int AddEMailNameIndex(std::string_view account, std::string_view address,
                      std::string_view displayName) {
  if (address.empty() || address.size() > kFieldMax || displayName.size() > kFieldMax) return 0;
  // Fields are read up to their first NUL, so an embedded one would silently shorten the address
  // or name.
  if (address.find('\0') != std::string_view::npos ||
      displayName.find('\0') != std::string_view::npos)
    return 0;
  const std::string base = IndexPath(account);
  if (base.empty()) return 0;
  unsigned char handle[kArdentHandleSize] = {};
  if (IndexFileOpen(base.c_str(), handle, kHaldenReadWrite) == 0) {
    if (IndexFileCreate(base.c_str(), kRecordSize, kKeySize, handle) == 0) {
      RelayDebugLog("AddEMailNameIndex", "Cannot create %s", base.c_str());
      return 0;
    }
    // The index is opened anew after creation, so the insert gets a handle from the same kind of
    // open on both paths.
    IndexFileClose(handle);
    if (IndexFileOpen(base.c_str(), handle, kHaldenReadWrite) == 0) return 0;
  }
  unsigned char record[kIndexRecordSize] = {};
  const std::string key = Key(address);
  std::memcpy(record, key.data(), key.size());
  std::memcpy(record + kNameOffset, displayName.data(), displayName.size());
  const int stored = IndexFileInsertRecord(handle, record);
  IndexFileClose(handle);
  return stored != 0 ? 1 : 0;
}

int FindEMailNameIndex(std::string_view account, std::string_view address,
                       std::string& displayName) {
  // Such an address can never have been stored, so no file is opened for it.
  if (address.empty() || address.size() > kFieldMax) return 0;
  const std::string base = IndexPath(account);
  if (base.empty()) return 0;
  unsigned char handle[kArdentHandleSize] = {};
  if (IndexFileOpen(base.c_str(), handle, kHaldenRead) == 0) return 0;
  unsigned char record[kIndexRecordSize] = {};
  const bool found = IndexFileFindRecord(handle, Key(address).c_str(), record) != 0;
  IndexFileClose(handle);
  if (!found) return 0;
  const char* name = reinterpret_cast<const char*>(record) + kNameOffset;
  // The bound is 512 - 256 - 1 = 255, so a field without a NUL still ends inside the record.
  displayName.assign(name, strnlen(name, kIndexRecordSize - kNameOffset - 1));
  return 1;
}

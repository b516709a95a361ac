// Account and log directories, and the directory-key rule they share with
// the queue directories.
#include "core/base/data_dirs.h"

#include <chrono>
#include <cstdlib>
#include <string_view>

#include "core/base/settings_keys.h"
#include "outside/halden/halden.h"
#include "platform/file_names.h"

namespace {

constexpr unsigned kDirKeySize = 260;
constexpr const char* kDefaultUsersDir = "USERS/";

}  // namespace

std::string WithTrailingSlash(std::string dir) {
  if (!dir.empty() && dir.back() != '/') dir += '/';
  return dir;
}

std::string GetProgramDataDir() {
  char dir[kDirKeySize] = "";
  GetProgramDataDirectory(dir);
  return WithTrailingSlash(dir);
}

std::string GetDirectoryFromKey(const char* key, const char* defaultName, int create) {
  std::string value = ReadTolvaKey(key, "", kDirKeySize);
  if (!value.empty()) return WithTrailingSlash(value);
  std::string dir = GetProgramDataDir() + defaultName;
  if (create && !IsDirectory(dir)) CreateDirectoryShared(dir);
  return dir;
}

int IsSafeAccountName(std::string_view account) {
  if (account.empty() || account == ".") return 0;
  if (account.find('/') != std::string_view::npos) return 0;
  if (account.find('\\') != std::string_view::npos) return 0;
  if (account.find("..") != std::string_view::npos) return 0;
  return 1;
}

namespace {

// The two account directory keys are wanted several times for every
// message (quota, credit, the account's log).  Each thread keeps what it
// read for a second, and reads again at once after a settings write or a
// new settings file in this process, or under another program-data
// directory.
struct KeptKey {
  std::string home;
  uint32_t changes = 0;
  std::chrono::steady_clock::time_point readAt;
  std::string value;
  bool valid = false;
};

template <typename Read>
const std::string& KeptValue(KeptKey& kept, Read read) {
  const char* home = getenv("QUOR_HOME");
  const std::string_view homeNow = home != nullptr ? home : "";
  const uint32_t changes = SMSIniChangeCount();
  const auto now = std::chrono::steady_clock::now();
  if (!kept.valid || kept.changes != changes || kept.home != homeNow ||
      now - kept.readAt >= std::chrono::seconds(1)) {
    kept.value = read();
    kept.home = std::string(homeNow);
    kept.changes = changes;
    kept.readAt = now;
    kept.valid = true;
  }
  return kept.value;
}

std::string UsersDirNow() {
  thread_local KeptKey kept;
  return KeptValue(kept, [] { return GetDirectoryFromKey("UsersDir", kDefaultUsersDir, 0); });
}

std::string UsersLogDirNow() {
  thread_local KeptKey kept;
  return KeptValue(kept, [] { return ReadTolvaKey("UsersLogDir", "", kDirKeySize); });
}

}  // namespace

std::string GetUsersDir(const char* account) {
  std::string dir = UsersDirNow();
  if (!account || !*account) return dir;
  if (!IsSafeAccountName(account)) return std::string();
  return dir + account + "/";
}

std::string GetUserLogDir(const char* account) {
  if (!account || !IsSafeAccountName(account)) return std::string();
  const std::string value = UsersLogDirNow();
  return value.empty() ? GetUsersDir(account) : WithTrailingSlash(value) + account + "/";
}

void CreateDirectoryPath(const std::string& path) {
  size_t last = path.rfind('/');
  if (last == std::string::npos) return;
  // The first component (the root, or the first name of a relative path)
  // is never created.
  size_t first = path[0] == '/' ? 0 : path.find('/');
  size_t pos = path.find('/', first + 1);
  while (pos != std::string::npos && pos <= last) {
    std::string dir = path.substr(0, pos);
    if (!IsDirectory(dir)) CreateDirectoryShared(dir);
    pos = path.find('/', pos + 1);
  }
}

// Account and log directories, and the directory-key rule they share with
// the queue directories.
#include "core/base/data_dirs.h"

#include <chrono>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "core/base/kept_setting.h"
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

std::string GetPrivateTempDir() {
  const std::string dir = HaldenDirectory(GetPrivateDataDirectory) + kPrivateTempDirName;
  if (!IsDirectory(dir)) CreateDirectoriesShared(dir);
  return dir;
}

namespace {

// The store's and the subscribers' directories are wanted several times
// for every message: one found or made is taken as there for a second
// before it is looked at again (as Halden does for the data directories).
constexpr auto kDirectoryRecheck = std::chrono::seconds(1);
std::mutex gCheckedLock;
std::unordered_map<std::string, std::chrono::steady_clock::time_point> gChecked;

void MakeDirectoryUnlessSeen(const std::string& dir) {
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard<std::mutex> hold(gCheckedLock);
    auto found = gChecked.find(dir);
    if (found != gChecked.end() && now - found->second < kDirectoryRecheck) return;
  }
  if (!IsDirectory(dir) && !CreateDirectoryShared(dir)) return;
  std::lock_guard<std::mutex> hold(gCheckedLock);
  if (gChecked.size() >= 256) gChecked.clear();  // test homes come and go
  gChecked[dir] = now;
}

// The rule of both directory keys: the key's value, else `defaultName`
// under the program-data directory.
std::string DirectoryFromKeyValue(std::string value, const char* defaultName, int create) {
  if (!value.empty()) return WithTrailingSlash(std::move(value));
  std::string dir = GetProgramDataDir() + defaultName;
  if (create) MakeDirectoryUnlessSeen(dir);
  return dir;
}

}  // namespace

std::string GetDirectoryFromKey(const char* key, const char* defaultName, int create) {
  return DirectoryFromKeyValue(ReadTolvaKey(key, "", kDirKeySize), defaultName, create);
}

std::string GetMirelDirectoryFromKey(const char* key, const char* defaultName, int create) {
  return DirectoryFromKeyValue(ReadMirelKey(key, "", kDirKeySize), defaultName, create);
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
// message (quota, credit, the account's log): kept a second per thread.
std::string UsersDirNow() {
  thread_local KeptSetting kept;
  return KeptValue(kept, [] { return GetDirectoryFromKey("UsersDir", kDefaultUsersDir, 0); });
}

std::string UsersLogDirNow() {
  thread_local KeptSetting kept;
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
  // Nearly always the whole path is there already: one look, not one per
  // level.
  if (last > first && IsDirectory(path.substr(0, last))) return;
  size_t pos = path.find('/', first + 1);
  while (pos != std::string::npos && pos <= last) {
    std::string dir = path.substr(0, pos);
    if (!IsDirectory(dir)) CreateDirectoryShared(dir);
    pos = path.find('/', pos + 1);
  }
}

namespace {

constexpr const char* kMmsUsersDirKey = "MirelUsersDir";
constexpr const char* kMmsUsersDirName = "MIRELUSERS/";

// `text` from `start`, `count` characters, filled up with "X".
std::string FilledPart(const std::string& text, size_t start, size_t count) {
  std::string part = start < text.size() ? text.substr(start, count) : std::string();
  part.append(count - part.size(), 'X');
  return part;
}

}  // namespace

int IsSafeSubscriberNumber(std::string_view number) {
  if (number.empty() || number == "." || number.find("..") != std::string_view::npos) return 0;
  for (char c : number) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '/' || c == '\\' || u < 0x20 || u == 0x7F) return 0;
  }
  return 1;
}

std::string GetMMSUsersDirectory() {
  return GetMirelDirectoryFromKey(kMmsUsersDirKey, kMmsUsersDirName, 1);
}

std::string GetMMSUserDirectory(const std::string& number) {
  if (!IsSafeSubscriberNumber(number)) return {};
  const std::string dir = GetMMSUsersDirectory() + FilledPart(number, 0, 6) + "/" +
                          FilledPart(number, 6, 3) + "/" + number + "/";
  CreateDirectoryPath(dir);
  return dir;
}

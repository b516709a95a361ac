// The data directories every program finds through Halden.  QUOR_HOME names
// the program-data directory; the others lie inside it, except the program
// directory, which is where the running program is.
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <unordered_map>

#include "outside/halden/halden.h"
#include "outside/halden/record_file.h"
#include "platform/file_names.h"

namespace {

constexpr size_t kDirectoryBufferSize = 260;
constexpr const char* kDefaultProgramData = "/var/lib/quor/";
constexpr const char* kPrivateDirName = "PRIVATE/";
constexpr const char* kLogDirName = "LOGS/";
constexpr const char* kMirelLogDirName = "MIRELLOGS/";

std::string WithSlash(std::string dir) {
  if (dir.empty() || dir.back() != '/') dir += '/';
  return dir;
}

std::string ProgramDataPath() {
  const char* home = std::getenv("QUOR_HOME");
  return WithSlash(home && *home ? home : kDefaultProgramData);
}

// Every caller may find its directory missing and made again, but most ask
// many times a second (every queued message asks for several): a directory
// found or made is taken as there for a second before it is looked at again.
constexpr auto kDirectoryRecheck = std::chrono::seconds(1);
std::mutex gCheckedLock;
std::unordered_map<std::string, std::chrono::steady_clock::time_point> gChecked;

void Answer(const std::string& dir, char* buffer) {
  const auto now = std::chrono::steady_clock::now();
  bool fresh = false;
  {
    std::lock_guard<std::mutex> hold(gCheckedLock);
    auto found = gChecked.find(dir);
    fresh = found != gChecked.end() && now - found->second < kDirectoryRecheck;
  }
  if (!fresh && CreateDirectoriesShared(dir)) {
    std::lock_guard<std::mutex> hold(gCheckedLock);
    if (gChecked.size() >= 256) gChecked.clear();  // test homes come and go
    gChecked[dir] = now;
  }
  CopyCut(dir, buffer, kDirectoryBufferSize);
}

}  // namespace

void GetProgramDataDirectory(char* buffer) {
  Answer(ProgramDataPath(), buffer);
}

void GetPrivateDataDirectory(char* buffer) {
  Answer(ProgramDataPath() + kPrivateDirName, buffer);
}

void GetRealProgramDirectory(char* buffer) {
  CopyCut(WithSlash(ProgramDirectory()), buffer, kDirectoryBufferSize);
}

void GetLogDirectory(char* buffer) {
  Answer(ProgramDataPath() + kLogDirName, buffer);
}

void GetDebugLogDirectory(char* buffer) {
  Answer(ProgramDataPath() + kLogDirName, buffer);
}

void GetMirelLogDirectory(char* buffer) {
  Answer(ProgramDataPath() + kMirelLogDirName, buffer);
}

void GetMirelDebugLogDirectory(char* buffer) {
  Answer(ProgramDataPath() + kMirelLogDirName, buffer);
}

int OperatorSettingsListAvailable() {
  return 0;
}

int ChooseOperatorSettings(void*, char*, char*, char*, char*, char*) {
  return 0;
}

// The data directories every program finds through Halden.  QUOR_HOME names
// the program-data directory; the others lie inside it, except the program
// directory, which is where the running program is.
#include <cstdlib>
#include <string>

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

void Answer(const std::string& dir, char* buffer) {
  CreateDirectoriesShared(dir);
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

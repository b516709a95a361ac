// Whether the relay service is there and running.  Installed means the
// relay program lies beside the calling program, as the services are
// installed together; running means a live process owns the relay's status
// block for this program-data directory (a block left by a dead relay
// counts as gone, platform/shared_memory.h).
#include <mutex>
#include <string>

#include "outside/ardent/ardent.h"
#include "outside/halden/halden.h"
#include "platform/file_names.h"
#include "platform/shared_memory.h"

namespace {

constexpr const char* kMirelProgramName = "mirel";
constexpr const char* kRelayBlockBase = "QUOR_MIREL_ShMem";
constexpr size_t kRelayBlockSize = 512;

std::mutex gDirectoryMutex;
std::string gDirectoryForTests;

std::string ProgramDirectoryLookedIn() {
  {
    std::lock_guard<std::mutex> lock(gDirectoryMutex);
    if (!gDirectoryForTests.empty()) return gDirectoryForTests;
  }
  return HaldenDirectory(GetRealProgramDirectory);
}

}  // namespace

int IsMirelServiceInstalled() {
  std::string dir = ProgramDirectoryLookedIn();
  if (!dir.empty() && dir.back() != '/') dir += '/';
  return IsRegularFile(dir + kMirelProgramName) ? 1 : 0;
}

int IsMirelServiceActive() {
  SharedBlock block;
  const std::string name =
      SharedBlockNameFor(kRelayBlockBase, HaldenDirectory(GetProgramDataDirectory));
  return OpenSharedBlock(name, kRelayBlockSize, block) ? 1 : 0;
}

void SetMirelProgramDirectoryForTests(const char* directory) {
  std::lock_guard<std::mutex> lock(gDirectoryMutex);
  gDirectoryForTests = directory ? directory : "";
}

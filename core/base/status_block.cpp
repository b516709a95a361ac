// Status block names for this process's program-data directory, and the
// services' creation of their own block; the name rule itself is the
// platform's (SharedBlockNameFor), which the relay's user library uses too.
#include "core/base/status_block.h"

#include <cstdio>

#include "core/base/base_settings.h"
#include "core/base/data_dirs.h"
#include "platform/clock.h"
#include "platform/shared_memory.h"

namespace {

constexpr int kOwnerGoneTries = 10;
constexpr uint32_t kOwnerGonePauseMs = 100;

}  // namespace

std::string GetStatusBlockNameFor(const std::string& base, const std::string& dataDir) {
  return SharedBlockNameFor(base, dataDir);
}

std::string GetStatusBlockName(const std::string& base) {
  return GetStatusBlockNameFor(base, GetProgramDataDir());
}

int CreateServiceStatusBlock(const char* base, SharedBlock& block) {
  int error = 0;
  int result = CreateSharedBlock(GetStatusBlockName(base), kStatusBlockBytes, block, &error);
  // The kernel may let go of a killed owner's lock a moment after the owner
  // is gone: a live owner still holds it after this second.
  for (int tries = 0; result == kBlockExists && tries < kOwnerGoneTries; ++tries) {
    SleepMs(kOwnerGonePauseMs);
    result = CreateSharedBlock(GetStatusBlockName(base), kStatusBlockBytes, block, &error);
  }
  if (result == kBlockExists) {
    std::fprintf(stderr, "%s is already active on this workstation.\n",
                 gBaseSettings.productTitle.c_str());
    return 0;
  }
  if (result == kBlockCreateFailed) {
    std::fprintf(stderr, "Error %lu creating shared memory area!\n",
                 static_cast<unsigned long>(error));
    return 0;
  }
  if (result != kBlockCreated || !block.IsOpen()) {
    std::fprintf(stderr, "Error %lu opening shared memory area!\n",
                 static_cast<unsigned long>(error));
    block.Close();
    return 0;
  }
  for (size_t i = 0; i < block.Size(); ++i) block.Bytes()[i] = 0;
  return 1;
}

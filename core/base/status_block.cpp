// Status block names for this process's program-data directory; the name
// rule itself is the platform's (SharedBlockNameFor), which the relay's
// user library uses too.
#include "core/base/status_block.h"

#include "core/base/data_dirs.h"
#include "platform/shared_memory.h"

std::string GetStatusBlockNameFor(const std::string& base, const std::string& dataDir) {
  return SharedBlockNameFor(base, dataDir);
}

std::string GetStatusBlockName(const std::string& base) {
  return GetStatusBlockNameFor(base, GetProgramDataDir());
}

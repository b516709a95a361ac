// The relay's VASP queue directory (vasp_queue.h).
#include "gateway/inbound/vasp_queue.h"

#include "core/base/data_dirs.h"
#include "core/gateway/gateway_settings.h"

namespace {

constexpr const char* kVaspQueueDirKey = "VASPQDir";
constexpr const char* kVaspQueueDirName = "VASPQ/";

}  // namespace

// A configured value wins even when that directory is missing, as nothing here tests it. The
// default joins without a slash, so GetProgramDataDir() must end in one.
std::string GetVASPQueueDir() {
  const std::string configured = ReadMirelKey(kVaspQueueDirKey, "", 260);
  if (!configured.empty()) return WithTrailingSlash(configured);
  return GetProgramDataDir() + kVaspQueueDirName;
}

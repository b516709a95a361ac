// Stand-ins for the OMA compilers whose own files are not in this tree
// yet: each writes no document and says so in the debug log, so a push of
// that kind is refused ("XML Content could not be compiled") rather than
// sent empty.  Each one compiles away once the real compiler's header is
// there.
#include "gateway/wap/oma_compiler_names.h"

#include "core/base/debug_log.h"

namespace {
[[maybe_unused]] uint32_t NotAvailable(const char* name) {
  DebugLog(name, "This document kind cannot be compiled by this build");
  return 0;
}
}  // namespace

#ifndef QUOR_HAVE_OMA_PROV_COMPILER
uint32_t OTAOMACompile(const char*, BoundedOutput&, bool, bool) {
  return NotAvailable("OTAOMACompile");
}
#endif

#ifndef QUOR_HAVE_DRM_EMN_SYNCML_COMPILERS
uint32_t OMADRMCompile(const char*, BoundedOutput&, bool, bool) {
  return NotAvailable("OMADRMCompile");
}
uint32_t OMAROAPCompile(const char*, BoundedOutput&, bool, bool) {
  return NotAvailable("OMAROAPCompile");
}
uint32_t OMAEMNCompile(const char*, BoundedOutput&, bool, bool) {
  return NotAvailable("OMAEMNCompile");
}
uint32_t SyncMLCompile(const char*, BoundedOutput&, bool, bool) {
  return NotAvailable("SyncMLCompile");
}
#endif

// The gateway's debug log "SMSDEBUG.LOG" as a test reads it back: the
// whole file in the debug log directory Halden names, "" while there is
// none.  Header-only.
#pragma once

#include <string>

#include "outside/halden/halden.h"
#include "testing/wait_for.h"

inline std::string DebugLogText() {
  return ReadTextFile(HaldenDirectory(GetDebugLogDirectory) + "SMSDEBUG.LOG");
}

// Recovery of modems that stopped answering: for now only the answer that
// nothing could be done, so that the driver's open fails and backs off.
#include "gateway/links/modem_recovery.h"

#include "core/base/debug_log.h"

int HammerNonResponsiveModem(const char* portName) {
  DebugLog("HammerNonResponsiveModem", "No recovery for the modem on %s",
           portName != nullptr ? portName : "");
  return 0;
}

// Mirel, the MMS relay service program: start-up, the one-second main loop
// and the stop.  It takes no arguments and ignores what it is given.  A
// restart request is a plain stop; starting the process again is the
// service host's business.  Exit statuses: relay_service.h.
#include <cstdio>
#include <cstdlib>

#include "platform/console.h"
#include "relay/mirel/relay_service.h"

int main() {
  RelayServiceState state;
  if (StartRelayService(state) == 0) {
    // Nothing but the main thread runs yet; the block's name goes first so
    // that the next start is not refused.
    state.statusBlock.Close();
    std::fflush(stderr);
    EndProcessNow(kRelayExitStartFailed);
  }
  RunRelayMainLoop(state);
  const int allEnded = StopRelayService(state);
  std::fputs("Shutdown complete!", stderr);
  std::fflush(stderr);
  std::fflush(stdout);
  // With a thread still running, the process ends without running the
  // destructors that thread may still be using.
  if (allEnded == 0) EndProcessNow(kRelayExitStopped);
  std::exit(kRelayExitStopped);
}

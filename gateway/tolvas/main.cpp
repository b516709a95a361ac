// Tolvas, the gateway service program: start-up, the one-second main loop
// and the stop.  The command line is ignored; a restart request is a plain
// stop, and starting the process again is the service host's business.
#include <cstdio>
#include <cstdlib>

#include "gateway/tolvas/service_frame.h"
#include "platform/console.h"

int main(int, char**) {
  ServiceState state;
  if (StartGatewayService(state) == 0) {
    // A fatal start-up failure ends the process without the stop steps;
    // threads already started die with it.  The status block's name goes
    // first so that the next start is not refused.
    state.statusBlock.Close();
    std::fflush(stderr);
    EndProcessNow(-1);
  }
  RunMainLoop(state);
  StopGatewayService(state);
  std::fputs("Shutdown complete!", stderr);
  std::fflush(stderr);
  std::exit(0);
}

// The VASP queue thread, not yet built.
#include "relay/connections/vasp_queue.h"

#include "relay/core/stand_in.h"

void ThreadStartVASPQ(void*) {
  RunStandInThread("ThreadStartVASPQ");
}

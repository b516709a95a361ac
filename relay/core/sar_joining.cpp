// The segment-joining thread, not yet built.
#include "relay/core/sar_joining.h"

#include "relay/core/stand_in.h"

void ThreadRecombineSARMessages(void*) {
  RunStandInThread("ThreadRecombineSARMessages");
}

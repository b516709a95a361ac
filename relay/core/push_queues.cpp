// The push queue threads, not yet built.
#include "relay/core/push_queues.h"

#include "relay/core/stand_in.h"

void ThreadProcessPPGQ(void*) {
  RunStandInThread("ThreadProcessPPGQ");
}
void ThreadProcessIPNotifyQ(void*) {
  RunStandInThread("ThreadProcessIPNotifyQ");
}

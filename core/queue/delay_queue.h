// The delay queue: messages deferred to a later minute under "DELAYQ",
// moved back into the outbound queue when their minute comes.
#pragma once

void ThreadProcessDelayQ(void* argument);

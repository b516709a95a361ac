// The joining of received SMS segments in the queues of SMS accounts into
// whole messages.
//
// Not built yet: the thread waits for the stop.
#pragma once

// Started always; no argument.
void ThreadRecombineSARMessages(void* argument);

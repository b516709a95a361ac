// Stand-in until the delay queue is built.
#include "core/queue/delay_queue.h"

#include "core/base/thread_table.h"

// Waiting for its real form (delay queue): the thread holds its place only.
void ThreadProcessDelayQ(void*) { RunIdleWorker("ThreadProcessDelayQ", 1000); }

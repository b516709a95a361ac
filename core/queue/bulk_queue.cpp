// Stand-in until the bulk queue is built.
#include "core/queue/bulk_queue.h"

#include "core/base/thread_table.h"

// Waiting for its real form (bulk queue): the thread holds its place only.
void ThreadProcessBulkQ(void*) { RunIdleWorker("ThreadProcessBulkQ", 1000); }

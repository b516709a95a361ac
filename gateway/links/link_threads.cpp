// Stand-ins until the link engine is built: each keeps the name and contract
// of its real form and is marked "waiting for its real form".
#include "gateway/links/link_threads.h"

#include "core/base/thread_table.h"

// Waiting for its real form (link engine): the thread holds its place only.
void ThreadProcessModem(void*) { RunIdleWorker("ThreadProcessModem", 1000); }
// Waiting for its real form (modem driver): no TAPI application is opened.
void ShutdownTAPIGlobal() {}

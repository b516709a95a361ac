// Test switches of the bulk queue, apart from the product header so that only
// tests, benches and fuzz targets reach them.  Defined in bulk_queue.cpp.
#pragma once

#include "core/queue/bulk_queue.h"

// Called at the stages of each block line -- 1 once the line's
// files are written under their temporary names, 2 once the commit mark is
// set, 3 once the files are in place (before the line is counted done) --
// so that a forked child can die exactly there.  Null: none.
void SetBulkQueueStageHookForTests(void (*hook)(int stage));

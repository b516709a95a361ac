// Test switches of the queue directories, apart from the product header so
// that only tests, benches and fuzz targets reach them.  Defined in
// queue_dirs.cpp.
#pragma once

#include "core/queue/queue_dirs.h"

// Forgets the bucket numbers, as at process start.
void ResetQueueBuckets();
// For tests that change the directory keys in place: the next call reads
// them again.
void ResetQueueDirKeys();

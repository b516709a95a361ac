// Test switches of the queue walk, apart from the product header so that only
// tests, benches and fuzz targets reach them.  Defined in queue_walk.cpp.
#pragma once

#include <cstdint>

#include "core/queue/queue_walk.h"

// How many directory listings passes of this process have made.
uint64_t QueuePassListingsForTests();

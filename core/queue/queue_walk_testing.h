// Test switches of the queue walk, apart from the product header so that only
// tests, benches and fuzz targets reach them.  Defined in queue_walk.cpp.
#pragma once

#include <cstdint>

#include "core/queue/queue_walk.h"

// How many directory listings passes of this process have made.
uint64_t QueuePassListingsForTests();
// Every kept rest is used whatever its age while `ms` is not 0: a test that
// checks the order of the rounds on a slow machine (0 puts the walkers'
// own ages back).
void SetQueuePassRestMaxAgeForTests(uint32_t ms);

// Test switches of the unique names, apart from the product header so that
// only tests, benches and fuzz targets reach them.  Defined in
// unique_names.cpp.
#pragma once

#include "core/queue/unique_names.h"

// Forgets the sequence, as at process start.
void ResetUniqueIdState();

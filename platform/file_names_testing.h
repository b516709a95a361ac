// Test switches of the file names, apart from the product header so that only
// tests, benches and fuzz targets reach them.  Defined in file_names.cpp.
#pragma once

#include <cstdint>

#include "platform/file_names.h"

// How many times this process has read a whole directory to
// find a name ignoring case.
uint64_t CaseBlindScansForTests();
// Off: case-blind look-ups list the directory again once it changed, as
// where the kernel gives no change events (the default is on).
void UseDirectoryWatchesForTests(bool use);

// Test switches of the file names, apart from the product header so that only
// tests, benches and fuzz targets reach them.  Defined in file_names.cpp.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/file_names.h"

// How many times this process has read a whole directory to
// find a name ignoring case.
uint64_t CaseBlindScansForTests();
// Off: case-blind look-ups list the directory again once it changed, as
// where the kernel gives no change events (the default is on).
void UseDirectoryWatchesForTests(bool use);
// The most entries a watched directory's copy holds (0: the real limit).
void SetMaxWatchedEntriesForTests(size_t entries);

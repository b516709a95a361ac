// Test switches of Ardent, apart from the product header so that only tests,
// benches and fuzz targets reach them.  Defined in relay_service.cpp.
#pragma once

#include "outside/ardent/ardent.h"

// The directory looked in instead of the program directory
// (null: the program directory again).
void SetMirelProgramDirectoryForTests(const char* directory);

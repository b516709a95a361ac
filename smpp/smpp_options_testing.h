// Test switches of the SMPP options table, apart from the product header so
// that only tests, benches and fuzz targets reach them.  Defined in
// smpp_options.cpp.
#pragma once

#include "smpp/smpp_options.h"

// Forgets the cached section and the time of the last check.
void ResetSmppOptionsCache();

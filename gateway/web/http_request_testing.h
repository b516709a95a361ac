// Test switches of the HTTP request reader, apart from the product header so
// that only tests, benches and fuzz targets reach them.  Defined in
// http_request.cpp.
#pragma once

#include <cstdint>

#include "gateway/web/http_request.h"

// The idle limit of ProcessRead in milliseconds (0: 180 seconds).
void SetRequestIdleLimitForTests(uint32_t milliseconds);

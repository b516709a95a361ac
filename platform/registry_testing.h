// Test switches of the registry, apart from the product header so that only
// tests, benches and fuzz targets reach them.  Defined in registry.cpp.
#pragma once

#include <string>

#include "platform/registry.h"

// The table's path ("" for /etc/mime.types).
void SetMimeTypesPathForTests(const std::string& path);

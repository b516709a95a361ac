// Test switches of the administrator pages, apart from the product header so
// that only tests, benches and fuzz targets reach them.  Defined in
// admin_pages.cpp.
#pragma once

#include <string>

#include "gateway/web/admin_pages.h"

// The directory that stands for the program directory.
void SetAdminProgramDirectoryForTests(const std::string& directory);

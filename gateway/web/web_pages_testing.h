// Test switches of the web pages, apart from the product header so that only
// tests, benches and fuzz targets reach them.  Defined in web_pages.cpp.
#pragma once

#include <string>

#include "gateway/web/web_pages.h"

// The directory that stands for the program directory (where
// "HTML" and "html" are looked for); empty for the real one.
void SetPageDirectoryForTests(const std::string& directory);

// Test switches of the relay's web pages, apart from the product header so
// that only tests and fuzz targets reach them.  Defined in relay_pages.cpp.
#pragma once

#include <string>

// The directory that stands for the program directory, where the page
// templates are (empty: the program directory again).
void SetRelayProgramDirectoryForTests(const std::string& directory);

// Test switches of the socket helpers, apart from the product header so that
// only tests, benches and fuzz targets reach them.  Defined in
// socket_utils.cpp.
#pragma once

#include <string>
#include <vector>

#include "core/base/socket_utils.h"

// The resolver ConnectToHost uses (null: the system's).
void SetHostResolver(std::vector<std::string> (*resolver)(const std::string& host));

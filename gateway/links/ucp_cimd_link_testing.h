// Test switches of the UCP and CIMD links, apart from the product header so
// that only tests, benches and fuzz targets reach them.  Defined in
// ucp_cimd_link.cpp.
#pragma once

#include "gateway/links/ucp_cimd_link.h"

// Where EmberlyInUse and FenwickInUse take the libraries from instead; null
// restores the bound libraries.
using EmberlySource = const EmberlyLibrary* (*)();
using FenwickSource = const FenwickLibrary* (*)();
void SetUcpCimdLibrarySource(EmberlySource emberly, FenwickSource fenwick);

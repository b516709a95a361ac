// Test switches of the inbound routing, apart from the product header so that
// only tests, benches and fuzz targets reach them.  Defined in
// inbound_routing.cpp.
#pragma once

#include <cstdint>

#include "gateway/inbound/inbound_routing.h"

// Forgets the cached section, as at process start.
void ResetInboundRoutingCache();
// Makes the last look at "TOLVA.INI" `milliseconds` older.
void AgeInboundRoutingCheck(uint32_t milliseconds);

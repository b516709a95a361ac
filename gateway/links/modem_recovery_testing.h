// Test switches of the modem recovery, apart from the product header so that
// only tests, benches and fuzz targets reach them.  Defined in
// modem_recovery.cpp.
#pragma once

#include <cstdint>

#include "gateway/links/modem_recovery.h"

// The pause ModemSleep makes instead of waiting (null: a real wait).
void SetModemSleepForTests(bool (*sleep)(uint32_t milliseconds));

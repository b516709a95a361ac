// Test switches of the segment references, apart from the product header so
// that only tests reach them.  Defined in sar_reference.cpp.
#pragma once

#include "core/queue/sar_reference.h"

// Forgets every sole producer's listing, so that the next choice lists its
// directory again: a test that writes segments of its own beside a sole
// producer's is another producer.
void ForgetSarListings();

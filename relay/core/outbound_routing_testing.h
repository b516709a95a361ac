// Test switch of the outbound routing table, apart from the product header.
#pragma once

// Makes the next lookup look at "MIREL.INI" at once, as if 15 seconds had
// passed since the last look.
void ExpireOutboundRoutingCheckForTests();

// Test switch of the blocked-content cache, apart from the product header.
#pragma once

// Makes the next test look at "MMSBLOCK.TXT" at once, as if 15 seconds had
// passed since the last look.
void ExpireBlockedContentCheckForTests();

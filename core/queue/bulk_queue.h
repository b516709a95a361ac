// The bulk queue: large submissions waiting in "BULKQ" to be fed into the
// outbound queue at the pace the outbound queue allows.
#pragma once

void ThreadProcessBulkQ(void* argument);

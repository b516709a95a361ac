// The outside libraries the gateway reaches through tables of function
// pointers bound by name at run time.
#pragma once

// Asks the SQL library, when it is bound, to close all its message-id stores.
void CloseSQLMessageIds();

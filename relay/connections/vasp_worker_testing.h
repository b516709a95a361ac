// Test switches of the VASP queue workers, apart from the product headers
// so that only tests reach them.  Defined in vasp_queue.cpp.
#pragma once

#include "relay/connections/vasp_worker.h"

// Every connection with a Server and a known Protocol hands its batches to
// `client` instead of its protocol's (null: the protocols' own again).
void SetVaspClientForTests(VaspClient client);

// The activity list of SMPP client connections: when each bound client was
// last heard from, and whether it has unbound.  The sessions read it for
// their idle time-out; the SMPP library reports PDUs and unbinds through
// SMPPServerActivityCallback (smpp_server_callbacks.h).
#pragma once

#include <cstdint>

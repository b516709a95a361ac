// The activity list of SMPP client connections: when each bound client was
// last heard from, and whether it has unbound.  The sessions read it for
// their idle time-out; the SMPP library reports PDUs and unbinds through
// SMPPServerActivityCallback (smpp_server_callbacks.h).
//
// One entry per socket of a bound session, from the accepted bind until the
// session leaves its loop.  Every operation is one short critical section
// under the list's own lock; an unknown socket reads as tick 0, no mark.
#pragma once

#include <cstdint>

// Adds an entry for `socket` with the current tick, or refreshes the tick
// of the existing one.  Result 1 when an entry exists afterwards.
int RegisterSmppClient(int socket);
// Sets the entry's tick to now (nothing for an unknown socket).
void TouchSmppClient(int socket);
// Sets the entry's close mark: the client unbound.
void FlagSmppClientClose(int socket);
// The tick of the entry's last activity, 0 when unknown.
uint32_t GetSmppClientActivity(int socket);
// The close mark, 0 when unknown.
int IsSmppClientCloseFlagged(int socket);
// Removes the entry.
void UnregisterSmppClient(int socket);

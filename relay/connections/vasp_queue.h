// The outbound VASP connections: one thread that starts a worker per
// connection under "VASPOUT" and delivers the entries of "VASPQ".
//
// Not built yet: the thread waits for the stop.
#pragma once

// Without argument.
void ThreadStartVASPQ(void* argument);

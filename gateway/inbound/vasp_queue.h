// The relay's VASP queue, where received MMS for applications wait for the
// relay's connections: [MIREL] `VASPQDir` of "MIREL.INI", else "VASPQ/"
// under the program-data directory.  The entries are written by
// core/queue/vasp_queue_entry.h (mms_routing.h routes received MMS there).
#pragma once

#include <string>

// The directory with a trailing "/".
std::string GetVASPQueueDir();

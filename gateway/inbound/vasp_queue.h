// The relay's VASP queue, where received MMS for applications wait for the
// relay's connections: [MIREL] `VASPQDir` of "MIREL.INI", else "VASPQ/"
// under the program-data directory.  For now only the directory: the
// routing of received MMS that writes into it joins it later.
#pragma once

#include <string>

// The directory with a trailing "/".
std::string GetVASPQueueDir();

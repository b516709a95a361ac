// The monthly index of the message ids far sides gave the messages the
// relay delivered to them ("ID<yyyymm>" keyed index files of Ardent in
// "VASPOUT" under the VASP configuration directory): record offset 0 the
// far side's id (the key), offset 256 the relay's own id.
//
// Only the look-up is here yet; the outbound connections, which add the
// entries and clean up the old months, come with their own step.
#pragma once

#include <string>
#include <string_view>

// The relay's own id of `remoteId`, looked up in this month's index and
// then in the previous month's.  True with `localId` set when found.
bool FindMM7MessageIDTracking(std::string_view remoteId, std::string& localId);

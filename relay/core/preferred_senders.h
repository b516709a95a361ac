// `RelayPreferredSenderList`: which outbound connection a message from a
// given sender prefers.  Built once at start from the [VASP]
// `SenderAddress` of each connection's "VASP.INI" under
// GetVaspConfigDir() + "VASPOUT/" (directories whose names begin with "."
// are passed over); read by the outbound routing afterwards without a lock.
#pragma once

#include <string>
#include <vector>

// Entries "sender,connection": the sender cut at "/TYPE=", connections
// without a sender left out, in directory order.  Each entry is written to
// the debug log as "preferred sender = %s" under "main".
void BuildRelayPreferredSenderList();
const std::vector<std::string>& GetRelayPreferredSenderList();
// At stop.
void FreeRelayPreferredSenderList();

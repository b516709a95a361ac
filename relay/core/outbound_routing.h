// The [Outbound MMS Routing] table of "MIREL.INI", held in memory and read
// again when the file has changed, at most every 15 seconds.
//
// Not built yet: the reload does nothing.
#pragma once

// Reads the table again when "MIREL.INI" changed since the last load.  The
// main loop calls it every 15 seconds.
void ReloadOutboundRoutingIfChanged();

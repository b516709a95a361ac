// "MMSBLOCK.TXT" in the program-data directory: the content types the relay
// refuses in a handset's submission, cached and read again when the file
// changes.
//
// Not built yet: the reload does nothing.
#pragma once

// Reads the list again when the file's last-write time changed since the
// last reading.  The relay's main loop calls it every 15 seconds.
void ReloadBlockedContentIfChanged();

// The monthly index of the message ids far sides gave the messages the
// relay delivered to them ("ID<yyyymm>" keyed index files of Ardent in
// "VASPOUT" under the VASP configuration directory): record offset 0 the
// far side's id (the key), offset 256 the relay's own id.  Only this
// month's and last month's indexes are kept: the first addition of a month
// deletes the older ones.
//
// The outbound connections add a pair for each delivery a far side
// accepted; the MM7 server and the EAIF reports look ids up.  Each call
// opens, uses and closes the index; the index file's own locking lets
// several threads and processes add at once.
#pragma once

#include <string>
#include <string_view>

// Records `localId` as the relay's own id of the far side's `remoteId` in
// this month's index, creating the index when there is none.  Non-zero
// when stored; 0 when the index exists but cannot be opened (it is left as
// it is), cannot be made, or either id is empty or longer than the 255
// characters a record holds (a cut id could name another message).
int AddMM7MessageIDTracking(std::string_view remoteId, std::string_view localId);

// The relay's own id of `remoteId`, looked up in this month's index and
// then in the previous month's.  True with `localId` set when found;
// `localId` may be the same string as `remoteId`.
bool FindMM7MessageIDTracking(std::string_view remoteId, std::string& localId);

// Every byte but letters, digits, ".", "-", "_" and ":" as "-x" two
// upper-case hexadecimal digits "x-"; and back ("-x41x-" is "A").  The
// form some MM7 peers need for the ids the relay gives them.
std::string EscapeIDChars(std::string_view id);
std::string UnescapeIDChars(std::string_view id);

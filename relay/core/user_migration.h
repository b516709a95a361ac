// Two one-shot threads of start-up that bring older installations up to
// date: the per-subscriber quota and error files of the flat "MirelUsers"
// directory moved into the subscribers' own directories, and the
// subscriber database migrated by Ardent.
#pragma once

// Moves every "<number>-*.QTA" and "<number>-*.ERR" of the flat
// "MirelUsers" directory into the subscriber's directory under the same
// name.  A quota file whose target exists is merged into it day by day (the
// larger count of each day stays); a warning whose target exists is
// dropped.  A file that cannot be moved or merged stays for the next start.
void MoveMirelUsersFiles(void* argument);
// Calls Ardent's MirelMigrateUserDB once (its result is not used).
void MirelMigrateUserDBThread(void* argument);

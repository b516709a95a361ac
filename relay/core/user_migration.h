// Two one-shot threads of start-up that bring older installations up to
// date: the per-subscriber quota and error files of the flat "MirelUsers"
// directory moved into the subscribers' own directories, and the
// subscriber database migrated by Ardent.
#pragma once

// Not built yet: registers, notes itself and ends.
void MoveMirelUsersFiles(void* argument);
// Calls Ardent's MirelMigrateUserDB once (its result is not used).
void MirelMigrateUserDBThread(void* argument);

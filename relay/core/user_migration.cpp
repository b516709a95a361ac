// The migration threads of start-up.
#include "relay/core/user_migration.h"

#include "outside/ardent/ardent.h"
#include "relay/core/relay_threads.h"
#include "relay/core/stand_in.h"

void MoveMirelUsersFiles(void*) {
  BeginRelayThread("MoveMirelUsersFiles");
  NoteStandIn("MoveMirelUsersFiles");
  EndRelayThread("MoveMirelUsersFiles");
}

void MirelMigrateUserDBThread(void*) {
  BeginRelayThread("MirelMigrateUserDBThread");
  MirelMigrateUserDB();
  EndRelayThread("MirelMigrateUserDBThread");
}

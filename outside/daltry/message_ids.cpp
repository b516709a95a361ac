// The SMSC message-id entry points and the soundness test of a database.
//
// The message ids live in Halden's store, not in a second one of Daltry's:
// the links record through Halden and the receipts are matched through
// Halden, so a store of our own would hold ids nobody reads.  Going through
// Halden's calls also keeps one connection per database in the process
// (Halden is one shared copy), which SQLite's locking needs when the
// gateway's threads and Daltry's callers write at once.
#include <sqlite3.h>

#include <string>

#include "outside/daltry/daltry.h"
#include "outside/daltry/store_db.h"
#include "outside/halden/halden.h"
#include "outside/halden/sqlite_db.h"
#include "platform/file_names.h"

namespace {

// The first row of the full check is "ok" when nothing is wrong, and it is
// then the only row.
bool PassesIntegrityCheck(sqlite3* db) {
  SqliteStatement check(db, "PRAGMA integrity_check");
  if (!check.Ok() || check.Step() != SQLITE_ROW || check.ColumnText(0) != "ok") return false;
  return check.Step() == SQLITE_DONE;
}

// Result the SQLite code of the check's first step when it could not run,
// SQLITE_OK when it ran; `sound` says what it found.
int CheckDatabase(const std::string& path, int flags, bool& sound) {
  sound = false;
  sqlite3* raw = nullptr;
  const int opened = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  SqliteDb db(raw);
  if (opened != SQLITE_OK) return opened;
  sqlite3_extended_result_codes(raw, 1);
  // Reading the schema is where SQLite first meets a hot journal or a
  // file that is not a database.
  SqliteStatement schema(raw, "SELECT count(*) FROM sqlite_master");
  if (!schema.Ok()) return sqlite3_extended_errcode(raw);
  const int step = schema.Step();
  if (step != SQLITE_ROW) return step;
  sound = PassesIntegrityCheck(raw);
  return SQLITE_OK;
}

}  // namespace

int sqlSMSCMessageIdAdd(const char* connection, const char* smscId, const char* localId,
                        const char* account, const char* sender, const char* recipient) {
  return SMSCMessageIdAdd(connection, smscId, localId, account, sender, recipient);
}

int sqlSMSCMessageIdGet2(const char* connection, const char* smscId, char* localId, char* account,
                         char* sender, char* recipient, char* added) {
  return SMSCMessageIdGet2(connection, smscId, localId, account, sender, recipient, added);
}

int sqlSMSCMessageIdAddBegin(const char*) {
  return 1;
}

int sqlSMSCMessageIdAddEnd(const char*) {
  return 1;
}

void sqlSMSCMessageIdYield() {}

void sqlSMSCMessageIdCloseAll() {
  SMSCMessageIdCloseAll();
  // The programs call this as they stop: the relay's stores close too.
  CloseAllStores();
}

int sqlTestDatabaseOK(const char* path) {
  if (path == nullptr || *path == '\0') return 0;
  const std::string file = ResolvePath(path);
  if (!PathExists(file)) return 0;
  bool sound = false;
  const int ran = CheckDatabase(file, SQLITE_OPEN_READONLY, sound);
  if (ran == SQLITE_READONLY_ROLLBACK) {
    // A writer died in a transaction: its journal undoes the half-written
    // pages.  A read-write connection rolls it back on its first read;
    // after that the file is judged as it stands.
    CheckDatabase(file, SQLITE_OPEN_READWRITE, sound);
  }
  return sound ? 1 : 0;
}

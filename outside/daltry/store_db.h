// The relay's stores in Daltry: one SQLite database file per store in the
// private data directory, one connection to it per process, shared by every
// thread under the store's own lock.  Other processes are waited for
// through SQLite's busy time-out (outside/halden/sqlite_db.h).  The files
// keep a write-ahead log ("-wal" and "-shm" beside them, folded back in at
// its checkpoints), so that an add waits for no disk sync; the sqlite3
// shell reads them as they are, log included.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "outside/halden/sqlite_db.h"

// One store: the file name in the private data directory and the schema
// made when the file is new (CREATE ... IF NOT EXISTS statements).
struct StoreFile {
  const char* name;
  const char* schema;
};

// An open store database.  Hold `lock` for every use of `db`.
struct StoreDb {
  std::mutex lock;
  SqliteDb db;
};

// The store's database for this process's home, opened and its schema made
// on first use; opened again when the file was removed meanwhile.  Null
// when it cannot be opened.
std::shared_ptr<StoreDb> OpenStore(const StoreFile& store);
// Closes every store's connection (the next use opens it again).
void CloseAllStores();

// A caller's text as a key: false for null, empty, or longer than
// kDaltryMaxKeyBytes (such keys are refused, never looked for).
bool ReadKey(const char* text, std::string& key);
// A caller's text as a value: "" for null.
inline std::string_view ValueText(const char* text) {
  return text ? text : "";
}

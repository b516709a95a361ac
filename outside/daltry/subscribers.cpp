// The relay's subscribers in SQL: a copy of Ardent's subscriber store that
// the administration pages read large lists from.
//
// Ardent keeps the store of record ("MIRELUSERS.DAT"); the gateway's pages,
// the relay and the configuration program all change it through Ardent.  A
// copy that took changes of its own would part from it at the first change
// made elsewhere, so every change here goes through Ardent too, and the copy
// is rebuilt from Ardent's listing whenever that listing is no longer the
// one it was made from (its record count and a digest of its bytes, kept
// in the table Source).  The copy keeps Ardent's order (Position) and each
// 512-byte record whole as a blob, so a record comes back byte for byte,
// with fields this library does not know; the number, alias and full name
// are columns of their own so that lookups are indexed and the shell shows
// them.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "outside/ardent/ardent.h"
#include "outside/daltry/daltry.h"
#include "outside/daltry/store_db.h"
#include "outside/halden/record_file.h"

namespace {

constexpr StoreFile kStore = {
    "MIRELUSERS.DB",
    "CREATE TABLE IF NOT EXISTS Users ("
    " Position INTEGER PRIMARY KEY, Number TEXT NOT NULL COLLATE NOCASE,"
    " Alias TEXT NOT NULL COLLATE NOCASE, FullName TEXT NOT NULL, Record BLOB NOT NULL);"
    "CREATE INDEX IF NOT EXISTS UsersByNumber ON Users (Number);"
    "CREATE INDEX IF NOT EXISTS UsersByAlias ON Users (Alias);"
    "CREATE TABLE IF NOT EXISTS Source ("
    " Id INTEGER PRIMARY KEY CHECK (Id = 1), Records INTEGER NOT NULL, Digest TEXT NOT NULL);"};

constexpr size_t kNameFieldSize = 51;
constexpr size_t kFullNameFieldSize = 101;

// The handles handed out and not yet closed: a stale or foreign pointer is
// refused instead of being used.
std::mutex gHandlesLock;
std::set<const void*> gHandles;
// What sqlMirelOpenUserDB hands out: only its address means anything.
struct UserDbHandle {
  int unused = 0;
};

bool IsOpenHandle(const void* database) {
  std::lock_guard<std::mutex> hold(gHandlesLock);
  return database != nullptr && gHandles.count(database) != 0;
}

// Ardent's listing as it is now.
bool ReadArdentListing(std::vector<std::string>& records) {
  unsigned char handle[kArdentHandleSize];
  if (!MirelOpenUserFile(handle, kHaldenRead)) return false;
  std::string record(kMmsUserRecordSize, '\0');
  for (int i = 0; MirelGetUserRecord(handle, i, record.data()); ++i) records.push_back(record);
  MirelCloseUserFile(handle);
  return true;
}

// FNV-1a over every record, as hexadecimal text.
std::string DigestOf(const std::vector<std::string>& records) {
  uint64_t hash = 14695981039346656037ull;
  for (const std::string& record : records) {
    for (unsigned char c : record) hash = (hash ^ c) * 1099511628211ull;
  }
  char text[17];
  snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash));
  return text;
}

bool CopyIsOf(sqlite3* db, size_t count, const std::string& digest) {
  SqliteStatement source(db, "SELECT Records, Digest FROM Source WHERE Id = 1");
  if (source.Step() != SQLITE_ROW) return false;
  return source.ColumnText(0) == std::to_string(count) && source.ColumnText(1) == digest;
}

// Replaces the copy with Ardent's listing; the caller holds the store's
// lock.  The listing is read again under SQLite's write lock (IMMEDIATE
// takes it first), so rebuilds in two processes take turns and the later
// one copies the later listing: a copy never goes back to an older one.
bool RebuildCopy(sqlite3* db) {
  if (!ExecSql(db, "BEGIN IMMEDIATE")) return false;
  std::vector<std::string> records;
  bool done = ReadArdentListing(records);
  const std::string digest = DigestOf(records);
  if (done && CopyIsOf(db, records.size(), digest)) return ExecSql(db, "COMMIT") != 0;
  done = done && ExecSql(db, "DELETE FROM Users") != 0;
  for (size_t i = 0; done && i < records.size(); ++i) {
    const std::string& r = records[i];
    SqliteStatement insert(db,
                           "INSERT INTO Users (Position, Number, Alias, FullName, Record)"
                           " VALUES (?1, ?2, ?3, ?4, ?5)");
    insert.BindInt(1, static_cast<int64_t>(i));
    insert.BindText(2, RecordText(r, kMmsUserNumberOffset, kNameFieldSize));
    insert.BindText(3, RecordText(r, kMmsUserAliasOffset, kNameFieldSize));
    insert.BindText(4, RecordText(r, kMmsUserFullNameOffset, kFullNameFieldSize));
    insert.BindBlob(5, r.data(), r.size());
    done = insert.Step() == SQLITE_DONE;
  }
  if (done) {
    SqliteStatement source(
        db, "INSERT OR REPLACE INTO Source (Id, Records, Digest) VALUES (1, ?1, ?2)");
    source.BindInt(1, static_cast<int64_t>(records.size()));
    source.BindText(2, digest);
    done = source.Step() == SQLITE_DONE;
  }
  if (done && ExecSql(db, "COMMIT")) return true;
  ExecSql(db, "ROLLBACK");
  return false;
}

// Brings the copy up to date with Ardent's listing.  The common case, a
// copy of the listing as it is, costs one read of it and no write lock.
bool FollowArdent() {
  std::shared_ptr<StoreDb> store = OpenStore(kStore);
  if (!store) return false;
  std::lock_guard<std::mutex> hold(store->lock);
  std::vector<std::string> records;
  if (!ReadArdentListing(records)) return false;
  if (CopyIsOf(store->db.get(), records.size(), DigestOf(records))) return true;
  return RebuildCopy(store->db.get());
}

// Runs one query whose first column is a whole record.
int SelectRecord(const char* sql, int64_t number, const std::string* text, void* record) {
  std::shared_ptr<StoreDb> store = OpenStore(kStore);
  if (!store) return 0;
  std::lock_guard<std::mutex> hold(store->lock);
  SqliteStatement select(store->db.get(), sql);
  if (text) {
    select.BindText(1, *text);
  } else {
    select.BindInt(1, number);
  }
  if (select.Step() != SQLITE_ROW) return 0;
  if (record) {
    const std::string_view bytes = select.ColumnBlob(0);
    std::memset(record, 0, kMmsUserRecordSize);
    std::memcpy(record, bytes.data(), std::min(bytes.size(), kMmsUserRecordSize));
  }
  return 1;
}

// The record's number, when it is one Ardent can store.
bool RecordNumber(const void* record, std::string& number) {
  if (record == nullptr) return false;
  const std::string_view bytes(static_cast<const char*>(record), kMmsUserRecordSize);
  number = RecordText(bytes, kMmsUserNumberOffset, kNameFieldSize);
  return !number.empty() && number.size() < kNameFieldSize;
}

}  // namespace

int sqlMirelMigrateUserDB() {
  return FollowArdent() ? 1 : 0;
}

void* sqlMirelOpenUserDB() {
  if (!FollowArdent()) return nullptr;
  auto* handle = new UserDbHandle;
  std::lock_guard<std::mutex> hold(gHandlesLock);
  gHandles.insert(handle);
  return handle;
}

void sqlMirelCloseUserDB(void* database) {
  std::lock_guard<std::mutex> hold(gHandlesLock);
  if (gHandles.erase(database) != 0) delete static_cast<UserDbHandle*>(database);
}

int sqlMirelGetUserCount(void* database) {
  if (!IsOpenHandle(database)) return 0;
  std::shared_ptr<StoreDb> store = OpenStore(kStore);
  if (!store) return 0;
  std::lock_guard<std::mutex> hold(store->lock);
  SqliteStatement count(store->db.get(), "SELECT count(*) FROM Users");
  if (count.Step() != SQLITE_ROW) return 0;
  return std::atoi(std::string(count.ColumnText(0)).c_str());
}

int sqlMirelGetUserRecord(void* database, int index, void* record) {
  if (!IsOpenHandle(database) || index < 0) return 0;
  return SelectRecord("SELECT Record FROM Users WHERE Position = ?1", index, nullptr, record);
}

int sqlMirelFindUserRecord(void* database, const char* name, void* record) {
  std::string key;
  if (!IsOpenHandle(database) || !ReadKey(name, key)) return 0;
  return SelectRecord("SELECT Record FROM Users WHERE Number = ?1 ORDER BY Position LIMIT 1", 0,
                      &key, record);
}

int sqlMirelFindAlias(void* database, const char* alias, void* record) {
  std::string key;
  if (!IsOpenHandle(database) || !ReadKey(alias, key)) return 0;
  return SelectRecord("SELECT Record FROM Users WHERE Alias = ?1 ORDER BY Position LIMIT 1", 0,
                      &key, record);
}

int sqlMirelFindUserRecordNumber(void* database, const char* name) {
  std::string key;
  if (!IsOpenHandle(database) || !ReadKey(name, key)) return -1;
  std::shared_ptr<StoreDb> store = OpenStore(kStore);
  if (!store) return -1;
  std::lock_guard<std::mutex> hold(store->lock);
  SqliteStatement select(store->db.get(),
                         "SELECT Position FROM Users WHERE Number = ?1 ORDER BY Position LIMIT 1");
  select.BindText(1, key);
  if (select.Step() != SQLITE_ROW) return -1;
  return std::atoi(std::string(select.ColumnText(0)).c_str());
}

int sqlMirelAddUser(void* database, const void* record) {
  std::string number;
  if (!IsOpenHandle(database) || !RecordNumber(record, number)) return 0;
  // Ardent's writer open holds its lock from the check to the store, so
  // nobody else stores the number in between.
  unsigned char handle[kArdentHandleSize];
  if (!MirelOpenUserFile(handle, kHaldenReadWrite)) return 0;
  const int stored = MirelWriterFindUser(handle, number.c_str(), nullptr) == 0 &&
                     MirelWriterAddUser(handle, record) != 0;
  MirelCloseUserFile(handle);
  return stored && FollowArdent() ? 1 : 0;
}

int sqlMirelAddOrModifyUser(void* database, const void* record) {
  std::string number;
  if (!IsOpenHandle(database) || !RecordNumber(record, number)) return 0;
  return MirelAddUser(record) != 0 && FollowArdent() ? 1 : 0;
}

int sqlMirelDeleteUser(void* database, const char* name) {
  std::string key;
  if (!IsOpenHandle(database) || !ReadKey(name, key)) return 0;
  return MirelDeleteUser(key.c_str()) != 0 && FollowArdent() ? 1 : 0;
}

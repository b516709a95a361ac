// Records of MMS notifications already taken in, so that a notification a
// link delivers twice is dropped the second time: "MMSNOTIFY.DB" (SQLite)
// in the private data directory.  Entries older than a week are dropped:
// a repeated notification comes within minutes or hours, never weeks.
#include <ctime>
#include <mutex>
#include <string>

#include "outside/halden/halden.h"
#include "outside/halden/sqlite_db.h"

namespace {

constexpr const char* kNotificationDbName = "MMSNOTIFY.DB";
constexpr time_t kKeepSeconds = 7 * 24 * 3600;

constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS Notifications ("
    " Link TEXT NOT NULL COLLATE NOCASE, Location TEXT NOT NULL,"
    " Added INTEGER NOT NULL, PRIMARY KEY (Link, Location));"
    "CREATE INDEX IF NOT EXISTS NotificationsByAge ON Notifications (Added)";

std::mutex gNotificationMutex;
SqliteDb gNotificationDb;
std::string gNotificationPath;

// The open database, opened again when the data directory has moved
// (QUOR_HOME changed).  Called under the mutex.
sqlite3* NotificationDb() {
  const std::string dir = HaldenDirectory(GetPrivateDataDirectory);
  std::string path = dir + kNotificationDbName;
  if (gNotificationDb && path == gNotificationPath) return gNotificationDb.get();
  gNotificationDb.reset();
  if (!OpenSqliteDb(path, true, gNotificationDb) || !ExecSql(gNotificationDb.get(), kSchema)) {
    gNotificationDb.reset();
    return nullptr;
  }
  gNotificationPath = path;
  return gNotificationDb.get();
}

}  // namespace

int MMSNotificationExist(const char* link, const char* contentLocation) {
  if (!contentLocation || !*contentLocation) return 0;
  std::lock_guard<std::mutex> lock(gNotificationMutex);
  sqlite3* db = NotificationDb();
  if (!db) return 0;
  SqliteStatement select(db,
                         "SELECT 1 FROM Notifications WHERE Link = ?1 AND Location = ?2"
                         " AND Added >= ?3");
  select.BindText(1, link ? link : "");
  select.BindText(2, contentLocation);
  select.BindInt(3, static_cast<int64_t>(time(nullptr) - kKeepSeconds));
  return select.Step() == SQLITE_ROW ? 1 : 0;
}

int MMSNotificationAdd(const char* link, const char* contentLocation) {
  if (!contentLocation || !*contentLocation) return 0;
  std::lock_guard<std::mutex> lock(gNotificationMutex);
  sqlite3* db = NotificationDb();
  if (!db) return 0;
  const int64_t now = static_cast<int64_t>(time(nullptr));
  SqliteStatement prune(db, "DELETE FROM Notifications WHERE Added < ?1");
  prune.BindInt(1, now - kKeepSeconds);
  prune.Step();
  SqliteStatement insert(db,
                         "INSERT OR REPLACE INTO Notifications (Link, Location, Added)"
                         " VALUES (?1, ?2, ?3)");
  insert.BindText(1, link ? link : "");
  insert.BindText(2, contentLocation);
  insert.BindInt(3, now);
  return insert.Step() == SQLITE_DONE ? 1 : 0;
}

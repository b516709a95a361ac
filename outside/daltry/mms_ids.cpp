// The relay's MMS message ids: who sent a message the relay accepted and
// through which application account (reports are routed back by it), and
// the ids far sides gave the messages the relay delivered to them.
#include <string>

#include "outside/daltry/daltry.h"
#include "outside/daltry/store_db.h"
#include "outside/halden/record_file.h"
#include "platform/clock.h"

namespace {

// Keeps two exact-match tables in one SQLite file: message id to sender and route, and a far
// side's id to a local id. A call refuses a bad key before it opens the store, then takes the
// shared connection from OpenStore and holds its lock until it returns. The lock guard is declared
// before the statement, so the statement is destroyed while the lock is still held. Adding an id
// again replaces its whole row.
constexpr StoreFile kStore = {
    "MMSIDS.DB",
    "CREATE TABLE IF NOT EXISTS LocalIds ("
    " MessageId TEXT PRIMARY KEY NOT NULL, Sender TEXT NOT NULL, Route TEXT NOT NULL,"
    " Added INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS RemoteIds ("
    " RemoteId TEXT PRIMARY KEY NOT NULL, LocalId TEXT NOT NULL, Added INTEGER NOT NULL);"};

// A value a get could not give back whole is not stored.
bool FitsOut(std::string_view text) {
  // The strict comparison leaves room for the terminating NUL: with a buffer of N bytes, N-1
  // characters pass and N are refused.
  return text.size() < kDaltryTextSize;
}

}  // namespace

int sqlMMSLocalIDAdd(const char* messageId, const char* sender, const char* account) {
  std::string key;
  if (!ReadKey(messageId, key)) return 0;
  const std::string_view from = ValueText(sender), route = ValueText(account);
  // Checked before the insert, so a refused add leaves an earlier row for the id as it was. A null
  // sender or account has become "" and passes.
  if (!FitsOut(from) || !FitsOut(route)) return 0;
  std::shared_ptr<StoreDb> store = OpenStore(kStore);
  if (!store) return 0;
  std::lock_guard<std::mutex> hold(store->lock);
  SqliteStatement insert(store->db.get(),
                         "INSERT OR REPLACE INTO LocalIds (MessageId, Sender, Route, Added)"
                         " VALUES (?1, ?2, ?3, ?4)");
  insert.BindText(1, key);
  insert.BindText(2, from);
  insert.BindText(3, route);
  insert.BindInt(4, GetClockSeconds());
  return insert.Step() == SQLITE_DONE ? 1 : 0;
}

int sqlMMSLocalIDGet(const char* messageId, char* sender, char* route) {
  std::string key;
  if (!ReadKey(messageId, key)) return 0;
  std::shared_ptr<StoreDb> store = OpenStore(kStore);
  if (!store) return 0;
  std::lock_guard<std::mutex> hold(store->lock);
  SqliteStatement select(store->db.get(),
                         "SELECT Sender, Route FROM LocalIds WHERE MessageId = ?1");
  select.BindText(1, key);
  // Returns before anything is written, so a miss leaves the caller's buffers unchanged.
  if (select.Step() != SQLITE_ROW) return 0;
  if (sender) CopyCut(select.ColumnText(0), sender, kDaltryTextSize);
  if (route) CopyCut(select.ColumnText(1), route, kDaltryTextSize);
  return 1;
}

int sqlMMSRemoteIDAdd(const char* remoteId, const char* localId) {
  std::string key;
  if (!ReadKey(remoteId, key)) return 0;
  const std::string_view local = ValueText(localId);
  // LocalIds accepts empty values, but a remote id must lead to some local id, so null and "" are
  // refused here.
  if (local.empty() || !FitsOut(local)) return 0;
  std::shared_ptr<StoreDb> store = OpenStore(kStore);
  if (!store) return 0;
  std::lock_guard<std::mutex> hold(store->lock);
  SqliteStatement insert(store->db.get(),
                         "INSERT OR REPLACE INTO RemoteIds (RemoteId, LocalId, Added)"
                         " VALUES (?1, ?2, ?3)");
  insert.BindText(1, key);
  insert.BindText(2, local);
  insert.BindInt(3, GetClockSeconds());
  return insert.Step() == SQLITE_DONE ? 1 : 0;
}

int sqlMMSRemoteIDGet(const char* remoteId, char* localId) {
  std::string key;
  // The id is copied into key, so localId may be the very buffer that remoteId points to.
  if (!ReadKey(remoteId, key)) return 0;
  std::shared_ptr<StoreDb> store = OpenStore(kStore);
  if (!store) return 0;
  std::lock_guard<std::mutex> hold(store->lock);
  SqliteStatement select(store->db.get(), "SELECT LocalId FROM RemoteIds WHERE RemoteId = ?1");
  select.BindText(1, key);
  if (select.Step() != SQLITE_ROW) return 0;
  if (localId) CopyCut(select.ColumnText(0), localId, kDaltryTextSize);
  return 1;
}

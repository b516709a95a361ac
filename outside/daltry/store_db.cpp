// The relay's store databases (store_db.h).
#include "outside/daltry/store_db.h"

#include <cstring>
#include <map>

#include "outside/daltry/daltry.h"
#include "outside/halden/halden.h"
#include "platform/file_names.h"

namespace {

std::mutex gStoresLock;
std::map<std::string, std::shared_ptr<StoreDb>> gStores;  // by full path

std::shared_ptr<StoreDb> OpenNew(const std::string& path, const char* schema) {
  auto store = std::make_shared<StoreDb>();
  if (!OpenSqliteDb(path, true, store->db) || !ExecSql(store->db.get(), schema)) return nullptr;
  // Each add is one transaction, in the write-ahead log before the call
  // returns: a killed process loses none, and with NORMAL no add waits for
  // the disk (the log is synced at its checkpoints), so a power cut costs at
  // most the adds since the last one and never a damaged file.  This is the
  // services' durability rule (see the top README); the rollback journal
  // synced the disk three times per add.
  if (!ExecSql(store->db.get(), "PRAGMA journal_mode=WAL") ||
      !ExecSql(store->db.get(), "PRAGMA synchronous=NORMAL"))
    return nullptr;
  return store;
}

}  // namespace

std::shared_ptr<StoreDb> OpenStore(const StoreFile& file) {
  const std::string path = HaldenDirectory(GetPrivateDataDirectory) + file.name;
  std::lock_guard<std::mutex> hold(gStoresLock);
  auto found = gStores.find(path);
  if (found != gStores.end()) {
    // Writing on into a file someone removed would lose it all at the
    // next open.
    if (PathExists(path)) return found->second;
    gStores.erase(found);
  }
  std::shared_ptr<StoreDb> store = OpenNew(path, file.schema);
  if (store) gStores.emplace(path, store);
  return store;
}

void CloseAllStores() {
  std::lock_guard<std::mutex> hold(gStoresLock);
  // A thread still inside a call keeps its connection until it is done.
  gStores.clear();
}

bool ReadKey(const char* text, std::string& key) {
  if (text == nullptr || *text == '\0') return false;
  const size_t length = strnlen(text, kDaltryMaxKeyBytes + 1);
  if (length > kDaltryMaxKeyBytes) return false;
  key.assign(text, length);
  return true;
}

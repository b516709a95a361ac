// The SMSC message-id store that matches delivery receipts to the messages
// they report on: one SQLite database "<connection>.DB" per connection in
// the message-id tracking directory.  The gateway rebuilds a damaged one at
// start with the sqlite3 shell, so each must stay a plain SQLite file: the
// rollback journal (not WAL) keeps every committed row in the one file.
//
// One connection per database, opened on first use and shared by all
// threads under its own lock; other processes are waited for through the
// busy time-out.
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "outside/halden/halden.h"
#include "outside/halden/record_file.h"
#include "outside/halden/sqlite_db.h"
#include "platform/clock.h"
#include "platform/file_names.h"

namespace {

constexpr const char* kTrackingDirName = "SMPPData/";
constexpr const char* kDatabaseExtension = ".DB";
// Longer names are cut: the file name must stay within the system's limit.
constexpr size_t kMaxNameBytes = 200;
constexpr size_t kOutSize = 256;

constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS MessageIds ("
    " SmscId TEXT PRIMARY KEY NOT NULL,"
    " LocalId TEXT NOT NULL, Account TEXT NOT NULL,"
    " Sender TEXT NOT NULL, Recipient TEXT NOT NULL,"
    " Added TEXT NOT NULL)";

struct MessageIdDb {
  std::mutex lock;
  SqliteDb db;
};

std::mutex gDbsMutex;
std::map<std::string, std::shared_ptr<MessageIdDb>> gDbs;  // lower-case path

std::string TrackingDirectory() {
  return HaldenDirectory(GetMessageIdTrackingDirectory);
}

// Connection names come from settings and from the network: nothing in one
// may lead the file out of the tracking directory.
std::string SafeFileName(std::string_view connection) {
  std::string name(connection.substr(0, kMaxNameBytes));
  for (char& c : name) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F || c == '/' || c == '\\') c = '_';
  }
  if (name.empty() || name[0] == '.') name.insert(0, "_");
  return name;
}

std::shared_ptr<MessageIdDb> DatabaseFor(const char* connection) {
  const std::string path =
      TrackingDirectory() + SafeFileName(connection ? connection : "") + kDatabaseExtension;
  const std::string key = LowerCase(path);
  std::lock_guard<std::mutex> lock(gDbsMutex);
  auto found = gDbs.find(key);
  if (found != gDbs.end()) {
    // Housekeeping deletes databases that were idle for days; writing on
    // into the deleted file would lose every entry at the next start.
    if (PathExists(path)) return found->second;
    gDbs.erase(found);
  }
  auto entry = std::make_shared<MessageIdDb>();
  if (!OpenSqliteDb(path, true, entry->db) || !ExecSql(entry->db.get(), kSchema)) return nullptr;
  // Every add is its own transaction.  NORMAL saves one disk sync of the
  // journal per add; a committed row is in the file before the call returns,
  // so it survives the process being killed, and the rollback journal keeps
  // the database one self-contained file.  A damaged file after a power
  // loss is what the repair at start is for.
  if (!ExecSql(entry->db.get(), "PRAGMA synchronous=NORMAL")) return nullptr;
  gDbs.emplace(key, entry);
  return entry;
}

std::string LocalTimeDigits() {
  LocalTime t = GetLocalTimeNow();
  char text[32];
  snprintf(text, sizeof text, "%04u%02u%02u%02u%02u%02u", t.year, t.month, t.day, t.hour, t.minute,
           t.second);
  return text;
}

const char* OrEmpty(const char* text) {
  return text ? text : "";
}

int GetEntry(const char* connection, const char* smscId, char* localId, char* account, char* sender,
             char* recipient, char* added) {
  if (!smscId || !*smscId) return 0;
  std::shared_ptr<MessageIdDb> entry = DatabaseFor(connection);
  if (!entry) return 0;
  std::lock_guard<std::mutex> lock(entry->lock);
  SqliteStatement select(entry->db.get(),
                         "SELECT LocalId, Account, Sender, Recipient, Added FROM MessageIds"
                         " WHERE SmscId = ?1");
  select.BindText(1, smscId);
  if (select.Step() != SQLITE_ROW) return 0;
  char* outs[] = {localId, account, sender, recipient, added};
  for (int i = 0; i < 5; ++i) CopyCut(select.ColumnText(i), outs[i], kOutSize);
  return 1;
}

}  // namespace

void GetMessageIdTrackingDirectory(char* buffer) {
  char configured[260];
  SMSIniGetProfileString("TOLVA", "MessageIDTrackingDir", "", configured, sizeof configured);
  std::string dir = configured;
  if (dir.empty()) {
    char data[260];
    GetProgramDataDirectory(data);
    dir = std::string(data) + kTrackingDirName;
  } else if (dir.back() != '/') {
    dir += '/';
  }
  CreateDirectoriesShared(dir);
  snprintf(buffer, 260, "%s", dir.c_str());
}

int SMSCMessageIdAdd(const char* connection, const char* smscId, const char* localId,
                     const char* account, const char* sender, const char* recipient) {
  if (!smscId || !*smscId) return 0;
  std::shared_ptr<MessageIdDb> entry = DatabaseFor(connection);
  if (!entry) return 0;
  std::lock_guard<std::mutex> lock(entry->lock);
  SqliteStatement insert(entry->db.get(),
                         "INSERT OR REPLACE INTO MessageIds"
                         " (SmscId, LocalId, Account, Sender, Recipient, Added)"
                         " VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
  insert.BindText(1, smscId);
  insert.BindText(2, OrEmpty(localId));
  insert.BindText(3, OrEmpty(account));
  insert.BindText(4, OrEmpty(sender));
  insert.BindText(5, OrEmpty(recipient));
  insert.BindText(6, LocalTimeDigits());
  return insert.Step() == SQLITE_DONE ? 1 : 0;
}

int SMSCMessageIdGet2(const char* connection, const char* smscId, char* localId, char* account,
                      char* sender, char* recipient, char* added) {
  return GetEntry(connection, smscId, localId, account, sender, recipient, added);
}

int SMSCMessageIdGet(const char* connection, const char* key, char* localId, char* account,
                     char* sender, char* recipient) {
  return GetEntry(connection, key, localId, account, sender, recipient, nullptr);
}

void SMSCMessageIdCloseAll() {
  std::lock_guard<std::mutex> lock(gDbsMutex);
  // A thread still inside a call keeps its database until it is done.
  gDbs.clear();
}

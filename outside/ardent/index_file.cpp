// Keyed index files: fixed-size records found by the text key at their
// start.  An index is the SQLite database at its base path plus ".DTA",
// so that look-ups stay quick in indexes of a month of messages and
// several processes may add to one index at once.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "outside/ardent/ardent.h"
#include "outside/ardent/handle_table.h"
#include "outside/halden/record_file.h"
#include "platform/file_names.h"

namespace {

constexpr const char* kIndexExtension = ".DTA";
constexpr int kMaxRecordSize = 65536;

// The primary key lets an insert replace the record of the same key, and SQLite's default text
// comparison keeps keys case-sensitive.
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS Layout (RecordSize INTEGER NOT NULL, KeySize INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS Records (Key TEXT PRIMARY KEY NOT NULL, Record BLOB NOT NULL)";

// Reads the record and key sizes the index was created with.
int ReadLayout(ArdentOpenFile& file) {
  SqliteStatement select(file.db.get(), "SELECT RecordSize, KeySize FROM Layout");
  if (select.Step() != SQLITE_ROW) return 0;
  long recordSize = std::strtol(std::string(select.ColumnText(0)).c_str(), nullptr, 10);
  long keySize = std::strtol(std::string(select.ColumnText(1)).c_str(), nullptr, 10);
  // The key size must stay below the record size because an insert reads keySize + 1 bytes from
  // the record: with 512 and 255, the first 256 bytes.
  if (recordSize <= 0 || recordSize > kMaxRecordSize || keySize <= 0 || keySize >= recordSize) {
    return 0;
  }
  file.recordSize = static_cast<size_t>(recordSize);
  file.keySize = static_cast<size_t>(keySize);
  return 1;
}

int OpenIndex(const char* path, bool create, bool writable, void* handle, int recordSize = 0,
              int keySize = 0) {
  if (!handle) return 0;
  // Cleared before anything can fail, so after a failed open the block holds no magic and later
  // calls refuse it.
  std::memset(handle, 0, kArdentHandleSize);
  if (!path || !*path) return 0;
  const std::string file = std::string(path) + kIndexExtension;
  // A plain open stops here when there is no file; only a create may make one.
  if (!create && !IsRegularFile(file)) return 0;
  auto open = std::make_shared<ArdentOpenFile>();
  open->kind = ArdentOpenFile::kIndex;
  open->writable = writable;
  if (!OpenSqliteDb(file, create, open->db)) return 0;
  // The immediate transaction takes SQLite's write lock before the layout is counted, so two
  // processes creating the same index cannot both find it empty and each add a row.
  if (create) {
    // Creating an index that exists keeps it as it is: a writer whose
    // open failed for another reason must not wipe the index.
    if (!ExecSql(open->db.get(), "BEGIN IMMEDIATE") || !ExecSql(open->db.get(), kSchema)) {
      return 0;
    }
    bool empty = false;
    {
      SqliteStatement count(open->db.get(), "SELECT COUNT(*) FROM Layout");
      empty = count.Step() == SQLITE_ROW && count.ColumnText(0) == "0";
    }
    // Only a new index takes the caller's sizes; an existing one keeps its own, whatever was
    // passed.
    if (empty) {
      SqliteStatement insert(open->db.get(), "INSERT INTO Layout VALUES (?1, ?2)");
      insert.BindInt(1, recordSize);
      insert.BindInt(2, keySize);
      if (insert.Step() != SQLITE_DONE) return 0;
    }
    if (!ExecSql(open->db.get(), "COMMIT")) return 0;
  }
  // The sizes come from the file in both cases, so the handle works with what the index was really
  // created with.
  if (!ReadLayout(*open)) return 0;
  return StoreOpenFile(handle, std::move(open));
}

}  // namespace

int IndexFileCreate(const char* path, int recordSize, int keySize, void* handle) {
  if (recordSize <= 0 || recordSize > kMaxRecordSize || keySize <= 0 || keySize >= recordSize) {
    // The open that normally clears the block is not reached on this path.
    if (handle) std::memset(handle, 0, kArdentHandleSize);
    return 0;
  }
  return OpenIndex(path, true, true, handle, recordSize, keySize);
}

int IndexFileOpen(const char* path, void* handle, unsigned access) {
  // All bits of the read-write value must be set; sharing just some of them leaves the handle
  // read-only.
  const bool writable = (access & kHaldenReadWrite) == kHaldenReadWrite;
  return OpenIndex(path, false, writable, handle);
}

int IndexFileInsertRecord(void* handle, const void* record) {
  std::shared_ptr<ArdentOpenFile> file = FindOpenFile(handle, ArdentOpenFile::kIndex);
  if (!file || !file->writable || !record) return 0;
  // The caller's buffer must hold the index's stored record size, which may differ from the size
  // passed to a create.
  std::string_view bytes(static_cast<const char*>(record), file->recordSize);
  // One byte more than the key size is read so that an over-long key shows: with size 255, a
  // 255-byte key passes, while 256 bytes without a NUL are refused rather than cut.
  std::string_view key = RecordText(bytes, 0, file->keySize + 1);
  if (key.empty() || key.size() > file->keySize) return 0;
  std::lock_guard<std::mutex> lock(file->lock);
  SqliteStatement insert(file->db.get(),
                         "INSERT OR REPLACE INTO Records (Key, Record) VALUES (?1, ?2)");
  insert.BindText(1, key);
  insert.BindBlob(2, bytes.data(), bytes.size());
  return insert.Step() == SQLITE_DONE ? 1 : 0;
}

// A null record makes this a plain test of whether the key exists.
int IndexFileFindRecord(void* handle, const char* key, void* record) {
  std::shared_ptr<ArdentOpenFile> file = FindOpenFile(handle, ArdentOpenFile::kIndex);
  if (!file || !key || !*key) return 0;
  std::lock_guard<std::mutex> lock(file->lock);
  SqliteStatement select(file->db.get(), "SELECT Record FROM Records WHERE Key = ?1");
  select.BindText(1, key);
  if (select.Step() != SQLITE_ROW) return 0;
  std::string_view stored = select.ColumnBlob(0);
  if (record) {
    // A stored record shorter than the record size leaves zeros at the end of the caller's buffer,
    // and a longer one is cut, so exactly recordSize bytes are written.
    std::memset(record, 0, file->recordSize);
    std::memcpy(record, stored.data(), std::min(stored.size(), file->recordSize));
  }
  return 1;
}

// A call still running on another thread holds its own reference, so the database closes only when
// that call ends.
void IndexFileClose(void* handle) {
  ReleaseOpenFile(handle);
}

// SQLite connection and statement wrappers (sqlite_db.h).
#include "outside/halden/sqlite_db.h"

#include "platform/file_names.h"

namespace {

// Long enough for any transaction of these stores in another process, on
// a machine whose disk is shared with heavy writers: a lookup that gives
// up loses the id it was to store, so the wait is generous.
constexpr int kBusyTimeoutMs = 60000;

}  // namespace

int OpenSqliteDb(const std::string& path, bool create, SqliteDb& out) {
  out.reset();
  sqlite3* db = nullptr;
  const int flags = SQLITE_OPEN_READWRITE | (create ? SQLITE_OPEN_CREATE : 0) | SQLITE_OPEN_NOMUTEX;
  int rc = sqlite3_open_v2(ResolvePath(path).c_str(), &db, flags, nullptr);
  SqliteDb opened(db);
  if (rc != SQLITE_OK) return 0;
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  out = std::move(opened);
  return 1;
}

int ExecSql(sqlite3* db, const char* sql) {
  return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK ? 1 : 0;
}

SqliteStatement::SqliteStatement(sqlite3* db, const char* sql) {
  if (db && sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK) {
    sqlite3_finalize(stmt_);
    stmt_ = nullptr;
  }
}

SqliteStatement::~SqliteStatement() {
  sqlite3_finalize(stmt_);
}

void SqliteStatement::BindText(int index, std::string_view text) {
  if (stmt_) {
    sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
  }
}

void SqliteStatement::BindBlob(int index, const void* data, size_t size) {
  if (stmt_) sqlite3_bind_blob(stmt_, index, data, static_cast<int>(size), SQLITE_TRANSIENT);
}

void SqliteStatement::BindInt(int index, int64_t value) {
  if (stmt_) sqlite3_bind_int64(stmt_, index, value);
}

int SqliteStatement::Step() {
  return stmt_ ? sqlite3_step(stmt_) : SQLITE_MISUSE;
}

std::string_view SqliteStatement::ColumnText(int column) const {
  if (!stmt_) return {};
  const unsigned char* text = sqlite3_column_text(stmt_, column);
  int size = sqlite3_column_bytes(stmt_, column);
  return text ? std::string_view(reinterpret_cast<const char*>(text), static_cast<size_t>(size))
              : std::string_view();
}

std::string_view SqliteStatement::ColumnBlob(int column) const {
  if (!stmt_) return {};
  const void* data = sqlite3_column_blob(stmt_, column);
  int size = sqlite3_column_bytes(stmt_, column);
  return data ? std::string_view(static_cast<const char*>(data), static_cast<size_t>(size))
              : std::string_view();
}

// Small RAII wrappers over SQLite for the stores of Halden and Ardent: a
// database connection and a prepared statement.  Values always go in
// through bound parameters, never into the SQL text.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

struct SqliteCloser {
  void operator()(sqlite3* db) const { sqlite3_close(db); }
};
using SqliteDb = std::unique_ptr<sqlite3, SqliteCloser>;

// Opens (or, with `create`, creates) the database file and sets the busy
// time-out so that another process's short transaction is waited for.
// The file is found ignoring case when it exists under another spelling.
// Result 1 or 0.
int OpenSqliteDb(const std::string& path, bool create, SqliteDb& out);
// Runs SQL text without parameters (schema and pragmas).  Result 1 or 0.
int ExecSql(sqlite3* db, const char* sql);

class SqliteStatement {
 public:
  SqliteStatement(sqlite3* db, const char* sql);
  ~SqliteStatement();
  SqliteStatement(const SqliteStatement&) = delete;
  SqliteStatement& operator=(const SqliteStatement&) = delete;

  bool Ok() const { return stmt_ != nullptr; }
  // Parameters count from 1.
  void BindText(int index, std::string_view text);
  void BindBlob(int index, const void* data, size_t size);
  void BindInt(int index, int64_t value);
  // SQLITE_ROW, SQLITE_DONE or an error code.
  int Step();
  std::string_view ColumnText(int column) const;
  std::string_view ColumnBlob(int column) const;

 private:
  sqlite3_stmt* stmt_ = nullptr;
};

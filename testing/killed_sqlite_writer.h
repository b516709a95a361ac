// A SQLite writer killed inside its transaction, for the tests of what a
// database file and its journal look like afterwards.  Header-only; the
// test links SQLite.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

// A child process opens the database at `path`, runs `rows` statements
// (`row(i)` the i-th, from 1) inside one transaction with a page cache of
// two pages, so that SQLite spills them into the file behind a hot journal,
// and is killed by SIGKILL before it commits.
inline void KillSqliteWriterInTransaction(const std::string& path, int rows,
                                          const std::function<std::string(int)>& row) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) _exit(1);
    std::string sql = "PRAGMA cache_size=2; BEGIN;";
    for (int i = 1; i <= rows; ++i) sql += row(i);
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) _exit(2);
    raise(SIGKILL);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the writer ended with " << WEXITSTATUS(status);
}

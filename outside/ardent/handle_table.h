// The open files behind Ardent's 12-byte handle blocks.  The caller owns
// the block; it holds only a slot number and a generation, so a block that
// was never opened, or is used after its close, is refused instead of
// reaching freed memory.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "outside/halden/record_file.h"
#include "outside/halden/sqlite_db.h"

struct ArdentOpenFile {
  enum Kind { kUserList, kVaspOutList, kIndex, kUserWriter } kind = kUserList;
  std::mutex lock;  // one statement at a time on `db`; one writer call at a time
  // Listings: the records as they were at the open.
  std::shared_ptr<const std::vector<std::string>> records;
  // The writer open: both locks, subscriber first; released in reverse
  // order by the members' destruction.
  RecordFileLock userLock;
  RecordFileLock aliasLock;
  // Index files.
  SqliteDb db;
  bool writable = false;
  size_t recordSize = 0;
  size_t keySize = 0;
};

// Puts the open file in a free slot and fills the handle block.  Result 1,
// or 0 when `handle` is null.
int StoreOpenFile(void* handle, std::shared_ptr<ArdentOpenFile> file);
// The open file of a handle block of the given kind, or null.
std::shared_ptr<ArdentOpenFile> FindOpenFile(const void* handle, ArdentOpenFile::Kind kind);
// Frees the slot and clears the block.
void ReleaseOpenFile(void* handle);

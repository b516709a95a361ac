// Lock files that say a worker runs: the worker holds its file open for its
// whole life, letting others only read it, and the file goes with the
// worker.  Whether a worker runs is asked by trying to delete its file:
// the delete succeeds only when nobody holds it, so a file left behind by
// a killed worker is cleared by the first look, and a live worker's stays.
//
//   LockFile lock;
//   if (!lock.Create(path)) return;   // another worker holds it
//   ... work ...                      // the file goes with `lock`
//
//   if (TryDeleteIfUnheld(path) == 0 && PathExists(path)) ... running
#pragma once

#include <string>

#include "platform/shared_file.h"

class LockFile {
 public:
  LockFile() = default;
  ~LockFile() { Close(); }
  LockFile(const LockFile&) = delete;
  LockFile& operator=(const LockFile&) = delete;

  // Creates or truncates `path` (its directory made when missing) and holds
  // it with read and write access, sharing reads only.  Result 1, or 0 with
  // `*error` (kErrSharingViolation while another holder has it).
  int Create(const std::string& path, int* error = nullptr);
  // Deletes the file and lets it go; nothing when not held.
  void Close();
  bool IsHeld() const { return file_.IsOpen(); }

 private:
  SharedFile file_;
};

// Deletes `path` unless an open holds it without delete sharing (a live
// LockFile).  Result 1 when deleted, 0 with `*error` otherwise
// (kErrSharingViolation: held; kErrFileNotFound: there was none).
int TryDeleteIfUnheld(const std::string& path, int* error = nullptr);

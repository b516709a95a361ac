// Lock files held for a worker's life (see lock_file.h).
#include "platform/lock_file.h"

#include "platform/file_names.h"

// Holds a lock file through one SharedFile: a successful Create keeps it open, sharing reads only,
// and Close deletes it. Create lets go of an earlier hold first, and makes the directory and tries
// once more when the path was not found.
int LockFile::Create(const std::string& path, int* error) {
  Close();
  int e = kErrNone;
  if (OpenShared(path, kAccessRead | kAccessWrite, kShareRead, Disposition::kCreateAlways, file_,
                 &e) == 1) {
    if (error != nullptr) *error = kErrNone;
    return 1;
  }
  if (e == kErrPathNotFound || e == kErrFileNotFound) {
    const size_t slash = path.find_last_of('/');
    if (slash != std::string::npos) CreateDirectoriesShared(path.substr(0, slash));
    if (OpenShared(path, kAccessRead | kAccessWrite, kShareRead, Disposition::kCreateAlways, file_,
                   &e) == 1) {
      if (error != nullptr) *error = kErrNone;
      return 1;
    }
  }
  if (error != nullptr) *error = e;
  return 0;
}

void LockFile::Close() {
  if (!file_.IsOpen()) return;
  // The delete works through the open file, so it has to come before file_.Close.
  DeleteHeldFile(file_);
  file_.Close();
}

int TryDeleteIfUnheld(const std::string& path, int* error) {
  return DeleteSharedFile(path, error);
}

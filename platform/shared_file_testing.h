// Test switches of the shared files: failures a file system or a permission
// would give, and a pause inside each open, apart from the product header so
// that only tests, benches and fuzz targets reach them.  Defined in
// shared_file.cpp.
#pragma once

#include <string>

#include "platform/shared_file.h"

// `pause` runs inside every OpenShared once the file is open and
// before its share state is taken, and inside every delete or rename by
// name once the file is open and before its delete byte is taken, with the
// path opened (null: none).
void SetOpenSharedPauseForTests(void (*pause)(const std::string& path));
// Every share-state lock call fails with `errnoValue` (0: none
// fail), as on a file system that refuses the locks.
void SetShareLockFailureForTests(int errnoValue);
// False leaves out the guard that serialises the admission of
// openers that can write, so that the lock-then-check rule alone keeps
// racing openers apart (as it must between an opener that can write and
// one that cannot).
void SetAdmissionGuardForTests(bool on);
// True makes renames that must not replace behave as on a file
// system without RENAME_NOREPLACE (they link and unlink instead).
void SetNoReplaceRenameMissingForTests(bool missing);
// True makes new files as on a file system without unnamed
// files (O_TMPFILE): created under their name before their share state is
// taken.  False tries unnamed files again.
void SetUnnamedFilesMissingForTests(bool missing);
// Opens of existing files that want these accesses (kAccessRead,
// kAccessWrite; 0: none) fail as for a caller without the permission,
// which the root the tests run as always has.
void SetOpenAccessDeniedForTests(unsigned access);
// The delete of the source that ends a move across file systems
// fails with `errnoValue` (0: it does not).
void SetMoveSourceDeleteFailureForTests(int errnoValue);

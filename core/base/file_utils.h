// Small file functions shared by the queue, log and list code: existence
// tests by path or wildcard pattern, a line reader for text files, copying
// the rest of one file into another, emptying and time-freezing of queue
// files, escaped writes, deleting a directory tree and the directory for
// MMS received over modem links.  Files are SharedFile handles; reads and
// writes go through ReadFileWithRetry and WriteFileWithRetry.
#pragma once

#include <cstddef>
#include <ctime>
#include <string>
#include <string_view>

#include "platform/shared_file.h"

// Existence tests; the last component of `path` may hold "*" and "?",
// matched ignoring case.
// 1 when anything, file or directory, matches.
int CheckFileExists(const std::string& path);
// 1 when the first match (in name order) is not a directory.
int CheckPlainFileExists(const std::string& path);
// The number of matching entries that are not directories.
int CountMatchingFiles(const std::string& pattern);

// Reads the next line from the current position into `out` (at most
// size - 1 and at most 4095 bytes, NUL-terminated) and leaves the file after
// it.  The line end (CR LF, CR or LF) is consumed and not returned; a line
// too long is returned in pieces cut after a blank; leading Ctrl-Z bytes are
// dropped; a last line without line end is returned as well.  Result 1 with
// the line (possibly empty), or 0 with an empty `out` at the end of the file,
// on a read failure, or when `size` is below 2.
int ReadFileLine(SharedFile& file, char* out, size_t size);

// Moves past EF BB BF when those are the next three bytes; otherwise leaves
// the position where it was.  Result 1 when a mark was skipped.
int SkipUtf8Bom(SharedFile& file);

// The length of the header block at the start of `text`: up to and including
// the LF of the first line holding only blanks and CRs; the whole length when
// there is none.  An LF followed by a lone CR (not followed by LF) has that
// CR changed into LF in the text.
size_t GetHeaderBlockLength(char* text);
// The same length over bytes that need not be NUL-terminated, which are
// read up to their size only and not changed (a NUL is a byte like any
// other here).
size_t GetHeaderBlockLength(std::string_view text);

// Writes `text` with every CR and LF as the escapes "\r" and "\n"; `text`
// is unchanged.  Result the bytes written.
size_t WriteEscapedString(SharedFile& file, const char* text);

// Copies `from` (from its position to its end) to `to` at its position, then
// cuts `to` after the copied bytes.  Result 1 when the source was read to its
// end; 0 when a read or write failed or fell short (`to` is then not cut).
int CopyFileRemainder(SharedFile& from, SharedFile& to);

// Move to the start and cut the file there.  Queue workers empty a queue
// file before closing and deleting it, so that a file whose deletion is held
// up by another handle can no longer be sent twice.  Result 1 or 0.
int TruncateFileToZero(SharedFile& file);
int EmptyQueueFile(SharedFile& file);

// A file's modification time noted by FreezeFileTimes and put back by
// RestoreFileTimes, or at the latest when the record goes away.  The link
// engine freezes a queue file before rewriting it so that its age stays that
// of its creation.  Not copyable.
struct FrozenFileTimes {
  FrozenFileTimes() = default;
  ~FrozenFileTimes();
  FrozenFileTimes(const FrozenFileTimes&) = delete;
  FrozenFileTimes& operator=(const FrozenFileTimes&) = delete;

  std::string path;  // the file as it was opened
  time_t modified = 0;
  bool active = false;
};
// Notes the file's time in `frozen`.  Result 1, or 0 when it cannot be read.
int FreezeFileTimes(const SharedFile& file, FrozenFileTimes& frozen);
// Sets the noted time back (the writes are done).  Result 1, or 0 when
// nothing was frozen or the file is gone.  The record is inactive afterwards.
int RestoreFileTimes(FrozenFileTimes& frozen);
// The file was deleted: there is nothing to set back (and no name to look
// for in its directory).
inline void ForgetFileTimes(FrozenFileTimes& frozen) {
  frozen.active = false;
}

// Deletes every file in the directory, recurses into every subdirectory
// whose name does not begin with ".", then removes the directory (trailing
// "/" and "\" taken off).  A symbolic link is removed, never followed.  An
// empty path does nothing; failures (files in use, read-only) are not
// reported and leave the directory in place.
void DeleteDirectoryTree(const std::string& path);

// The directory for MMS received over modem links, ending in "/": [TOLVA]
// MMSDir, else "MMS-IN" below the program-data directory, created when
// missing.
std::string GetMMSInDir();

// Names no other file of the system has: the persistent sequence of unique
// numbers in "UID.DAT" (private data directory), the queue-file names made
// from it, the fixed names of long-message segments ("SAR-..."), and the
// 8-bit reference of concatenated messages.
//
// A new queue file is never visible half-written, not even after its
// producer was killed.  Where the file system can make unnamed files, its
// bytes go into a file without a name, held without sharing, and
// CommitQueueFile links the complete file straight to its final name (one
// operation on the directory) and only then lets go of it; a producer that
// dies first leaves nothing at all.  Elsewhere, and for a segment that
// replaces a waiting copy of itself, the bytes go to a temporary name in
// the final directory ("~" + the final name [+ "." + a number for
// segments] + ".tmp", matched by no queue walker's mask), held the same
// way, and the commit renames it to the final name.  A temporary whose
// producer died stays behind unloadable; DeleteStaleQueueTemporaries
// removes those (housekeeping calls it), and a mover that walks queue
// files must pass over names for which IsQueueTemporaryName is 1.
//
// The sequence survives a crash without reuse: before a number is handed
// out, "UID.DAT" holds a value at most 999 below it, and a start continues
// 1000 above the stored value.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/shared_file.h"

inline constexpr const char* kUniqueIdFileName = "UID.DAT";
inline constexpr const char* kSarNamePrefix = "SAR-";
inline constexpr const char* kQueueTempPrefix = "~";
inline constexpr const char* kQueueTempSuffix = ".tmp";
inline constexpr int kMaxUniqueTries = 1000;

// Next value of the persistent sequence.  Thread-safe.
uint32_t NextUniqueId();
// Writes the sequence to "UID.DAT" when the stored value differs.  Does
// nothing before the first NextUniqueId of the process.
void SaveUniqueId();
// Next 8-bit reference for concatenated messages and WAP push (seeded from
// the clock, wrapping at 256).  Thread-safe.
uint8_t NextMessageReference();

// A queue file being written.  The producer writes through `file`, then
// calls CommitQueueFile; a NewQueueFile destroyed without a commit deletes
// its temporary, so nothing of an abandoned write reaches the queue.
struct NewQueueFile {
  NewQueueFile() = default;
  ~NewQueueFile();
  NewQueueFile(NewQueueFile&& other) noexcept;
  NewQueueFile& operator=(NewQueueFile&& other) noexcept;
  NewQueueFile(const NewQueueFile&) = delete;
  NewQueueFile& operator=(const NewQueueFile&) = delete;

  SharedFile file;          // read and write access, no sharing
  std::string name;         // full final name; after a commit, where the file is
  std::string tempName;     // full temporary name; empty once committed or abandoned
                            // (and while the file has no name at all)
  int replaceExisting = 0;  // a segment file replaces a waiting one of its name
  int keepName = 0;         // a name its maker chose: taken, it fails the commit
  int unnamed = 0;          // written without a name: the commit links it
  std::string directory;    // where a fresh unique name would go
  std::string extension;
};

// Creates a new queue file "<dir><MessageIDPrefix><%08X>.<ext>" (no "."
// for an empty `ext`), unnamed or under its temporary name; `name` receives the final
// name (taken for sure only at the commit, which may move a colliding file
// on to a fresh number).  A failed first try creates the directory path and tries the same
// name again, and so does every try that finds the directory gone (a walker
// removed it as empty); other failures take new numbers, 1000 tries in all.
// Result 1, or 0 with `out` closed.
int CreateUniqueQueueFile(std::string& name, const std::string& dir, const char* ext,
                          NewQueueFile& out);
// The segment file "<dir>SAR-<prefix><sender>-<%x ref>-<total>-<segment>.<ext>"
// (sender cut to 50 bytes, SanitizeSarName), replacing a waiting file of
// that name at the commit.  Missing directories are made as for
// CreateUniqueQueueFile.  Result 1, or 0.
int CreateSarQueueFile(std::string& name, const std::string& dir, const char* sender,
                       uint32_t reference, uint32_t totalSegments, uint32_t segment,
                       const char* ext, NewQueueFile& out);
// A new file under a name its maker chose and holds to (a stored message,
// "<store>/yyyymmdd/hh/XXXXXXXX.MMS"), written like every queue file:
// unnamed, or under its temporary, until CommitQueueFile links it to `path`
// -- never replacing: a name that another file took meanwhile fails the
// commit, with nothing left behind and the other file untouched.  With
// `replace` (the maker writes its own file again: a submission sent again
// continues its stored message) the commit takes the place of a file of
// that name, as a segment's does.  Missing directories are made as for
// CreateUniqueQueueFile.  Result 1, or 0.
int CreateNamedQueueFile(const std::string& path, NewQueueFile& out, bool replace = false);
// What every segment name of `sender` begins with, without a directory:
// "SAR-<prefix><sender>-" (the sender cut and sanitized as above).
std::string SarNameStem(const char* sender);
// Gives the file its final name and closes it: the producer links the
// unnamed file, or renames the temporary, it still holds (never
// replacing), so the complete file is held without sharing until it
// stands under its final name.  Should another
// program have taken that name meanwhile, a unique file moves to a fresh
// unique name (`name` then says which); a segment replaces the waiting copy
// of itself (ReplaceWithHeldFile), again before it lets go.  Result 1; 0 with the temporary deleted
// when the file cannot be finished (a segment whose waiting file a worker holds, a failed rename).
int CommitQueueFile(NewQueueFile& file);
// Deletes the temporary (while still holding it) and closes it; an
// unnamed file goes with the close.
void AbandonQueueFile(NewQueueFile& file);
// Writes `text` into a new unique queue file and commits it.  Result 1 with
// `name` set, or 0 (nothing left behind).
int WriteUniqueQueueFile(std::string& name, const std::string& dir, const char* ext,
                         std::string_view text);

// A new file "<dir><%08X>.<ext>" for temporary and content files, created
// directly under its name (no prefix, no temporary), read and write access,
// no sharing; missing directories made as above.  Result 1 with `out`
// open, or 0 after 1000 tries.
int CreateUniqueFile(std::string& name, const std::string& dir, const char* ext, SharedFile& out);

// "?", "*", ":", "/", "\" and "|" become "!".
void SanitizeSarName(std::string& text);
void SanitizeSarName(char* text);

// 1 for the name (no directory) of a queue temporary.
int IsQueueTemporaryName(std::string_view name);
// Deletes the queue temporaries below `dir` (every level) whose producer is
// gone: not held open by anyone and last written at least `minAgeSeconds`
// ago.  Result the number deleted.
int DeleteStaleQueueTemporaries(const std::string& dir, uint32_t minAgeSeconds);

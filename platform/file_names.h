// The data directories behave as on the system the services were designed
// for: a name that does not exist as written is found ignoring case, listings
// take wildcard patterns matched ignoring case and come back in name order,
// and shared files and directories are made with group access.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

// The path as it exists on disk: each component that does not exist as
// written is looked up ignoring case.  When nothing matches, the rest keeps
// the spelling given.  Result the resolved path.  A directory is listed
// for this once; its names are then kept current from change events, so a
// look-up in a large directory that changes all the time costs a stat.
std::string ResolvePath(const std::string& path);

// 1 when the path (found ignoring case) names an existing file or directory.
int PathExists(const std::string& path);
int IsDirectory(const std::string& path);
int IsRegularFile(const std::string& path);
// 1 when any of `names` (no directory, found ignoring case) is an entry of
// `directory`: one look at the directory for all of them, not one per name.
int AnyEntryExists(const std::string& directory, const std::vector<std::string>& names);

// Wildcard match of a file name, ignoring case: "*" any run, "?" any one
// character; "*.*" matches every name and "*." names without an extension.
int MatchFileName(std::string_view pattern, std::string_view name);

struct FoundFile {
  std::string name;          // as on disk, no directory
  bool isDirectory = false;  // a link counts as what it leads to
  // Read only for a listing with FindDetail::kSizesAndTimes, else 0.
  uint64_t size = 0;
  time_t modified = 0;  // seconds since the epoch
  // The birth time where the file system records one (statx), else the
  // modification time.  GetFileTimes below does not read it: its callers
  // set a file's time back and read it again.
  time_t created = 0;
};

// What a listing reads of each entry.  Names and types come with the
// directory read itself; sizes and times cost one stat per entry, which a
// walker of a queue of 100,000 files does not want to pay for nothing.
enum class FindDetail {
  kNamesAndTypes,
  kSizesAndTimes,
};

// Entries of `directory` matching `pattern` ("*" when empty), "." and ".."
// left out, sorted by name ignoring case.  The directory is tried as
// written, then found ignoring case.  Result the count; `out` is replaced.
int FindFiles(const std::string& directory, std::string_view pattern, std::vector<FoundFile>& out,
              FindDetail detail = FindDetail::kNamesAndTypes);

// Splits "dir/pattern" and lists it (the way find-first takes one text).
int FindFilesByMask(const std::string& mask, std::vector<FoundFile>& out,
                    FindDetail detail = FindDetail::kNamesAndTypes);

// Creates one directory, or every missing directory of a path, with group
// access (0770).  Result 1 when it exists afterwards.
int CreateDirectoryShared(const std::string& path);
int CreateDirectoriesShared(const std::string& path);
// Removes an empty directory.  Result 1 or 0.
int RemoveDirectoryShared(const std::string& path);

// File times.  The creation time of a file is its modification time; callers
// that rewrite a file whose time must not move read it before and set it
// after.  Results 1 or 0.
int GetFileTimes(const std::string& path, time_t& created, time_t& modified);
int SetFileTimes(const std::string& path, time_t modified);
int64_t GetFileSizeByName(const std::string& path);  // -1 when missing

// What tells one state of a file from another without reading it: a
// rewrite through a new file changes the inode, an edit in place the
// nanosecond times.  Two stamps compare equal only when nothing seen changed.
struct FileStamp {
  uint64_t inode = 0;
  int64_t size = -1;  // -1: the file does not exist
  int64_t modifiedNs = 0;
  int64_t changedNs = 0;
  bool operator==(const FileStamp&) const = default;
};
// Result 1 with `out` filled, 0 when the file does not exist (`out` then
// holds size -1).
int GetFileStamp(const std::string& path, FileStamp& out);

// Sets the process file-creation mask so that new files are 0660 and new
// directories 0770; called once at start by every program.  From then on
// the platform takes the mask as set: a program that changes it again
// must not call this first.
void UseGroupAccess();
// 1 once UseGroupAccess has set the mask: files made 0660 come out 0660
// and need no look at their mode.
int GroupAccessInUse();

// The directory of the running program, ending in "/".
std::string ProgramDirectory();

// Creates `path` holding `data` with `mode` (0640, 0600, ...), whole or not
// at all: the bytes go to a fresh file beside it that is then linked under
// the name, so a second maker racing this one never sees a half-written
// file and never replaces it.  Result 1 when made here, 0 when the name
// existed already (nothing changed), -1 on failure.
int CreateFileOnce(const std::string& path, std::string_view data, unsigned mode);
// A new empty file with a unique name "<directory><prefix><number>.<ext>"
// and mode 0600, for data no other user may read (command input and
// output).  Result the path, or empty on failure.
std::string CreatePrivateTempFile(const std::string& directory, std::string_view prefix,
                                  std::string_view extension);

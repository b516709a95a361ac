// Files that only the service may read: documents staged on their way to a
// compiler, which can carry passwords and PINs.  And the check that a name
// given from outside, once every symbolic link is followed, still lies
// inside the directory it was meant for.
#pragma once

#include <string>
#include <string_view>

// Writes `bytes` to a new file at `path` (mode 0600; an existing name or a
// symbolic link there is refused; a missing last directory is made, mode
// 0700) and reads it back whole into `readBack`.  Unless `keep`, the file
// never outlives the call: it is made without a name where the file system
// allows it, else its name is removed once it is read.  Result 1, or 0
// when the file could not be made, written or read (`readBack` empty).
int StagePrivateFile(const std::string& path, std::string_view bytes, bool keep,
                     std::string& readBack);

// 1 when `path` exists and, all symbolic links followed, lies below the
// directory `dir` (itself resolved the same way); 0 otherwise.
int IsPathInside(const std::string& path, const std::string& dir);

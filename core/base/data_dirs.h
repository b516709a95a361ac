// Where account data and logs live under the program-data directory, and
// the one rule by which a [TOLVA] or [MIREL] directory key relocates a data
// directory.  Every path ends in "/".  The queue directories build on these
// in core/queue/queue_dirs.h.
//
// An account name is outside input wherever it becomes a directory: a name
// that is empty, "." or holds "/", "\" or ".." is refused and the function
// gives an empty path, so that no caller can reach outside the accounts
// directory.
#pragma once

#include <string>
#include <string_view>

// A [TOLVA] directory key taken as is (a "/" added), else `defaultName`
// ("Q/", "USERS/" ...) under the program-data directory; the default is
// created when `create` is 1.
std::string GetDirectoryFromKey(const char* key, const char* defaultName, int create);
// The same rule for a [MIREL] directory key (the relay's data, VASP queue
// and subscriber directories).
std::string GetMirelDirectoryFromKey(const char* key, const char* defaultName, int create);
// The program-data directory with a trailing "/".
std::string GetProgramDataDir();

// The private data directory's room for working files, by its name there.
inline constexpr const char* kPrivateTempDirName = "TEMP/";
// "TEMP/" of the private data directory, where a request or a conversion
// keeps its working files while it runs; created when missing.
std::string GetPrivateTempDir();

// [TOLVA] `UsersDir`, else "USERS/"; with an account, that account's own
// directory below it.  Null or empty account: the accounts directory.
std::string GetUsersDir(const char* account);
// An account's logs: [TOLVA] `UsersLogDir` + account + "/", else the
// account's directory.
std::string GetUserLogDir(const char* account);

// Creates, from the top down, every missing directory of `path` up to its
// last "/" (what follows is a file name).  The first component is never
// created.
void CreateDirectoryPath(const std::string& path);

// 1 when `account` may become a directory name (see the top of this file).
int IsSafeAccountName(std::string_view account);

// `dir` with a trailing "/" (an empty text stays empty).
std::string WithTrailingSlash(std::string dir);

// The MMS relay's subscriber directories: the root ([MIREL] `MirelUsersDir`,
// else "MIRELUSERS/" under the program-data directory) + the first six
// characters of the number (filled up with "X") + "/" + the seventh to
// ninth (filled up with "X") + "/" + the number + "/".
// 1 when `number` may name a subscriber directory: not empty, no "/", "\",
// "..", control character, and not "." itself.
int IsSafeSubscriberNumber(std::string_view number);

// The root of the subscriber directories (created when missing), with "/".
std::string GetMMSUsersDirectory();
// A subscriber's directory, every level created when missing; empty for a
// number IsSafeSubscriberNumber refuses.
std::string GetMMSUserDirectory(const std::string& number);

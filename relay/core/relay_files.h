// Creating the relay's queue and data files: new files under random names
// (store records, queue entries, mails), opens that wait while another
// thread or process holds a file without sharing, and a text write.
//
//   std::string name;
//   SharedFile file = CreateRandomNameFile(name, GetMmsSmsDataDir(), "INI");
//   if (file.IsOpen()) WriteText(file, "[Message]\r\n");
//
// Directory texts end in "/"; a directory given without one gets it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/queue/unique_names.h"
#include "platform/shared_file.h"

// Makes up to 1000 attempts to create a new file `directory` + 8 upper-case
// hexadecimal digits of NextRandom + "." + `extension` (no dot when the
// extension is empty), read and write, read sharing, never replacing a file.
// After the first failure the missing directories are made and the same
// name is tried again; every later failure draws a new number.  Result the
// open file with `name` its path, or a closed file after 1000 attempts.
SharedFile CreateRandomNameFile(std::string& name, std::string directory,
                                std::string_view extension);

// The SMS file of segment `part` of `total` for `recipient` in the
// gateway's queue `directory`: "SAR-<recipient>-<%x ref>-<total>-<part>.req"
// (core/queue's CreateSarQueueFile: recipient cut to 50 bytes, "?*:/\|"
// as "!"), the reference by its low 8 bits, as the one-byte concatenation
// headers and ChooseSarReference read it (by its low 16 bits when
// `twoByte`: the segment carries the two-byte header), so that a reference
// and the names of its waiting segments never disagree.  Replaces a
// waiting file of that name at the commit.  Result 1, or 0.
int CreateSarSegmentFile(std::string& name, const std::string& directory,
                         const std::string& recipient, uint32_t reference, uint32_t total,
                         uint32_t part, NewQueueFile& out, bool twoByte = false);

// The relay's two mail directories, each ending in "/": "MIRELOUT" (the
// outbound mail worker sends what it finds there) and "MIRELIN" (the mail
// receiver takes it in as if it had come by SMTP), under the program-data
// directory.
std::string GetMirelInDirectory();

// Writes `text` as a new mail "<8 hex digits of NextRandom>.RFC" in `dir`
// (made when missing) through core/queue's committing writer: the mail
// stands under its name only once it is whole, and a name another file
// took meanwhile draws a new one.  Result 1 with `path` the mail's path, or
// 0 with nothing left behind.
int WriteCommittedMailFile(const std::string& dir, std::string_view text, std::string& path);

// Opens or creates `path` as the platform's share modes allow; while the
// open is refused because another open forbids it, tries again until
// `timeoutMs` have passed.  A missing directory is made once; any other
// failure ends the wait at once.  Result the file, closed on failure.
SharedFile CreateFileWaitBusy(const std::string& path, unsigned access, unsigned share,
                              Disposition disposition, uint32_t timeoutMs);

// Writes `text` at the file's position.  Result the bytes written, 0 on
// failure.
size_t WriteText(SharedFile& file, std::string_view text);

// Replaces, in place, every "?", "*", ":", "/", "\", "|", ">" and "<" by
// "-", so that a text can stand as one file name.
void ReplaceFileNameChars(std::string& text);

// The relay's own directories, each ending in "/" and made when missing:
// [MIREL] `MmsSmsDataDir` or "MMSSMS" under the program-data directory (the
// web copies for SMS-only recipients); [TOLVA] `UsersDir` or "USERS" (with
// `user`, that account's directory); the account's "MMSQ/".  A user name
// that could lead out of the users directory (IsSafeAccountName) gives "".
std::string GetMmsSmsDataDir();
std::string GetRelayUsersDir(std::string_view user = {});
std::string GetUserMmsQueueDir(std::string_view user);
// The base of the application accounts ("VASPIN/") and outbound
// connections ("VASPOUT/"): [MIREL] `VASPConfigDir`, else the program-data
// directory.
std::string GetVaspConfigDir();
// The "VASP.INI" of the application account (`tree` "VASPIN/") or the
// outbound connection ("VASPOUT/") `name` under GetVaspConfigDir(); "" for
// an empty name or one that could lead out of the tree (IsSafeAccountName).
std::string GetVaspIniPath(std::string_view tree, std::string_view name);
// One key of that file, at most `size` - 1 characters; `fallback` when the
// name, the file or the key is missing.
std::string ReadVaspIniKey(std::string_view tree, std::string_view name, const char* section,
                           const char* key, const char* fallback = "", unsigned size = 256);

// Halden: profile (INI) reading and writing, the data directories, the SMS
// account file, the SMSC message-id store for receipts, MMS notification
// records and named per-interface events.  Every program links it.
//
// Texts are NUL-terminated; "found" results are non-zero.  Directory texts
// end in "/".
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// --- Settings files ---------------------------------------------------------

// Names "TOLVA.INI" and "MIREL.INI" (full paths), once at start.
void SMSIniSetFilename(const char* path);
void MirelIniSetFilename(const char* path);

// The key's value, or `def` when the key is absent, cut to size - 1 bytes.
// Sections and keys ignore case; the first key of that name in the first
// section of that name wins.  Result the length written.  A null key gives
// the section's key names, a null section the section names, as a list
// (the layout of the section read below).
unsigned SMSIniGetProfileString(const char* section, const char* key, const char* def, char* buffer,
                                unsigned size);
unsigned MirelIniGetProfileString(const char* section, const char* key, const char* def,
                                  char* buffer, unsigned size);
// Settings of a volume shared by several gateways ("SHARED.INI" in the
// program-data directory).
unsigned SharedVolumeIniGetProfileString(const char* section, const char* key, const char* def,
                                         char* buffer, unsigned size);

// Writes or, with a null value, deletes a key (a null key deletes the whole
// section); the rest of the file stays as it was, byte for byte, and the
// file is replaced whole so that readers never see it half written, with
// the owner and mode the file had.  A key set to the value it holds leaves
// the file untouched; a rewritten line keeps its spacing and line end.  A
// value holding CR or LF (escape them as \r and \n), a key holding "=" and
// a section holding "]" are refused.  Result non-zero on success.
// The modem device map ("MODEMS.INI" in the program-data directory): its
// full path and its keys.
std::string ModemsIniPath();
unsigned ModemsIniGetProfileString(const char* section, const char* key, const char* def,
                                   char* buffer, unsigned size);

// The same read from any INI file by its full path ("MIRELTYPE.INI" in
// the program directory, say); a missing file reads as empty.
unsigned IniFileGetProfileString(const char* path, const char* section, const char* key,
                                 const char* def, char* buffer, unsigned size);

int SMSIniWriteProfileString(const char* section, const char* key, const char* value);
int MirelIniWriteProfileString(const char* section, const char* key, const char* value);
// The same write to any INI file by its full path (the relay's message
// records); a missing file is created.  Writers of one file, in any thread
// or process, take turns, so no write is lost.
int IniFileWriteProfileString(const char* path, const char* section, const char* key,
                              const char* value);

// Several writes to one file made as one: each edit sets (`value`) or
// deletes (no value) a key, or deletes a section (no key), in order, and
// the file is then written once, or not at all when the edits leave it as
// it was (a key set to the value it holds is no edit).  A text that would
// break the file refuses the whole batch.  Result non-zero on success.
struct ProfileEdit {
  std::string section;
  std::optional<std::string> key;
  std::optional<std::string> value;
};
int SMSIniWriteProfileBatch(const std::vector<ProfileEdit>& edits);
int MirelIniWriteProfileBatch(const std::vector<ProfileEdit>& edits);
int IniFileWriteProfileBatch(const char* path, const std::vector<ProfileEdit>& edits);
// The same for a message's own record (the relay's stored-message records):
// committed as the services commit every message file, complete before it
// has its name but not waited for on the disk (the durability rule of the
// top README); a record not there yet is made whole under its name, never
// in place of one made meanwhile.  Records are written by one program
// alone (the relay, one per program-data directory): their writers take
// turns within the process, with no lock file, so every write of a record
// goes through this call.  Settings files keep their sync and lock file.
int IniFileWriteRecordBatch(const char* path, const std::vector<ProfileEdit>& edits);

// Within a scope on this thread, each settings file ("TOLVA.INI",
// "MIREL.INI", "SHARED.INI", "MODEMS.INI") is looked at once, at its first
// read, and every later read of the scope answers from that state of the
// file: a request that reads tens of keys costs one check of each file, not
// one per key, and sees one version of the settings throughout.  A write
// through Halden on this thread is seen at once; another program's or
// thread's change is seen by the next scope.  Records read by path
// (IniFileGetProfileString) are never held.  Scopes nest; the outermost
// one's end lets go.
class ProfileReadScope {
 public:
  ProfileReadScope();
  ~ProfileReadScope();
  ProfileReadScope(const ProfileReadScope&) = delete;
  ProfileReadScope& operator=(const ProfileReadScope&) = delete;
};

// A number that changes whenever this process names a settings file or
// writes one through the calls above; readers that keep values for a while
// read again when it changed.
uint32_t SMSIniChangeCount();

// All key=value lines of a section, each NUL-terminated, the list ended by a
// second NUL (the layout of a profile-section read).  Result the bytes used.
unsigned SMSIniGetProfileSection(const char* section, char* buffer, unsigned size);
unsigned MirelIniGetProfileSection(const char* section, char* buffer, unsigned size);
// The same from any INI file by its full path (an outbound connection's
// "VASP.INI"); a missing file reads as an empty section.
unsigned IniFileGetProfileSection(const char* path, const char* section, char* buffer,
                                  unsigned size);

// --- Directories (260-byte buffers) ------------------------------------------
// QUOR_HOME names the program-data directory (default /var/lib/quor/).
// Inside it: "PRIVATE/" private data, "LOGS/" logs and debug logs,
// "MIRELLOGS/" the relay's logs.  The program directory is the directory of
// the running program.  Each is created when missing.

void GetProgramDataDirectory(char* buffer);
void GetPrivateDataDirectory(char* buffer);
void GetRealProgramDirectory(char* buffer);
void GetLogDirectory(char* buffer);
void GetDebugLogDirectory(char* buffer);
void GetMirelLogDirectory(char* buffer);
void GetMirelDebugLogDirectory(char* buffer);
// The message-id store's directory: [TOLVA] `MessageIDTrackingDir` (a "/"
// added), else "SMPPData/" in the program-data directory; created when
// missing.
void GetMessageIdTrackingDirectory(char* buffer);

// Any of the directory functions above as a string, for C++ callers:
// HaldenDirectory(GetPrivateDataDirectory).
inline std::string HaldenDirectory(void (*get)(char* buffer)) {
  char dir[260] = "";
  get(dir);
  return dir;
}

// --- SMS account file --------------------------------------------------------
// Fixed 522-byte records (the layout is the account record's); the account
// name is the NUL-terminated text at offset 0 and the key, compared ignoring
// case.

inline constexpr size_t kSmsAccountRecordSize = 522;
inline constexpr unsigned kHaldenRead = 0x80000000u;       // generic read
inline constexpr unsigned kHaldenReadWrite = 0xC0000000u;  // generic read and write

using SmsUserFile = void*;

int SMSOpenUserFile(SmsUserFile* handle, unsigned access);
void SMSCloseUserFile(SmsUserFile handle);
int SMSGetRecordCount(SmsUserFile handle);
int SMSGetUserRecord(SmsUserFile handle, int index, void* record);
int SMSFindUserRecord(SmsUserFile handle, const char* name, void* record);
// Index of the first record whose name contains `text` ignoring case, or -1.
int SMSFindFirstUserRecord(SmsUserFile handle, const char* text, void* record);
int SMSAddUser(SmsUserFile handle, const void* record);
int SMSDeleteUser(SmsUserFile handle, const char* name);

// --- SMSC message-id store ---------------------------------------------------
// One SQLite database per connection name, "<name>.DB" in the message-id
// tracking directory ([TOLVA] `MessageIDTrackingDir`, else "SMPPData/" in
// the program-data directory).  Characters of the name that cannot stand in
// a file name ("/", "\", control characters, a leading ".") become "_".
// Safe to call from several threads and processes.

int SMSCMessageIdAdd(const char* connection, const char* smscId, const char* localId,
                     const char* account, const char* sender, const char* recipient);
// Out buffers of 256 bytes; `added` (may be null) gets the local time added
// as 14 digits.
int SMSCMessageIdGet2(const char* connection, const char* smscId, char* localId, char* account,
                      char* sender, char* recipient, char* added);
int SMSCMessageIdGet(const char* connection, const char* key, char* localId, char* account,
                     char* sender, char* recipient);
// Closes every open message-id database (at stop); a later call opens
// them again.
void SMSCMessageIdCloseAll();

// --- MMS notifications -------------------------------------------------------

int MMSNotificationExist(const char* link, const char* contentLocation);
int MMSNotificationAdd(const char* link, const char* contentLocation);

// --- Named per-interface events ------------------------------------------------
// Kinds "SmppReceiveAsync" and "SmppSubmitAsync"; shared by the gateway and
// Kerrin within the process.  The handle is an Event* (platform/threads.h).

void* CreateEventForInterface(const char* kind, const char* connection);
void* OpenEventForInterface(const char* kind, const char* connection);
int SetEventForInterface(const char* kind, const char* connection);

// --- Operator presets of the configuration program ---------------------------

int OperatorSettingsListAvailable();
int ChooseOperatorSettings(void* window, char* name, char* host, char* port, char* user,
                           char* password);

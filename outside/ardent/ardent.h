// Ardent: the MMS relay's user library -- MMS subscribers and their
// aliases, application (VASP) accounts, the relay's outbound connections
// and keyed index files.  The gateway's web pages and the relay link it.
//
// Texts are NUL-terminated; "found" results are non-zero.  Records are
// 512-byte blocks the caller owns; a handle block is 12 bytes the caller
// owns, filled by an open call and passed by address to every later call
// on that file, and cleared by the close.  Access values are Halden's
// kHaldenRead and kHaldenReadWrite.
#pragma once

#include <cstddef>
#include <cstdint>

#include "outside/halden/halden.h"

inline constexpr size_t kArdentHandleSize = 12;

// --- MMS subscribers (`MmsUserRecord`) ---------------------------------------
// Kept in "MIRELUSERS.DAT" in the private data directory, keyed by the
// phone number at offset 0, compared ignoring case.  Little-endian numbers.

inline constexpr size_t kMmsUserRecordSize = 512;
inline constexpr size_t kMmsUserNumberOffset = 0;          // 51 bytes, international form with "+"
inline constexpr size_t kMmsUserAliasOffset = 51;          // 51, the e-mail account name
inline constexpr size_t kMmsUserPasswordOffset = 102;      // 51
inline constexpr size_t kMmsUserFullNameOffset = 153;      // 101
inline constexpr size_t kMmsUserDailyLimitOffset = 254;    // uint32, 0: relay default
inline constexpr size_t kMmsUserMonthlyLimitOffset = 258;  // uint32, 0: relay default
inline constexpr size_t kMmsUserImsiOffset = 262;          // 21
inline constexpr size_t kMmsUserVersionMarkOffset = 283;   // 0xCE: the next byte is known
inline constexpr size_t kMmsUserVersionOffset = 284;       // 0x90..0x93
inline constexpr uint8_t kMmsUserVersionKnown = 0xCE;
inline constexpr size_t kMmsUserTextSize = 51;  // number, alias, password fields

int MirelFindUserRecord(const char* number, void* record);
// Stores the record, replacing the one of the same number.  Non-zero when
// stored; 0 for an empty or over-long number.
int MirelAddUser(const void* record);
int MirelDeleteUser(const char* number);
int MirelGetUserCount();

// kHaldenRead: a listing, the subscribers as they were at the open,
// numbered from 0.  kHaldenReadWrite: the writer open -- the subscriber
// file's writer lock and then the alias file's, both held until the close
// (at most kWriterLockTimeoutMs waited for each; 0 when one cannot be had).
// Under it the MirelWriter... calls below see the files as they are and
// store each change at once, so a caller's check, fetch and store of a
// subscriber and its alias lose no change another writer (the relay, a
// second request) makes: it waits for them, as they wait for it.  The lock
// order is always subscriber, then alias; the single calls further up take
// one lock each, so nobody holding the writer open may call them.
int MirelOpenUserFile(void* handle, unsigned access);
int MirelGetUserRecord(void* handle, int index, void* record);
void MirelCloseUserFile(void* handle);

// On a writer open only; results as the single calls of the same meaning.
int MirelWriterFindUser(void* handle, const char* number, void* record);
int MirelWriterAddUser(void* handle, const void* record);
int MirelWriterDeleteUser(void* handle, const char* number);
int MirelWriterFindAlias(void* handle, const char* alias, char* number);
int MirelWriterAddAlias(void* handle, const char* alias, const char* number);
int MirelWriterDeleteAlias(void* handle, const char* alias);

// Aliases ("MIRELALIAS.DAT"), compared ignoring case.  `number` receives the
// subscriber's number: a buffer of at least kMmsUserTextSize bytes.
int MirelFindAlias(const char* alias, char* number);
// Ties the alias to the number, replacing an earlier tie of that alias.
int MirelAddAlias(const char* alias, const char* number);
int MirelDeleteAlias(const char* alias);

// Brings an older user store up to date; the files here need nothing, so
// it only checks that the store can be read.  Result 1 or 0.
int MirelMigrateUserDB();

// --- The relay service --------------------------------------------------------
// Controlled through the platform's service manager as "quor-mirel", the
// relay program "mirel" of the program directory run with this
// program-data directory as its home.  The configuration program binds
// these by name.  The actions take 1 for a command-line switch, 0 from a
// page; each waits (up to 120 s) for the state it asks for.

extern "C" {
// Non-zero when the relay service is registered, or the relay runs.
int IsMirelServiceInstalled();
// Non-zero while a live process owns the relay's status block
// ("QUOR_MIREL_ShMem" for this program-data directory) or the manager
// reports the service active.
int IsMirelServiceActive();
// Registers the service (0 without the relay's program, or when the
// manager refuses) and starts it.  Non-zero on success.
int InstallMirelService(int commandLine);
// Stops and removes it; non-zero also when it was not registered.
int RemoveMirelService(int commandLine);
// Non-zero when asked and registered; they wait for the state.
int StartMirelService(int commandLine);
int StopMirelService(int commandLine);
int RestartMirelService(int commandLine);
// The relay's pages of the configuration program: none yet; the sheet is
// left as it is and 0 is answered.
int MMSConfigGetNumberOfPropertySheetPages();
int MMSConfigAddPropertySheetPages(void* sheet);
}

// --- Application (VASP) accounts ---------------------------------------------
// "VASPUSERS.DAT" in the private data directory, keyed by the account name
// at offset 0, compared ignoring case.  Layout of our own choosing:

inline constexpr size_t kVaspAccountRecordSize = 512;
inline constexpr size_t kVaspNameOffset = 0;            // 51 bytes
inline constexpr size_t kVaspPasswordOffset = 51;       // 51
inline constexpr size_t kVaspInboundOffset = 102;       // 1: may submit (MM7, EAIF, MM1)
inline constexpr size_t kVaspSmtpInboundOffset = 103;   // 1: may submit by SMTP
inline constexpr size_t kVaspForceSenderOffset = 104;   // 1: its sender replaces the given one
inline constexpr size_t kVaspDailyLimitOffset = 108;    // uint32, 0: none
inline constexpr size_t kVaspMonthlyLimitOffset = 112;  // uint32, 0: none
inline constexpr size_t kVaspAddressListOffset = 116;   // 200: allowed client addresses
inline constexpr size_t kVaspAddressListSize = 200;
inline constexpr size_t kVaspSenderOffset = 316;  // 101: the account's sender address
inline constexpr size_t kVaspSenderSize = 101;

int VASPFindUserRecord(const char* name, void* record);
// Writers of the account store (the configuration pages).  Non-zero when
// stored / deleted.
int VASPAddUser(const void* record);
int VASPDeleteUser(const char* name);

// The relay's outbound connections: the subdirectories of "VASPOUT" in the
// VASP configuration directory ([MIREL] `VASPConfigDir`, else the
// program-data directory) whose names do not begin with ".", in name
// order.  Each record holds the connection name at offset 0 (256 bytes),
// the rest zero.
int VASPOutOpenUserFile(void* handle, unsigned access);
int VASPOutGetUserRecord(void* handle, int index, void* record);
void VASPOutCloseUserFile(void* handle);

// --- Keyed index files ---------------------------------------------------------
// An index is named by a base path; its file is the base path plus ".DTA"
// (an SQLite database).  Records are `recordSize` bytes (512); the key is
// the NUL-terminated text in the first keySize + 1 bytes, compared exactly.
// Opening fails when the index does not exist; a writer whose open fails
// creates it, closes it and opens it again.

inline constexpr size_t kIndexRecordSize = 512;
inline constexpr size_t kIndexKeySize = 255;

int IndexFileCreate(const char* path, int recordSize, int keySize, void* handle);
int IndexFileOpen(const char* path, void* handle, unsigned access);
// Stores the record, replacing the one with the same key.  Non-zero when
// stored; 0 on a read-only handle or an empty key.
int IndexFileInsertRecord(void* handle, const void* record);
int IndexFileFindRecord(void* handle, const char* key, void* record);
void IndexFileClose(void* handle);

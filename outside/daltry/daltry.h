// Daltry, the SQL library: the entry points that libdaltry.so exports and
// that the gateway and the relay bind by name ("DALTRY.DLL",
// core/base/library_binding.h holds their table).  Everything is stored in
// SQLite through bound parameters only: no text a caller passes ever becomes
// part of the SQL that runs.
//
// Texts are NUL-terminated; "found" and "done" results are non-zero.  An
// out buffer may be the same buffer as the key passed in (the relay
// translates ids in place): the key is read whole before anything is
// written.  Out texts are cut to the buffer size given below and always
// NUL-terminated; an add whose value would not fit a later get whole is
// refused instead of being stored.  Every call is safe from several
// threads, and several processes may use one home at once.
#pragma once

#include <cstddef>

// Out buffers of the message-id, MMS-id and subscriber-name calls.
inline constexpr size_t kDaltryTextSize = 256;
// sqlShortURLGet's buffer: the code in, the stored link out.
inline constexpr size_t kDaltryLinkSize = 1024;
// Longest key (message id, remote id, short code) taken at all.
inline constexpr size_t kDaltryMaxKeyBytes = 4096;

extern "C" {

// --- SMSC message ids (receipt matching) --------------------------------------
// The very store Halden keeps: "<connection>.DB" in the message-id tracking
// directory, through Halden's own connections (outside/halden/halden.h).

int sqlSMSCMessageIdAdd(const char* connection, const char* smscId, const char* localId,
                        const char* account, const char* sender, const char* recipient);
// Out buffers of kDaltryTextSize bytes; `added` (may be null) gets the
// local time of the add as 14 digits.
int sqlSMSCMessageIdGet2(const char* connection, const char* smscId, char* localId, char* account,
                         char* sender, char* recipient, char* added);
// A batch of adds for one connection.  Every add commits by itself (a
// crash loses none of the batch), so these only say the batch began and
// ended; results 1.
int sqlSMSCMessageIdAddBegin(const char* connection);
int sqlSMSCMessageIdAddEnd(const char* connection);
// Nothing is held between calls, so there is nothing to let go of.
void sqlSMSCMessageIdYield();
// Closes every open message-id database, and the relay's stores below; a
// later call opens them again.
void sqlSMSCMessageIdCloseAll();
// Non-zero when `path` is a sound SQLite database: it opens, and SQLite's
// full integrity check answers "ok" alone.  A file that is not a database,
// that cannot be read or that fails the check answers 0.  A sound file is
// only read, never changed; a journal a crashed writer left is rolled back
// first, as the next writer would.
int sqlTestDatabaseOK(const char* path);

// --- The relay's subscribers ------------------------------------------------------
// An SQL copy of Ardent's subscriber store ("MIRELUSERS.DB" in the private
// data directory), in Ardent's order and with its 512-byte records byte for
// byte.  Ardent stays the store of record: changes go through Ardent, and
// the copy follows Ardent whenever the open finds it changed.  `database`
// is a handle from sqlMirelOpenUserDB; a null or closed handle fails.

// Brings the copy up to date with Ardent.  Result 1 or 0.
int sqlMirelMigrateUserDB();
// Null when the copy cannot be opened or brought up to date.
void* sqlMirelOpenUserDB();
void sqlMirelCloseUserDB(void* database);
int sqlMirelGetUserCount(void* database);
// The record at `index` (from 0, Ardent's order) into a 512-byte block.
int sqlMirelGetUserRecord(void* database, int index, void* record);
// By phone number or by alias, ignoring case.  `record` may be null.
int sqlMirelFindUserRecord(void* database, const char* name, void* record);
int sqlMirelFindAlias(void* database, const char* alias, void* record);
// The index of the subscriber, or -1.
int sqlMirelFindUserRecordNumber(void* database, const char* name);
// Stores a new subscriber; 0 when the number is taken.
int sqlMirelAddUser(void* database, const void* record);
// Stores the subscriber, replacing the one of the same number.
int sqlMirelAddOrModifyUser(void* database, const void* record);
int sqlMirelDeleteUser(void* database, const char* name);

// --- The relay's MMS message ids ("MMSIDS.DB" in the private data directory) --

// Records who sent the message with the relay's id `messageId` and the
// application account it came through (null or "" when none); replaces an
// earlier record of the id.
int sqlMMSLocalIDAdd(const char* messageId, const char* sender, const char* account);
// Out buffers of kDaltryTextSize bytes: the sender and the account as added.
int sqlMMSLocalIDGet(const char* messageId, char* sender, char* route);
// Ties the id a far side gave a delivered message to the relay's own id.
int sqlMMSRemoteIDAdd(const char* remoteId, const char* localId);
// `localId`: kDaltryTextSize bytes, and may be `remoteId`'s buffer.
int sqlMMSRemoteIDGet(const char* remoteId, char* localId);

// --- Short retrieval links ("SHORTURLS.DB" in the private data directory) ------

// Stores a new code; 0 when the code is taken (two relays drawing the same
// code: one wins), or the link is empty or longer than kDaltryLinkSize - 1.
int sqlShortURLAdd(const char* code, const char* link);
// `link`: kDaltryLinkSize bytes, and may be `code`'s buffer.
int sqlShortURLGet(const char* code, char* link);
// Removes links older than the message store keeps its messages ([MIREL]
// `DataRetainDays`, default 30): what they pointed at is gone.
void sqlShortURLCleanUp();

}  // extern "C"

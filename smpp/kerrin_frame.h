// The frame of the SMPP library: what happens at load and unload, the TLS
// layer it sends and receives through, its packet trace "SMPPDEBUG.LOG",
// the state it keeps per connection (sequence numbers, the bytes of a PDU
// that has only partly arrived), and the readers of its settings in
// "TOLVA.INI".
//
// A connection is told apart from a later one on the same socket number:
// Linux hands a closed socket's number to the next socket at once, so the
// state is keyed by the socket's kernel identity, and state found under a
// number that now belongs to another socket is dropped, never reused.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/base/library_binding.h"

// --- Load and unload -------------------------------------------------------------

// Load (reason 1) binds Corvin and calls its sslInitLib; unload (reason 0)
// does nothing that a later load could miss.  Always 1.  The shared object
// calls it from its constructor; programs that link the library's code
// directly (its tests) get the same through KerrinEnsureAttached.
int DllEntryPoint(void* instance, int reason, void* reserved);
void KerrinEnsureAttached();

// --- TLS -------------------------------------------------------------------------

// Corvin's table while TLS is usable (bound and initialised), else null.
const CorvinLibrary* KerrinTls();

// --- Packet trace --------------------------------------------------------------

// The switch of SMPPSetDebugMode.
bool SmppDebugEnabled();
void SetSmppDebugEnabled(bool on);
// One line "hh:mm:ss:mmm tag:  text" of "SMPPDEBUG.LOG" in Halden's
// debug-log directory, and "tag: text" on standard error; nothing while the
// switch is off.  The first line after load, and the first of a new day,
// move the old file to "SMPPDEBUG.BAK".
void SmppDebugLog(const char* tag, const char* format, ...) __attribute__((format(printf, 2, 3)));
// The same line tagged "(%08X) <peer address> --:  <function>".
void SmppDebugLogSocket(Socket socket, const char* function, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
// Hex and text dump of one PDU ("->" sent, "<-" received).  The password of
// a bind PDU is shown as asterisks.
void SmppDumpPacket(bool sent, Socket socket, size_t length, const uint8_t* bytes);

// The peer's IPv4 address in dotted form, "" when the socket has none.
std::string SocketPeerAddress(Socket socket);

// --- Sequence numbers and connection state ----------------------------------

// 1, or with [TOLVA] SMPPSeqRandom a pseudo-random start (the tick count at
// first, then state * 1345 + 9876543), always within 1..0x7FFFFFFF.
uint32_t GetInitialSequenceNumber();
// The connection's next sequence number: 1..0x7FFFFFFF, after 0x7FFFFFFF
// comes 1 (never 0).  `identity`, when given, receives the connection's
// SocketIdentity as the call read it.
uint32_t NextSequenceNumber(Socket socket, uint64_t* identity = nullptr);
void SetSequenceNumber(Socket socket, uint32_t value);

// Bytes of a PDU that arrived only in part, kept for the next read of the
// same connection, with the tick count at which its first bytes came, and,
// for a PDU too long to take, the count of its bytes already read past
// (only its header is kept).  Take empties the store.
void StorePartialPdu(Socket socket, std::vector<uint8_t> bytes, uint32_t startTick,
                     size_t skipped = 0);
std::vector<uint8_t> TakePartialPdu(Socket socket, uint32_t* startTick, size_t* skipped = nullptr);
// The bind a server connection was accepted with (its command_id), so that
// the reader refuses what that bind does not allow; 0 when none was.
void SetServerBindKind(Socket socket, uint32_t command);
uint32_t ServerBindKind(Socket socket);
// A connection whose stream the reader gave up (it cannot be framed any
// more): it is unusable from then on, whatever is still buffered.
void MarkConnectionEnded(Socket socket);
bool ConnectionEnded(Socket socket);
// Forgets everything kept for the socket's connection (after it closed).
void DropConnectionState(Socket socket);
// Connections with state kept, for tests.
size_t CountConnectionStates();

// --- Settings ---------------------------------------------------------------------
// Read through Halden from the "TOLVA.INI" it was told to use.  `section` is
// the link's section name; null or empty means [SMPP].  Every submit and
// every received PDU reads a dozen keys, so each thread keeps the values it
// read for one second: a change to the file reaches the library within a
// second (at once when this process wrote it or named another file), and a
// busy link does not ask the file system for each key.

enum class SettingScope {
  kLink,          // the link's section ([SMPP] when none is given); no fall-back
  kLinkThenSmpp,  // the link's section, then [SMPP] when the value there is empty
  kLinkOnly,      // the link's section only; nothing when no section is given
  kSmpp,          // [SMPP] only
  kTolva,         // [TOLVA] only
};

std::string SmppSettingText(SettingScope scope, const char* section, const char* key,
                            const char* fallback = "");
// ParseBoolSetting of the value; `fallback` when it is empty or missing.
bool SmppSettingBool(SettingScope scope, const char* section, const char* key, bool fallback);
// The decimal value; `fallback` when empty or missing, 0 for other text.
long SmppSettingNumber(SettingScope scope, const char* section, const char* key, long fallback);
// The value's leading hexadecimal digits into `*value`; 0 (and `*value`
// untouched) when the value is empty, missing or starts with no digit.
int SmppSettingHex(SettingScope scope, const char* section, const char* key, uint32_t* value);

// The age of this thread's kept values: a number that changes whenever
// they are read anew (a second gone, or a change to the file as above).  A
// caller that works a whole record out of many keys keeps the record while
// the number stands, and reads the keys once per change rather than once
// per PDU.
uint64_t SmppSettingsEpoch();

// Seconds to wait for a response: CommandTimeout of the link, 120 when 0 or
// missing.
int CommandTimeoutSeconds(const char* section);

// True when the section name is null or empty.
inline bool NoSection(const char* section) {
  return section == nullptr || section[0] == '\0';
}

// The library's frame: load and unload, the TLS binding, the packet trace,
// per-connection state and the setting readers.
#include "smpp/kerrin_frame.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "core/base/settings_keys.h"
#include "core/base/text_utils.h"
#include "outside/halden/halden.h"
#include "platform/clock.h"
#include "platform/sockets.h"
#include "smpp/pdu.h"

namespace {

constexpr char kDebugLogName[] = "SMPPDEBUG.LOG";
constexpr char kDebugBackupName[] = "SMPPDEBUG.BAK";
constexpr char kSmppSection[] = "SMPP";
constexpr char kTolvaSection[] = "TOLVA";
constexpr uint32_t kMaxSequenceNumber = 0x7FFFFFFF;
constexpr int kDefaultCommandTimeout = 120;

// --- Load --------------------------------------------------------------------------

std::once_flag gAttachOnce;
const CorvinLibrary* gTls = nullptr;  // written once at attach, read without a lock

void Attach() {
  // Corvin is bound once per process; the gateway may have bound it
  // already, and sslInitLib may be called again.
  const CorvinLibrary* corvin = GetCorvinLibrary();
  if (corvin != nullptr && corvin->sslInitLib != nullptr && corvin->sslInitLib() != 0)
    gTls = corvin;
}

// --- Trace -------------------------------------------------------------------------

std::atomic<bool> gDebug{false};

struct DebugLogState {
  std::mutex lock;
  std::FILE* file = nullptr;
  int day = 0;  // 0: none yet, so the first line after load rolls the log over
  uint32_t pauseMs = 1000;
};
DebugLogState& Trace() {
  static DebugLogState state;
  return state;
}

std::string DebugLogPath(const char* name) {
  return HaldenDirectory(GetDebugLogDirectory) + name;
}

// Moves the log to its backup, under the trace lock.
void RollOverLocked(DebugLogState& t) {
  if (t.file != nullptr) {
    std::fclose(t.file);
    t.file = nullptr;
  }
  const std::string log = DebugLogPath(kDebugLogName);
  const std::string backup = DebugLogPath(kDebugBackupName);
  std::remove(backup.c_str());
  SleepMs(t.pauseMs);
  if (std::rename(log.c_str(), backup.c_str()) != 0) std::remove(log.c_str());
  SleepMs(t.pauseMs);
}

void OpenLocked(DebugLogState& t, const LocalTime& now) {
  if (t.file != nullptr) return;
  const std::string log = DebugLogPath(kDebugLogName);
  struct stat st {};
  if (stat(log.c_str(), &st) == 0) {
    const LocalTime written = ToLocalTime(st.st_mtime);
    if (written.year != now.year || written.month != now.month || written.day != now.day)
      RollOverLocked(t);
  }
  t.file = std::fopen(log.c_str(), "ab");
  t.day = now.day;
}

void WriteTraceLine(const char* tag, const char* text) {
  if (!gDebug.load(std::memory_order_relaxed)) return;
  const LocalTime now = GetClockLocalTime();
  char prefix[32];
  std::snprintf(prefix, sizeof prefix, "%02u:%02u:%02u:%03u ", now.hour, now.minute, now.second,
                now.milliseconds);
  DebugLogState& t = Trace();
  {
    std::lock_guard<std::mutex> hold(t.lock);
    if (t.day != now.day) {
      RollOverLocked(t);
      OpenLocked(t, now);
    } else if (t.file == nullptr) {
      OpenLocked(t, now);
    }
    if (t.file != nullptr) {
      std::fprintf(t.file, "%s%s:  %s\r\n", prefix, tag, text);
      std::fflush(t.file);
    }
  }
  std::fprintf(stderr, "%s: %s\n", tag, text);
}

std::string SocketTag(Socket socket, const char* middle) {
  char tag[96];
  std::snprintf(tag, sizeof tag, "(%08X) %s %s", static_cast<unsigned>(socket),
                SocketPeerAddress(socket).c_str(), middle);
  return tag;
}

// --- Connection state -----------------------------------------------------------

struct ConnectionState {
  uint64_t identity = 0;
  uint32_t counter = 0;
  std::vector<uint8_t> partial;
  uint32_t partialStart = 0;
  size_t partialSkipped = 0;  // bytes of an overlong PDU read past
  uint32_t boundAs = 0;       // the accepted bind's command_id (server side), else 0
  bool ended = false;
};

struct ConnectionTable {
  std::mutex lock;
  std::unordered_map<Socket, ConnectionState> bySocket;
};
ConnectionTable& Connections() {
  static ConnectionTable table;
  return table;
}

uint32_t NormaliseSequence(uint32_t value) {
  value &= kMaxSequenceNumber;
  return value == 0 ? 1 : value;
}

// The state of the connection now on `socket`, under the table lock; state
// left by an earlier connection on the same number is replaced.  When the
// table grows, state of sockets that were closed since is swept out.
ConnectionState& StateLocked(ConnectionTable& table, Socket socket) {
  const uint64_t identity = SocketIdentity(socket);
  auto found = table.bySocket.find(socket);
  if (found != table.bySocket.end() && found->second.identity == identity) return found->second;
  if (found == table.bySocket.end() && table.bySocket.size() >= 64) {
    for (auto it = table.bySocket.begin(); it != table.bySocket.end();) {
      if (SocketIdentity(it->first) != it->second.identity)
        it = table.bySocket.erase(it);
      else
        ++it;
    }
  }
  ConnectionState& state = table.bySocket[socket];
  state = ConnectionState{identity, 0, {}, 0, false};
  return state;
}

// --- Random start --------------------------------------------------------------

std::mutex gRandomLock;
uint32_t gRandomState = 0;

// --- Settings ----------------------------------------------------------------------

std::string ReadKeyFromFile(const char* section, const char* key) {
  std::string text = ReadSettingText(SettingsFile::kTolva, section, key, "", 1024);
  TrimTrailingBlanks(text);
  const size_t start = text.find_first_not_of(" \t");
  return start == std::string::npos ? std::string() : text.substr(start);
}

constexpr uint32_t kSettingsLifetimeMs = 1000;
std::atomic<uint32_t> gSettingsGeneration{0};

// What one thread read, by scope, section and key.  Keys are nearly always
// literals, so entries are found through a small table indexed by the key's
// address, and the key's text confirms the match (a key built in a buffer
// at a reused address merely gets an entry of its own).
struct CachedSetting {
  SettingScope scope;
  const char* keyAddress;
  std::string key;
  std::string section;
  std::string value;
  int next;  // the next entry in the same slot, -1 for none
};

constexpr size_t kSettingSlots = 128;
// The clock is looked at once every so many reads; the lifetime of a value
// is a second either way, give or take those reads.
constexpr unsigned kReadsPerClockCheck = 64;

struct SettingsCache {
  uint64_t epoch = 0;  // counts the clears: SmppSettingsEpoch
  uint32_t generation = 0;
  uint32_t filled = 0;  // tick of the first read kept
  unsigned readsSinceClock = 0;
  std::vector<CachedSetting> entries;
  int slots[kSettingSlots];
  SettingsCache() { Clear(); }
  void Clear() {
    ++epoch;
    entries.clear();
    for (int& slot : slots) slot = -1;
  }
  static size_t Slot(const char* key) {
    return (reinterpret_cast<uintptr_t>(key) >> 3) % kSettingSlots;
  }
};

bool SameText(const std::string& stored, const char* text) {
  return std::strcmp(stored.c_str(), text) == 0;
}

std::string ReadScope(SettingScope scope, const char* section, const char* key) {
  std::string value;
  switch (scope) {
    case SettingScope::kLink:
      value = ReadKeyFromFile(NoSection(section) ? kSmppSection : section, key);
      break;
    case SettingScope::kLinkThenSmpp:
      if (!NoSection(section)) value = ReadKeyFromFile(section, key);
      if (value.empty()) value = ReadKeyFromFile(kSmppSection, key);
      break;
    case SettingScope::kLinkOnly:
      if (!NoSection(section)) value = ReadKeyFromFile(section, key);
      break;
    case SettingScope::kSmpp:
      value = ReadKeyFromFile(kSmppSection, key);
      break;
    case SettingScope::kTolva:
      value = ReadKeyFromFile(kTolvaSection, key);
      break;
  }
  return value;
}

// This thread's values, cleared first when they have expired.
SettingsCache& FreshSettings() {
  thread_local SettingsCache cache;
  const uint32_t generation =
      gSettingsGeneration.load(std::memory_order_relaxed) + SMSIniChangeCount();
  bool expired = cache.generation != generation;
  if (!expired && ++cache.readsSinceClock >= kReadsPerClockCheck) {
    cache.readsSinceClock = 0;
    expired = TicksSince(cache.filled) > kSettingsLifetimeMs;
  }
  if (expired) {
    cache.Clear();
    cache.generation = generation;
    cache.filled = GetTickCount32();
    cache.readsSinceClock = 0;
  }
  return cache;
}

const std::string& Setting(SettingScope scope, const char* section, const char* key) {
  SettingsCache& cache = FreshSettings();
  // [SMPP] and [TOLVA] keys do not depend on the section asked with.
  const char* where =
      scope == SettingScope::kSmpp || scope == SettingScope::kTolva || NoSection(section) ? ""
                                                                                          : section;
  int& slot = cache.slots[SettingsCache::Slot(key)];
  for (int i = slot; i >= 0; i = cache.entries[i].next) {
    const CachedSetting& e = cache.entries[i];
    if (e.keyAddress == key && e.scope == scope && SameText(e.section, where) &&
        SameText(e.key, key))
      return e.value;
  }
  cache.entries.push_back(
      CachedSetting{scope, key, key, where, ReadScope(scope, where, key), slot});
  slot = static_cast<int>(cache.entries.size() - 1);
  return cache.entries.back().value;
}

}  // namespace

// --- Load and unload -------------------------------------------------------------

int DllEntryPoint(void*, int reason, void*) {
  if (reason == 1) std::call_once(gAttachOnce, Attach);
  return 1;
}

void KerrinEnsureAttached() {
  std::call_once(gAttachOnce, Attach);
}

const CorvinLibrary* KerrinTls() {
  KerrinEnsureAttached();
  return gTls;
}

// --- Trace -------------------------------------------------------------------------

bool SmppDebugEnabled() {
  return gDebug.load(std::memory_order_relaxed);
}
void SetSmppDebugEnabled(bool on) {
  gDebug.store(on, std::memory_order_relaxed);
}

void SmppDebugLog(const char* tag, const char* format, ...) {
  if (!SmppDebugEnabled()) return;
  va_list args;
  va_start(args, format);
  const std::string text = FormatTextV(format, args);
  va_end(args);
  WriteTraceLine(tag, text.c_str());
}

void SmppDebugLogSocket(Socket socket, const char* function, const char* format, ...) {
  if (!SmppDebugEnabled()) return;
  va_list args;
  va_start(args, format);
  const std::string text = FormatTextV(format, args);
  va_end(args);
  const std::string tag = SocketTag(socket, "--") + ":  " + function;
  WriteTraceLine(tag.c_str(), text.c_str());
}

void SmppDumpPacket(bool sent, Socket socket, size_t length, const uint8_t* bytes) {
  if (!SmppDebugEnabled()) return;
  std::vector<uint8_t> shown(bytes, bytes + length);
  // A bind request, and an SMSC's outbind, carry the password after the
  // system_id: it never reaches the trace.
  if (length > kPduHeaderLength) {
    const uint32_t command = ReadBigEndian32(shown.data() + 4);
    if (command == kBindReceiver || command == kBindTransmitter || command == kBindTransceiver ||
        command == kOutbind) {
      // A system_id without its NUL within SMPP's bound leaves no telling
      // where the password starts: the whole body is masked.
      const size_t idEnd = std::min(length, kPduHeaderLength + kMaxSystemIdLength + 1);
      size_t i = kPduHeaderLength;
      while (i < idEnd && shown[i] != 0) ++i;
      if (i == idEnd) {
        std::fill(shown.begin() + kPduHeaderLength, shown.end(), '*');
      } else {
        for (++i; i < length && shown[i] != 0; ++i) shown[i] = '*';
      }
    }
  }
  const std::string tag = SocketTag(socket, sent ? "->" : "<-");
  char first[32];
  std::snprintf(first, sizeof first, "%u byte packet", static_cast<unsigned>(length));
  WriteTraceLine(tag.c_str(), first);
  for (size_t row = 0; row < length; row += 16) {
    char line[79];
    std::memset(line, ' ', 78);
    line[78] = '\0';
    const size_t count = length - row < 16 ? length - row : 16;
    size_t end = 0;
    for (size_t i = 0; i < count; ++i) {
      const size_t column = i < 8 ? i * 3 : 26 + (i - 8) * 3;
      char hex[4];
      std::snprintf(hex, sizeof hex, "%02X ", shown[row + i]);
      std::memcpy(line + column, hex, 3);
      const uint8_t c = shown[row + i];
      line[60 + i] = c >= 0x20 && c <= 0x7E ? static_cast<char>(c) : ' ';
      end = 60 + i + 1;
    }
    line[end] = '\0';
    WriteTraceLine(tag.c_str(), line);
  }
}

void SetSmppDebugRolloverPauseMs(uint32_t milliseconds) {
  DebugLogState& t = Trace();
  std::lock_guard<std::mutex> hold(t.lock);
  t.pauseMs = milliseconds;
}

void ResetSmppDebugLogState() {
  DebugLogState& t = Trace();
  std::lock_guard<std::mutex> hold(t.lock);
  if (t.file != nullptr) std::fclose(t.file);
  t.file = nullptr;
  t.day = 0;
}

std::string SocketPeerAddress(Socket socket) {
  return SocketPeerIPv4(socket);
}

// --- Sequence numbers and connection state ----------------------------------

uint32_t GetInitialSequenceNumber() {
  if (!SmppSettingBool(SettingScope::kTolva, nullptr, "SMPPSeqRandom", false)) return 1;
  std::lock_guard<std::mutex> hold(gRandomLock);
  gRandomState = gRandomState == 0 ? GetTickCount32() : gRandomState * 1345u + 9876543u;
  return NormaliseSequence(gRandomState);
}

uint32_t NextSequenceNumber(Socket socket, uint64_t* identity) {
  // The random start is read before the table lock is taken: the two locks
  // are never held together.  The identity is read once, outside the lock.
  ConnectionTable& table = Connections();
  const uint64_t now = SocketIdentity(socket);
  if (identity != nullptr) *identity = now;
  {
    std::lock_guard<std::mutex> hold(table.lock);
    auto found = table.bySocket.find(socket);
    if (found != table.bySocket.end() && found->second.identity == now &&
        found->second.counter != 0) {
      const uint32_t value = found->second.counter;
      found->second.counter = value >= kMaxSequenceNumber ? 1 : value + 1;
      return value;
    }
  }
  const uint32_t start = GetInitialSequenceNumber();
  std::lock_guard<std::mutex> hold(table.lock);
  ConnectionState& state = StateLocked(table, socket);
  const uint32_t value = state.counter != 0 ? state.counter : start;
  state.counter = value >= kMaxSequenceNumber ? 1 : value + 1;
  return value;
}

void SetSequenceNumber(Socket socket, uint32_t value) {
  ConnectionTable& table = Connections();
  std::lock_guard<std::mutex> hold(table.lock);
  StateLocked(table, socket).counter = NormaliseSequence(value);
}

void StorePartialPdu(Socket socket, std::vector<uint8_t> bytes, uint32_t startTick,
                     size_t skipped) {
  ConnectionTable& table = Connections();
  std::lock_guard<std::mutex> hold(table.lock);
  ConnectionState& state = StateLocked(table, socket);
  state.partial = std::move(bytes);
  state.partialStart = startTick;
  state.partialSkipped = skipped;
}

std::vector<uint8_t> TakePartialPdu(Socket socket, uint32_t* startTick, size_t* skipped) {
  if (skipped != nullptr) *skipped = 0;
  ConnectionTable& table = Connections();
  std::lock_guard<std::mutex> hold(table.lock);
  auto found = table.bySocket.find(socket);
  if (found == table.bySocket.end()) return {};
  // Nothing kept: no need to ask whose connection it was.
  if (found->second.partial.empty() && found->second.partialSkipped == 0) return {};
  if (found->second.identity != SocketIdentity(socket)) return {};
  *startTick = found->second.partialStart;
  if (skipped != nullptr) *skipped = found->second.partialSkipped;
  found->second.partialSkipped = 0;
  return std::move(found->second.partial);
}

void SetServerBindKind(Socket socket, uint32_t command) {
  ConnectionTable& table = Connections();
  std::lock_guard<std::mutex> hold(table.lock);
  StateLocked(table, socket).boundAs = command;
}

uint32_t ServerBindKind(Socket socket) {
  ConnectionTable& table = Connections();
  std::lock_guard<std::mutex> hold(table.lock);
  auto found = table.bySocket.find(socket);
  if (found == table.bySocket.end() || found->second.identity != SocketIdentity(socket)) return 0;
  return found->second.boundAs;
}

void MarkConnectionEnded(Socket socket) {
  ConnectionTable& table = Connections();
  std::lock_guard<std::mutex> hold(table.lock);
  ConnectionState& state = StateLocked(table, socket);
  state.ended = true;
  state.partial.clear();
}

bool ConnectionEnded(Socket socket) {
  ConnectionTable& table = Connections();
  std::lock_guard<std::mutex> hold(table.lock);
  auto found = table.bySocket.find(socket);
  return found != table.bySocket.end() && found->second.ended &&
         found->second.identity == SocketIdentity(socket);
}

void DropConnectionState(Socket socket) {
  ConnectionTable& table = Connections();
  std::lock_guard<std::mutex> hold(table.lock);
  table.bySocket.erase(socket);
}

size_t CountConnectionStates() {
  ConnectionTable& table = Connections();
  std::lock_guard<std::mutex> hold(table.lock);
  return table.bySocket.size();
}

// --- Settings ---------------------------------------------------------------------

void ResetSmppSettingsCache() {
  gSettingsGeneration.fetch_add(1, std::memory_order_relaxed);
}

std::string SmppSettingText(SettingScope scope, const char* section, const char* key,
                            const char* fallback) {
  const std::string& value = Setting(scope, section, key);
  return value.empty() ? std::string(fallback) : value;
}

bool SmppSettingBool(SettingScope scope, const char* section, const char* key, bool fallback) {
  const std::string& value = Setting(scope, section, key);
  return value.empty() ? fallback : ParseBoolSetting(value.c_str()) != 0;
}

long SmppSettingNumber(SettingScope scope, const char* section, const char* key, long fallback) {
  const std::string& value = Setting(scope, section, key);
  if (value.empty()) return fallback;
  return std::strtol(value.c_str(), nullptr, 10);
}

int SmppSettingHex(SettingScope scope, const char* section, const char* key, uint32_t* value) {
  const std::string& text = Setting(scope, section, key);
  if (text.empty() || !IsHexDigit(text[0])) return 0;
  *value = static_cast<uint32_t>(std::strtoul(text.c_str(), nullptr, 16));
  return 1;
}

uint64_t SmppSettingsEpoch() {
  return FreshSettings().epoch;
}

int CommandTimeoutSeconds(const char* section) {
  const long seconds = SmppSettingNumber(SettingScope::kLink, section, "CommandTimeout", 0);
  return seconds <= 0 || seconds > 86400 ? kDefaultCommandTimeout : static_cast<int>(seconds);
}

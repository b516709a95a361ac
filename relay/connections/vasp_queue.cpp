// The VASP queue's starter and workers (see vasp_queue.h).
#include "relay/connections/vasp_queue.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "core/base/library_binding.h"
#include "core/base/settings_keys.h"
#include "core/base/socket_utils.h"
#include "core/base/text_utils.h"
#include "core/queue/queue_claim.h"
#include "core/queue/queue_dirs.h"
#include "core/queue/queue_scan.h"
#include "outside/halden/halden.h"
#include "platform/clock.h"
#include "platform/file_names.h"
#include "platform/lock_file.h"
#include "platform/shared_file.h"
#include "platform/sockets.h"
#include "relay/connections/delivery_reports.h"
#include "relay/connections/mail_sockets.h"
#include "relay/connections/vasp_policy.h"
#include "relay/connections/vasp_worker.h"
#include "relay/connections/vasp_worker_testing.h"
#include "relay/core/addressing.h"
#include "relay/core/outbound_routing.h"
#include "relay/core/relay_accounting.h"
#include "relay/core/relay_files.h"
#include "relay/core/relay_logs.h"
#include "relay/core/relay_quotas.h"
#include "relay/core/relay_random.h"
#include "relay/core/relay_settings.h"
#include "relay/core/relay_threads.h"

namespace {

constexpr const char* kStartTag = "ThreadStartVASPQ";
constexpr const char* kWorkerTag = "ThreadProcessVASPQ";
constexpr const char* kRouting = "Routing";
constexpr const char* kRecipients = "Recipients";
// Both rests follow a whole pass over the queue: the short one when the pass left worker.o above
// zero, the long one in RestWhenIdle.
constexpr uint32_t kStarterPauseMs = 7000;
constexpr uint32_t kBusyRestMs = 1000;
constexpr uint32_t kIdleRestMs = 5000;
// Counted in the one-second sleeps of RunSmsConnection, so the settings are read again about twice
// a minute.
constexpr uint32_t kSmsCheckSeconds = 30;
// A ThreadCount beyond any sensible connection: a typing error in the
// settings must not start thousands of threads.
constexpr uint32_t kMaxThreadCount = 256;
// These limits count characters without the closing NUL; ReadRecordKey adds the room for it
// itself.
constexpr size_t kRoutingTextMax = 249;
constexpr size_t kRecipientMax = 1023;
constexpr size_t kLastErrorMax = 499;

// Atomic because one thread stores the pointer while worker threads load it. Null means that no
// listener was handed in.
std::atomic<ThreadProc> gMmsSmsListener{nullptr};
// While not null, it takes the place of every protocol client, but just for connections that have
// a server and a kind (see ClientOf).
std::atomic<VaspClient> gClientForTests{nullptr};

// An absent key comes back as an empty string, so callers can't tell it from an empty value. The
// buffer has one byte more than `max` for the NUL, and the returned length is capped at `max`, so
// the result carries no padding.
std::string ReadRecordKey(const std::string& path, const char* section, const char* key,
                          size_t max) {
  std::string buffer(max + 1, '\0');
  const unsigned n = IniFileGetProfileString(path.c_str(), section, key, "", buffer.data(),
                                             static_cast<unsigned>(buffer.size()));
  buffer.resize(std::min<size_t>(n, max));
  return buffer;
}

// "key=value" lines of the entry's [Recipients], in file order.
std::vector<std::pair<std::string, std::string>> ReadRecipientLines(const std::string& iniPath) {
  // The section can't be longer than its file, so the file's size bounds the buffer. A failed size
  // query counts as 0 and still gets the minimum: 65536 + 1024 = 66560 bytes. A file of 100000
  // bytes gets 101024.
  const int64_t size = GetFileSizeByName(iniPath);
  const size_t bufferSize =
      static_cast<size_t>(std::max<int64_t>(size < 0 ? 0 : size, 65536)) + 1024;
  std::string buffer(bufferSize, '\0');
  const unsigned used = IniFileGetProfileSection(iniPath.c_str(), kRecipients, buffer.data(),
                                                 static_cast<unsigned>(buffer.size()));
  std::vector<std::pair<std::string, std::string>> lines;
  // The section arrives as NUL-terminated lines one after another, with an empty line as the end
  // mark. The walk stops at that mark or at `used`, whichever comes first.
  for (size_t p = 0; p < used && buffer[p] != '\0';) {
    const size_t end = buffer.find('\0', p);
    const std::string_view line(buffer.data() + p, (end == std::string::npos ? used : end) - p);
    const size_t eq = line.find('=');
    // A line without "=" is dropped. The split is at the first "=", so a value may itself contain
    // more of them; a value is cut to kRecipientMax characters.
    if (eq != std::string_view::npos)
      lines.emplace_back(std::string(line.substr(0, eq)),
                         std::string(line.substr(eq + 1, kRecipientMax)));
    if (end == std::string::npos) break;
    p = end + 1;
  }
  return lines;
}

// "yyyymmddhhmmss" of a local time, and back (anything else: 1 January 2000).
std::string FormatStamp(const LocalTime& t) {
  // The fixed width of 14 digits matters: ParseStamp takes no other length and finds each field by
  // its position.
  char text[32];
  std::snprintf(text, sizeof text, "%04u%02u%02u%02u%02u%02u", t.year, t.month, t.day, t.hour,
                t.minute, t.second);
  return text;
}
LocalTime ParseStamp(std::string_view text) {
  LocalTime t;
  // The fallback date lies far in the past, so a missing or damaged LastRetryTime reads as an old
  // attempt and not as a recent one.
  t.year = 2000;
  t.month = 1;
  t.day = 1;
  if (text.size() != 14 ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return t;
  // Reads `n` digits from position `at`. "20240305070809" gives year 2024, month 3, day 5, then
  // 7:08:09. Four digits reach 9999 at most, which fits the 16 bits.
  auto number = [&](size_t at, size_t n) {
    uint16_t v = 0;
    for (size_t i = at; i < at + n; ++i) v = static_cast<uint16_t>(v * 10 + (text[i] - '0'));
    return v;
  };
  t.year = number(0, 4);
  t.month = number(4, 2);
  t.day = number(6, 2);
  t.hour = number(8, 2);
  t.minute = number(10, 2);
  t.second = number(12, 2);
  return t;
}

// A value for the entry's record: line breaks would break the file.
std::string RecordValue(std::string_view text, size_t max) {
  // Cutting comes first and each line break is replaced by exactly one space, so the result can't
  // grow past `max`.
  std::string out(text.substr(0, max));
  for (char& c : out)
    if (c == '\r' || c == '\n') c = ' ';
  return out;
}

// `[MIREL] RetryMaxAttempts`, else `VASPQRetryMaxAttempts`, else [TOLVA]
// `RetryMaxAttempts`, else 20.
uint32_t ReadRetryLimit() {
  // Zero stands for "not set" at every step, so a configured 0 falls through to the next key and
  // can't be used to switch retries off.
  uint32_t limit = ParseLeadingNumber(ReadMirelKey("RetryMaxAttempts", "", 32).c_str());
  if (limit == 0) limit = ParseLeadingNumber(ReadMirelKey("VASPQRetryMaxAttempts", "", 32).c_str());
  if (limit == 0) limit = ParseLeadingNumber(ReadTolvaKey("RetryMaxAttempts", "", 32).c_str());
  return limit != 0 ? limit : 20;
}

// --- The kept-alive connection and the modem ---------------------------------

void CloseKept(VaspWorker& worker, const char* why) {
  // Does nothing without an open socket, so callers may call it at any time. The TLS session is
  // freed before the socket beneath it is closed. Resetting the record and idleSince lets the next
  // connection start its own idle count. A null `why` closes without a log line.
  if (worker.kept.socket == kInvalidSocket) return;
  if (worker.kept.tlsSession != nullptr) FreeTlsSession(worker.kept.tlsSession);
  CloseSocket(worker.kept.socket);
  worker.kept = HttpKeptConnection();
  worker.idleSince = 0;
  if (why != nullptr) WriteRelayDebugLog(kWorkerTag, why);
}

// Hangs up the dialled profile before it gives the modem back, as the line runs over that modem.
// Each library function is checked for null because the library may lack it. Callers close the
// kept connection first, while its line is still up. `when` is text for the hang-up log lines;
// `logRelease` governs just the release lines.
void ReleaseModem(VaspWorker& worker, const char* when, bool logRelease) {
  const LuskLibrary* lusk = LoadWAPLibrary() != nullptr ? GetLuskLibrary() : nullptr;
  if (lusk == nullptr) return;
  if (!worker.dialledProfile.empty() && lusk->WSPRasHangUp != nullptr) {
    RelayDebugLog(kWorkerTag, "Before WSPRasHangUp%s - %s", when, worker.dialledProfile.c_str());
    lusk->WSPRasHangUp(worker.dialledProfile.c_str());
    RelayDebugLog(kWorkerTag, "After WSPRasHangUp%s - %s", when, worker.dialledProfile.c_str());
  }
  if (worker.modem != nullptr && lusk->ModemRelease != nullptr) {
    if (logRelease) RelayDebugLog(kWorkerTag, "Before ModemRelease - %s", worker.modemName.c_str());
    lusk->ModemRelease(worker.modem);
    if (logRelease) RelayDebugLog(kWorkerTag, "After ModemRelease - %s", worker.modemName.c_str());
  }
  worker.modem = nullptr;
  worker.modemName.clear();
  worker.dialledProfile.clear();
}

// The idle half of a pass: an idle kept-alive connection closes after
// KeepAliveTimeout (an MM4 peer is told QUIT first); a modem another user
// asks for is given back.
void RestWhenIdle(VaspWorker& worker) {
  // The first idle pass just notes the time; a later one compares. With a KeepAliveTimeout of 30
  // and a first idle pass at second 1000, the connection is still kept at 1030 and closes in the
  // first pass at 1031 or later.
  if (worker.kept.socket != kInvalidSocket) {
    const time_t now = GetClockSeconds();
    if (worker.idleSince == 0) {
      worker.idleSince = now;
    } else if (worker.idleSince + static_cast<time_t>(worker.settings.keepAliveTimeout) < now) {
      // QUIT goes out in plain text, so it is limited to connections without a TLS session, and to
      // sockets that are still alive. The reply is just logged: the connection closes whatever the
      // peer answers.
      if (worker.settings.kind == VaspClientKind::kMM4 && worker.kept.tlsSession == nullptr &&
          IsSocketAlive(worker.kept.socket) != 0) {
        SendCommand(worker.kept.socket, nullptr, "QUIT");
        MailConnection c{worker.kept.socket, {}};
        std::string reply;
        WaitForResponseSMTP(c, reply, 10);
        RelayDebugLog(kWorkerTag, "QUIT: %.200s", reply.c_str());
      }
      CloseKept(worker, "closing keep-alive connection");
    }
  }
  const LuskLibrary* lusk = LoadWAPLibrary() != nullptr ? GetLuskLibrary() : nullptr;
  const bool requested = lusk != nullptr && worker.modem != nullptr &&
                         lusk->ModemRequested != nullptr && lusk->ModemRequested(worker.modem) != 0;
  // When another user waits for the modem, the long rest is skipped so that the modem is given
  // back at once.
  if (!requested) SleepUnlessRelayStopping(kIdleRestMs);
  if (requested) {
    CloseKept(worker, "closing keep-alive connection");
    ReleaseModem(worker, " (#3)", true);
  }
}

// --- One queue entry ---------------------------------------------------------

// Whether recipient `value` ([Recipients] text) is one of this connection's.
bool BelongsHere(const VaspWorker& worker, const VaspQueueEntry& entry, std::string& address,
                 const std::string& value) {
  // `address` is filled even when the answer is false; it ends up as the text before "/TYPE=".
  // Without that suffix, or with a type other than the VASP route, the routing rules decide, and
  // the entry's RouteBySender takes precedence over the sender. With a VASP route the names listed
  // in it decide alone.
  address = value;
  const size_t suffix = FindTextNoCase(address, "/TYPE=");
  if (suffix == std::string::npos) {
    std::string route;
    return CheckOutboundRouting(entry.routeBySender.empty() ? entry.sender : entry.routeBySender,
                                address, worker.name, false, true, route);
  }
  const std::string tail = address.substr(suffix);
  address.resize(suffix);
  if (StartsWithNoCase(tail, kRouteVaspPrefix) == 0) {
    std::string route;
    return CheckOutboundRouting(entry.routeBySender.empty() ? entry.sender : entry.routeBySender,
                                address, worker.name, false, true, route);
  }
  std::string_view list = std::string_view(tail).substr(std::strlen(kRouteVaspPrefix));
  while (true) {
    // The names are separated by colons. For the list "alpha:beta" and the worker "beta", the
    // first round compares "alpha" and strips it, and the second finds no colon, so it compares
    // the whole rest and matches. The last name failing to match ends the search.
    const size_t colon = list.find(':');
    if (EqualsNoCase(list.substr(0, colon), worker.name) != 0) return true;
    if (colon == std::string_view::npos) return false;
    list.remove_prefix(colon + 1);
  }
}

// Null means that the connection has no usable route; ServeEntry turns that into a connection
// failure. The test client is looked up after the check of server and kind, so tests meet the same
// refusal as real clients.
VaspClient ClientOf(const VaspWorker& worker) {
  if (worker.settings.server.empty() || worker.settings.kind == VaspClientKind::kNone)
    return nullptr;
  if (VaspClient test = gClientForTests.load()) return test;
  switch (worker.settings.kind) {
    case VaspClientKind::kMM7:
      return SendVaspBatchMM7;
    case VaspClientKind::kMM4:
      return SendVaspBatchMM4;
    case VaspClientKind::kMM1:
      return SendVaspBatchMM1;
    case VaspClientKind::kEAIF:
      return SendVaspBatchEAIF;
    case VaspClientKind::kEricssonMM7:
      return SendVaspBatchEricssonMM7;
    case VaspClientKind::kMM7LogicaCMG:
      return SendVaspBatchLogicaCMG;
    case VaspClientKind::kMM7PHPMultipartPost:
      return SendVaspBatchPHPMultipartPost;
    case VaspClientKind::kMM7AnnyWay:
      return SendVaspBatchAnnyWay;
    case VaspClientKind::kNone:
      break;
  }
  return nullptr;
}

// What one entry's batches did, for the bookkeeping after them.
struct EntryOutcome {
  bool handled = false;        // batches were tried, or the entry's file failed
  bool messageFailed = false;  // a batch ended in a message failure
  // Set when a batch ended in a connection failure or the ".MMS" could not be read in full.
  bool connectionFailed = false;
};

// Recipients of this connection still listed in the entry's [Recipients].
std::vector<size_t> StillListed(const VaspQueueEntry& entry) {
  // The record is read afresh because settled recipients lose their key while the batches run. The
  // result holds indexes into entry.keys and entry.recipients; the match is by key, without regard
  // to case.
  const auto lines = ReadRecipientLines(entry.iniPath);
  std::vector<size_t> out;
  for (size_t i = 0; i < entry.keys.size(); ++i) {
    for (const auto& [key, value] : lines) {
      if (EqualsNoCase(key, entry.keys[i]) != 0) {
        out.push_back(i);
        break;
      }
    }
  }
  return out;
}

// The records and reports after an entry's batches.
void SettleEntry(VaspWorker& worker, VaspQueueEntry& entry, const SharedFile& file,
                 const EntryOutcome& outcome) {
  // An entry that is too old takes the first branch even if no batch failed. That does no harm to
  // delivered recipients: their keys are gone, so they aren't in `listed`.
  const bool tooOld = IsVASPQRetryMaxAgeExceeded(file);
  const std::string source = "VASP:" + worker.name;
  const std::string fileName = entry.name.substr(entry.name.find_last_of('/') + 1);
  if (outcome.messageFailed || tooOld) {
    // The stored count doesn't include this attempt yet, as AfterEntry raises it later; hence the
    // + 1. With a limit of 20, a stored 19 gives 20 and the entry stays pending, while a stored 20
    // gives 21 and its recipients are given up.
    const uint32_t count =
        ParseLeadingNumber(ReadRecordKey(entry.iniPath, kRouting, "RetryCount", 20).c_str()) + 1;
    std::string reason = ReadRecordKey(entry.iniPath, kRouting, "LastErrorInfo", kLastErrorMax);
    if (reason.empty()) reason = "Unable to deliver message";
    const std::vector<size_t> listed = StillListed(entry);
    if (count > worker.retryLimit || tooOld) {
      std::vector<ProfileEdit> edits;
      for (size_t i : listed) {
        // No delivery report is queued for a message that is itself a report, so reports don't
        // breed further reports.
        if (!IsMmsReportType(entry.messageType))
          QueueDeliveryReport(entry.sender, entry.recipients[i] + "/TYPE=PLMN", entry.messageId,
                              entry.subject, {}, {}, "Rejected", "Message Delivery Failure");
        // An edit without a value takes the key out. Just this connection's recipients go, so
        // those of other connections stay in the record for their own workers.
        edits.push_back(ProfileEdit{kRecipients, entry.keys[i], std::nullopt});
        WriteRelayLog("MMSOUT", source, entry.sender, entry.recipients[i], "FAILED - " + reason,
                      fileName, 0);
        MMSAccountingOutFailed(entry.sender, entry.recipients[i], entry.messageId, 0, worker.name);
      }
      if (!edits.empty()) IniFileWriteRecordBatch(entry.iniPath.c_str(), edits);
    } else {
      for (size_t i : listed)
        WriteRelayLog("MMSOUT", source, entry.sender, entry.recipients[i],
                      "Retry Pending - " + reason, fileName, 0);
    }
  } else if (outcome.connectionFailed && !entry.recipients.empty()) {
    // One line for the first recipient stands for the whole entry, since the trouble lies with the
    // connection and not with a recipient.
    WriteRelayLog(
        "MMSOUT", source, entry.sender, entry.recipients[0],
        "Retry Pending - " + (worker.errorText.empty() ? std::string("Unable to deliver message")
                                                       : worker.errorText),
        fileName, 0);
  }
}

// Steps 4 to 11 of an entry: read it, pick this connection's recipients,
// send them in batches, settle.  `claim` holds the ".MMS".
EntryOutcome ServeEntry(VaspWorker& worker, const std::string& name, QueueClaim& claim) {
  EntryOutcome outcome;
  VaspQueueEntry entry;
  entry.name = name;
  entry.mmsPath = claim.Path();
  // Swaps the last three characters, which relies on the walk's "*.MMS" pattern: "0000001F.MMS"
  // becomes "0000001F.INI".
  entry.iniPath = entry.mmsPath.substr(0, entry.mmsPath.size() - 3) + "INI";

  SharedFile& file = claim.File();
  const int64_t size = SizeShared(file);
  if (size < 0) {
    SettleVaspConnectionFailure(worker, "message file access error");
    // Set by hand because no batch has run whose effect could be compared. `handled` must be true
    // as well, or HandleEntry would skip AfterEntry and with it the pause.
    outcome.handled = outcome.connectionFailed = true;
    return outcome;
  }
  entry.pdu.resize(static_cast<size_t>(size));
  size_t got = 0;
  SeekShared(file, 0, 0);
  // A read may return fewer bytes than asked for, so reading goes on until the buffer is full. An
  // error or an early end leaves `got` short, and the check below then refuses the entry, so a
  // partial message is not sent.
  while (got < entry.pdu.size()) {
    const long n = ReadShared(file, entry.pdu.data() + got, entry.pdu.size() - got);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  if (got != entry.pdu.size()) {
    SettleVaspConnectionFailure(worker, "message file access error");
    outcome.handled = outcome.connectionFailed = true;
    return outcome;
  }

  entry.messageId = ReadRecordKey(entry.iniPath, kRouting, "MessageID", kRoutingTextMax);
  if (entry.messageId.empty()) {
    char id[64];
    // Two separate statements fix the order of the draws, which C++ leaves open for function
    // arguments. Values 42 and 7 give "0000002A.00000007@" followed by the host name.
    const uint32_t a = NextRandom();
    const uint32_t b = NextRandom();
    std::snprintf(id, sizeof id, "%08X.%08X@", a, b);
    entry.messageId = id + GetRelayHostName();
  }
  entry.sender = ReadRecordKey(entry.iniPath, kRouting, "SenderAddress", kRoutingTextMax);
  // A bare number is marked as a phone address: "12345" becomes "12345/TYPE=PLMN". Mail addresses,
  // addresses that already carry a type and an empty sender stay as they are.
  if (!entry.sender.empty() && FindTextNoCase(entry.sender, "/TYPE=") == std::string::npos &&
      entry.sender.find('@') == std::string::npos)
    entry.sender += "/TYPE=PLMN";
  entry.routeBySender = ReadRecordKey(entry.iniPath, kRouting, "RouteBySender", kRoutingTextMax);
  entry.messageType = GetMMSMessageType(entry.pdu.data(), entry.pdu.size());

  const auto lines = ReadRecipientLines(entry.iniPath);
  if (lines.empty()) {
    // Every connection has served its recipients: the pair goes.
    DeleteSharedFile(entry.iniPath);
    // The record is deleted while the claim still stands, so no other worker can take up the entry
    // halfway. `handled` stays false, which keeps AfterEntry from touching a record that no longer
    // exists.
    claim.Complete();
    RelayDebugLog(kWorkerTag, "%s done: no recipients left", name.c_str());
    return outcome;
  }
  const unsigned char* pdu = entry.pdu.data();
  entry.pduRecipients = GetPDURecipientList(pdu, pdu + entry.pdu.size());
  for (const auto& [key, value] : lines) {
    std::string address;
    if (!BelongsHere(worker, entry, address, value)) continue;
    // The two lists grow together: index i names the same recipient in both, and the batches,
    // StillListed and SettleEntry rely on that.
    entry.recipients.push_back(address);
    entry.keys.push_back(key);
  }
  if (entry.recipients.empty()) {
    // Nothing here is for this connection, so HandleEntry will pass over the name in later passes
    // without opening the file.
    VASPSkipQAdd(worker.skipQueue, name);
    return outcome;
  }

  outcome.handled = true;
  RelayDebugLog(kWorkerTag, "recipArray count = %zu", entry.recipients.size());
  entry.subject.clear();
  const VaspClient client = ClientOf(worker);
  const size_t count = entry.recipients.size();
  // At least 1, because a step of 0 would leave `first` where it is and the loop would not end.
  const size_t step = std::max<uint32_t>(worker.settings.maxRecips, 1);
  // Batches are half-open ranges. Seven recipients with MaxRecips 3 give [0,3), [3,6) and [6,7); a
  // delivery report goes out one recipient at a time. When the relay stops, the remaining
  // recipients keep their keys and are served after the next start.
  for (size_t first = 0; first < count && !IsRelayStopping();) {
    const size_t end =
        entry.messageType == kMmsDeliveryInd ? first + 1 : std::min(first + step, count);
    WaitVASPOutTick(worker.shared);
    // Kept to compare with after the batch: a rise is what sets the outcome flags, so values left
    // by earlier batches or entries are not counted against this one.
    const uint32_t fBefore = worker.f;
    const uint32_t eBefore = worker.e;
    // Cleared before each batch, so AfterEntry sees the state of the last batch and not of an
    // earlier one.
    worker.reusedConnection = false;
    if (client == nullptr) {
      const std::string text = "Invalid MIREL route for VASP " + worker.name;
      WriteRelayDebugLog(kWorkerTag, text.c_str());
      SettleVaspConnectionFailure(worker, text);
    } else if (client(worker, entry, first, end) == 0) {
      SettleVaspBatchNotCarried(worker, entry, first);
    }
    // The flags are set and not cleared here, so a failure in one batch survives a later batch
    // that succeeds.
    if (worker.f > fBefore) outcome.messageFailed = true;
    if (worker.e > eBefore) outcome.connectionFailed = true;
    first = end;
  }
  // Must run before AfterEntry, which raises the RetryCount that SettleEntry judges by, and while
  // the claim still holds `file` open.
  SettleEntry(worker, entry, file, outcome);
  return outcome;
}

// Steps 13 to 15 after an entry that had batches or failed.  The retry
// keys are written while the entry is still claimed, so no other worker
// reads the record between its batches and its marking; the claim is let
// go before a pause, so other connections' workers need not wait for it.
void AfterEntry(VaspWorker& worker, const std::string& name, const std::string& iniPath,
                const EntryOutcome& outcome, QueueClaim& claim) {
  // A failure goes one of three ways: a reused connection is just closed, a connection failure
  // pauses this worker, and a message failure marks the entry for a later retry. A connection
  // failure therefore uses up none of the entry's retries.
  if (outcome.messageFailed || outcome.connectionFailed) {
    if (worker.reusedConnection) {
      // The peer may simply have dropped a connection it had kept: no
      // pause and no retry for that.
      CloseKept(worker, "closing keep-alive connection after error");
    } else if (worker.e > 0) {
      const LuskLibrary* lusk = LoadWAPLibrary() != nullptr ? GetLuskLibrary() : nullptr;
      // The modem is reset when worker.e reaches 5, 10, 15 and so on, and just when the settings
      // name a modem.
      if (worker.e % 5 == 0 && lusk != nullptr && lusk->ModemReset != nullptr &&
          !worker.settings.useModem.empty())
        lusk->ModemReset(worker.settings.useModem.c_str());
      if (worker.modem != nullptr) {
        CloseKept(worker, "closing keep-alive connection");
        ReleaseModem(worker, " (connect error)", true);
      }
      // Written before the pause, so the error can be seen while the worker waits.
      SetRouteErrorFile(worker.name, worker.errorText);
      // From here on another worker may take the entry, so nothing after this point in the branch
      // may touch its files.
      claim.Release();
      const time_t resume = GetVASPQNextInitRetryTime(worker.e);
      // Sleeping in steps of one second lets a stopping relay end the pause early.
      while (GetClockSeconds() < resume && SleepUnlessRelayStopping(1000) == 0) {
      }
    } else {
      if (worker.f > 10)
        SetRouteErrorFile(worker.name, worker.errorText);
      else
        SetRouteErrorFile(worker.name, "");
      RelayDebugLog(kWorkerTag, "Outbound route %s:  setting retry for %s", worker.name.c_str(),
                    name.c_str());
      // Read again under the claim, so the increase starts from what the record holds now.
      const uint32_t count =
          ParseLeadingNumber(ReadRecordKey(iniPath, kRouting, "RetryCount", 20).c_str());
      const std::string now = FormatStamp(GetClockLocalTime());
      // All keys go out in one batch, so RetryCount and LastRetryTime can't disagree if the worker
      // dies in between.
      std::vector<ProfileEdit> edits{
          {kRouting, std::string("RetryCount"), std::to_string(count + 1)},
          {kRouting, std::string("LastRetryTime"), now}};
      // Written at the first failure and left alone afterwards, so it keeps the time of the first
      // attempt through all retries.
      if (ReadRecordKey(iniPath, kRouting, "FirstAttemptTime", 20).empty())
        edits.push_back({kRouting, std::string("FirstAttemptTime"), now});
      if (!worker.errorText.empty())
        edits.push_back(
            {kRouting, std::string("LastErrorInfo"), RecordValue(worker.errorText, kLastErrorMax)});
      // A record that has gone in the meantime is not written again.
      if (PathExists(iniPath)) IniFileWriteRecordBatch(iniPath.c_str(), edits);
    }
  }
  if (worker.e == 0 && worker.f == 0) SetRouteErrorFile(worker.name, "");
  // `alerted` limits the reports to one when a threshold is crossed and one when both values are
  // back within bounds; without it each further failure would raise the alert anew.
  if (worker.e > 2 || worker.f > 10) {
    if (!worker.alerted) ReportRouteInitError(worker.name, worker.errorText);
    worker.alerted = true;
  } else if (worker.alerted) {
    ReportRouteRecovered(worker.name);
    worker.alerted = false;
  }
}

// One queue entry by its name relative to the queue directory.
void HandleEntry(VaspWorker& worker, const std::string& queueDir, const std::string& name) {
  // The cheap checks come first: the skip list needs no file access, and the retry time just a
  // look at the record. The ".MMS" is opened after both, so entries that aren't due are not kept
  // from other workers.
  if (VASPSkipQFind(worker.skipQueue, name) != nullptr) return;
  const std::string mmsPath = queueDir + name;
  // A dot counts as the start of the extension only if it lies after the last slash. "q.d/0A.MMS"
  // becomes "q.d/0A.INI", while "q.d/0A" becomes "q.d/0A.INI" by appending, without cutting at the
  // dot of the directory.
  const size_t dot = mmsPath.find_last_of('.');
  const std::string iniPath =
      (dot == std::string::npos || dot < mmsPath.find_last_of('/') + 1 ? mmsPath
                                                                       : mmsPath.substr(0, dot)) +
      ".INI";
  const uint32_t retries =
      ParseLeadingNumber(ReadRecordKey(iniPath, kRouting, "RetryCount", 20).c_str());
  // An entry without earlier retries is due at once, and its LastRetryTime isn't read.
  if (retries != 0 &&
      !IsVASPQRetryDue(retries, ParseStamp(ReadRecordKey(iniPath, kRouting, "LastRetryTime", 20))))
    return;
  // Declared here so that it outlives both calls below: AfterEntry writes the retry keys under the
  // same claim that ServeEntry worked with.
  QueueClaim claim;
  if (!claim.Open(mmsPath)) return;  // another worker of some connection has it
  const EntryOutcome outcome = ServeEntry(worker, name, claim);
  if (outcome.handled) AfterEntry(worker, name, iniPath, outcome, claim);
}

// One pass over the queue.  Result 0 when the worker is to end.
int RunPass(VaspWorker& worker) {
  // Read in every pass, so a changed limit takes effect without restarting the worker.
  worker.retryLimit = ReadRetryLimit();
  if (PathExists(worker.iniPath)) {
    if (ReloadVaspOutSettingsIfChanged(worker.name, worker.settings) != 0) {
      RelayDebugLog(kWorkerTag, "%s", worker.iniPath.c_str());
      // With ThreadCount lowered to 2, the worker with index 2 ends (2 <= 2) while 0 and 1 go on.
      // The minimum of 1 keeps worker 0 running whatever the key says. The count is looked at just
      // after a change of the settings.
      const uint32_t threads = std::max<uint32_t>(
          1,
          ParseLeadingNumber(
              ReadVaspIniKey(kVaspOutTree, worker.name, kVaspSection, "ThreadCount", "1").c_str()));
      if (threads <= worker.index) return 0;
    }
    LoadVASPOutTickDelay(worker.shared);
  }
  // Resetting comes before the walk and cleaning after it, as HandleEntry looks up and adds names
  // in between.
  VASPSkipQResetSeen(worker.skipQueue);
  worker.o = 0;
  const std::string queueDir = GetVASPQueueDir();
  QueueWalkState walk;
  for (int more = QueueWalkFirst(walk, queueDir, "*.MMS"); more && !IsRelayStopping();
       more = QueueWalkNext(walk)) {
    HandleEntry(worker, walk.queueDir, walk.relativeName);
  }
  QueueScanClose(walk);
  VASPSkipQClean(worker.skipQueue);
  VASPSkipQSort(worker.skipQueue);
  // A connection the peer has closed is dropped before the rest, so the next pass doesn't start on
  // a dead socket.
  if (worker.kept.socket != kInvalidSocket && IsSocketAlive(worker.kept.socket) == 0)
    CloseKept(worker, "closing keep-alive connection");
  if (worker.o > 0) {
    SleepUnlessRelayStopping(kBusyRestMs);
    worker.idleSince = 0;
  } else {
    RestWhenIdle(worker);
  }
  return 1;
}

// --- The SMS connection --------------------------------------------------------

void RunSmsConnection(VaspWorker& worker) {
  const auto readPort = [&] {
    // A number of 65536 or more becomes 0, which means no port. The cast alone would wrap it
    // round: 65616 would turn into port 80.
    const uint32_t port = ParseLeadingNumber(
        ReadVaspIniKey(kVaspOutTree, worker.name, "MMSSMS", "ServerPort", "0").c_str());
    return static_cast<uint16_t>(port < 65536 ? port : 0);
  };
  const uint16_t port = readPort();
  const ThreadProc listener = gMmsSmsListener.load();
  if (port == 0 || listener == nullptr) return;
  int stage = 0;
  int error = 0;
  const Socket s = TcpListen(GetBindAddress(), port, 100, &stage, &error);
  if (s == kInvalidSocket) {
    if (stage == 1)
      WriteRelayDebugLog(kWorkerTag, "Error opening socket");
    else
      RelayDebugLog(kWorkerTag, "Error %lu from socket %s", static_cast<unsigned long>(error),
                    stage == 2 ? "bind" : "listen");
    return;
  }
  RelayDebugLog(kWorkerTag, "Web interface for MMS message retrieval started on port %u",
                static_cast<unsigned>(port));
  // The socket travels as a number inside the pointer, so there is no memory to free. If the
  // thread doesn't start, nobody else will close the socket, hence the close here.
  if (StartThread(listener, reinterpret_cast<void*>(static_cast<intptr_t>(s))) == 0) {
    WriteRelayDebugLog(kWorkerTag, "Error starting thread");
    CloseSocket(s);
    return;
  }
  // The sleep doubles as the stop check: it ends the loop within about a second when the relay
  // stops, while the settings are compared every 30th round. A port that was removed reads as 0
  // and also differs, so it ends the server too.
  for (uint32_t seconds = 1; SleepUnlessRelayStopping(1000) == 0; ++seconds) {
    if (seconds % kSmsCheckSeconds != 0) continue;
    const std::string protocol =
        ReadVaspIniKey(kVaspOutTree, worker.name, kVaspSection, "Protocol", "", 50);
    if (EqualsNoCase(protocol, "SMS") == 0 || readPort() != port) break;
  }
  // The closed socket ends the listener.
  ShutdownBoth(s);
  CloseSocket(s);
}

}  // namespace

void UseMmsSmsListener(ThreadProc listener) {
  gMmsSmsListener.store(listener);
}

// Null brings the real clients back. ClientOf loads the pointer for each entry, so running workers
// notice the change at their next entry.
void SetVaspClientForTests(VaspClient client) {
  gClientForTests.store(client);
}

// For "alpha", index 0 gives "alpha" and index 2 gives "alpha,2"; ThreadProcessVASPQ splits the
// text again at the comma.
void* MakeVaspWorkerArgument(const std::string& name, uint32_t index) {
  auto text = std::make_unique<std::string>(name);
  if (index != 0) *text += "," + std::to_string(index);
  return text.release();
}

// The string is deleted when `owned` goes out of scope. Calling this after the thread has started
// would free the text twice.
void FreeVaspWorkerArgument(void* argument) {
  std::unique_ptr<std::string> owned(static_cast<std::string*>(argument));
}

void ThreadStartVASPQ(void*) {
  BeginRelayThread(kStartTag);
  // The connections are listed afresh in each round, so a directory added while the relay runs
  // gets its workers without a restart.
  do {
    const std::string base = GetVaspConfigDir() + kVaspOutTree;
    std::vector<FoundFile> entries;
    FindFiles(base, "*", entries);
    for (const FoundFile& entry : entries) {
      if (!entry.isDirectory || entry.name.empty() || entry.name[0] == '.') continue;
      uint32_t threads = ParseLeadingNumber(
          ReadVaspIniKey(kVaspOutTree, entry.name, kVaspSection, "ThreadCount", "1").c_str());
      // A count of 0 or an unreadable one becomes 1, and 1000 becomes 256.
      threads = std::clamp<uint32_t>(threads, 1, kMaxThreadCount);
      for (uint32_t index = 0; index < threads && !IsRelayStopping(); ++index) {
        // This check merely saves needless threads. A worker that was started but hasn't created
        // its lock yet may be started a second time; the lock each worker creates for itself
        // settles that, and the loser ends.
        const std::string lock = GetVASPQLockFileName(entry.name, index);
        // A lock file nobody holds is what a killed worker left: gone now.
        if (PathExists(lock) && TryDeleteIfUnheld(lock) == 0 && PathExists(lock)) continue;
        void* argument = MakeVaspWorkerArgument(entry.name, index);
        if (StartThread(ThreadProcessVASPQ, argument) == 0) {
          RelayDebugLog(kStartTag, "Error starting worker %u of %s", index, entry.name.c_str());
          FreeVaspWorkerArgument(argument);
        }
      }
    }
  } while (SleepUnlessRelayStopping(kStarterPauseMs) == 0);
  EndRelayThread(kStartTag);
}

void ThreadProcessVASPQ(void* argument) {
  // Owning the text from the first line on frees it on every way out, the early return included.
  const std::unique_ptr<std::string> text(static_cast<std::string*>(argument));
  BeginRelayThread(kWorkerTag);
  VaspWorker worker;
  // Without a comma the whole text is the name, and the index keeps its default.
  const size_t comma = text->find(',');
  worker.name = text->substr(0, comma);
  if (comma != std::string::npos) worker.index = ParseLeadingNumber(text->c_str() + comma + 1);
  worker.iniPath = GetVaspOutIniPath(worker.name);
  // A name that could lead out of the tree has no settings file: no worker.
  LockFile lock;
  if (worker.iniPath.empty() || lock.Create(GetVASPQLockFileName(worker.name, worker.index)) == 0) {
    EndRelayThread(kWorkerTag);
    return;
  }
  // Attached once the lock is held, so the early return above has nothing to detach. Every way out
  // from here on passes the cleanup at the end.
  worker.shared = AttachVASPOutState(worker.name);
  const std::string protocol =
      ReadVaspIniKey(kVaspOutTree, worker.name, kVaspSection, "Protocol", "", 50);
  if (EqualsNoCase(protocol, "SMS") != 0) {
    RunSmsConnection(worker);
  } else {
    while (!IsRelayStopping() && RunPass(worker) != 0) {
    }
  }
  // The order matters: the kept connection closes before the modem beneath it is given back, and
  // the lock goes last, so the starter can't start a successor while this worker still holds the
  // modem or the shared state.
  VASPSkipQFree(worker.skipQueue);
  CloseKept(worker, "closing keep-alive connection");
  ReleaseModem(worker, " (#4)", false);
  DetachVASPOutState(worker.name);
  lock.Close();
  EndRelayThread(kWorkerTag);
}

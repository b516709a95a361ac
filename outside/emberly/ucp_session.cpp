// Connection state, the packet trace and the exchange of frames.
#include "outside/emberly/ucp_session.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <unordered_map>
#include <vector>

#include "core/base/debug_log.h"
#include "core/base/settings_keys.h"
#include "core/base/text_utils.h"
#include "outside/emberly/ucp_messages.h"
#include "outside/emberly/ucp_reader.h"
#include "outside/halden/halden.h"
#include "platform/clock.h"
#include "platform/sockets.h"

namespace {

constexpr char kTraceName[] = "UCPDEBUG.LOG";
constexpr char kTraceBackupName[] = "UCPDEBUG.BAK";
constexpr char kRealm[] = "Emberly";
// Seconds; used when a link has no positive CommandTimeout of its own.
constexpr int kDefaultCommandTimeout = 60;
// Error code of a delivery the gateway could not take now: "operation not
// allowed (at this point in time)"; the SMSC offers it again later.
constexpr int kUcpOperationNotAllowed = 4;
// The size of one read, not a limit on frames: a frame may span several reads, and one read may
// hold several frames.
constexpr size_t kReadChunk = 4096;

// --- Connection table ------------------------------------------------------------

struct ConnectionTable {
  std::mutex lock;
  // Socket numbers are reused, so each state also carries the identity of the socket it was made
  // for. The shared pointer keeps a state alive for a caller still using it after the entry is
  // erased.
  std::unordered_map<Socket, std::shared_ptr<UcpConnection>> bySocket;
};
ConnectionTable& Connections() {
  static ConnectionTable table;
  return table;
}

// Sweeps out the states of sockets closed since, under the table lock.
void SweepLocked(ConnectionTable& table) {
  for (auto it = table.bySocket.begin(); it != table.bySocket.end();) {
    // A different identity means that the socket was closed, or that its number now belongs to
    // another connection.
    if (SocketIdentity(it->first) != it->second->identity)
      it = table.bySocket.erase(it);
    else
      ++it;
  }
}

// The caller holds the table lock. Sweeping starts only at 16 entries, which keeps stale states
// from piling up without a walk for each new connection; it is no cap on live ones.
std::shared_ptr<UcpConnection> MakeLocked(ConnectionTable& table, Socket socket) {
  if (table.bySocket.size() >= 16) SweepLocked(table);
  auto state = std::make_shared<UcpConnection>();
  state->identity = SocketIdentity(socket);
  table.bySocket[socket] = state;
  return state;
}

// --- Trace -------------------------------------------------------------------------

std::atomic<bool> gTrace{false};
// Atomic because the callback can be swapped while a connection is being served.
std::atomic<SmppReceiveCallback> gCallback{nullptr};

struct TraceFile {
  std::mutex lock;
  std::FILE* file = nullptr;
  int day = 0;  // of the lines in the open file
};
TraceFile& Trace() {
  static TraceFile trace;
  return trace;
}

// Opens the file at the first line and keeps it open. UcpReport calls this without asking whether
// the trace is on, so the test here is needed. The lock covers both the change of day and the
// write, so lines from several threads do not mix.
void WriteTrace(const std::string& text) {
  if (!gTrace.load(std::memory_order_relaxed)) return;
  const LocalTime now = GetClockLocalTime();
  TraceFile& t = Trace();
  std::lock_guard<std::mutex> hold(t.lock);
  if (t.file != nullptr && t.day != now.day) {
    // A new day starts a new trace; the last day's stays beside it.
    std::fclose(t.file);
    t.file = nullptr;
    const std::string dir = HaldenDirectory(GetDebugLogDirectory);
    std::rename((dir + kTraceName).c_str(), (dir + kTraceBackupName).c_str());
  }
  if (t.file == nullptr) {
    const std::string path = HaldenDirectory(GetDebugLogDirectory) + kTraceName;
    t.file = std::fopen(path.c_str(), "ab");
    // The line is lost, but the pointer stays null, so the next line tries to open the file again.
    if (t.file == nullptr) return;
    t.day = now.day;
  }
  std::fprintf(t.file, "%02u:%02u:%02u:%03u %s:  %s\r\n", now.hour, now.minute, now.second,
               now.milliseconds, kRealm, text.c_str());
  // Flushed after each line, so that the trace is readable up to the last event while the file
  // stays open.
  std::fflush(t.file);
}

// --- Sending and answering ----------------------------------------------------

bool SendFrame(Socket socket, UcpConnection& connection, const UcpFrame& frame) {
  const std::string wire = EncodeUcpFrame(frame);
  // Encoding fails for an unsafe or overlong field. Nothing has been sent then, so the connection
  // stays usable.
  if (wire.empty()) {
    UcpReport("frame of operation %02d could not be encoded", frame.ot);
    return false;
  }
  // STX and ETX are taken off, because the password mask counts its offsets from the TRN.
  UcpTraceFrame(true, socket, wire.substr(1, wire.size() - 2));
  // A partly sent frame also counts as a failure: the SMSC would take the next bytes as its
  // continuation, so the connection is marked as ended.
  if (SendBytes(socket, wire.data(), wire.size()) != static_cast<long>(wire.size())) {
    UcpTrace("(%08X) send failed, error %d", static_cast<unsigned>(socket), LastSocketError());
    connection.ended = true;
    return false;
  }
  return true;
}

// Repeats the TRN and OT of the operation, by which the other side matches the result. A failed
// send is not returned here; it shows in connection.ended, which Serve tests.
void Answer(Socket socket, UcpConnection& connection, const UcpFrame& operation,
            std::vector<std::string> fields) {
  UcpFrame result;
  result.trn = operation.trn;
  result.type = 'R';
  result.ot = operation.ot;
  result.fields = std::move(fields);
  SendFrame(socket, connection, result);
}

void Nack(Socket socket, UcpConnection& connection, const UcpFrame& operation, int code) {
  char ec[8];
  std::snprintf(ec, sizeof ec, "%02d", code);
  // The 5x results carry an empty MVP before the code's place; all results
  // put the error code second and a system message last.
  Answer(socket, connection, operation, {"N", ec, ""});
}

// Hands a delivery or notification to the gateway; ACK once it took it.
void DeliverToGateway(Socket socket, UcpConnection& connection, const char* link,
                      const UcpFrame& operation) {
  // Runs inside Serve on the calling thread, so the SMSC waits for its result as long as the
  // callback takes.
  ReceivedMessage message;
  std::string why;
  const bool decoded = operation.ot == kUcpDeliver
                           ? DecodeDelivery(operation, message, why)
                           : DecodeNotification(link, operation, message, why);
  if (!decoded) {
    UcpReport("operation %02d (TRN %02d) refused: %s", operation.ot, operation.trn, why.c_str());
    // A syntax error, unlike the refusals below, says that the message itself is at fault and not
    // the moment.
    Nack(socket, connection, operation, kUcpSyntaxError);
    return;
  }
  // Loaded once, so that the pointer tested is the pointer called even when SwapUcpCallback runs
  // in between.
  const SmppReceiveCallback callback = gCallback.load();
  if (callback == nullptr) {
    UcpReport("operation %02d (TRN %02d) refused: no receive callback", operation.ot,
              operation.trn);
    Nack(socket, connection, operation, kUcpOperationNotAllowed);
    return;
  }
  char extras[250];
  std::snprintf(extras, sizeof extras, "%s", message.extras.c_str());
  // The pointers lead into local strings and stay valid only during the call. The positive result
  // goes out after the callback returns, so a message is not confirmed before the gateway took it.
  const int taken = callback(link != nullptr ? link : "", message.sender.c_str(),
                             message.recipient.c_str(), message.protocolId, message.dataCoding,
                             message.userDataHeader.c_str(), message.data.c_str(), message.flags,
                             message.binary ? 1 : 0, message.messageId.c_str(), extras);
  if (taken == 0) {
    // Not taken: refused for now, so that the SMSC offers it again.
    UcpTrace("operation %02d (TRN %02d) not taken by the gateway", operation.ot, operation.trn);
    Nack(socket, connection, operation, kUcpOperationNotAllowed);
    return;
  }
  // The system message of the result is "AdC:SCTS", built by the same function as the message-id
  // key.
  Answer(socket, connection, operation, {"A", "", NotificationKey(operation)});
}

void HandleOperation(Socket socket, UcpConnection& connection, const char* link,
                     const UcpFrame& operation) {
  switch (operation.ot) {
    case kUcpAlert:
      Answer(socket, connection, operation, {"A", ""});
      return;
    case kUcpDeliver:
    case kUcpNotification:
      DeliverToGateway(socket, connection, link, operation);
      return;
    default:
      // A login or submission is not the SMSC's to send.
      UcpReport("operation %02d (TRN %02d) from the SMSC refused", operation.ot, operation.trn);
      Nack(socket, connection, operation, kUcpOperationNotSupported);
  }
}

// What ExchangeUcp waits for. The result points to its caller's frame, and HandleCut sets the
// arrived mark that makes Serve return.
struct Awaited {
  int trn = 0;
  int ot = 0;
  UcpFrame* result = nullptr;
  bool arrived = false;
};

void HandleCut(Socket socket, UcpConnection& connection, const char* link, UcpCut& cut,
               Awaited* awaited) {
  if (cut.kind == UcpCutKind::kDropped) {
    UcpReport("(%08X) %zu bytes dropped before the next STX", static_cast<unsigned>(socket),
              cut.dropped);
    UcpFrame frame;
    bool header = false;
    if (!cut.body.empty() && cut.body.size() >= kMinUcpFrameLength) {
      // Sixteen characters hold the 14 of the header and two more. The decode itself is expected
      // to fail, so its code is ignored and only the header mark counts.
      DecodeUcpFrame(cut.body.substr(0, kMinUcpFrameLength), frame, &header, nullptr);
      // A cut-off operation whose header could be read is refused, so that
      // the SMSC need not wait for a result.
      if (header && frame.IsOperation()) Nack(socket, connection, frame, kUcpSyntaxError);
    }
    return;
  }
  UcpTraceFrame(false, socket, cut.body);
  UcpFrame frame;
  bool header = false;
  std::string why;
  if (const int error = DecodeUcpFrame(cut.body, frame, &header, &why); error != 0) {
    UcpReport("(%08X) frame refused with error %02d: %s", static_cast<unsigned>(socket), error,
              why.c_str());
    // Only operations are answered; a damaged result is just logged.
    if (header && frame.IsOperation()) Nack(socket, connection, frame, error);
    return;
  }
  if (frame.IsOperation()) {
    HandleOperation(socket, connection, link, frame);
    return;
  }
  // TRN and OT must both match. Once a result has arrived, a second one with the same numbers
  // falls through to the trace and does not overwrite the first.
  if (awaited != nullptr && !awaited->arrived && frame.trn == awaited->trn &&
      frame.ot == awaited->ot) {
    *awaited->result = std::move(frame);
    awaited->arrived = true;
    return;
  }
  UcpTrace("(%08X) result %02d (TRN %02d) that nothing waits for", static_cast<unsigned>(socket),
           frame.ot, frame.trn);
}

// Serves the connection until `waitMs` passed or the awaited result came.
// Result 1 when it came, 0 when the time passed, -1 when the connection ended.
int Serve(Socket socket, UcpConnection& connection, const char* link, uint32_t waitMs,
          Awaited* awaited) {
  const uint32_t start = GetTickCount32();
  for (;;) {
    for (;;) {
      // Everything buffered is handled before the socket is waited on, since a complete frame may
      // already be here while no new bytes come.
      UcpCut cut = CutUcpFrame(connection.buffer);
      if (cut.kind == UcpCutKind::kNeedMore) break;
      HandleCut(socket, connection, link, cut, awaited);
      // Returns at once; frames behind the result stay in the buffer for the next call.
      if (awaited != nullptr && awaited->arrived) return 1;
    }
    // Tested only after the buffer is drained, so frames received before the connection closed are
    // still handled. A failed send while answering also ends the loop here.
    if (connection.ended) return -1;
    const uint32_t elapsed = TicksSince(start);
    // Held at zero, as the unsigned subtraction would otherwise wrap to a huge wait. With a wait
    // of 0 the loop still reads whatever is ready and returns when nothing is.
    const uint32_t left = elapsed >= waitMs ? 0 : waitMs - elapsed;
    const int ready = WaitReadable(socket, left);
    if (ready < 0) {
      connection.ended = true;
      return -1;
    }
    // Time may be left although nothing is readable; the rest is then worked out anew.
    if (ready == 0) {
      if (left == 0) return 0;
      continue;
    }
    char chunk[kReadChunk];
    const long n = RecvBytes(socket, chunk, sizeof chunk);
    if (n <= 0) {
      UcpTrace("(%08X) connection ended", static_cast<unsigned>(socket));
      connection.ended = true;
      continue;  // what is buffered is still served
    }
    connection.buffer.append(chunk, static_cast<size_t>(n));
  }
}

}  // namespace

// --- Connection table --------------------------------------------------------------

std::shared_ptr<UcpConnection> OpenUcpConnection(Socket socket) {
  // Makes a fresh state even if the socket number has one, so no buffered bytes or TRN of an
  // earlier connection carry over.
  ConnectionTable& table = Connections();
  std::lock_guard<std::mutex> hold(table.lock);
  return MakeLocked(table, socket);
}

// Gives a new state when the socket is unknown or its number has been reused, so the result is not
// null.
std::shared_ptr<UcpConnection> FindUcpConnection(Socket socket) {
  ConnectionTable& table = Connections();
  std::lock_guard<std::mutex> hold(table.lock);
  auto found = table.bySocket.find(socket);
  if (found != table.bySocket.end() && found->second->identity == SocketIdentity(socket))
    return found->second;
  return MakeLocked(table, socket);
}

void DropUcpConnection(Socket socket) {
  ConnectionTable& table = Connections();
  std::lock_guard<std::mutex> hold(table.lock);
  // Removes only the state; the socket itself is not closed here.
  table.bySocket.erase(socket);
}

size_t CountUcpConnections() {
  ConnectionTable& table = Connections();
  std::lock_guard<std::mutex> hold(table.lock);
  // Closed sockets are swept out first, so the count covers only states whose socket is still the
  // same.
  SweepLocked(table);
  return table.bySocket.size();
}

// --- Trace -------------------------------------------------------------------------

bool UcpDebugEnabled() {
  return gTrace.load(std::memory_order_relaxed);
}

void SetUcpDebugEnabled(bool on) {
  // Turning the trace on opens no file; the first line does. Turning it off closes the file, under
  // the lock that writers hold.
  gTrace.store(on);
  if (on) return;
  TraceFile& t = Trace();
  std::lock_guard<std::mutex> hold(t.lock);
  if (t.file != nullptr) std::fclose(t.file);
  t.file = nullptr;
}

void UcpTrace(const char* format, ...) {
  // Tested before formatting, so that a disabled trace costs almost nothing.
  if (!UcpDebugEnabled()) return;
  va_list args;
  va_start(args, format);
  const std::string text = FormatTextV(format, args);
  va_end(args);
  WriteTrace(text);
}

// For events worth keeping without the trace: the debug log gets the line in either case, the
// trace file only when it is on.
void UcpReport(const char* format, ...) {
  va_list args;
  va_start(args, format);
  const std::string text = FormatTextV(format, args);
  va_end(args);
  WriteTrace(text);
  WriteDebugLog(kRealm, text.c_str());
}

std::string MaskUcpPasswords(const std::string& body) {
  // "TT/LLLLL/O/60/OAdC/OTON/ONPI/STYP/PWD/NPWD/...": PWD is the fifth field.
  if (body.size() < kMinUcpFrameLength || body[9] != 'O' ||
      (body.compare(11, 2, "60") != 0 && body.compare(11, 2, "61") != 0))
    return body;
  std::string masked = body;
  // In "01/00045/O/60/" the type is at 9, the OT at 11 and the first field at 14.
  size_t at = 14;
  for (int field = 0; field < 6 && at < masked.size(); ++field) {
    size_t end = masked.find('/', at);
    if (end == std::string::npos) end = masked.size();
    // Counted from 0, fields 4 and 5 are the old and the new password. Each character becomes a
    // star, so the length still shows; a body that breaks off early is masked to its end.
    if (field >= 4) {
      for (size_t i = at; i < end; ++i) masked[i] = '*';
    }
    at = end + 1;
  }
  return masked;
}

void UcpTraceFrame(bool sent, Socket socket, const std::string& body) {
  if (!UcpDebugEnabled()) return;
  // Masked first, then control and non-ASCII bytes become dots, so that a received frame cannot
  // break up the lines of the trace.
  std::string printable = MaskUcpPasswords(body);
  for (char& c : printable)
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F) c = '.';
  UcpTrace("(%08X) %s %s", static_cast<unsigned>(socket), sent ? "->" : "<-", printable.c_str());
}

// --- Exchange ------------------------------------------------------------------

SmppReceiveCallback CurrentUcpCallback() {
  return gCallback.load();
}

SmppReceiveCallback SwapUcpCallback(SmppReceiveCallback callback) {
  // Returns the callback that was set before, in one atomic step.
  return gCallback.exchange(callback);
}

int ExchangeUcp(Socket socket, UcpConnection& connection, const char* link, UcpFrame& operation,
                int timeoutSeconds, UcpFrame& result) {
  if (connection.ended) return kUcpSendFailed;
  // What arrived before is served first, so that a late result of an
  // earlier operation is not taken for this one's.
  if (Serve(socket, connection, link, 0, nullptr) < 0) return kUcpSendFailed;
  operation.type = 'O';
  operation.trn = connection.nextTrn;
  // TRNs run from 0 to 99 and wrap: (99 + 1) % 100 is 0. The number is used up even when the send
  // fails.
  connection.nextTrn = (connection.nextTrn + 1) % 100;
  if (!SendFrame(socket, connection, operation)) return kUcpSendFailed;
  Awaited awaited{operation.trn, operation.ot, &result, false};
  const uint32_t waitMs = static_cast<uint32_t>(timeoutSeconds) * 1000;
  // Deliveries that come in meanwhile are served too, so the callback may run during this wait. A
  // timeout and a lost connection both end as kUcpNoResponse, since the operation was already sent
  // and may have taken effect.
  if (Serve(socket, connection, link, waitMs, &awaited) != 1) {
    UcpTrace("(%08X) no result for operation %02d (TRN %02d)", static_cast<unsigned>(socket),
             operation.ot, operation.trn);
    return kUcpNoResponse;
  }
  return 0;
}

int ServeUcp(Socket socket, UcpConnection& connection, const char* link, uint32_t waitMs) {
  // Without an awaited result Serve returns only 0 or -1, and stray results are just traced.
  return Serve(socket, connection, link, waitMs, nullptr) < 0 ? -1 : 0;
}

int UcpCommandTimeout(const char* link) {
  if (link == nullptr || link[0] == '\0') return kDefaultCommandTimeout;
  const int seconds =
      std::atoi(ReadSettingText(SettingsFile::kTolva, link, "CommandTimeout", "", 32).c_str());
  // atoi gives 0 for an empty or non-numeric setting, so these fall back to the default, as do
  // negative values.
  return seconds > 0 ? seconds : kDefaultCommandTimeout;
}

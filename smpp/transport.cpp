// The SMPP transport: sending whole PDUs, the usability test, connecting,
// and the PDU reader with its dispatch of everything the peer sends.
//
// The reader frames the stream itself.  What has arrived of a PDU that is
// not complete when a call ends is kept with the connection and completed
// by the next call, so a slow peer never pushes the stream out of step.  A
// PDU longer than the reader takes is read past (its header kept, the rest
// dropped as it comes) and refused with generic_nack ESME_RINVCMDLEN, so a
// peer that sends one keeps its connection.  A length word that cannot
// start a PDU (under 16 bytes), or a PDU whose rest has not come 15 seconds
// after its first bytes, leaves no way to find the next PDU: the reader
// then ends the connection (both directions shut down), says why in the
// trace and sets the caller's error flag, now and at every later call, so
// that a session loop sees the end at once.
#include "smpp/transport.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "smpp/async_submit.h"
#include "smpp/kerrin_frame.h"
#include "smpp/receive_queue.h"
#include "smpp/received_decoding.h"

namespace {

constexpr char kReaderTag[] = "WaitForResponseSMPP";
constexpr uint32_t kPduCompletionMs = 15000;
constexpr uint32_t kConnectTimeoutMs = 30000;
constexpr uint32_t kSendLimitMs = 60000;
constexpr int kPollPduLimit = 3;  // a poll returns once more than three PDUs were counted
// A poll also returns after this many PDUs of any kind, so that a peer
// sending enquire_links or stray responses without pause cannot hold it.
constexpr int kPollPduCeiling = 64;
// Longest wait in seconds whose milliseconds fit the tick arithmetic.
constexpr int kMaxWaitSeconds = 0x7FFFFFFF / 1000;

// The TLS table for a session, or null for plain TCP.  `*refused` is set
// when a session was given but TLS is not usable: the connection cannot
// be served.
const CorvinLibrary* TlsFor(void* session, bool* refused) {
  *refused = false;
  if (session == nullptr) return nullptr;
  const CorvinLibrary* tls = KerrinTls();
  if (tls == nullptr) *refused = true;
  return tls;
}

// kSlice: a short wait ended with nothing read while deliveries of the
// receive queue are on their way to an answer; the reader answers those
// and reads on within its wait.  kOverlong: a PDU too long to take was
// read past; its header is in the frame.
enum class ReadOutcome { kPdu, kOverlong, kWaitOver, kEnded, kSlice };

// The bytes of an overlong PDU are dropped in reads of at most this size.
constexpr size_t kSkipChunk = 0x10000;

// The reader's state of one call.
struct ReadContext {
  Socket socket;
  void* session;
  const CorvinLibrary* tls;
  int* errorFlag;
  std::vector<uint8_t> bytes;  // the PDU being framed
  uint32_t pduStart = 0;       // tick of its first bytes
  bool answersDue = false;     // the receive queue holds deliveries of this socket
  size_t skipped = 0;          // bytes of an overlong PDU read past its header
  // Over TCP: bytes the last FIONREAD counted that are not read yet.  Only
  // this thread reads the socket, so they are there to take without another
  // wait or count (a window's responses come in one burst).
  long known = 0;
  uint64_t identity = 0;  // SocketIdentity, read at the first response of the call
};

// How long the reader waits at a time while deliveries of its socket are
// in the receive queue: their answers go out within this, not after the
// caller's whole wait (the SMSC's window would stall meanwhile).
constexpr uint32_t kAnswerSliceMs = 2;

void SetError(int* errorFlag) {
  if (errorFlag != nullptr) *errorFlag = 1;
}

// Ends a connection whose stream cannot be framed any more.
void EndConnection(ReadContext& c, const char* reason) {
  SmppDebugLog(kReaderTag, "%s; ending the connection", reason);
  if (!c.bytes.empty()) SmppDumpPacket(false, c.socket, c.bytes.size(), c.bytes.data());
  c.bytes.clear();
  c.skipped = 0;
  MarkConnectionEnded(c.socket);
  ShutdownBoth(c.socket);
  SetError(c.errorFlag);
}

// Bytes readable now: decrypted bytes TLS holds first, else FIONREAD.  -1
// on failure (logged, error flag set), 0 when the peer closed.
long Readable(ReadContext& c, bool second) {
  if (c.tls != nullptr) {
    const int pending = c.tls->sslDataPending(c.session);
    if (pending > 0) return pending;
  }
  const long waiting = BytesWaiting(c.socket);
  if (waiting < 0) {
    SmppDebugLog(kReaderTag, "SMPP Debug:  ioctlsocket%s failed, WSAGetLastError reports %lu",
                 second ? " 2" : "", static_cast<unsigned long>(LastSocketError()));
    SetError(c.errorFlag);
  }
  return waiting;
}

constexpr long kRecvTimedOut = -2;

// Corvin's sslRecv waits for a whole TLS record, and past records that
// carry no data (TLS 1.3 session tickets) for the next one, as long as the
// socket's receive time-out allows, and without one for ever: a peer that
// stalls inside a record would hold the reader past its wait.  The receive
// is bounded by what is left of the wait, and the caller's own time-out is
// put back after it.  A time-out leaves the session usable (Corvin keeps
// the part of the record that came); kRecvTimedOut then, with nothing read.
long TlsRecvWithin(ReadContext& c, uint8_t* buffer, size_t count, uint32_t limitMs) {
  const uint32_t own = SocketReceiveTimeout(c.socket);
  SetSocketReceiveTimeout(c.socket, limitMs == 0 ? 1 : limitMs);
  const long got = c.tls->sslRecv(c.session, buffer, static_cast<int>(count));
  SetSocketReceiveTimeout(c.socket, own);
  if (got < 0 && c.tls->sslDataPending(c.session) >= 0) return kRecvTimedOut;
  return got;
}

// Reads up to `count` bytes into the frame, over TLS waiting at most
// `limitMs`.  Result the bytes read, 0 when the peer closed, -1 on failure
// (logged, error flag set), kRecvTimedOut when a TLS record is still
// incomplete.
long ReadInto(ReadContext& c, size_t count, bool second, uint32_t limitMs) {
  const size_t old = c.bytes.size();
  c.bytes.resize(old + count);
  long got = c.tls != nullptr ? TlsRecvWithin(c, c.bytes.data() + old, count, limitMs)
                              : RecvBytes(c.socket, c.bytes.data() + old, count);
  if (got == kRecvTimedOut) {
    c.bytes.resize(old);
    return got;
  }
  if (got <= 0) {
    c.bytes.resize(old);
    if (got < 0) {
      SmppDebugLog(kReaderTag, "SMPP Debug:  recv%s failed, WSAGetLastError reports %lu",
                   second ? " 2" : "", static_cast<unsigned long>(LastSocketError()));
      SetError(c.errorFlag);
    }
    return got;
  }
  c.bytes.resize(old + static_cast<size_t>(got));
  return got;
}

// True when bytes can be read at once.
bool ReadableNow(ReadContext& c) {
  return (c.tls != nullptr && c.tls->sslDataPending(c.session) > 0) ||
         WaitReadable(c.socket, 0) > 0;
}

// Frames the next PDU into c.bytes, waiting at most until `deadline` (tick
// count) for its bytes.  kWaitOver keeps what arrived of it for the next
// call; kEnded means the connection is over for the library.
ReadOutcome ReadPdu(ReadContext& c, uint32_t start, uint32_t waitMs) {
  for (;;) {
    const size_t kept = c.bytes.size();
    const size_t have = kept + c.skipped;
    size_t need = 4;
    bool overlong = false;
    if (kept >= 4) {
      const uint32_t length = ReadBigEndian32(c.bytes.data());
      if (length < kPduHeaderLength) {
        EndConnection(c, "SMPP Debug:  recv failed, SMPP packet size below the header length");
        return ReadOutcome::kEnded;
      }
      need = length;
      overlong = length > kMaxReceivedPduLength;
    }
    if (have >= need) return overlong ? ReadOutcome::kOverlong : ReadOutcome::kPdu;
    // The limit is on the peer: bytes that came while nobody read (the
    // part was kept from an earlier call) are taken before it is applied.
    if (have > 0 && TicksSince(c.pduStart) > kPduCompletionMs && !ReadableNow(c)) {
      EndConnection(c, "SMPP Timeout C");
      return ReadOutcome::kEnded;
    }

    // Wait for bytes within the caller's wait; the rest of a PDU that has
    // begun is waited for up to its completion limit even by a poll, as
    // its bytes are normally a moment behind.
    const uint32_t spent = TicksSince(start);
    uint32_t timeout = spent < waitMs ? waitMs - spent : 0;
    if (have > 0) {
      const uint32_t pduSpent = TicksSince(c.pduStart);
      const uint32_t pduLeft = pduSpent < kPduCompletionMs ? kPduCompletionMs - pduSpent : 0;
      const uint32_t grace = pduLeft < 1000 ? pduLeft : 1000;
      if (timeout < grace) timeout = grace;
      if (timeout > pduLeft) timeout = pduLeft;
    }
    bool readable = (c.tls == nullptr && c.known > 0) ||
                    (c.tls != nullptr && c.tls->sslDataPending(c.session) > 0);
    const bool sliced = c.answersDue && have == 0 && timeout > kAnswerSliceMs;
    if (sliced) timeout = kAnswerSliceMs;
    if (!readable) {
      // The helpers settle what this call completed while it sleeps.
      if (timeout > 0) FlushSmppCompletions();
      const int ready = WaitReadable(c.socket, timeout);
      if (ready < 0) {
        SmppDebugLog(kReaderTag, "SMPP Debug:  select failed, WSAGetLastError reports %lu",
                     static_cast<unsigned long>(LastSocketError()));
        SetError(c.errorFlag);
        return ReadOutcome::kEnded;
      }
      if (ready == 0) {
        if (have > 0 && TicksSince(c.pduStart) >= kPduCompletionMs) {
          EndConnection(c, "SMPP Timeout A");
          return ReadOutcome::kEnded;
        }
        if (sliced) return ReadOutcome::kSlice;
        if (waitMs > 60000) SmppDebugLog(kReaderTag, "SMPP select timeout");
        return ReadOutcome::kWaitOver;
      }
    }
    const long waiting = c.tls == nullptr && c.known > 0 ? c.known : Readable(c, have > 0);
    c.known = 0;
    if (waiting < 0) return ReadOutcome::kEnded;
    const long got = waiting == 0 ? 0 : [&] {
      if (have == 0) c.pduStart = GetTickCount32();
      // Over TLS ask for what is missing; on TCP take what is there of it.
      size_t count = need - have;
      if (c.tls == nullptr && static_cast<size_t>(waiting) < count) count = waiting;
      // Of an overlong PDU only the header is kept; the rest is dropped.
      if (overlong && kept < kPduHeaderLength) count = std::min(count, kPduHeaderLength - kept);
      if (overlong && count > kSkipChunk) count = kSkipChunk;
      return ReadInto(c, count, have > 0, timeout);
    }();
    if (overlong && c.bytes.size() > kPduHeaderLength) {
      c.skipped += c.bytes.size() - kPduHeaderLength;
      c.bytes.resize(kPduHeaderLength);
    }
    if (got == kRecvTimedOut) continue;  // the next round applies the limits
    if (got < 0) return ReadOutcome::kEnded;
    if (c.tls == nullptr && got > 0 && got < waiting) c.known = waiting - got;
    if (got == 0) {
      // Readable with nothing to read: the peer closed its side.
      ShutdownSend(c.socket);
      SmppDebugLog(kReaderTag, "SMPP Debug:  ioctlsocket%s failed, no data", have > 0 ? " 2" : "");
      return ReadOutcome::kEnded;
    }
  }
}

void Answer(Socket socket, void* session, const std::vector<uint8_t>& pdu) {
  if (pdu.empty() || CheckSmppLinkStatus(socket) == 0) return;
  SendPdu(socket, session, pdu.data(), pdu.size());
}

bool IsBind(uint32_t command) {
  return command == kBindReceiver || command == kBindTransmitter || command == kBindTransceiver;
}

}  // namespace

long SendData(Socket socket, void* tlsSession, const uint8_t* buffer, size_t length) {
  bool refused = false;
  const CorvinLibrary* tls = TlsFor(tlsSession, &refused);
  if (refused) {
    SmppDebugLog("SendData", "TLS connection but the TLS library is not usable; nothing sent");
    return -1;
  }
  // Nearly always the socket takes the whole PDU at once: then no time-out
  // needs to be read or set around the send.
  size_t first = 0;
  if (tls == nullptr && length != 0) {
    const long sent = SendBytesNoWait(socket, buffer, length);
    if (sent < 0) {
      SmppDebugLog("SendData", "Error on send data %u", static_cast<unsigned>(LastSocketError()));
      return -1;
    }
    first = static_cast<size_t>(sent);
    if (first == length) return static_cast<long>(length);
  }
  // A peer that stops reading must not hold the caller in a send for ever:
  // without a send time-out of the caller's own, one applies for the send.
  const uint32_t own = SocketSendTimeout(socket);
  if (own == 0) SetSocketSendTimeout(socket, kSendLimitMs);
  long result = 0;
  if (tls != nullptr) {
    result = tls->sslSend(tlsSession, buffer, static_cast<int>(length));
  } else {
    size_t done = first;
    do {
      const long sent = SendBytes(socket, buffer + done, length - done);
      if (sent < 1 && length != 0) {
        SmppDebugLog("SendData", "Error on send data %u", static_cast<unsigned>(LastSocketError()));
        done = 0;
        result = -1;
        break;
      }
      done += static_cast<size_t>(sent);
      if (done < length)
        SmppDebugLog("SendData", "Sent %u bytes of %u total", static_cast<unsigned>(done),
                     static_cast<unsigned>(length));
    } while (done < length);
    if (result == 0) result = static_cast<long>(done);
  }
  if (own == 0) SetSocketSendTimeout(socket, 0);
  return result;
}

bool SendPdu(Socket socket, void* tlsSession, const uint8_t* buffer, size_t length) {
  SmppDumpPacket(true, socket, length, buffer);
  return SendData(socket, tlsSession, buffer, length) == static_cast<long>(length);
}

int CheckSmppLinkStatus(Socket socket) {
  constexpr char kTag[] = "SMPPCheckLinkStatus";
  if (ConnectionEnded(socket)) return 0;
  const int ready = WaitReadable(socket, 0);
  if (ready == 0) return 1;
  if (ready < 0) {
    SmppDebugLog(kTag, "SMPP Debug:  select failed, WSAGetLastError reports %lu",
                 static_cast<unsigned long>(LastSocketError()));
    return 0;
  }
  const long waiting = BytesWaiting(socket);
  if (waiting < 0) {
    SmppDebugLog(kTag, "SMPP Debug:  ioctlsocket failed, WSAGetLastError reports %lu",
                 static_cast<unsigned long>(LastSocketError()));
    return 0;
  }
  if (waiting > 0) return 1;
  ShutdownSend(socket);
  SmppDebugLog(kTag, "SMPP Debug:  ioctlsocket failed, no data");
  return 0;
}

namespace {

// What one received PDU means for the wait.
enum class PduVerdict {
  kTaken,     // the PDU the caller waits for: it stays in the buffer
  kEndsWait,  // the wait is over without it
  kCounted,   // handled, and counted against a poll's PDU limit
  kHandled,   // handled
  kIgnored,   // a response to nothing outstanding
};

// An overlong PDU is not read past its header: logged, and a request gets
// its refusal, a response (to nothing it can be matched with any more)
// none.
void RefuseOverlongPdu(ReadContext& c, ReaderMode mode) {
  const PduHeader h = ReadPduHeader(c.bytes.data());
  SmppDebugLog(kReaderTag,
               "SMPP Debug:  recv failed, SMPP packet size exceeds max length; %u bytes read "
               "past and refused",
               static_cast<unsigned>(h.commandLength));
  SmppDumpPacket(false, c.socket, c.bytes.size(), c.bytes.data());
  c.bytes.clear();
  c.skipped = 0;
  if (mode == ReaderMode::kServer) {
    if (SmppActivityCallback activity = CurrentActivityCallback()) activity(c.socket, 0);
  }
  if ((h.commandId & kResponseBit) == 0)
    Answer(c.socket, c.session,
           BuildHeaderOnlyPdu(kGenericNack, kStatusInvalidCommandLength, h.sequenceNumber));
}

// A deliver_sm or data_sm on a client link: refused, queued for the
// receive queue to answer, or decoded and answered at once.
void AnswerDeliverPdu(Socket socket, void* tlsSession, const char* section, uint8_t* pdu,
                      size_t length, const PduHeader& h) {
  SmppDebugLog(kReaderTag, "SMPP Debug:  received a deliver message");
  const uint32_t responseId = h.commandId | kResponseBit;
  if (CurrentReceiveCallback() == nullptr) {
    Answer(socket, tlsSession,
           BuildHeaderOnlyPdu(kGenericNack, kStatusInvalidCommandId, h.sequenceNumber));
  } else if (const uint32_t bad = CheckReceivedPdu(pdu, length); bad != 0) {
    SmppDebugLog(kReaderTag, "SMPP Debug:  malformed deliver message refused with status 0x%02X",
                 bad);
    Answer(socket, tlsSession, BuildMessageIdResponse(responseId, bad, h.sequenceNumber, ""));
  } else if (!NoSection(section) &&
             SmppSettingBool(SettingScope::kTolva, nullptr, "AsyncReceiveMessages", false) &&
             SmppSettingNumber(SettingScope::kLinkOnly, section, "WindowSize", 0) != 0 &&
             AddToSmppReceiveAsyncQ(socket, section, pdu, length) >= 0) {
    // Answered by the receive queue once the gateway took it.
  } else {
    char messageId[101] = "";
    // A callback that could not take the delivery (it returned 0) gets
    // it answered with a temporary error, so the SMSC sends it again.
    const uint32_t status = DecodeDeliverSm(section, pdu, length, messageId) != 0
                                ? kStatusOk
                                : kStatusReceiverTemporaryError;
    Answer(socket, tlsSession,
           BuildMessageIdResponse(responseId, status, h.sequenceNumber,
                                  h.commandId == kDataSm && status == kStatusOk ? messageId : ""));
  }
}

// A submit_sm or data_sm from a bound client: refused, or decoded and
// answered with the status and message id the gateway gave.
void AnswerSubmitPdu(Socket socket, void* tlsSession, const char* account, uint8_t* pdu,
                     size_t length, const PduHeader& h) {
  SmppDebugLog(kReaderTag, "SMPP Debug:  received a submit message");
  const uint32_t responseId = h.commandId | kResponseBit;
  if (ServerBindKind(socket) == kBindReceiver) {
    // A receiver bind only takes deliveries.
    Answer(socket, tlsSession,
           BuildMessageIdResponse(responseId, kStatusIncorrectBindStatus, h.sequenceNumber, ""));
  } else if (CurrentServerReceiveCallback() == nullptr) {
    Answer(socket, tlsSession,
           BuildHeaderOnlyPdu(kGenericNack, kStatusInvalidCommandId, h.sequenceNumber));
  } else if (const uint32_t bad = CheckClientSubmission(pdu, length); bad != 0) {
    SmppDebugLog(kReaderTag, "SMPP Debug:  malformed submit message refused with status 0x%02X",
                 bad);
    Answer(socket, tlsSession, BuildMessageIdResponse(responseId, bad, h.sequenceNumber, ""));
  } else {
    char messageId[152] = "";
    const std::string peer = SocketPeerAddress(socket);
    const int status =
        DecodeSubmitSm(pdu, length, peer.c_str(), account != nullptr ? account : "", messageId);
    if (status != 0) SleepMs(1000);
    Answer(socket, tlsSession,
           BuildMessageIdResponse(responseId, static_cast<uint32_t>(status), h.sequenceNumber,
                                  status == 0 ? messageId : ""));
  }
}

// One complete PDU in `pdu`, the first rule that fits: the awaited
// response, a completed asynchronous submit, a link check, a nack of the
// request, a delivery, an unbind, a submission or bind by a client, or
// anything else refused or ignored.
PduVerdict DispatchPdu(ReadContext& c, const char* section, const PduHeader& request, uint8_t* pdu,
                       size_t length, ReaderMode mode, const char* account) {
  const Socket socket = c.socket;
  void* tlsSession = c.session;
  const PduHeader h = ReadPduHeader(pdu);
  const bool response = (h.commandId & kResponseBit) != 0;
  const bool awaiting = request.commandId != 0;

  if (awaiting && response &&
      (h.commandId & ~kResponseBit) == (request.commandId & ~kResponseBit) &&
      h.sequenceNumber == request.sequenceNumber)
    return PduVerdict::kTaken;
  if (mode == ReaderMode::kServer) {
    if (SmppActivityCallback activity = CurrentActivityCallback()) activity(socket, 0);
  }
  if ((h.commandId == (kSubmitSm | kResponseBit) || h.commandId == (kDataSm | kResponseBit)) &&
      CheckSmppSubmitAsyncQ(socket, pdu, length,
                            c.identity != 0 ? c.identity : (c.identity = SocketIdentity(socket))) !=
          0) {
    SmppDebugLog(kReaderTag, "SMPP Debug:  received submit or data response");
    return PduVerdict::kCounted;
  }
  if (h.commandId == kEnquireLink) {
    SmppDebugLog(kReaderTag, "SMPP Debug:  received enquire_link, acknowledging");
    Answer(socket, tlsSession,
           BuildHeaderOnlyPdu(kEnquireLink | kResponseBit, 0, h.sequenceNumber));
    return PduVerdict::kHandled;
  }
  if (h.commandId == kGenericNack && awaiting &&
      (h.sequenceNumber == request.sequenceNumber || h.sequenceNumber == 0)) {
    // A nack with sequence 0 is a peer that could not read our header: it
    // answers the request in flight.
    SmppDebugLog(kReaderTag, "SMPP Debug:  received generic NACK");
    return PduVerdict::kEndsWait;
  }
  if (mode == ReaderMode::kClient && (h.commandId == kDeliverSm || h.commandId == kDataSm)) {
    AnswerDeliverPdu(socket, tlsSession, section, pdu, length, h);
    return PduVerdict::kCounted;
  }
  if (h.commandId == kUnbind) {
    SmppDebugLog(kReaderTag, "SMPP Debug:  received unbind request");
    const std::vector<uint8_t> answer =
        BuildHeaderOnlyPdu(kUnbind | kResponseBit, 0, h.sequenceNumber);
    SendPdu(socket, tlsSession, answer.data(), answer.size());
    ShutdownBoth(socket);
    if (mode == ReaderMode::kServer) {
      if (SmppActivityCallback activity = CurrentActivityCallback()) activity(socket, 1);
    }
    return PduVerdict::kEndsWait;
  }
  if (mode == ReaderMode::kServer && IsBind(h.commandId)) {
    SmppDebugLog(kReaderTag, "SMPP Debug:  received a bind request on a bound connection");
    Answer(socket, tlsSession,
           BuildHeaderOnlyPdu(h.commandId | kResponseBit, kStatusAlreadyBound, h.sequenceNumber));
    return PduVerdict::kHandled;
  }
  if (mode == ReaderMode::kServer && (h.commandId == kSubmitSm || h.commandId == kDataSm)) {
    AnswerSubmitPdu(socket, tlsSession, account, pdu, length, h);
    return PduVerdict::kHandled;
  }
  if (mode == ReaderMode::kAwaitingBind &&
      (h.commandId == kSubmitSm || h.commandId == kDeliverSm)) {
    SmppDebugLog(kReaderTag,
                 "SMPP Debug:  received a submit message from a client that has not logged in");
    Answer(socket, tlsSession,
           BuildHeaderOnlyPdu(kGenericNack, kStatusIncorrectBindStatus, h.sequenceNumber));
    return PduVerdict::kHandled;
  }
  if (mode == ReaderMode::kAwaitingBind && IsBind(h.commandId)) {
    SmppDebugLog(kReaderTag, "SMPP Debug:  received bind request");
    return PduVerdict::kTaken;
  }
  if (!response) {
    SmppDebugLog(kReaderTag, "SMPP Debug:  received unknown command %08X", h.commandId);
    Answer(socket, tlsSession,
           BuildHeaderOnlyPdu(kGenericNack, kStatusInvalidCommandId, h.sequenceNumber));
    return PduVerdict::kHandled;
  }
  // A response to nothing outstanding: a late answer to a request that
  // timed out, or a confused peer.  It is never taken for another
  // request's response.
  SmppDebugLog(kReaderTag, "Invalid Packet");
  return PduVerdict::kIgnored;
}

// The reader behind WaitForResponseSMPP and DrainSmppInput.  `*dirty` is
// how much of `pdu` may hold bytes other than 0: each PDU is copied in over
// a buffer that is 0 beyond it, as the callers are promised, but only what
// the PDU before it left there is cleared, not the whole 65 KB.
int ReadAndDispatch(Socket socket, void* tlsSession, const char* section, const PduHeader& request,
                    uint8_t* pdu, size_t* dirty, int waitSeconds, ReaderMode mode,
                    const char* account, int* errorFlag) {
  bool refused = false;
  ReadContext c{socket, tlsSession, TlsFor(tlsSession, &refused), errorFlag, {}, 0};
  if (refused) {
    SmppDebugLog(kReaderTag, "TLS connection but the TLS library is not usable");
    SetError(errorFlag);
    return 0;
  }
  // One wake-up of the link's helper per burst of responses read here.
  SmppCompletionBatch completions;
  const uint32_t start = GetTickCount32();
  if (waitSeconds > kMaxWaitSeconds) waitSeconds = kMaxWaitSeconds;
  const uint32_t waitMs = waitSeconds > 0 ? static_cast<uint32_t>(waitSeconds) * 1000u : 0;
  if (ConnectionEnded(socket)) {
    SetError(errorFlag);
    return 0;
  }
  int counted = 0;
  int handled = 0;
  c.bytes = TakePartialPdu(socket, &c.pduStart, &c.skipped);
  // Whether the call is over after one more PDU.
  auto callOver = [&] {
    ++handled;
    return waitMs == 0 ? counted > kPollPduLimit || handled >= kPollPduCeiling
                       : TicksSince(start) >= waitMs;
  };

  for (;;) {
    if (mode == ReaderMode::kClient) {
      CheckSmppReceiveAsyncQ(socket, tlsSession);
      c.answersDue = CountSmppReceiveQueued(socket) != 0;
    }
    const ReadOutcome outcome = ReadPdu(c, start, waitMs);
    if (outcome == ReadOutcome::kSlice) continue;
    if (outcome == ReadOutcome::kWaitOver) {
      if (!c.bytes.empty()) StorePartialPdu(socket, std::move(c.bytes), c.pduStart, c.skipped);
      return 0;
    }
    if (outcome == ReadOutcome::kEnded) return 0;
    if (outcome == ReadOutcome::kOverlong) {
      RefuseOverlongPdu(c, mode);
      if (callOver()) return 0;
      continue;
    }

    const size_t length = c.bytes.size();
    if (*dirty > length) std::memset(pdu + length, 0, *dirty - length);
    std::memcpy(pdu, c.bytes.data(), length);
    *dirty = length;
    c.bytes.clear();
    SmppDumpPacket(false, socket, length, pdu);
    const PduVerdict verdict = DispatchPdu(c, section, request, pdu, length, mode, account);
    if (verdict == PduVerdict::kTaken) return 1;
    if (verdict == PduVerdict::kEndsWait) return 0;
    if (verdict == PduVerdict::kCounted) ++counted;
    if (callOver()) {
      if (verdict == PduVerdict::kIgnored && waitSeconds > 60) {
        SmppDebugLog(kReaderTag, "SMPP Timeout B");
        SmppDumpPacket(false, socket, length, pdu);
      }
      return 0;
    }
  }
}

// A link drains its socket after every submit: its thread keeps one PDU
// buffer, cleared once, for all its drains.  A drain inside a drain (a
// callback of the reader) takes a buffer of its own.
struct DrainBuffer {
  uint8_t pdu[kPduBufferSize];
  size_t dirty = kPduBufferSize;  // nothing is known of it yet
  bool busy = false;
};

}  // namespace

int WaitForResponseSMPP(Socket socket, void* tlsSession, const char* section,
                        const PduHeader& request, uint8_t* pdu, int waitSeconds, ReaderMode mode,
                        const char* account, int* errorFlag) {
  size_t dirty = kPduBufferSize;  // the caller's buffer: the first PDU clears it all
  return ReadAndDispatch(socket, tlsSession, section, request, pdu, &dirty, waitSeconds, mode,
                         account, errorFlag);
}

int DrainSmppInput(Socket socket, void* tlsSession, const char* section, int waitSeconds,
                   int* errorFlag) {
  thread_local DrainBuffer own;
  if (own.busy) {
    DrainBuffer nested;
    return ReadAndDispatch(socket, tlsSession, section, PduHeader{}, nested.pdu, &nested.dirty,
                           waitSeconds, ReaderMode::kClient, "", errorFlag);
  }
  own.busy = true;
  const int result = ReadAndDispatch(socket, tlsSession, section, PduHeader{}, own.pdu, &own.dirty,
                                     waitSeconds, ReaderMode::kClient, "", errorFlag);
  own.busy = false;
  return result;
}

int IsDottedAddress(char* text, size_t size) {
  std::string all(text);
  std::string port;
  const size_t colon = all.find(':');
  if (colon != std::string::npos) {
    port = all.substr(colon + 1);
    all.resize(colon);
  }
  while (!all.empty() && (all.back() == ' ' || all.back() == '\t')) all.pop_back();
  size_t first = 0;
  while (first < all.size() && (all[first] == ' ' || all[first] == '\t')) ++first;
  all.erase(0, first);
  if (all.empty() || all.find_first_not_of("0123456789*.") != std::string::npos) return 0;
  int numbers[4] = {0, 0, 0, 0};
  int index = 0;
  std::string current;
  for (size_t i = 0; i <= all.size(); ++i) {
    if (i == all.size() || all[i] == '.') {
      if (index > 3) return 0;
      int value = 0;
      if (current == "*") {
        value = 256;
      } else if (!current.empty()) {
        if (current.find('*') != std::string::npos || current.size() > 3) return 0;
        value = std::stoi(current);
      }
      if (value > 256) return 0;
      numbers[index++] = value;
      current.clear();
    } else {
      current += all[i];
    }
  }
  if (numbers[0] == 0) return 0;
  std::string canonical;
  for (int i = 0; i < 4; ++i) {
    if (i != 0) canonical += '.';
    canonical += numbers[i] == 256 ? std::string("*") : std::to_string(numbers[i]);
  }
  if (colon != std::string::npos) canonical += ":" + port;
  if (canonical.size() + 1 > size) return 0;
  std::memcpy(text, canonical.c_str(), canonical.size() + 1);
  return 1;
}

int ConnectToServer(Socket socket, const char* host, int port) {
  constexpr char kTag[] = "ConnectToServer";
  std::string name(host != nullptr ? host : "");
  if (name.size() > 249) name.resize(249);
  const size_t hash = name.find('#');
  if (hash != std::string::npos && hash + 1 < name.size() &&
      name.find_first_not_of("0123456789", hash + 1) == std::string::npos)
    name.resize(hash);
  const uint16_t portNumber = static_cast<uint16_t>(port);

  char dotted[256];
  std::snprintf(dotted, sizeof dotted, "%s", name.c_str());
  std::vector<std::string> addresses;
  // "*" (256) is no address a socket can reach; such a text only matches
  // address patterns.
  if (IsDottedAddress(dotted, sizeof dotted) && std::strchr(dotted, '*') == nullptr &&
      std::strchr(dotted, ':') == nullptr) {
    addresses.push_back(dotted);
  } else {
    ResolveHostIPv4(name, addresses);
  }
  const size_t n = addresses.size();
  const size_t first = n == 0 ? 0 : GetTickCount32() % n;
  for (size_t i = 0; i < n; ++i) {
    const std::string& address = addresses[(first + i) % n];
    if (ConnectSocketIPv4(socket, address, portNumber, kConnectTimeoutMs)) {
      SmppDebugLog(kTag, "Connected to %s (%s:%d)", name.c_str(), address.c_str(), port);
      return 0;
    }
    SmppDebugLog(kTag, "Connection to server %s (%s:%d) failed", name.c_str(), address.c_str(),
                 port);
  }
  return 1;
}

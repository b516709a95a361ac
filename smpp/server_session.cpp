// The server side of the library: the session of a client bound to the
// gateway's SMPP server.  The gateway waits for the client's bind, checks
// the account itself, accepts or refuses it, and then lets the library
// answer what the client sends (its submissions reach the gateway through
// the server receive callback) while it delivers the account's messages as
// deliver_sm.  Nothing is kept here beyond the socket's sequence counter.
//
// A bind's texts are bounded as SMPP bounds them.  A bind with a field
// longer than its protocol maximum is answered here with the status SMPP
// names for that field and is never handed to the gateway, so the caller's
// system_id and password buffers (16 and 9 bytes) can never be overrun.
//
// A bound client keeps a window of submissions unanswered, so whenever the
// session reads, several are usually waiting.  The yield then takes the run
// of whole submit_sm and data_sm PDUs at the front of what has arrived
// (looked at with a peek first, so that nothing the general reader must see
// is taken off the socket), hands each to the gateway in order, and writes
// their responses with one send once the last of them is queued: every
// response still leaves only after its message was committed, and in the
// order of the requests.  Anything else at the front -- an enquire_link, an
// unbind, a PDU not wholly arrived or longer than the peek -- and every TLS
// session and receiver bind go through the general reader of transport.h,
// one PDU at a time, as before.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "smpp/kerrin.h"
#include "smpp/kerrin_frame.h"
#include "smpp/pdu.h"
#include "smpp/received_decoding.h"
#include "smpp/submit_encoder.h"
#include "smpp/transport.h"

namespace {

constexpr char kSubmitTag[] = "SMPPServerSubmitMessage";
constexpr char kEnquireTag[] = "SMPPEnquireLink";
constexpr char kServerSystemId[] = "Quorlink";
constexpr uint16_t kTagScInterfaceVersion = 0x0210;
constexpr uint8_t kInterfaceVersion34 = 0x34;

// The most of one batch: the bytes looked at, and the submissions answered
// with one send (a client's window is rarely larger).
constexpr size_t kBatchPeekBytes = 32 * 1024;
constexpr size_t kBatchMaxSubmissions = 64;
// A yield with no wait handles at most this many PDUs, as the general
// reader does, so that a client sending without pause cannot hold it.
constexpr size_t kNoWaitPduCeiling = 64;
constexpr char kReaderTag[] = "WaitForResponseSMPP";

constexpr uint32_t kStatusBindFailed = 0x0D;         // ESME_RBINDFAIL
constexpr uint32_t kStatusInvalidPassword = 0x0E;    // ESME_RINVPASWD
constexpr uint32_t kStatusInvalidSystemId = 0x0F;    // ESME_RINVSYSID
constexpr uint32_t kStatusInvalidSystemType = 0x53;  // ESME_RINVSYSTYP

bool IsBindCommand(uint32_t command) {
  return command == kBindReceiver || command == kBindTransmitter || command == kBindTransceiver;
}

// One C-octet string of a bind: its text when it ends with a NUL within
// `maxLength` characters, else false (too long, or the PDU ends first).
bool BindField(const uint8_t* pdu, size_t length, size_t& position, size_t maxLength,
               std::string& text) {
  const size_t end = std::min(length, position + maxLength + 1);
  for (size_t i = position; i < end; ++i) {
    if (pdu[i] == '\0') {
      text.assign(reinterpret_cast<const char*>(pdu + position), i - position);
      position = i + 1;
      return true;
    }
  }
  return false;
}

// The fields of a received bind, or the status its refusal carries.
struct BindRequest {
  std::string systemId;
  std::string password;
  std::string systemType;
  uint8_t interfaceVersion = 0;
};

uint32_t ReadBind(const uint8_t* pdu, size_t length, BindRequest& bind) {
  size_t position = kPduHeaderLength;
  if (!BindField(pdu, length, position, kMaxSystemIdLength, bind.systemId))
    return kStatusInvalidSystemId;
  if (!BindField(pdu, length, position, kMaxPasswordLength, bind.password))
    return kStatusInvalidPassword;
  if (!BindField(pdu, length, position, kMaxSystemTypeLength, bind.systemType))
    return kStatusInvalidSystemType;
  // interface_version, addr_ton, addr_npi, then address_range.
  if (position + 3 > length) return kStatusInvalidCommandLength;
  bind.interfaceVersion = pdu[position];
  position += 3;
  std::string range;
  if (!BindField(pdu, length, position, kMaxAddressRangeLength, range)) return kStatusBindFailed;
  return kStatusOk;
}

bool SendBindResponse(Socket socket, void* session, const std::vector<uint8_t>& pdu, long* result) {
  SmppDumpPacket(true, socket, pdu.size(), pdu.data());
  *result = SendData(socket, session, pdu.data(), pdu.size());
  return *result == static_cast<long>(pdu.size());
}

int ServerRead(Socket socket, void* session, const PduHeader& request, uint8_t* pdu,
               int waitSeconds, const char* account, int* errorFlag) {
  return WaitForResponseSMPP(socket, session, nullptr, request, pdu,
                             waitSeconds < 0 ? 0 : waitSeconds, ReaderMode::kServer,
                             account != nullptr ? account : "", errorFlag);
}

// The buffers of one session thread's batches, kept between its yields.
struct SubmitBatch {
  std::vector<uint8_t> arrived = std::vector<uint8_t>(kBatchPeekBytes);
  // One PDU as the decoders take it: followed by zero bytes to the end.
  std::vector<uint8_t> pdu = std::vector<uint8_t>(kPduBufferSize, 0);
  size_t pduUsed = 0;  // bytes of `pdu` that may be non-zero
  std::vector<uint8_t> answers;
};

// Sends the responses gathered so far, unless the peer already closed.
void SendAnswers(Socket socket, SubmitBatch& batch) {
  if (batch.answers.empty()) return;
  if (CheckSmppLinkStatus(socket) != 0)
    SendData(socket, nullptr, batch.answers.data(), batch.answers.size());
  batch.answers.clear();
}

// The submissions at the front of what a plain TCP connection has
// received, answered together (see the top of the file).  Result the
// submissions handled, 0 when the front is for the general reader (or
// nothing is there), -1 when the socket failed.
long AnswerSubmitBatch(Socket socket, const char* account, size_t most) {
  uint32_t partialStart = 0;
  size_t skipped = 0;
  std::vector<uint8_t> partial = TakePartialPdu(socket, &partialStart, &skipped);
  if (!partial.empty() || skipped != 0) {
    // A PDU the general reader began: it finishes it.
    StorePartialPdu(socket, std::move(partial), partialStart, skipped);
    return 0;
  }
  thread_local SubmitBatch batch;
  const long got = PeekBytes(socket, batch.arrived.data(), batch.arrived.size());
  if (got <= 0) return 0;  // closed, or nothing: the general reader tells which
  const size_t have = static_cast<size_t>(got);
  size_t taken = 0;
  size_t count = 0;
  while (count < most && have - taken >= kPduHeaderLength) {
    const PduHeader h = ReadPduHeader(batch.arrived.data() + taken);
    if (h.commandLength < kPduHeaderLength || h.commandLength > have - taken) break;
    if (h.commandId != kSubmitSm && h.commandId != kDataSm) break;
    taken += h.commandLength;
    ++count;
  }
  if (count == 0) return 0;
  // Only this thread reads the socket: the bytes just seen are there to take.
  for (size_t done = 0; done < taken;) {
    const long read = RecvBytes(socket, batch.arrived.data() + done, taken - done);
    if (read <= 0) return -1;
    done += static_cast<size_t>(read);
  }
  if (SmppActivityCallback activity = CurrentActivityCallback()) activity(socket, 0);
  const std::string peer = SocketPeerAddress(socket);
  const char* user = account != nullptr ? account : "";
  for (size_t at = 0; at < taken;) {
    const PduHeader h = ReadPduHeader(batch.arrived.data() + at);
    const size_t length = h.commandLength;
    std::memset(batch.pdu.data(), 0, batch.pduUsed);
    std::memcpy(batch.pdu.data(), batch.arrived.data() + at, length);
    batch.pduUsed = length;
    at += length;
    const uint8_t* pdu = batch.pdu.data();
    SmppDumpPacket(false, socket, length, pdu);
    SmppDebugLog(kReaderTag, "SMPP Debug:  received a submit message");
    const uint32_t responseId = h.commandId | kResponseBit;
    uint32_t status = CheckClientSubmission(pdu, length);
    char messageId[152] = "";
    if (status != kStatusOk) {
      SmppDebugLog(kReaderTag, "SMPP Debug:  malformed submit message refused with status 0x%02X",
                   status);
    } else {
      status = static_cast<uint32_t>(DecodeSubmitSm(pdu, length, peer.c_str(), user, messageId));
      if (status != kStatusOk) {
        // A refused submission is answered late, so that a client that sends
        // again at once does not spin; those before it need not wait.
        SendAnswers(socket, batch);
        SleepMs(1000);
      }
    }
    const std::vector<uint8_t> answer = BuildMessageIdResponse(
        responseId, status, h.sequenceNumber, status == kStatusOk ? messageId : "");
    SmppDumpPacket(true, socket, answer.size(), answer.data());
    batch.answers.insert(batch.answers.end(), answer.begin(), answer.end());
  }
  SendAnswers(socket, batch);
  return static_cast<long>(count);
}

// The bound connections whose submissions go in batches.
bool BatchesSubmissions(Socket socket, void* tlsSession) {
  if (tlsSession != nullptr || CurrentServerReceiveCallback() == nullptr) return false;
  const uint32_t bind = ServerBindKind(socket);
  return bind == kBindTransmitter || bind == kBindTransceiver;
}

}  // namespace

extern "C" {

int SMPPServerYield(Socket socket, void* tlsSession, int waitSeconds, const char* account,
                    int* errorFlag) {
  KerrinEnsureAttached();
  uint8_t pdu[kPduBufferSize];
  if (!BatchesSubmissions(socket, tlsSession))
    return ServerRead(socket, tlsSession, PduHeader{}, pdu, waitSeconds, account, errorFlag);
  const uint32_t start = GetTickCount32();
  const uint32_t waitMs = waitSeconds > 0 ? static_cast<uint32_t>(waitSeconds) * 1000u : 0;
  size_t handled = 0;
  for (;;) {
    if (ConnectionEnded(socket)) {
      if (errorFlag != nullptr) *errorFlag = 1;
      return 0;
    }
    const uint32_t spent = TicksSince(start);
    const int ready = WaitReadable(socket, spent < waitMs ? waitMs - spent : 0);
    if (ready < 0) {
      SmppDebugLog(kReaderTag, "SMPP Debug:  select failed, WSAGetLastError reports %lu",
                   static_cast<unsigned long>(LastSocketError()));
      if (errorFlag != nullptr) *errorFlag = 1;
      return 0;
    }
    if (ready == 0) return 0;
    const size_t most = waitMs == 0 ? kNoWaitPduCeiling - handled : kBatchMaxSubmissions;
    const long batch = AnswerSubmitBatch(socket, account, std::min(most, kBatchMaxSubmissions));
    if (batch < 0) {
      SmppDebugLog(kReaderTag, "SMPP Debug:  recv failed, WSAGetLastError reports %lu",
                   static_cast<unsigned long>(LastSocketError()));
      if (errorFlag != nullptr) *errorFlag = 1;
      return 0;
    }
    if (batch == 0) {
      // Something else comes first (or the peer closed): the general reader
      // handles what is waiting, and the caller's loop looks at the
      // session before the next yield.
      return ServerRead(socket, tlsSession, PduHeader{}, pdu, 0, account, errorFlag);
    }
    handled += static_cast<size_t>(batch);
    if (waitMs == 0 ? handled >= kNoWaitPduCeiling : TicksSince(start) >= waitMs) return 0;
  }
}

// `systemId` holds at least 16 bytes and `password` 9; either may be null.
// `sequence` receives the bind's sequence number for the accept or reject
// call.  1 when a bind with fields in their bounds arrived, else 0.
int SMPPServerWaitForLogin(Socket socket, void* tlsSession, int waitSeconds, char* systemId,
                           char* password, uint32_t* sequence, uint32_t* command,
                           int* interfaceVersion) {
  KerrinEnsureAttached();
  if (systemId != nullptr) systemId[0] = '\0';
  if (password != nullptr) password[0] = '\0';
  uint8_t pdu[kPduBufferSize];
  if (WaitForResponseSMPP(socket, tlsSession, nullptr, PduHeader{}, pdu,
                          waitSeconds < 0 ? 0 : waitSeconds, ReaderMode::kAwaitingBind, "",
                          nullptr) != 1)
    return 0;
  const PduHeader h = ReadPduHeader(pdu);
  if (!IsBindCommand(h.commandId)) return 0;
  // The reader dumped the bind as it arrived, password masked.
  BindRequest bind;
  const size_t length = std::min<size_t>(h.commandLength, kMaxReceivedPduLength);
  if (const uint32_t refusal = ReadBind(pdu, length, bind); refusal != kStatusOk) {
    SmppDebugLogSocket(socket, "SMPPServerWaitForLogin",
                       "Bind refused with status 0x%02X: a field is longer than SMPP allows",
                       refusal);
    long sent = 0;
    SendBindResponse(socket, tlsSession,
                     BuildHeaderOnlyPdu(h.commandId | kResponseBit, refusal, h.sequenceNumber),
                     &sent);
    return 0;
  }
  if (command != nullptr) *command = h.commandId;
  if (sequence != nullptr) *sequence = h.sequenceNumber;
  if (systemId != nullptr) std::memcpy(systemId, bind.systemId.c_str(), bind.systemId.size() + 1);
  if (password != nullptr) std::memcpy(password, bind.password.c_str(), bind.password.size() + 1);
  if (interfaceVersion != nullptr) *interfaceVersion = bind.interfaceVersion;
  return 1;
}

int SMPPServerAcceptLogin(Socket socket, void* tlsSession, uint32_t sequence, uint32_t command,
                          int interfaceVersion) {
  // Read once per process: the server's version does not change while it runs.
  static const bool smpp34 = SmppSettingBool(SettingScope::kSmpp, nullptr, "SMPP34Server", false);
  PduWriter writer(command | kResponseBit, kStatusOk, sequence);
  writer.AddCString(kServerSystemId, kMaxSystemIdLength, "system_id");
  if (smpp34 || interfaceVersion >= kInterfaceVersion34)
    writer.AddTlvByte(kTagScInterfaceVersion, kInterfaceVersion34);
  long sent = 0;
  SendBindResponse(socket, tlsSession, writer.Finish(), &sent);
  SetServerBindKind(socket, command);
  return static_cast<int>(sent);
}

int SMPPServerRejectLogin(Socket socket, void* tlsSession, uint32_t sequence, uint32_t command) {
  long sent = 0;
  SendBindResponse(socket, tlsSession,
                   BuildHeaderOnlyPdu(command | kResponseBit, kStatusBindFailed, sequence), &sent);
  return static_cast<int>(sent);
}

int SMPPServerEnquireLink(Socket socket, void* tlsSession, const char* account) {
  const uint32_t sequence = NextSequenceNumber(socket);
  SMPPServerYield(socket, tlsSession, 0, account, nullptr);
  const std::vector<uint8_t> request = BuildHeaderOnlyPdu(kEnquireLink, 0, sequence);
  if (!SendPdu(socket, tlsSession, request.data(), request.size())) {
    SmppDebugLogSocket(socket, kEnquireTag, "Error sending data during SMPPEnquireLink");
    return -2;
  }
  uint8_t pdu[kPduBufferSize];
  if (ServerRead(socket, tlsSession, ReadPduHeader(request.data()), pdu,
                 CommandTimeoutSeconds(nullptr), account, nullptr) == 0) {
    SmppDebugLogSocket(socket, kEnquireTag, "SMPP response failed on SMPPEnquireLink");
    return -3;
  }
  return static_cast<int>(ReadPduHeader(pdu).commandStatus);
}

// The caller's data text is only read: a packed form is built on a copy.
int SMPPServerSubmitMessage(Socket socket, void* tlsSession, const char* account,
                            const char* sender, const char* recipient, int protocolId,
                            int dataCoding, const char* userDataHeader, char* data, uint32_t flags,
                            int binary, const char* receiptedMessageId, int, const char* extras) {
  KerrinEnsureAttached();
  const uint32_t sequence = NextSequenceNumber(socket);
  SMPPServerYield(socket, tlsSession, 0, account, nullptr);

  SubmitRequest request =
      MakeSubmitRequest(nullptr, sender, recipient, protocolId, dataCoding, userDataHeader, data,
                        flags, binary, receiptedMessageId, extras);
  request.deliver = true;
  EncodedSubmit encoded;
  if (const int refused = BuildSubmitPdu(request, sequence, encoded); refused != 0) {
    SmppDebugLogSocket(socket, kSubmitTag, "Delivery not sent, refused with status 0x%02X: %s",
                       refused, encoded.refusal.c_str());
    return refused;
  }
  if (!SendPdu(socket, tlsSession, encoded.pdu.data(), encoded.pdu.size())) {
    SmppDebugLogSocket(socket, kSubmitTag, "Error sending data during SMPPSubmitMessage");
    return -2;
  }
  uint8_t pdu[kPduBufferSize];
  if (ServerRead(socket, tlsSession, ReadPduHeader(encoded.pdu.data()), pdu,
                 CommandTimeoutSeconds(nullptr), account, nullptr) == 0) {
    SmppDebugLogSocket(socket, kSubmitTag, "SMPP response failed");
    return -3;
  }
  // The reader has dumped the response as it arrived.
  SmppDebugLogSocket(socket, kSubmitTag, "Got an SMPP response");
  return static_cast<int>(ReadPduHeader(pdu).commandStatus);
}

}  // extern "C"

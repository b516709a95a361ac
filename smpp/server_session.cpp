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
#include <cstring>
#include <string>
#include <vector>

#include "smpp/kerrin.h"
#include "smpp/kerrin_frame.h"
#include "smpp/pdu.h"
#include "smpp/submit_encoder.h"
#include "smpp/transport.h"

namespace {

constexpr char kSubmitTag[] = "SMPPServerSubmitMessage";
constexpr char kEnquireTag[] = "SMPPEnquireLink";
constexpr char kServerSystemId[] = "Quorlink";
constexpr uint16_t kTagScInterfaceVersion = 0x0210;
constexpr uint8_t kInterfaceVersion34 = 0x34;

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
  return WaitForResponseSMPP(socket, session, nullptr, request, pdu, waitSeconds < 0 ? 0 : waitSeconds,
                             ReaderMode::kServer, account != nullptr ? account : "", errorFlag);
}

}  // namespace

extern "C" {

int SMPPServerYield(Socket socket, void* tlsSession, int waitSeconds, const char* account,
                    int* errorFlag) {
  KerrinEnsureAttached();
  uint8_t pdu[kPduBufferSize];
  return ServerRead(socket, tlsSession, PduHeader{}, pdu, waitSeconds, account, errorFlag);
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
  if (WaitForResponseSMPP(socket, tlsSession, nullptr, PduHeader{}, pdu, waitSeconds < 0 ? 0 : waitSeconds,
                          ReaderMode::kAwaitingBind, "", nullptr) != 1)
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
                     BuildHeaderOnlyPdu(h.commandId | kResponseBit, refusal, h.sequenceNumber), &sent);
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

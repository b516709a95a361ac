// libFuzzer target for the decoders of received messages: any bytes, framed
// as the body of a deliver_sm, data_sm or submit_sm (command_length fixed
// up), go through CheckReceivedPdu and then DecodeDeliverSm or
// DecodeSubmitSm, with callbacks that read every argument to its end and
// check it against the room the gateway has for it.
//
// The first input byte chooses the case: bits 0-1 the command and side
// (deliver_sm, client data_sm, submit_sm, server data_sm), bits 2-3 the
// link and so its character set, bit 4 the callback's result, bit 5
// whether the callback leaves an "SMSCMsgId=" in the extras.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/fuzz/fuzz_home.h"
#include "outside/halden/halden.h"
#include "smpp/kerrin.h"
#include "smpp/pdu.h"
#include "smpp/received_decoding.h"

namespace {

constexpr char kSettings[] =
    "[TOLVA]\n"
    "[SMPP]\nSMSCRouteTLV=1500\nDefaultDelReceipt=Yes\nGSMPack=Yes\n"
    "[SMPP - A]\nSMSCCharset=iso-8859-15\nSMSCCharsetReceiveTextOverride=Yes\n"
    "[SMPP - B]\nSMSCCharset=Telstra\nGSMPack=Yes\n"
    "[SMPP - C]\nSMSCCharset=Roman8\nGSMPackReceive=Yes\nNullRemap=7F\n"
    "[SMPP - acme]\nSMSCCharset=iso-8859-1\n"
    "[SMPPOptions]\ntext=1401,String,10\nword=1402,Integer,2\nhex=1403,HexString,4\n"
    "free=1404,Cstring,0\n";
constexpr const char* kLinks[] = {"", "SMPP - A", "SMPP - B", "SMPP - C"};
constexpr uint32_t kCommands[] = {kDeliverSm, kDataSm, kSubmitSm, kDataSm};

int gResult = 0;
bool gReturnId = false;

void CheckText(const char* text, size_t most) {
  if (text == nullptr || std::strlen(text) > most) abort();
}

int ClientCallback(const char* connection, const char* sender, const char* recipient, int, int,
                   const char* header, const char* data, uint32_t flags, int binary,
                   const char* messageId, char* extras) {
  CheckText(connection, 1000);
  CheckText(sender, 151);
  CheckText(recipient, 151);
  CheckText(header, 498);
  if (std::strlen(header) % 2 != 0) abort();
  CheckText(data, 8191);
  CheckText(messageId, 149);
  CheckText(extras, 249);
  if (flags & ~0x7Fu || (binary != 0 && binary != 1)) abort();
  if (gReturnId) std::memcpy(extras, "SMSCMsgId=", 10);  // the rest is the old extras
  return gResult;
}

int ServerCallback(const char* clientAddress, const char* account, const char* sender,
                   const char* recipient, int protocolId, int dataCoding, const char* header,
                   const char* data, uint32_t flags, int binary, const char* receiptedId,
                   char* messageId, const char* extras) {
  CheckText(clientAddress, 100);
  CheckText(account, 100);
  CheckText(extras, 249);
  char copy[250];
  std::strcpy(copy, extras);
  ClientCallback("", sender, recipient, protocolId, dataCoding, header, data, flags, binary,
                 receiptedId, copy);
  std::memset(messageId, 'M', 151);
  messageId[151] = '\0';
  return gResult;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = [] {
    UseFuzzHome(kSettings);
    SMSCMessageIdAdd("SMPP - A", "ABC", "Q-17", "alice", "+123", "+456");
    SMPPSetReceiveMessageCallback(ClientCallback);
    SMPPServerSetReceiveMessageCallback(ServerCallback);
    return true;
  }();
  (void)ready;
  if (size == 0) return 0;
  const uint8_t choice = data[0];
  const size_t body = size - 1 < kMaxReceivedPduLength - kPduHeaderLength
                          ? size - 1
                          : kMaxReceivedPduLength - kPduHeaderLength;

  // Exactly as long as the PDU, so that the sanitizer sees any read past it.
  std::vector<uint8_t> pdu(kPduHeaderLength + body);
  WriteBigEndian32(pdu.data(), static_cast<uint32_t>(pdu.size()));
  WriteBigEndian32(pdu.data() + 4, kCommands[choice & 3]);
  WriteBigEndian32(pdu.data() + 12, 1);
  std::memcpy(pdu.data() + kPduHeaderLength, data + 1, body);
  gResult = (choice & 0x10) != 0 ? 1 : 0;
  gReturnId = (choice & 0x20) != 0;

  const uint32_t status = CheckReceivedPdu(pdu.data(), pdu.size());
  if (status != 0 && status != 0x01 && status != 0x02 && status != 0x0A && status != 0x0B &&
      status != 0xC0)
    abort();
  if ((choice & 3) < 2) {
    char messageId[101];
    std::memset(messageId, 'x', sizeof messageId);
    DecodeDeliverSm(kLinks[(choice >> 2) & 3], pdu.data(), pdu.size(), messageId);
    if (std::memchr(messageId, 0, sizeof messageId) == nullptr) abort();
  } else {
    char messageId[152];
    DecodeSubmitSm(pdu.data(), pdu.size(), "10.0.0.1", (choice & 4) != 0 ? "acme" : "", messageId);
    if (std::strlen(messageId) != 151) abort();
  }
  return 0;
}

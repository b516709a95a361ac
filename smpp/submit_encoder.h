// One message segment of the gateway (addresses, protocol id, data coding,
// user data header, text or octets, flags) as one submit_sm or data_sm PDU:
// the choice of PDU form, address types, receipt request, data coding,
// character set and packing, where the user data goes, the optional
// parameters the message or the link asks for.  SMPPSubmitMessage (the
// export) sends it and waits; the windowed submit sends the same PDU
// without waiting.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// What the caller asked for, as the export's arguments carry it.
struct SubmitRequest {
  const char* section = nullptr;  // null or "": [SMPP]
  const char* sender = "";
  const char* recipient = "";
  int protocolId = 0;
  int dataCoding = 0;
  const char* userDataHeader = "";  // hex including its length octet
  const char* data = "";            // UTF-8 text, or hex octets when binary
  uint32_t flags = 0;
  int binary = 0;
  const char* receiptedMessageId = "";  // of an acknowledgement (flag 0x04)
  const char* extras = nullptr;         // SmppExtraParms text
};

// What the encoder decided besides the bytes, for the caller after the
// response arrives.
struct EncodedSubmit {
  std::vector<uint8_t> pdu;      // the whole PDU, command_length set
  int registeredDelivery = 0;
  std::string localUser;         // the extras' "LocalUser="
};

// Builds the PDU with `sequence`.  Result 0, or the SMPP command_status
// that an SMSC would answer for a request the encoder refuses (a field over
// its protocol limit: 0x0A source, 0x0B destination, 0x15 service type,
// 0xC2 parameter length, 0x01 message length), with the reason in the trace;
// nothing is to be sent then.
int BuildSubmitPdu(const SubmitRequest& request, uint32_t sequence, EncodedSubmit& out);

// "2D" -> "000002000000000R", "5H", "30M"; "" for anything else.
std::string FormatSmppValidityPeriod(const char* text);
// The link's next user_message_reference, from its counter file
// "SMPPData/<connection>/UMSGREF.DAT" in the private data directory; 0 at
// first use and when the file cannot be opened.
uint16_t NextUserMessageReference(const char* section);

// 1 when every character is a decimal digit (also for "").
int IsDigitsOnly(const char* text);
// The position of the first occurrence of `pattern` ignoring case, or -1.
long FindNoCase(const char* text, const char* pattern);

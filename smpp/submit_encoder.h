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

// Refusals of the encoder that smpp/pdu.h does not name: ESME_RSUBMITFAIL
// for a header or data text that is not hexadecimal, ESME_RINVEXPIRY for a
// validity text over 16 characters.
inline constexpr uint32_t kStatusSubmitFailed = 0x45;
inline constexpr uint32_t kStatusInvalidExpiry = 0x62;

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
  // The windowed submit's reading of the same request: the data coding
  // remap of message classes always applies (RemapMessageClassDCS is not
  // read), the extras' "Validity=" counts up to 499 characters, and a
  // DefaultSMPPOptions item gives way only to an "SMPPOption_" item of
  // the same name.
  bool windowed = false;
  // The server side's deliver_sm to a bound client: the same encoding with
  // every setting from [SMPP], no data_sm form, no link defaults (priority,
  // default options, message reference, callback number), esm_class 0x04
  // for a receipt, "WAP" as an empty service type.  Text that does not fit
  // short_message goes in message_payload, as for a submit.
  bool deliver = false;
};

// The request of the submit and deliver exports' arguments (null texts
// read as empty); the texts are the caller's and must outlive it.
SubmitRequest MakeSubmitRequest(const char* section, const char* sender, const char* recipient,
                                int protocolId, int dataCoding, const char* userDataHeader,
                                const char* data, uint32_t flags, int binary,
                                const char* receiptedMessageId, const char* extras);

// What the encoder decided besides the bytes, for the caller after the
// response arrives.
struct EncodedSubmit {
  std::vector<uint8_t> pdu;  // the whole PDU, command_length set
  int registeredDelivery = 0;
  std::string localUser;  // the extras' "LocalUser="
  std::string refusal;    // why the request was refused, for the trace
};

// Builds the PDU with `sequence`.  Result 0, or the SMPP command_status
// that an SMSC would answer for a request the encoder refuses (a field over
// its protocol limit: 0x0A source, 0x0B destination, 0x15 service type,
// 0x62 validity, 0xC2 an optional parameter's value, 0x01 a PDU over 8192
// octets; 0x45 a user data header or binary data that is not whole
// hexadecimal octets), with the reason in `out.refusal`; nothing is to be
// sent then and `out.pdu` is empty.  The request's texts are only read.
int BuildSubmitPdu(const SubmitRequest& request, uint32_t sequence, EncodedSubmit& out);

// "2D" -> "000002000000000R", "5H", "30M"; "" for anything else.  A number
// over 99 is carried into the larger units ("120H" is 5 days), and a period
// past 99 days 23:59 is cut to that, so the text is always 16 characters.
std::string FormatSmppValidityPeriod(const char* text);
// The link's next user_message_reference, from its counter file
// "SMPPData/<connection>/UMSGREF.DAT" in the private data directory; 0 at
// first use and when the file cannot be opened.  A section "name#2:port"
// (a second instance of a link) shares the counter of "name:port".
uint16_t NextUserMessageReference(const char* section);

// 1 when every character is a decimal digit (also for "").
int IsDigitsOnly(const char* text);
// The position of the first occurrence of `pattern` ignoring case, or -1.
long FindNoCase(const char* text, const char* pattern);

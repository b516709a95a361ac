// Every short message that reaches the library from outside passes through
// here: a deliver_sm or data_sm an SMSC sends on a link (DecodeDeliverSm)
// and a submit_sm or data_sm a client bound to the gateway's SMPP server
// sends (DecodeSubmitSm).  Both turn the PDU into the gateway's message
// (sender, recipient, protocol id, data coding, user data header as hex,
// the text as UTF-8 or the octets as hex, the message flags, a message id
// and the extras text) and hand it to the callback the gateway registered.
// The client side also recognises delivery receipts in their three forms
// and resolves the SMSC's message id to the gateway's own through Halden's
// message-id store.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/base/library_binding.h"

// Message flags, as they travel between the library, the links and the
// queue files.
inline constexpr uint32_t kFlagReplyPath = 0x01;
inline constexpr uint32_t kFlagReceiptRequested = 0x02;
inline constexpr uint32_t kFlagIsReceipt = 0x04;
inline constexpr uint32_t kFlagDelivered = 0x08;
inline constexpr uint32_t kFlagEnRoute = 0x10;
inline constexpr uint32_t kFlagFailed = 0x20;
inline constexpr uint32_t kFlagFailureReceiptRequested = 0x40;

// The registered callbacks (null while none is).
SmppReceiveCallback CurrentReceiveCallback();
SmppServerReceiveCallback CurrentServerReceiveCallback();
SmppActivityCallback CurrentActivityCallback();

// Decodes a deliver_sm or data_sm of the link `section` (`length` bytes,
// the whole PDU; nothing past command_length is read) and calls the receive
// callback.  Every field is cut to the room the callback's texts have
// (addresses 151, data 8191, extras 249 characters).  `messageId` (room for 101
// bytes, may be null) gets the id the callback returned as "SMSCMsgId=" in
// the extras.  Result the callback's result; 0 without a callback.
int DecodeDeliverSm(const char* section, const uint8_t* pdu, size_t length, char* messageId);
// Decodes a submit_sm or data_sm of a bound client and calls the server
// receive callback.  `messageId` has room for 151 characters.  Result the
// command_status to answer with; a text in the GSM alphabet (data_coding 0
// read as GSM) holding octets of 0x80 and above is refused with 0x104
// (ESME_RINVDCS) without calling the callback.
int DecodeSubmitSm(const uint8_t* pdu, size_t length, const char* clientAddress,
                   const char* account, char* messageId);

// 0 when a received deliver_sm, data_sm or submit_sm can be decoded, else
// the command_status to refuse it with:
//   0x02 (ESME_RINVCMDLEN) command_length is not the length given, or a
//        mandatory field is missing or its text has no NUL inside the PDU;
//   0x0A (ESME_RINVSRCADR), 0x0B (ESME_RINVDSTADR) an address of more than
//        150 characters (a cut address would name someone else);
//   0xC0 (ESME_RINVOPTPARSTREAM) an optional parameter announces more
//        octets than the PDU holds;
//   0x01 (ESME_RINVMSGLEN) a user data header (esm_class 0x40) claims more
//        octets than the message holds, or more than 249;
//   0x03 (ESME_RINVCMDID) any other command.
// What the decoders take leniently is not refused: a NUL octet between the
// short message and the optional parameters, an sm_length beyond the end
// (the message is what the PDU holds), a service_type longer than 99.
uint32_t CheckReceivedPdu(const uint8_t* pdu, size_t length);

// CheckReceivedPdu's answer for a bound client's submit_sm or data_sm, held
// to SMPP's rules beyond what decoding needs.  0 when it can be taken,
// else CheckReceivedPdu's refusal, or:
//   0x01 for an sm_length beyond the PDU's end, or UCS-2 (data_coding 8)
//        of an odd number of octets after the header;
//   0x0B for an empty destination or one with a control character;
//   0x61 (ESME_RINVSCHED) for a schedule_delivery_time not in SMPP's form;
//   0x43 (ESME_RINVESMCLASS) for a user data header with an element running
//        past its end, or a concatenation element of total or part 0 or a
//        part beyond the total.
uint32_t CheckClientSubmission(const uint8_t* pdu, size_t length);

// The server side's reading of an SMPP relative validity period
// ("000001000000000R" -> "1D", "000000120000000R" -> "12H",
// "000000003000000R" -> "30M"; "" for an absolute time or none).  Years and
// months count as 365 and 30 days added to the days ("000100000000000R" ->
// "30D"); hours and minutes count only when there are no days.
std::string ParseSmppValidityPeriod(const char* smppTime);

// The Telstra and Roman8 maps of 7-bit text, in place.
void GsmToTelstra(uint8_t* octets, size_t count);
void TelstraToGsm(uint8_t* octets, size_t count);
void GsmToRoman8(uint8_t* octets, size_t count);
void Roman8ToGsm(uint8_t* octets, size_t count);

int IsNotGsmAlphabetDcs(int dcs);
// Lowers `*count` while the last septet is 0x00.
void TrimTrailingZeroSeptets(const char* septets, int* count);

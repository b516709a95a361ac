// SMPP PDUs as bytes: the limits of the protocol (its command ids are
// kerrin.h's), a writer that builds a PDU and refuses any field longer than
// SMPP allows, and a reader that walks a received PDU and never reads past
// its end.
//
// A PDU is a 16-byte header of four big-endian 32-bit words
// (command_length, command_id, command_status, sequence_number) and a body
// of mandatory fields (C-octet strings ended by NUL, single octets) followed
// by optional parameters (16-bit tag, 16-bit length, value).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "smpp/kerrin.h"  // the command ids

// --- Command status values the library itself sends or chooses ---------------------

inline constexpr uint32_t kStatusOk = 0x00;
inline constexpr uint32_t kStatusInvalidMessageLength = 0x01;  // ESME_RINVMSGLEN
inline constexpr uint32_t kStatusInvalidCommandLength = 0x02;  // ESME_RINVCMDLEN
inline constexpr uint32_t kStatusInvalidCommandId = 0x03;      // ESME_RINVCMDID
inline constexpr uint32_t kStatusIncorrectBindStatus = 0x04;   // ESME_RINVBNDSTS
inline constexpr uint32_t kStatusAlreadyBound = 0x05;          // ESME_RALYBND
inline constexpr uint32_t kStatusSystemError = 0x08;           // ESME_RSYSERR
inline constexpr uint32_t kStatusInvalidSourceAddress = 0x0A;  // ESME_RINVSRCADR
inline constexpr uint32_t kStatusInvalidDestAddress = 0x0B;    // ESME_RINVDSTADR
inline constexpr uint32_t kStatusInvalidServiceType = 0x15;    // ESME_RINVSERTYP
inline constexpr uint32_t kStatusInvalidEsmClass = 0x43;       // ESME_RINVESMCLASS
inline constexpr uint32_t kStatusInvalidScheduleTime = 0x61;   // ESME_RINVSCHED
// SMPP 5.0's status for a data_coding that does not fit the message.
inline constexpr uint32_t kStatusInvalidDataCoding = 0x104;      // ESME_RINVDCS
inline constexpr uint32_t kStatusInvalidOptionalStream = 0xC0;   // ESME_RINVOPTPARSTREAM
inline constexpr uint32_t kStatusInvalidParameterLength = 0xC2;  // ESME_RINVPARLEN
// A delivery the gateway could not take now (its receive callback returned
// 0): the SMSC keeps it and sends it again.
inline constexpr uint32_t kStatusReceiverTemporaryError = 0x64;  // ESME_RX_T_APPN

// --- Limits -----------------------------------------------------------------------

inline constexpr size_t kPduHeaderLength = 16;
// The longest PDU the reader takes: room for a message_payload of the
// 65,535 octets its length field allows, with the mandatory fields and a
// few more options.  A longer PDU is read past and refused with
// generic_nack ESME_RINVCMDLEN; the connection stays up.
inline constexpr size_t kMaxReceivedPduLength = 0x10000 + 0x400;
// The longest PDU the submit encoders build.
inline constexpr size_t kMaxSentPduLength = 8192;

// Longest texts of the C-octet string fields, without their NUL.
inline constexpr size_t kMaxSystemIdLength = 15;
inline constexpr size_t kMaxPasswordLength = 8;
inline constexpr size_t kMaxSystemTypeLength = 12;
inline constexpr size_t kMaxAddressRangeLength = 40;
inline constexpr size_t kMaxServiceTypeLength = 5;
inline constexpr size_t kMaxAddressLength = 20;        // source_addr, destination_addr of submit_sm
inline constexpr size_t kMaxDataSmAddressLength = 64;  // the same fields of data_sm
inline constexpr size_t kMaxTimeLength = 16;           // schedule_delivery_time, validity_period
inline constexpr size_t kMaxMessageIdLength = 64;      // message_id of a response
inline constexpr size_t kMaxShortMessageLength = 254;  // short_message
inline constexpr size_t kMaxTlvValueLength = 0xFFFF;

// --- Optional parameter tags used by the library -------------------------------------

inline constexpr uint16_t kTagReceiptedMessageId = 0x001E;
inline constexpr uint16_t kTagUserMessageReference = 0x0204;
inline constexpr uint16_t kTagSourcePort = 0x020A;
inline constexpr uint16_t kTagDestinationPort = 0x020B;
inline constexpr uint16_t kTagSarMsgRefNum = 0x020C;
inline constexpr uint16_t kTagSarTotalSegments = 0x020E;
inline constexpr uint16_t kTagSarSegmentSeqnum = 0x020F;
inline constexpr uint16_t kTagCallbackNum = 0x0381;
inline constexpr uint16_t kTagMessagePayload = 0x0424;
inline constexpr uint16_t kTagMessageState = 0x0427;

// --- Header ------------------------------------------------------------------------

struct PduHeader {
  uint32_t commandLength = 0;
  uint32_t commandId = 0;
  uint32_t commandStatus = 0;
  uint32_t sequenceNumber = 0;
};

uint32_t ReadBigEndian32(const uint8_t* bytes);
uint16_t ReadBigEndian16(const uint8_t* bytes);
void WriteBigEndian32(uint8_t* bytes, uint32_t value);
// The header of the first 16 bytes (the caller checks there are 16).
PduHeader ReadPduHeader(const uint8_t* bytes);
// A 16-byte PDU without body (enquire_link, unbind, generic_nack, ...).
std::vector<uint8_t> BuildHeaderOnlyPdu(uint32_t commandId, uint32_t status, uint32_t sequence);
// A response carrying one message_id C-octet string (submit_sm_resp,
// deliver_sm_resp, data_sm_resp): 17 bytes plus the id.
std::vector<uint8_t> BuildMessageIdResponse(uint32_t commandId, uint32_t status, uint32_t sequence,
                                            std::string_view messageId);

// --- Writer ------------------------------------------------------------------------

// Builds one PDU.  Every Add checks its field's limit; the first field that
// does not fit marks the writer failed (`failedField` names it) and later
// Adds do nothing, so a caller checks once at the end.  Finish writes
// command_length.
class PduWriter {
 public:
  PduWriter(uint32_t commandId, uint32_t status, uint32_t sequence,
            size_t maxLength = kMaxSentPduLength);

  // A C-octet string of at most `maxLength` characters plus its NUL; a text
  // with a NUL inside, or longer, fails.
  void AddCString(std::string_view text, size_t maxLength, const char* field);
  void AddByte(uint8_t value);
  void AddBytes(const uint8_t* bytes, size_t count, const char* field);
  // An optional parameter; values longer than 65535 octets fail.
  void AddTlv(uint16_t tag, const uint8_t* value, size_t length, const char* field);
  void AddTlvByte(uint16_t tag, uint8_t value);
  void AddTlv16(uint16_t tag, uint16_t value);

  bool ok() const { return failedField_ == nullptr; }
  const char* failedField() const { return failedField_; }
  size_t size() const { return bytes_.size(); }
  // The finished PDU; empty when a field failed.
  std::vector<uint8_t> Finish();

 private:
  bool Room(size_t count, const char* field);
  std::vector<uint8_t> bytes_;
  size_t maxLength_;
  const char* failedField_ = nullptr;
};

// --- Reader ------------------------------------------------------------------------

// Walks the body of a received PDU.  A field that would start at or after
// the end is not read: it keeps its default (empty text, 0) and the reader
// stays at the end.  A C-octet string longer than its limit is cut to the
// limit, and the reader still moves past its NUL (or to the end when none).
// `truncated()` tells whether any field was cut or missing.
class PduReader {
 public:
  // `bytes` and `length` span the whole PDU (header included); reading
  // starts after the header.
  PduReader(const uint8_t* bytes, size_t length);

  std::string CString(size_t maxLength);
  uint8_t Byte();
  // Up to `count` octets, fewer at the end of the PDU.
  std::string_view Bytes(size_t count);
  void Skip(size_t count);

  size_t position() const { return position_; }
  void set_position(size_t position) { position_ = position < length_ ? position : length_; }
  size_t remaining() const { return length_ - position_; }
  bool truncated() const { return truncated_; }
  const uint8_t* data() const { return bytes_; }
  size_t length() const { return length_; }

 private:
  const uint8_t* bytes_;
  size_t length_;
  size_t position_;
  bool truncated_ = false;
};

// One optional parameter of a walk.
struct Tlv {
  uint16_t tag = 0;
  uint16_t length = 0;  // as announced
  const uint8_t* value = nullptr;
  size_t available = 0;  // octets of the value inside the PDU (less than length when cut)
};

// Walks optional parameters from `start` to the end of the PDU: entries go
// on while more than 4 octets remain.  Each call of Next gives one entry;
// false at the end.
class TlvWalker {
 public:
  TlvWalker(const uint8_t* bytes, size_t length, size_t start);
  bool Next(Tlv& tlv);
  // True when an entry announced more octets than the PDU holds.
  bool malformed() const { return malformed_; }

 private:
  const uint8_t* bytes_;
  size_t length_;
  size_t position_;
  bool malformed_ = false;
};

// Upper-case hexadecimal of octets, "%02X" each.
std::string HexOctets(const uint8_t* bytes, size_t count);

// PDU bytes: big-endian words, the bounded writer and the bounded reader.
#include "smpp/pdu.h"

#include <cstring>

#include "core/base/text_utils.h"

// Turns SMPP PDUs into bytes and back. PduWriter reserves the 16 header bytes first, appends body
// fields in call order, and gets its command_length only in Finish. A failed field is remembered
// and blocks what follows, so callers test the result once. PduReader and TlvWalker move a
// position over a buffer they don't own, which must outlive them. That position stays at or below
// the length, and cut input sets a flag instead of stopping the walk.
uint32_t ReadBigEndian32(const uint8_t* bytes) {
  // Each byte is widened before its shift, because a plain byte promotes to signed int and 0x80 <<
  // 24 would not fit there.
  return (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) | (uint32_t{bytes[2]} << 8) |
         uint32_t{bytes[3]};
}

uint16_t ReadBigEndian16(const uint8_t* bytes) {
  return static_cast<uint16_t>((bytes[0] << 8) | bytes[1]);
}

void WriteBigEndian32(uint8_t* bytes, uint32_t value) {
  bytes[0] = static_cast<uint8_t>(value >> 24);
  bytes[1] = static_cast<uint8_t>(value >> 16);
  bytes[2] = static_cast<uint8_t>(value >> 8);
  bytes[3] = static_cast<uint8_t>(value);
}

PduHeader ReadPduHeader(const uint8_t* bytes) {
  return PduHeader{ReadBigEndian32(bytes), ReadBigEndian32(bytes + 4), ReadBigEndian32(bytes + 8),
                   ReadBigEndian32(bytes + 12)};
}

std::vector<uint8_t> BuildHeaderOnlyPdu(uint32_t commandId, uint32_t status, uint32_t sequence) {
  std::vector<uint8_t> pdu(kPduHeaderLength);
  WriteBigEndian32(pdu.data(), kPduHeaderLength);
  WriteBigEndian32(pdu.data() + 4, commandId);
  WriteBigEndian32(pdu.data() + 8, status);
  WriteBigEndian32(pdu.data() + 12, sequence);
  return pdu;
}

std::vector<uint8_t> BuildMessageIdResponse(uint32_t commandId, uint32_t status, uint32_t sequence,
                                            std::string_view messageId) {
  PduWriter writer(commandId, status, sequence);
  // An id the gateway hands back is bounded by its own buffers; the cut
  // keeps a response well-formed whatever a callback wrote.
  writer.AddCString(messageId.substr(0, kMaxMessageIdLength), kMaxMessageIdLength, "message_id");
  return writer.Finish();
}

// --- Writer ------------------------------------------------------------------------

PduWriter::PduWriter(uint32_t commandId, uint32_t status, uint32_t sequence, size_t maxLength)
    : maxLength_(maxLength) {
  bytes_.reserve(256);
  // The resize zero-fills the header, and its first word stays 0 until Finish knows the total
  // size.
  bytes_.resize(kPduHeaderLength);
  WriteBigEndian32(bytes_.data() + 4, commandId);
  WriteBigEndian32(bytes_.data() + 8, status);
  WriteBigEndian32(bytes_.data() + 12, sequence);
}

bool PduWriter::Room(size_t count, const char* field) {
  if (failedField_ != nullptr) return false;
  // The header counts towards the limit: with 8192 allowed and 8190 bytes held, 2 more fit and 3
  // fail.
  if (bytes_.size() + count > maxLength_) {
    failedField_ = field;
    return false;
  }
  return true;
}

void PduWriter::AddCString(std::string_view text, size_t maxLength, const char* field) {
  if (failedField_ != nullptr) return;
  // An embedded NUL would end the field early at the receiver, which would read the rest as the
  // following fields.
  if (text.size() > maxLength || text.find('\0') != std::string_view::npos) {
    failedField_ = field;
    return;
  }
  // Text and NUL are checked together, so a field is never left half written.
  if (!Room(text.size() + 1, field)) return;
  bytes_.insert(bytes_.end(), text.begin(), text.end());
  bytes_.push_back(0);
}

void PduWriter::AddByte(uint8_t value) {
  if (Room(1, "octet")) bytes_.push_back(value);
}

void PduWriter::AddBytes(const uint8_t* bytes, size_t count, const char* field) {
  if (count == 0 || !Room(count, field)) return;
  bytes_.insert(bytes_.end(), bytes, bytes + count);
}

void PduWriter::AddTlv(uint16_t tag, const uint8_t* value, size_t length, const char* field) {
  if (failedField_ != nullptr) return;
  // The length field has 16 bits, so 65536 would be sent as 0.
  if (length > kMaxTlvValueLength) {
    failedField_ = field;
    return;
  }
  if (!Room(4 + length, field)) return;
  // Tag 0x0204 with a 2-octet value gives 02 04 00 02 ahead of the value.
  const uint8_t head[4] = {static_cast<uint8_t>(tag >> 8), static_cast<uint8_t>(tag),
                           static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)};
  bytes_.insert(bytes_.end(), head, head + 4);
  if (length != 0) bytes_.insert(bytes_.end(), value, value + length);
}

void PduWriter::AddTlvByte(uint16_t tag, uint8_t value) {
  AddTlv(tag, &value, 1, "optional parameter");
}

void PduWriter::AddTlv16(uint16_t tag, uint16_t value) {
  const uint8_t bytes[2] = {static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
  AddTlv(tag, bytes, 2, "optional parameter");
}

std::vector<uint8_t> PduWriter::Finish() {
  if (failedField_ != nullptr) return {};
  // The size is written afresh on each call, and the caller receives a copy of the buffer.
  WriteBigEndian32(bytes_.data(), static_cast<uint32_t>(bytes_.size()));
  return bytes_;
}

// --- Reader ------------------------------------------------------------------------

PduReader::PduReader(const uint8_t* bytes, size_t length)
    : bytes_(bytes),
      length_(length),
      position_(length < kPduHeaderLength ? length : kPduHeaderLength) {}

std::string PduReader::CString(size_t maxLength) {
  if (position_ >= length_) {
    truncated_ = true;
    return {};
  }
  const uint8_t* start = bytes_ + position_;
  const size_t left = length_ - position_;
  const void* nul = std::memchr(start, 0, left);
  size_t size = nul != nullptr ? static_cast<const uint8_t*>(nul) - start : left;
  // The position moves by the full text before the cut below, so the next field stays aligned:
  // "ABCDEF" plus NUL with a limit of 4 returns "ABCD" but advances 7.
  position_ += nul != nullptr ? size + 1 : left;
  if (nul == nullptr) truncated_ = true;
  if (size > maxLength) {
    size = maxLength;
    truncated_ = true;
  }
  return std::string(reinterpret_cast<const char*>(start), size);
}

uint8_t PduReader::Byte() {
  if (position_ >= length_) {
    truncated_ = true;
    return 0;
  }
  return bytes_[position_++];
}

std::string_view PduReader::Bytes(size_t count) {
  const size_t left = length_ - position_;
  if (count > left) {
    truncated_ = true;
    count = left;
  }
  // The view points into the PDU itself and is valid only as long as that buffer.
  std::string_view view(reinterpret_cast<const char*>(bytes_ + position_), count);
  position_ += count;
  return view;
}

void PduReader::Skip(size_t count) {
  Bytes(count);
}

TlvWalker::TlvWalker(const uint8_t* bytes, size_t length, size_t start)
    : bytes_(bytes), length_(length), position_(start < length ? start : length) {}

bool TlvWalker::Next(Tlv& tlv) {
  // At the end `tlv` keeps the previous entry's values, so use it only after true.
  if (length_ - position_ <= 4) return false;
  tlv.tag = ReadBigEndian16(bytes_ + position_);
  tlv.length = ReadBigEndian16(bytes_ + position_ + 2);
  position_ += 4;
  tlv.value = bytes_ + position_;
  const size_t left = length_ - position_;
  // With 10 octets announced and 6 left, available is 6, the walk is marked malformed, and the
  // next call returns false.
  tlv.available = tlv.length <= left ? tlv.length : left;
  if (tlv.length > left) malformed_ = true;
  position_ += tlv.available;
  return true;
}

std::string HexOctets(const uint8_t* bytes, size_t count) {
  return HexOctetsText(std::string_view(reinterpret_cast<const char*>(bytes), count));
}

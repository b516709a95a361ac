// The CIMD2 packet codec: encoding with the checksum, the frame reader of a
// connection and the decoder of one frame.  Every length is checked where
// the bytes are read; nothing here trusts a peer.
#include "outside/fenwick/cimd_packet.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "core/base/text_utils.h"

// Converts CIMD2 packets to and from their bytes on the wire. Received bytes enter
// CimdFrameReader::Feed, which cuts them into frames; Next hands these out in order of arrival,
// and DecodeCimdFrame turns one into a CimdPacket that Find, Text and Number read.
// EncodeCimdPacket goes the other way and shares CimdChecksum with the decoder. The reader holds
// the state of one connection without a lock, so its calls must not overlap. A pointer from Find
// is good only until the parameters change.
const std::string* CimdPacket::Find(int code) const {
  for (const auto& [c, value] : parameters)
    if (c == code) return &value;
  return nullptr;
}

std::string CimdPacket::Text(int code) const {
  const std::string* value = Find(code);
  return value != nullptr ? *value : std::string();
}

int CimdPacket::Number(int code, int fallback) const {
  const std::string* value = Find(code);
  // Nine digits at most, since 999999999 still fits an int and a tenth digit could overflow it.
  if (value == nullptr || value->empty() || value->size() > 9) return fallback;
  int n = 0;
  for (char c : *value) {
    if (c < '0' || c > '9') return fallback;
    n = n * 10 + (c - '0');
  }
  return n;
}

uint8_t CimdChecksum(std::string_view bytes) {
  unsigned sum = 0;
  for (char c : bytes) sum += static_cast<unsigned char>(c);
  return static_cast<uint8_t>(sum & 0xFF);
}

std::string EncodeCimdPacket(const CimdPacket& packet) {
  char head[16];
  std::snprintf(head, sizeof head, "%c%02d:%03d%c", kStx, packet.operation % 100,
                packet.number % 1000, kTab);
  std::string out = head;
  for (const auto& [code, value] : packet.parameters) {
    char name[8];
    std::snprintf(name, sizeof name, "%03d:", code % 1000);
    out += name;
    out += value;
    out += kTab;
  }
  char tail[4];
  // The checksum is taken before the tail is appended, while the text still ends in a TAB, so it
  // covers exactly STX through the last TAB. A sum of 266 leaves 10 and is written "0A".
  std::snprintf(tail, sizeof tail, "%02X%c", CimdChecksum(out), kEtx);
  out += tail;
  return out;
}

namespace {

constexpr size_t kMaxQueuedFrames = 256;

bool Digits(std::string_view text, size_t count) {
  if (text.size() < count) return false;
  for (size_t i = 0; i < count; ++i)
    if (text[i] < '0' || text[i] > '9') return false;
  return true;
}

// Checks nothing itself: Digits must have accepted the same text and count first.
int ReadNumber(std::string_view text, size_t count) {
  int n = 0;
  for (size_t i = 0; i < count; ++i) n = n * 10 + (text[i] - '0');
  return n;
}

// Works on the result so far, so a failure found after the header still carries the operation and
// number.
CimdDecodeResult Bad(CimdDecodeResult result, CimdDecodeStatus status, const char* problem) {
  result.status = status;
  result.problem = problem;
  return result;
}

}  // namespace

CimdDecodeResult DecodeCimdFrame(std::string_view frame) {
  CimdDecodeResult result;
  if (frame.size() < 2 || frame.front() != kStx || frame.back() != kEtx)
    return Bad(std::move(result), CimdDecodeStatus::kBadSyntax, "not a frame");
  if (frame.size() > kMaxPacketBytes)
    return Bad(std::move(result), CimdDecodeStatus::kBadSyntax, "frame too long");
  const std::string_view body = frame.substr(1, frame.size() - 2);
  // "OO:NNN" TAB
  if (body.size() < 7 || !Digits(body, 2) || body[2] != ':' || !Digits(body.substr(3), 3) ||
      body[6] != kTab)
    return Bad(std::move(result), CimdDecodeStatus::kBadSyntax, "bad header");
  result.packet.operation = ReadNumber(body, 2);
  result.packet.number = ReadNumber(body.substr(3), 3);
  result.headerRead = true;
  if (result.packet.number > 255)
    return Bad(std::move(result), CimdDecodeStatus::kBadSyntax, "packet number above 255");

  // Everything after the last TAB is the checksum (or nothing).
  const size_t lastTab = body.rfind(kTab);
  const std::string_view checksum = body.substr(lastTab + 1);
  // The header check found a TAB at 6, so lastTab is at least 6 and the length cannot wrap. For
  // "03:007", TAB, "021:123", TAB, "5A" lastTab is 14 and the fields are the 8 bytes from 7 on,
  // closing TAB included.
  std::string_view fields = body.substr(7, lastTab + 1 - 7);
  if (!checksum.empty()) {
    std::vector<uint8_t> given;
    if (checksum.size() != 2 || DecodeHexOctets(checksum, given) != 2)
      return Bad(std::move(result), CimdDecodeStatus::kBadSyntax, "bad checksum field");
    // One byte more for the STX that body lacks and one for the TAB itself: 16 bytes when lastTab
    // is 14.
    const uint8_t expected = CimdChecksum(frame.substr(0, 1 + lastTab + 1));
    if (expected != given[0])
      return Bad(std::move(result), CimdDecodeStatus::kBadChecksum, "checksum mismatch");
  }

  while (!fields.empty()) {
    const size_t end = fields.find(kTab);  // there is one: fields end with a TAB
    const std::string_view field = fields.substr(0, end);
    fields.remove_prefix(end + 1);
    if (field.size() < 4 || !Digits(field, 3) || field[3] != ':')
      return Bad(std::move(result), CimdDecodeStatus::kBadSyntax, "bad parameter");
    const std::string_view value = field.substr(4);
    if (value.size() > kMaxParameterValue)
      return Bad(std::move(result), CimdDecodeStatus::kBadSyntax, "parameter too long");
    if (value.find(kStx) != std::string_view::npos)
      return Bad(std::move(result), CimdDecodeStatus::kBadSyntax, "STX inside a parameter");
    // Tested before adding, so the list stops at kMaxParameters entries.
    if (result.packet.parameters.size() >= kMaxParameters)
      return Bad(std::move(result), CimdDecodeStatus::kBadSyntax, "too many parameters");
    result.packet.Add(ReadNumber(field, 3), std::string(value));
  }
  result.status = CimdDecodeStatus::kOk;
  return result;
}

void CimdFrameReader::Feed(std::string_view bytes) {
  for (char c : bytes) {
    if (c == kStx) {
      // A new start cuts short whatever frame was open.
      discarded_ += pending_.size();
      pending_.assign(1, c);
      continue;
    }
    if (pending_.empty()) {
      ++discarded_;
      continue;
    }
    // The byte is added before the tests and ETX is tested first, so a frame whose ETX is byte
    // 4096 is still accepted, matching the decoder's limit.
    pending_ += c;
    if (c == kEtx) {
      // A flood of tiny frames in one read is bounded too.
      if (complete_.size() < kMaxQueuedFrames)
        complete_.push_back(std::move(pending_));
      else
        discarded_ += pending_.size();
      // A moved-from string has no promised content; clearing it makes the reader wait for the
      // next STX.
      pending_.clear();
    } else if (pending_.size() >= kMaxPacketBytes) {
      discarded_ += pending_.size();
      pending_.clear();
    }
  }
}

bool CimdFrameReader::Next(std::string& frame) {
  if (complete_.empty()) return false;
  frame = std::move(complete_.front());
  complete_.pop_front();
  return true;
}

size_t CimdFrameReader::TakeDiscarded() {
  const size_t n = discarded_;
  discarded_ = 0;
  return n;
}

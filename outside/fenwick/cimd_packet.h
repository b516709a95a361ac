// CIMD2 packets as they travel: STX, "OO:NNN" (operation and packet
// number), TAB, then "PPP:value" TAB for every parameter, the checksum as two
// upper-case hexadecimal digits, ETX.  The checksum is the sum of every byte
// from STX through the last TAB, modulo 256.  A peer may leave the checksum
// out; one that is there must be right.
//
// The reader keeps the bytes of one connection that have not made a whole
// packet yet.  It never holds more than kMaxPacketBytes: a frame that grows
// past that, or that a new STX cuts short, is given up and reading starts
// again at the next STX.  Bytes before an STX are never a packet.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

inline constexpr char kStx = '\x02';
inline constexpr char kEtx = '\x03';
inline constexpr char kTab = '\t';
// One packet from STX to ETX; the longest user data (160 characters in their
// longest "_XX_gl" form) fits with room to spare.
inline constexpr size_t kMaxPacketBytes = 4096;
inline constexpr size_t kMaxParameterValue = 1024;
inline constexpr size_t kMaxParameters = 64;

// Operation codes.  An answer is its request's code + 50.
enum CimdOperation : int {
  kCimdLogin = 1,
  kCimdLogout = 2,
  kCimdSubmit = 3,
  kCimdDeliver = 20,
  kCimdStatusReport = 23,
  kCimdAlive = 40,
  kCimdAnswerOffset = 50,
  kCimdGeneralError = 98,
  kCimdNack = 99,
};

// Parameter codes.
enum CimdParameter : int {
  kParUser = 10,
  kParPassword = 11,
  kParDestination = 21,
  kParOriginator = 23,
  kParAlphaOriginator = 27,
  kParDataCoding = 30,
  kParUserDataHeader = 32,
  kParUserData = 33,
  kParBinaryUserData = 34,
  kParProtocolId = 52,
  kParReplyPath = 55,
  kParStatusReportRequest = 56,
  kParTimeStamp = 60,
  kParStatusCode = 61,
  kParStatusErrorCode = 62,
  kParDischargeTime = 63,
  kParErrorCode = 900,
  kParErrorText = 901,
};

struct CimdPacket {
  int operation = 0;  // 0-99
  int number = 0;     // 0-255
  std::vector<std::pair<int, std::string>> parameters;

  // The first value of the parameter, or null.
  const std::string* Find(int code) const;
  std::string Text(int code) const;
  // The value as a decimal number, `fallback` when absent or not a number.
  int Number(int code, int fallback) const;
  void Add(int code, std::string value) { parameters.emplace_back(code, std::move(value)); }
};

// The packet on the wire, with its checksum.  Values must hold no STX, ETX
// or TAB (the builders of values never put them there).
std::string EncodeCimdPacket(const CimdPacket& packet);
// Sum of the bytes modulo 256.
uint8_t CimdChecksum(std::string_view bytes);

enum class CimdDecodeStatus {
  kOk,
  kBadChecksum,  // the frame reads, its checksum does not match
  kBadSyntax,    // header, a parameter or a bound is wrong
};

struct CimdDecodeResult {
  CimdDecodeStatus status = CimdDecodeStatus::kBadSyntax;
  CimdPacket packet;        // whatever could be read
  bool headerRead = false;  // operation and number are the frame's own
  std::string problem;      // what was wrong, for the log
};

// Decodes one frame from STX through ETX (both included).
CimdDecodeResult DecodeCimdFrame(std::string_view frame);

// Bytes of one connection in, whole frames out.
class CimdFrameReader {
 public:
  // Appends what arrived.
  void Feed(std::string_view bytes);
  // The next whole frame (STX through ETX) into `frame`: true.  False when
  // none is complete yet.
  bool Next(std::string& frame);
  // Bytes given up since the last call (gunk before an STX, overlong or cut
  // frames); resets the count.
  size_t TakeDiscarded();
  bool HasPartial() const { return !pending_.empty(); }

 private:
  std::deque<std::string> complete_;  // whole frames not taken yet
  std::string pending_;               // from an STX on, at most kMaxPacketBytes
  size_t discarded_ = 0;              // bytes dropped since TakeDiscarded
};

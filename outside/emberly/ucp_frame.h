// The UCP/EMI frame: STX, then "TRN/LEN/O|R/OT/", the fields each followed
// by "/", two checksum digits, ETX.  TRN is the transaction number 00-99,
// LEN the count of characters from TRN through the checksum (five digits),
// O or R tells an operation from its result, OT is the operation type, and
// the checksum is the sum of the bytes from TRN through the last "/" modulo
// 256 as two upper-case hexadecimal digits.
//
// Encoding and decoding here know nothing of sockets; every bound on a
// frame and a field is checked here, where the bytes arrive.  The codes of
// a failed decode are the error codes the protocol answers them with.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

inline constexpr char kUcpStx = 0x02;
inline constexpr char kUcpEtx = 0x03;

// The most characters between STX and ETX that a frame may have.  The
// longest frame the protocol allows in practice (a 5x operation with 640
// characters of text, 1280 hexadecimal digits) stays well inside.
inline constexpr size_t kMaxUcpFrameLength = 4096;
// The most characters of one field.
inline constexpr size_t kMaxUcpFieldLength = 1600;
// Header "TT/LLLLL/O/OT/" plus the checksum.
inline constexpr size_t kMinUcpFrameLength = 16;

// The operations this library speaks.
inline constexpr int kUcpAlert = 31;         // enquire link, both ways
inline constexpr int kUcpSubmit = 51;        // submit short message
inline constexpr int kUcpDeliver = 52;       // delivery short message, from the SMSC
inline constexpr int kUcpNotification = 53;  // delivery notification, from the SMSC
inline constexpr int kUcpSessionOpen = 60;   // session management (login)
inline constexpr int kUcpListManagement = 61;

// Error codes of the protocol that the frame layer answers with.
inline constexpr int kUcpChecksumError = 1;
inline constexpr int kUcpSyntaxError = 2;
inline constexpr int kUcpOperationNotSupported = 3;

struct UcpFrame {
  int trn = 0;      // 0-99
  char type = 'O';  // 'O' operation, 'R' result
  int ot = 0;       // 0-99
  std::vector<std::string> fields;

  bool IsOperation() const { return type == 'O'; }
  bool IsAck() const { return type == 'R' && !fields.empty() && fields[0] == "A"; }
  bool IsNack() const { return type == 'R' && !fields.empty() && fields[0] == "N"; }
  // Field `index`, empty when the frame has fewer.
  const std::string& Field(size_t index) const;
};

// The sum of the bytes modulo 256.
unsigned UcpChecksum(std::string_view text);

// The whole frame with STX and ETX.  The caller keeps every field free of
// "/", STX and ETX (UcpFieldIsSafe) and within kMaxUcpFieldLength; the
// result is empty when a field breaks that, or the frame would be longer
// than kMaxUcpFrameLength.
std::string EncodeUcpFrame(const UcpFrame& frame);

// True when the text can stand in a field: no "/", no control characters,
// at most kMaxUcpFieldLength characters.
bool UcpFieldIsSafe(std::string_view text);

// The number of fields an operation of type `ot` has (0 for operations
// this library does not know).
size_t UcpOperationFieldCount(int ot);

// Decodes the characters between STX and ETX.  Result 0, or the error code
// to answer with (checksum, syntax, operation not supported); `why` gets a
// line for the log.  The header fields of `frame` are filled as far as they
// could be read, so that a refusal can name the TRN and OT; `headerRead`
// says whether they could.
int DecodeUcpFrame(std::string_view body, UcpFrame& frame, bool* headerRead, std::string* why);

// --- Field encodings ----------------------------------------------------------

// Each octet as two upper-case hexadecimal digits (the protocol's "IRA"
// encoding of AMsg, PWD and TMsg).
std::string UcpHex(std::string_view octets);
// The octets of a hexadecimal text; false when it has an odd length or a
// character that is not a digit.
bool UcpUnhex(std::string_view hex, std::string& octets);

// An alphanumeric originator (OTOA 5039): the number of useful semi-octets
// as two hexadecimal digits, then the GSM 7-bit septets of the text packed
// into octets, in hexadecimal.  At most 11 characters are used.
std::string EncodeAlphanumericAddress(const std::string& utf8);
// The text of such an address, UTF-8; false when it is not one.
bool DecodeAlphanumericAddress(std::string_view field, std::string& utf8);

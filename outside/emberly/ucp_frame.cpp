// The UCP frame codec and the encodings of single fields.
#include "outside/emberly/ucp_frame.h"

#include <cstdio>

#include "core/base/sms_charsets.h"
#include "core/base/text_utils.h"

namespace {

// Empty text is refused too, so a NACK with an empty code does not pass as a number.
bool AllDigits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

// Callers check with AllDigits first. The longest input is the five-digit LEN, so the value cannot
// overflow an int.
int Number(std::string_view digits) {
  int value = 0;
  for (char c : digits) value = value * 10 + (c - '0');
  return value;
}

// Splits "a/b/c/" into its fields; the text ends with "/".
std::vector<std::string> SplitFields(std::string_view text) {
  std::vector<std::string> fields;
  size_t start = 0;
  // A field is stored when its closing "/" is met, so "//" yields an empty field and text after
  // the last "/" would be lost. DecodeUcpFrame therefore checks the final "/" before it splits.
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '/') continue;
    fields.emplace_back(text.substr(start, i - start));
    start = i + 1;
  }
  return fields;
}

// Returns the code it is given, so a caller can record the reason and leave in one statement; why
// may be null.
int Refuse(std::string* why, int code, std::string text) {
  if (why != nullptr) *why = std::move(text);
  return code;
}

}  // namespace

// A position past the end yields a shared empty string, so short results can be read without
// checking their size.
const std::string& UcpFrame::Field(size_t index) const {
  static const std::string kEmpty;
  return index < fields.size() ? fields[index] : kEmpty;
}

// The sum runs from the TRN up to and including the last "/", without STX, ETX or the checksum
// itself.
unsigned UcpChecksum(std::string_view text) {
  unsigned sum = 0;
  for (char c : text) sum += static_cast<unsigned char>(c);
  return sum & 0xFF;
}

bool UcpFieldIsSafe(std::string_view text) {
  if (text.size() > kMaxUcpFieldLength) return false;
  // The cast keeps bytes from 0x80 up from counting as negative, and so as control characters,
  // where char is signed.
  for (char c : text)
    if (c == '/' || static_cast<unsigned char>(c) < 0x20) return false;
  return true;
}

// Returns an empty string for a frame that cannot be sent. The data is built first because LEN in
// the header counts it, and the checksum comes last because it covers the header too.
std::string EncodeUcpFrame(const UcpFrame& frame) {
  if (frame.trn < 0 || frame.trn > 99 || frame.ot < 0 || frame.ot > 99) return {};
  if (frame.type != 'O' && frame.type != 'R') return {};
  std::string data;
  for (const std::string& field : frame.fields) {
    if (!UcpFieldIsSafe(field)) return {};
    data += field;
    data += '/';
  }
  // LEN counts "TT/LLLLL/O/OT/", the data and the two checksum digits.
  const size_t length = 14 + data.size() + 2;
  if (length > kMaxUcpFrameLength) return {};
  char header[32];
  std::snprintf(header, sizeof header, "%02d/%05u/%c/%02d/", frame.trn,
                static_cast<unsigned>(length), frame.type, frame.ot);
  std::string text = header + data;
  char checksum[4];
  std::snprintf(checksum, sizeof checksum, "%02X", UcpChecksum(text));
  return std::string(1, kUcpStx) + text + checksum + kUcpEtx;
}

// 0 means the operation is not supported; DecodeUcpFrame turns it into its own error code.
size_t UcpOperationFieldCount(int ot) {
  switch (ot) {
    case kUcpAlert:
      return 2;  // AdC, PID
    case kUcpSessionOpen:
    case kUcpListManagement:
      return 12;  // OAdC, OTON, ONPI, STYP, PWD, NPWD, VERS, LAdC, LTON, LNPI, OPID, RES1
    case kUcpSubmit:
    case kUcpDeliver:
    case kUcpNotification:
      return 33;  // AdC ... RES5
    default:
      return 0;
  }
}

// Returns 0 or the protocol's error code. Once headerRead is true, TRN, type and operation are
// valid even if a later check fails, so a caller can still tell which operation a refusal
// concerns.
int DecodeUcpFrame(std::string_view body, UcpFrame& frame, bool* headerRead, std::string* why) {
  frame = UcpFrame{};
  if (headerRead != nullptr) *headerRead = false;
  // Has to come first: the header is read at fixed offsets up to body[13].
  if (body.size() < kMinUcpFrameLength)
    return Refuse(why, kUcpSyntaxError,
                  "frame of " + std::to_string(body.size()) + " characters is too short");
  if (body.size() > kMaxUcpFrameLength)
    return Refuse(why, kUcpSyntaxError,
                  "frame of " + std::to_string(body.size()) + " characters is too long");
  const std::string_view trn = body.substr(0, 2);
  const std::string_view length = body.substr(3, 5);
  const std::string_view ot = body.substr(11, 2);
  if (!AllDigits(trn) || body[2] != '/' || !AllDigits(length) || body[8] != '/' ||
      (body[9] != 'O' && body[9] != 'R') || body[10] != '/' || !AllDigits(ot) || body[13] != '/')
    return Refuse(why, kUcpSyntaxError, "header is not TRN/LEN/O|R/OT/");
  frame.trn = Number(trn);
  frame.type = body[9];
  frame.ot = Number(ot);
  if (headerRead != nullptr) *headerRead = true;
  if (static_cast<size_t>(Number(length)) != body.size())
    return Refuse(why, kUcpSyntaxError,
                  "LEN " + std::string(length) + " but the frame has " +
                      std::to_string(body.size()) + " characters");
  const std::string_view text = body.substr(0, body.size() - 2);
  const std::string_view sum = body.substr(body.size() - 2);
  std::vector<uint8_t> given;
  if (DecodeHexOctets(sum, given) != 2)
    return Refuse(why, kUcpSyntaxError, "checksum is not two hexadecimal digits");
  if (given[0] != UcpChecksum(text)) {
    char expected[48];
    // sum points into the body and has no terminating null, so %.2s limits the read to its two
    // characters.
    std::snprintf(expected, sizeof expected, "checksum %.2s, expected %02X", sum.data(),
                  UcpChecksum(text));
    return Refuse(why, kUcpChecksumError, expected);
  }
  if (text.back() != '/') return Refuse(why, kUcpSyntaxError, "data does not end with \"/\"");
  for (char c : text)
    if (static_cast<unsigned char>(c) < 0x20)
      return Refuse(why, kUcpSyntaxError, "control character in the frame");
  frame.fields = SplitFields(text.substr(14));
  for (const std::string& field : frame.fields)
    if (field.size() > kMaxUcpFieldLength)
      return Refuse(why, kUcpSyntaxError,
                    "field of " + std::to_string(field.size()) + " characters");
  // Results return before the operation table is consulted, so their operation number and total
  // field count are not checked. "N/02/" passes, "N//" does not.
  if (frame.type == 'R') {
    // ACK or NACK first; a NACK names its error code next.
    if (frame.fields.empty() || (frame.fields[0] != "A" && frame.fields[0] != "N"))
      return Refuse(why, kUcpSyntaxError, "result is neither ACK nor NACK");
    if (frame.fields[0] == "N" && (frame.fields.size() < 2 || !AllDigits(frame.fields[1])))
      return Refuse(why, kUcpSyntaxError, "NACK without an error code");
    return 0;
  }
  const size_t expected = UcpOperationFieldCount(frame.ot);
  if (expected == 0)
    return Refuse(why, kUcpOperationNotSupported,
                  "operation " + std::string(ot) + " is not supported");
  if (frame.fields.size() != expected)
    return Refuse(why, kUcpSyntaxError,
                  "operation " + std::string(ot) + " has " + std::to_string(frame.fields.size()) +
                      " fields, not " + std::to_string(expected));
  return 0;
}

std::string UcpHex(std::string_view octets) {
  return HexOctetsText(octets);
}

// After a bad digit octets may hold a decoded part, so callers must go by the return value.
bool UcpUnhex(std::string_view hex, std::string& octets) {
  octets.clear();
  if (hex.size() % 2 != 0) return false;
  std::vector<uint8_t> decoded;
  const size_t used = DecodeHexOctets(hex, decoded);
  octets.assign(decoded.begin(), decoded.end());
  return used == hex.size();
}

std::string EncodeAlphanumericAddress(const std::string& utf8) {
  char septets[32];
  // Goes in as the limit and comes back as the number of septets written.
  int count = 11;  // the most an originator carries
  Utf8ToGsm(utf8.c_str(), septets, &count);
  char packed[64];
  if (PackSeptetsToHex(septets, count, packed, sizeof packed, 0) < 0) return {};
  char length[4];
  // Counts semi-octets, rounded up: 6 characters give (42 + 3) / 4 = 11, written 0B.
  std::snprintf(length, sizeof length, "%02X", (count * 7 + 3) / 4);
  return std::string(length) + packed;
}

bool DecodeAlphanumericAddress(std::string_view field, std::string& utf8) {
  utf8.clear();
  std::string octets;
  // At most one length octet and 10 packed octets, which is room for 11 septets (77 bits).
  if (field.size() < 2 || field.size() > 2 + 2 * 10 || !UcpUnhex(field, octets)) return false;
  const int semiOctets = static_cast<unsigned char>(octets[0]);
  if (semiOctets > 2 * static_cast<int>(octets.size() - 1)) return false;
  char septets[32];
  // Rounding down drops the padding bits: 11 semi-octets are 44 bits, which hold 6 whole septets.
  int count = semiOctets * 4 / 7;
  if (count > 11) count = 11;
  // Copied because the unpacker needs a null-terminated string, which a string_view does not
  // promise.
  const std::string packed(field.substr(2));
  UnpackHexSeptets(packed.c_str(), septets, &count, 0);
  char text[64];
  GsmToUtf8(septets, count, text, sizeof text);
  utf8 = text;
  return true;
}

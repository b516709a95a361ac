// The WAP push that carries an MMS PDU (an m-notification-ind, usually) to
// a handset, and its split into SMS segments: the same bytes whichever
// service sends it.
//
// The push, as upper-case hexadecimal text:
//   push id (one octet), 06 (push PDU), then the headers
//     textual:  22, "application/vnd.wap.mms-message" and its NUL, AF 84
//     compact:  03, BE (the well-known type 0x3E), AF 84
//   (AF 84: X-Wap-Application-Id mms.ua), then the PDU.
// The textual form is what some older handsets (Nokia 3510) require.
//
// Segments: one when the text has at most 266 characters (or when long
// messages go as they are); otherwise pieces of 256 characters (128 bytes),
// or 254 with a 16-bit concatenation reference, each with the WAP push
// port header and a concatenation element.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// The one-SMS user data header of a WAP push: ports 2948 to 9200.
inline constexpr const char* kWapPushSmsHeader = "0605040B8423F0";
inline constexpr size_t kMaxOneSegmentPushText = 266;

std::string BuildMmsPushText(uint8_t pushId, bool textualContentType, std::string_view pdu);

// The number of segments a push text of `hexLength` characters takes.
int PushSegmentCount(size_t hexLength, bool sendLongAsIs, bool concatRef16Bit);
// The characters of push text each segment of several carries.
size_t PushSegmentChars(bool concatRef16Bit);
// The user data header of segment `number` (from 1) of `total`:
// "0B" + the port elements of `portHeader` + "0003" RR TT NN, or with a
// 16-bit reference "0C" + ports + "0804" RRRR TT NN.  `portHeader` is a
// one-SMS header such as kWapPushSmsHeader (its length octet is replaced).
std::string PushSegmentHeader(std::string_view portHeader, uint32_t reference, int total,
                              int number, bool concatRef16Bit);

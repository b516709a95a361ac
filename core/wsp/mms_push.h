// The WAP push that carries an MMS PDU to a handset (an m-notification-ind,
// an m-delivery-ind or an m-read-orig-ind), as upper-case hexadecimal text,
// and its split into SMS segments with their user data headers.  The relay
// and the gateway's own notifications write these same bytes.
//
//   std::string push = BuildMmsPushHex(reference, pdu, size, true);
//   for (const PushSegment& s : SplitPushIntoSegments(push, reference, false, false))
//     write one SMS with s.udh and s.data
//
// A writer that makes its segments one at a time asks PushSegmentCount,
// PushSegmentChars and PushSegmentHeader, the rules SplitPushIntoSegments
// itself follows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The push: push id, "06" (Push), the headers length and headers, the PDU.
// With `textualContentType` (the form some older handsets, the Nokia 3510,
// require) the content type is the text "application/vnd.wap.mms-message"
// and its NUL, else the well-known value 0xBE; X-Wap-Application-Id
// x-wap-application:mms.ua ("AF84") follows either way.
std::string BuildMmsPushHex(uint8_t pushId, const unsigned char* pdu, size_t length,
                            bool textualContentType);

// The push hex without push id, PDU type, headers length (a uintvar, as
// every writer of push headers puts it) and headers: the body a push proxy
// gateway is handed.  "" when the text is no push.
std::string PushHexBody(std::string_view pushHex);

// The X-Mms-Expiry field both services' notifications carry when the
// message names none: relative, 604800 seconds (seven days).
inline constexpr unsigned char kMmsDefaultExpiryField[] = {0x88, 0x05, 0x81, 0x03,
                                                           0x09, 0x3A, 0x80};

// The user data header of a push sent in one SMS: application port 2948
// from 9200.
inline constexpr const char* kWapPushSinglePortHeader = "0605040B8423F0";
// The most hex characters of push one SMS carries whole.
inline constexpr size_t kMaxOneSegmentPushText = 266;

// The number of segments a push text of `hexLength` characters takes: one
// when it has at most kMaxOneSegmentPushText characters or long messages go
// as they are, else pieces of PushSegmentChars.
int PushSegmentCount(size_t hexLength, bool sendLongAsIs, bool concatRef16Bit);
// The characters of push text each segment of several carries: 256 (128
// bytes), or 254 with a 16-bit concatenation reference.
size_t PushSegmentChars(bool concatRef16Bit);
// The user data header of segment `number` (from 1) of `total`:
// "0B" + the port elements of `portHeader` + "0003" RR TT NN, or with a
// 16-bit reference "0C" + ports + "0804" RRRR TT NN.  `portHeader` is a
// one-SMS header such as kWapPushSinglePortHeader (its length octet is
// replaced).
std::string PushSegmentHeader(std::string_view portHeader, uint32_t reference, int total,
                              int number, bool concatRef16Bit);

// One SMS of a push.
struct PushSegment {
  std::string udh;   // hexadecimal
  std::string data;  // hexadecimal, the segment's part of the push
};

// The segments of a push to port 2948 by the rules above; none when it would
// take more than 255 (the concatenation element counts no further).
std::vector<PushSegment> SplitPushIntoSegments(std::string_view pushHex, uint32_t reference,
                                               bool sendLongAsIs, bool concatRef16Bit);

// The WAP push that carries an MMS PDU to a handset (an m-notification-ind,
// an m-delivery-ind or an m-read-orig-ind), as upper-case hexadecimal text,
// and its split into SMS segments with their user data headers.  The relay
// and the gateway's own notifications write these same bytes.
//
//   std::string push = BuildMmsPushHex(reference, pdu, size, true);
//   for (const PushSegment& s : SplitPushIntoSegments(push, reference, false, false))
//     write one SMS with s.udh and s.data
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The push: push id, "06" (Push), the headers length and headers, the PDU.
// With `textualContentType` (the Nokia 3510 form) the content type is the
// text "application/vnd.wap.mms-message" and its NUL, else the well-known
// value 0xBE; X-Wap-Application-Id x-wap-application:mms.ua ("AF84")
// follows either way.
std::string BuildMmsPushHex(uint8_t pushId, const unsigned char* pdu, size_t length,
                            bool textualContentType);

// The push hex without push id, PDU type, headers length and headers: the
// body a push proxy gateway is handed.  "" when the text is no push.
std::string PushHexBody(std::string_view pushHex);

// The X-Mms-Expiry field both services' notifications carry when the
// message names none: relative, 604800 seconds (seven days).
inline constexpr unsigned char kMmsDefaultExpiryField[] = {0x88, 0x05, 0x81, 0x03,
                                                           0x09, 0x3A, 0x80};

// The user data header of a push sent in one SMS: application port 2948
// from 9200.
inline constexpr const char* kWapPushSinglePortHeader = "0605040B8423F0";

// One SMS of a push.
struct PushSegment {
  std::string udh;   // hexadecimal
  std::string data;  // hexadecimal, the segment's part of the push
};

// A push of at most 266 hex characters (or any, with `sendLongAsIs`) is one
// SMS with the port header; a longer one goes in pieces of 256 hex
// characters (254 with `concatRef16Bit`), each with the ports and the
// concatenation element: "0B05040B8423F00003" + reference, count and number
// from 1, or "0C05040B8423F00804" + the 16-bit reference, count, number.
std::vector<PushSegment> SplitPushIntoSegments(std::string_view pushHex, uint8_t reference,
                                               bool sendLongAsIs, bool concatRef16Bit);

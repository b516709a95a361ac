// The message-waiting indication SMS: a phone's voice mail, fax, e-mail,
// other or video waiting indicator set or cleared, carried twice as
// 3GPP TS 23.038 and 23.040 define it: in the data coding scheme (the
// message waiting group) and in a special SMS message indication element
// of the user data header (element 01: type octet, message count).  With a
// text the phone keeps the message (the "store" group) instead of
// discarding it.
#pragma once

#include <string>
#include <string_view>

struct VoiceMailSms {
  int dcs = 0xC0;
  std::string udh;   // "040102", type octet, count octet (upper-case hex)
  std::string data;  // packed septets or UCS-2 units as hex, empty without text
};

// The indication for `VoiceMail` value `indication` ("FaxOn", "VideoOff"
// ... or a boolean for voice mail), `countText` (decimal, the waiting
// messages: at most 255, 1 when an active indication gives 0 or none; 0
// for an inactive one) and an optional UTF-8 `text` (at most 60 UTF-16
// units as UCS-2, else at most 140 septets).
VoiceMailSms BuildVoiceMailSms(std::string_view indication, std::string_view countText,
                               const std::string& text);

// libFuzzer target for what a ring-tone send makes of the tone data a
// client sends: the format test, the hexadecimal MIDI decoding, the tone's
// own name, the iMelody cut for EMS and the EMS, smart-messaging and
// "//SCKL" segments.  No segment may outgrow one short message.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "gateway/web/ringtone_send.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string tone = DecodeHexMidi(text);
  const int format = DetectRingtoneFormat(tone);
  const std::string name = RingtoneFileName(RingtoneOwnName(tone, format));
  if (name.empty() || name.find('/') != std::string::npos || name[0] == '.') std::abort();

  for (bool shortForm : {false, true}) {
    for (bool ref16 : {false, true}) {
      std::vector<std::string> headers;
      std::string error;
      if (BuildEmsSegments(SplitEmsMelody(tone, shortForm), 0x42, ref16, 6, headers, error) != 1)
        continue;
      if (headers.empty() || headers.size() > 6) std::abort();
      // The header, its length octet included, is the whole message.
      for (const std::string& udh : headers)
        if (udh.size() > 280 || udh.size() % 2 != 0) std::abort();
    }
  }
  std::string hex;
  for (char c : text) {
    if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')) hex += c;
  }
  if (hex.size() % 2 != 0) hex.pop_back();
  std::vector<ToneSegment> segments;
  if (BuildNokiaSegments(hex, 7, size % 2 == 0, 6, segments) == 1) {
    for (const ToneSegment& s : segments)
      if (s.udh.size() + s.data.size() > 280) std::abort();
  }
  std::vector<std::string> messages;
  if (BuildNokiaTextMessages(hex, 7, 6, messages) == 1 && messages.size() > 1) {
    for (const std::string& m : messages)
      if (m.size() > 139) std::abort();
  }
  return 0;
}

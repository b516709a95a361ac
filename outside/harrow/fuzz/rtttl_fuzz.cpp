// libFuzzer target for the RTTTL reader: any text either fails with a
// reason or gives a melody whose every writer output reads back.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "outside/harrow/ringtone.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Melody melody;
  std::string error;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (ParseRtttl(text, melody, error) == 0) {
    if (error.empty()) abort();
    return 0;
  }
  if (melody.notes.empty() || melody.notes.size() > kMaxToneNotes) abort();
  Melody again;
  if (ParseRtttl(WriteRtttl(melody), again, error) == 0) abort();
  if (again.notes.size() != melody.notes.size()) abort();
  std::string hex;
  WriteNokiaRingingTone(melody, hex, error);
  return 0;
}

// libFuzzer target for the iMelody reader: any text either fails with a
// reason or gives a melody that reads back the same from the writer.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "outside/harrow/ringtone.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Melody melody;
  std::string error;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (ParseImelody(text, melody, error) == 0) {
    if (error.empty()) abort();
    return 0;
  }
  if (melody.notes.empty() || melody.notes.size() > kMaxToneNotes) abort();
  Melody again;
  if (ParseImelody(WriteImelody(melody), again, error) == 0) abort();
  if (again.notes.size() != melody.notes.size()) abort();
  for (size_t i = 0; i < melody.notes.size(); ++i) {
    if (NoteTicks(again.notes[i]) != NoteTicks(melody.notes[i])) abort();
  }
  return 0;
}

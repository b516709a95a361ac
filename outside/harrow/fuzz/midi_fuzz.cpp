// libFuzzer target for the MIDI reader and its reduction to one line: any
// bytes either fail with a reason or give a melody that the MIDI writer
// writes and the reader reads back.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "outside/harrow/ringtone.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Melody melody;
  std::string error;
  if (ReadMidi(data, size, melody, error) == 0) {
    if (error.empty()) abort();
    return 0;
  }
  if (melody.notes.empty() || melody.notes.size() > kMaxToneNotes) abort();
  const std::vector<uint8_t> midi = WriteMidi(melody);
  Melody again;
  if (ReadMidi(midi.data(), midi.size(), again, error) == 0) abort();
  return 0;
}

// Sound conversions for handsets and mail, and the preview size of the web
// views' images.  Both conversions run SoX through core/mms's program table
// (outside_programs.h): an argument vector, every file named with its type
// ("-t wav", "-t amr-nb": SoX refuses to guess AMR from ".amr"), the AMR-NB
// encoder at mode 6 (10.2 kbit/s), the child's group killed at 300 s.
// Working files go into core's private "TEMP/" (GetPrivateTempDir).
#pragma once

#include <cstdint>
#include <string>

// WAV to AMR-NB: the input is resampled to 8000 samples a second, mono,
// signed 16-bit, into an intermediate WAV in the private "TEMP/" directory
// (deleted afterwards), which is then encoded (from the input itself when
// the intermediate could not be made).  Result 1 when `output` was written,
// else 0 with no output left.
int ConvertWAVtoAMR(const std::string& input, const std::string& output);

// AMR-NB to WAV.  Result 1 when `output` was written, else 0 with no
// output left.
int ConvertAMRtoWAV(const std::string& input, const std::string& output);

// [MIREL] `ImagePreviewWidth` and `ImagePreviewHeight`: decimal pixels, 80
// when missing, 0 or unreadable.
uint32_t GetImagePreviewWidth();
uint32_t GetImagePreviewHeight();

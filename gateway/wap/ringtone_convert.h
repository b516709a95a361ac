// Ring tones from one format into another through the outside converter
// Harrow (outside_programs.h runs it).  Harrow is told the conversion only
// by the extensions of its two files: the source ".rtl" (RTTTL), ".imy"
// (iMelody) or ".mid"; the target ".imy", ".nok" (the smart-messaging
// ringing tone as hexadecimal text) or ".mid".  Its command line:
//   harrow <guard word> <source path> <target path>
// The target is made empty beforehand to reserve its name and read back
// after the run; both files lie in "TEMP/" of the private data directory
// and are deleted before the call returns.
#pragma once

#include <string>

// Format codes shared with the web send interface's ring tones.
inline constexpr int kRingtoneRtttl = 1;
inline constexpr int kRingtoneImelody = 2;
inline constexpr int kRingtoneMidi = 3;
inline constexpr int kRingtoneNokia = 4;
inline constexpr int kRingtoneNokiaText = 7;

// The word Harrow requires as its first argument, so that a mistyped call
// never overwrites a file.  A constant both programs know, not a secret.
inline constexpr const char* kHarrowGuardWord = "tonecvt";

// The extension (without the dot) a format code is written with.
const char* RingtoneSourceExtension(int sourceCode);
const char* RingtoneTargetExtension(int targetCode);

// Converts `data` (a ring tone in the format `sourceCode`) into the format
// `targetCode`.  Result 1 with `data` replaced by the converted bytes; 0
// with `data` untouched when Harrow is missing, a file could not be made,
// Harrow failed (killed at 300 s, a non-zero exit) or wrote nothing.
int ConvertRingtone(std::string& data, int sourceCode, int targetCode);

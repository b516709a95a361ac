// The outside programs both services hand content to: ImageMagick's
// identify and convert, SoX, the AMR converter, the ring-tone converter
// Harrow and the MMS compiler Gossen.  One table maps each to an absolute
// path, so that another "convert" ahead on PATH is never run; every start
// is an argument vector without a shell.
//
//   OutsideRun run;
//   run.arguments = {"jpeg:" + source + "[0]", "-resize", "160x120", "jpeg:" + target};
//   run.outputPath = target;
//   if (RunOutsideProgram(OutsideProgram::kConvert, run) != 1) ... failed
//
// The child leads a process group of its own with /dev/null as standard
// input; when it outlives its time the whole group is killed.  A run
// counts only when the child ended in time with exit code 0 and, when the
// caller names an output file, that file exists and is not empty: a
// converter that writes nothing has failed, whatever it says.  identify and
// convert get the gateway's restrictive ImageMagick policy through
// MAGICK_CONFIGURE_PATH (the "ImageMagick/" directory beside the programs,
// holding the tree's policy.xml).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

enum class OutsideProgram { kIdentify, kConvert, kSox, kAmrConverter, kHarrow, kGossen };

// Every converter is given five minutes.
constexpr uint32_t kOutsideProgramMilliseconds = 300 * 1000;

struct OutsideRun {
  std::vector<std::string> arguments;  // after the program path
  // The file the program must write; empty when none is checked.
  std::string outputPath;
  // Standard output and error go into this file (created anew); empty:
  // both are discarded.
  std::string capturePath;
  uint32_t milliseconds = kOutsideProgramMilliseconds;
};

// The absolute path `program` runs from: the Debian programs under
// /usr/bin; Harrow and Gossen beside the running program.
std::string OutsideProgramPath(OutsideProgram program);
// The short name used in logs and errors ("identify", "gossen", ...).
const char* OutsideProgramName(OutsideProgram program);
// 1 when the program's file exists and may be executed.
int OutsideProgramPresent(OutsideProgram program);
// The directory identify and convert read policy.xml from (ends in "/").
std::string MagickPolicyDirectory();

// Runs `program` with `run.arguments` and waits for it.  Result 1 when it
// ran as said above, 0 otherwise; `error` (when given) then says why in a
// line: not present, not started, timed out (killed), the exit code, or
// the missing or empty output.  A failed run leaves the output file as the
// child left it; the caller deletes it.
int RunOutsideProgram(OutsideProgram program, const OutsideRun& run, std::string* error = nullptr);

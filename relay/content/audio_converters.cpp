// Sound conversions and preview sizes (audio_converters.h).
#include "relay/content/audio_converters.h"

#include <stdlib.h>
#include <unistd.h>

#include <charconv>

#include "core/base/data_dirs.h"
#include "core/base/debug_log.h"
#include "core/mms/outside_programs.h"
#include "outside/halden/halden.h"
#include "platform/process.h"

namespace {

// Runs SoX as the table says, the command written to the debug log under
// `realm`.  Result 1 when `output` holds what SoX wrote; a failed run
// leaves no output behind.
int RunSox(OutsideProgram program, const char* realm, std::vector<std::string> arguments,
           const std::string& output) {
  // The logged line is built from a copy with the program path in front, and must be built before
  // the arguments are moved into the run.
  std::vector<std::string> line{OutsideProgramPath(program)};
  line.insert(line.end(), arguments.begin(), arguments.end());
  WriteDebugLog(realm, JoinCommandLine(line).c_str());
  OutsideRun run;
  run.arguments = std::move(arguments);
  run.outputPath = output;
  std::string error;
  if (RunOutsideProgram(program, run, &error) == 1) return 1;
  WriteDebugLog(realm, error.c_str());
  unlink(output.c_str());
  return 0;
}

uint32_t PreviewSize(const char* key) {
  char value[250] = "";
  MirelIniGetProfileString("MIREL", key, "80", value, sizeof value);
  uint32_t size = 0;
  // Only the leading digits are parsed: "120px" gives 120. With no digits, or a number too large
  // for 32 bits, from_chars leaves size at 0, and the default of 80 applies.
  const char* end = value;
  while (*end >= '0' && *end <= '9') ++end;
  std::from_chars(value, end, size);
  return size == 0 ? 80 : size;
}

}  // namespace

int ConvertWAVtoAMR(const std::string& input, const std::string& output) {
  constexpr char kRealm[] = "ConvertWAVtoAMR";
  std::string intermediate;
  if (OutsideProgramPresent(OutsideProgram::kSox) == 1) {
    std::string pattern = GetPrivateTempDir() + "XXXXXXXX.wav";
    // The 4 is the length of ".wav", which mkstemps keeps while it writes the unique name into
    // `pattern` and creates the file.
    const int fd = mkstemps(pattern.data(), 4);
    if (fd >= 0) {
      // Just the reserved name is needed, as SoX opens the file by its path.
      close(fd);
      intermediate = pattern;
      // On failure RunSox has already removed the file. Clearing the name makes the encoder read
      // the input instead and skips the later unlink.
      if (RunSox(OutsideProgram::kSox, kRealm,
                 {"-t", "wav", input, "-r", "8000", "-c", "1", "-b", "16", "-e", "signed-integer",
                  "-t", "wav", intermediate},
                 intermediate) == 0)
        intermediate.clear();
    }
  }
  // Refers to one of the two strings without copying, so `intermediate` must stay unchanged until
  // the encoder has run.
  const std::string& source = intermediate.empty() ? input : intermediate;
  const int converted = RunSox(
      OutsideProgram::kAmrConverter, kRealm,
      {"-t", "wav", source, "-r", "8000", "-c", "1", "-t", "amr-nb", "-C", "6", output}, output);
  // Reached after a failed encoding too, so the working file goes either way.
  if (!intermediate.empty()) unlink(intermediate.c_str());
  return converted;
}

int ConvertAMRtoWAV(const std::string& input, const std::string& output) {
  // A single run is enough here, with no resampling step and no intermediate file.
  return RunSox(OutsideProgram::kAmrConverter, "ConvertAMRtoWAV",
                {"-t", "amr-nb", input, "-t", "wav", output}, output);
}

uint32_t GetImagePreviewWidth() {
  return PreviewSize("ImagePreviewWidth");
}
uint32_t GetImagePreviewHeight() {
  return PreviewSize("ImagePreviewHeight");
}

// ImageMagick's identify and convert (see the header).
#include "core/mms/image_converters.h"

#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "core/base/debug_log.h"
#include "platform/process.h"

namespace {

// The converters are waited for at most five minutes, then killed.
constexpr uint32_t kConverterWaitMs = 300000;

}  // namespace

void GetImageAttributes(const std::string& path, int* width, int* height) {
  *width = 0;
  *height = 0;
  if (access(kIdentifyProgram, X_OK) != 0) return;
  const std::vector<std::string> argv = {kIdentifyProgram, "-format", "%wx%h", path + "[0]"};
  DebugLog("GetImageAttributes", "%s", JoinCommandLine(argv).c_str());
  std::string output;
  int exitCode = -1;
  if (!RunProcessCapture(argv, "", output, kConverterWaitMs, &exitCode) || exitCode != 0) return;
  if (output.size() > 2048) output.resize(2048);
  DebugLog("GetImageAttributes", "%s", output.c_str());
  size_t at = 0;
  while (at < output.size() && output[at] == ' ') ++at;
  auto number = [&] {
    long value = 0;
    while (at < output.size() && output[at] >= '0' && output[at] <= '9') {
      value = value * 10 + (output[at++] - '0');
      if (value > 1000000) return 0L;
    }
    return value;
  };
  const long w = number();
  if (at < output.size() && (output[at] == 'x' || output[at] == 'X')) ++at;
  const long h = number();
  if (w == 0 || h == 0) return;
  *width = static_cast<int>(w);
  *height = static_cast<int>(h);
}

void ConvertImage(const std::string& source, const std::string& target, bool keepColour,
                  unsigned width, unsigned height, const std::string& coder) {
  if (access(kConvertProgram, X_OK) != 0) return;
  std::vector<std::string> argv = {kConvertProgram, source + "[0]"};
  if (width != 0 && height != 0) {
    argv.push_back("-resize");
    argv.push_back(std::to_string(width) + "x" + std::to_string(height));
  }
  if (!keepColour) argv.push_back("-monochrome");
  argv.push_back(coder.empty() ? target : coder + ":" + target);
  DebugLog("ConvertImage", "%s", JoinCommandLine(argv).c_str());
  std::string output;
  int exitCode = -1;
  // A converter that fails may still leave part of a file: it is no result.
  if (!RunProcessCapture(argv, "", output, kConverterWaitMs, &exitCode) || exitCode != 0) {
    DebugLog("ConvertImage", "convert failed: %s", output.c_str());
    std::remove(target.c_str());
  }
}

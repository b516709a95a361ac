// identify and convert for image sizes and conversions.
#include "core/mms/image_converters.h"

#include <atomic>
#include <ctime>

#include "core/base/debug_log.h"
#include "core/base/text_utils.h"
#include "core/mms/outside_programs.h"
#include "outside/halden/halden.h"
#include "platform/file_names.h"
#include "platform/process.h"
#include "platform/shared_file.h"

namespace {

// identify's answer is a few digits; more is never read.
constexpr size_t kMaxCaptureBytes = 2048;

// The extension carries its dot, because it is compared with the path's text from the last dot on.
struct CoderOfExtension {
  const char* extension;
  const char* coder;
};
constexpr CoderOfExtension kCoders[] = {
    {".jpg", "jpeg"},  {".jpeg", "jpeg"}, {".gif", "gif"}, {".png", "png"},
    {".wbmp", "wbmp"}, {".bmp", "bmp"},   {".otb", "otb"}, {".pbm", "pbm"},
    {".pgm", "pgm"},   {".ppm", "ppm"},   {".pnm", "pnm"},
};

// 0 stands for "not seeded yet". The counter is shared by all threads, and fetch_add hands each
// attempt the next number.
std::atomic<uint32_t> gCaptureCounter{0};

// A new, empty capture file "<dir>%08X.tmp".  Result its path, "" when none
// could be made.
std::string CreateCaptureFile(const std::string& dir) {
  // The "| 1u" keeps the seed from being 0, which would read as unseeded again. The clock makes a
  // restarted process begin elsewhere, but what keeps names apart is kCreateNew below, not the
  // seed.
  if (gCaptureCounter.load() == 0)
    gCaptureCounter.store(static_cast<uint32_t>(time(nullptr)) * 2654435761u | 1u);
  // A taken name costs one try and the next number is used; the bound ends the loop when the
  // directory cannot be written at all.
  for (int tries = 0; tries < 100; ++tries) {
    char name[16];
    std::snprintf(name, sizeof name, "%08X.tmp", gCaptureCounter.fetch_add(1) & 0xFFFFFFFFu);
    SharedFile file;
    if (OpenShared(dir + name, kAccessRead | kAccessWrite, kShareRead | kShareWrite | kShareDelete,
                   Disposition::kCreateNew, file) == 1)
      return dir + name;
  }
  return {};
}

}  // namespace

std::string MagickFileArgument(const std::string& path, bool firstFrame) {
  const size_t slash = path.find_last_of('/');
  const size_t dot = path.find_last_of('.');
  std::string argument = path;
  // A dot before the last slash belongs to a directory: "/a.b/pic" has its dot at 2 and its slash
  // at 4, so it counts as having no extension.
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) {
    const std::string_view extension = std::string_view(path).substr(dot);
    for (const CoderOfExtension& c : kCoders) {
      if (EqualsNoCase(extension, c.extension)) {
        argument = std::string(c.coder) + ":" + path;
        break;
      }
    }
  }
  // The frame goes behind the path, so "/in/a.gif" becomes "gif:/in/a.gif[0]".
  if (firstFrame) argument += "[0]";
  return argument;
}

void ParseImageSize(const std::string& text, int32_t* width, int32_t* height) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  // Both calls share `i`, so the second goes on where the first stopped. Without a digit the
  // result is 0, which the last line turns into "no size": "640" alone gives 640 and 0, hence 0 x
  // 0.
  const auto number = [&] {
    int64_t value = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      value = value * 10 + (text[i++] - '0');
      // Capping after every digit keeps the 64-bit product of the next step far from overflow,
      // however long the run of digits.
      if (value > INT32_MAX) value = INT32_MAX;
    }
    return static_cast<int32_t>(value);
  };
  *width = number();
  if (i < text.size() && (text[i] == 'x' || text[i] == 'X')) ++i;
  *height = number();
  if (*width == 0 || *height == 0) *width = *height = 0;
}

void GetImageAttributes(const std::string& path, int32_t* width, int32_t* height,
                        const std::string& captureDirectory) {
  *width = *height = 0;
  // Leaving here, before the capture file is made, means there is nothing to delete.
  if (OutsideProgramPresent(OutsideProgram::kIdentify) == 0) return;
  std::string dir =
      captureDirectory.empty() ? HaldenDirectory(GetPrivateDataDirectory) : captureDirectory;
  if (!dir.empty() && dir.back() != '/') dir += '/';
  OutsideRun run;
  run.arguments = {"-format", "%wx%h", MagickFileArgument(path, true)};
  DebugLog("GetImageAttributes", "%s", JoinCommandLine(run.arguments).c_str());
  run.capturePath = CreateCaptureFile(dir);
  if (run.capturePath.empty()) return;
  std::string error;
  const int ran = RunOutsideProgram(OutsideProgram::kIdentify, run, &error);
  std::string answer;
  // The answer is read and the file deleted whether or not the run succeeded, so a failed identify
  // leaves no capture file behind.
  ReadWholeFile(run.capturePath, answer);
  DeleteSharedFile(run.capturePath);
  if (answer.size() > kMaxCaptureBytes) answer.resize(kMaxCaptureBytes);
  DebugLog("GetImageAttributes", "%s", ran == 1 ? answer.c_str() : error.c_str());
  if (ran == 1) ParseImageSize(answer, width, height);
}

int ConvertImage(const std::string& source, const std::string& target, bool keepColour,
                 uint32_t width, uint32_t height) {
  if (OutsideProgramPresent(OutsideProgram::kConvert) == 0) return 0;
  OutsideRun run;
  run.arguments.push_back(MagickFileArgument(source, true));
  // One dimension alone is ignored. With both, 400x200 fitted into 100x100 becomes 100x50.
  if (width != 0 && height != 0) {
    run.arguments.push_back("-resize");
    run.arguments.push_back(std::to_string(width) + "x" + std::to_string(height));
  }
  if (!keepColour) run.arguments.push_back("-monochrome");
  run.arguments.push_back(MagickFileArgument(target, false));
  run.outputPath = target;
  DebugLog("ConvertImage", "%s", JoinCommandLine(run.arguments).c_str());
  std::string error;
  if (RunOutsideProgram(OutsideProgram::kConvert, run, &error) == 1) return 1;
  DebugLog("ConvertImage", "%s", error.c_str());
  // A failed run may have left part of a target, which a caller could take for a finished image.
  DeleteSharedFile(target);
  return 0;
}

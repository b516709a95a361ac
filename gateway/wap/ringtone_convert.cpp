// ConvertRingtone: the source and the reserved target in TEMP, one run of
// Harrow, the target read back.
#include "gateway/wap/ringtone_convert.h"

#include "core/base/data_dirs.h"
#include "core/base/debug_log.h"
#include "core/base/file_retry.h"
#include "core/mms/outside_programs.h"
#include "core/queue/unique_names.h"
#include "platform/shared_file.h"

namespace {

// Deletes its file when the conversion is over, whatever became of it.
struct TempFile {
  std::string path;
  ~TempFile() {
    if (!path.empty()) DeleteSharedFile(path);
  }
};

}  // namespace

const char* RingtoneSourceExtension(int sourceCode) {
  switch (sourceCode) {
    case kRingtoneRtttl:
      return "rtl";
    case kRingtoneImelody:
      return "imy";
    default:
      return "mid";
  }
}

const char* RingtoneTargetExtension(int targetCode) {
  switch (targetCode) {
    case kRingtoneImelody:
      return "imy";
    case kRingtoneNokia:
    case kRingtoneNokiaText:
      return "nok";
    default:
      return "mid";
  }
}

int ConvertRingtone(std::string& data, int sourceCode, int targetCode) {
  if (OutsideProgramPresent(OutsideProgram::kHarrow) == 0) return 0;
  const std::string dir = GetPrivateTempDir();

  // Declared in this order, the target is deleted before the source.
  TempFile source, target;
  {
    SharedFile file;
    std::string name;
    if (CreateUniqueFile(name, dir, RingtoneSourceExtension(sourceCode), file) != 1) return 0;
    source.path = name;
    size_t done = 0;
    if (WriteFileWithRetry(file, data.data(), data.size(), &done) != 1) return 0;
  }
  {
    SharedFile file;
    std::string name;
    if (CreateUniqueFile(name, dir, RingtoneTargetExtension(targetCode), file) != 1) return 0;
    target.path = name;
  }

  OutsideRun run;
  run.arguments = {kHarrowGuardWord, source.path, target.path};
  run.outputPath = target.path;
  std::string error;
  if (RunOutsideProgram(OutsideProgram::kHarrow, run, &error) != 1) {
    DebugLog("ConvertRingtone", "%s", error.c_str());
    return 0;
  }
  std::string converted;
  if (ReadWholeFile(target.path, converted) != 1 || converted.empty()) return 0;
  data = std::move(converted);
  return 1;
}

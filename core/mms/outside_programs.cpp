// The program table and the runner of outside_programs.h.
#include "core/mms/outside_programs.h"

#include <unistd.h>

#include <array>
#include <mutex>

#include "platform/file_names.h"
#include "platform/process.h"

namespace {

struct ProgramEntry {
  const char* name;
  // An absolute path, or a name looked up beside the running program.
  const char* path;
  // When set, `path` is appended to ProgramDirectory(); otherwise it is used as it stands.
  bool besideProgram;
  // Marks the programs that are started with MAGICK_CONFIGURE_PATH set.
  bool magick;
};

// Indexed by OutsideProgram.  The AMR converter is SoX told the type
// explicitly ("-t amr-nb"): Debian's sox reads and writes AMR-NB.
constexpr std::array<ProgramEntry, 6> kPrograms = {{
    {"identify", "/usr/bin/identify", false, true},
    {"convert", "/usr/bin/convert", false, true},
    {"sox", "/usr/bin/sox", false, false},
    {"amr-converter", "/usr/bin/sox", false, false},
    {"harrow", "harrow", true, false},
    {"gossen", "gossen", true, false},
}};

constexpr const char* kPolicyDirName = "ImageMagick/";

// Guards both overrides below. An empty string in either means that the built-in path applies.
std::mutex gOverrideLock;
std::array<std::string, kPrograms.size()> gPathOverrides;
std::string gPolicyOverride;

// The enumerator's value is the index, so the rows of kPrograms must keep the order of
// OutsideProgram. A new program needs its row at the same position.
const ProgramEntry& Entry(OutsideProgram program) {
  return kPrograms[static_cast<size_t>(program)];
}

}  // namespace

const char* OutsideProgramName(OutsideProgram program) {
  return Entry(program).name;
}

std::string OutsideProgramPath(OutsideProgram program) {
  {
    // The override is copied into the result while the lock is held, so a later change cannot
    // touch a path already handed out.
    std::lock_guard<std::mutex> lock(gOverrideLock);
    const std::string& over = gPathOverrides[static_cast<size_t>(program)];
    if (!over.empty()) return over;
  }
  const ProgramEntry& e = Entry(program);
  return e.besideProgram ? ProgramDirectory() + e.path : std::string(e.path);
}

int OutsideProgramPresent(OutsideProgram program) {
  const std::string path = OutsideProgramPath(program);
  // The file type is tested as well because access() with X_OK also succeeds on a directory that
  // may be searched.
  return IsRegularFile(path) != 0 && access(path.c_str(), X_OK) == 0 ? 1 : 0;
}

std::string MagickPolicyDirectory() {
  {
    std::lock_guard<std::mutex> lock(gOverrideLock);
    if (!gPolicyOverride.empty()) return gPolicyOverride;
  }
  return ProgramDirectory() + kPolicyDirName;
}

void SetOutsideProgramPathForTests(OutsideProgram program, const std::string& path) {
  std::lock_guard<std::mutex> lock(gOverrideLock);
  gPathOverrides[static_cast<size_t>(program)] = path;
}

void SetMagickPolicyDirectoryForTests(const std::string& directory) {
  std::lock_guard<std::mutex> lock(gOverrideLock);
  // Adds the slash that MagickPolicyDirectory promises: "/t/policy" becomes "/t/policy/". An empty
  // string stays empty and so restores the default.
  gPolicyOverride = directory.empty() || directory.back() == '/' ? directory : directory + "/";
}

int RunOutsideProgram(OutsideProgram program, const OutsideRun& run, std::string* error) {
  // Returns 0 itself, so each failing step can end with "return fail(...)". The text is dropped
  // when the caller gave no `error`.
  const auto fail = [&](std::string why) {
    if (error) *error = std::string(OutsideProgramName(program)) + ": " + why;
    return 0;
  };
  if (OutsideProgramPresent(program) == 0)
    return fail("not present at " + OutsideProgramPath(program));

  std::vector<std::string> argv;
  argv.reserve(run.arguments.size() + 1);
  argv.push_back(OutsideProgramPath(program));
  argv.insert(argv.end(), run.arguments.begin(), run.arguments.end());

  ProcessOptions options;
  options.stdinPath = "/dev/null";
  options.stdoutPath = run.capturePath.empty() ? "/dev/null" : run.capturePath;
  options.stderrToStdout = true;
  // Needed for KillProcessGroup below: the child's pid then names a group that also holds the
  // helpers it starts, unless they leave it.
  options.newProcessGroup = true;
  if (Entry(program).magick)
    options.environment.push_back("MAGICK_CONFIGURE_PATH=" + MagickPolicyDirectory());

  const int pid = StartProcess(argv, options);
  if (pid < 0) return fail("cannot be started");
  int exitCode = -1;
  const int waited = WaitProcess(pid, run.milliseconds, &exitCode);
  // 0 means that the time ran out, any other value but 1 that the wait itself failed. The group is
  // killed in both cases, so the child is not left running.
  if (waited != 1) {
    KillProcessGroup(pid);
    return fail(waited == 0 ? "killed after " + std::to_string(run.milliseconds) + " ms"
                            : "lost while waiting");
  }
  if (exitCode != 0) return fail("exit code " + std::to_string(exitCode));
  if (!run.outputPath.empty()) {
    const int64_t size = GetFileSizeByName(run.outputPath);
    // A negative size means no size could be had for the file, while 0 is a file without content.
    // Each gets its own message.
    if (size < 0) return fail("wrote no " + run.outputPath);
    if (size == 0) return fail("left " + run.outputPath + " empty");
  }
  // A string reused from an earlier failed run must not keep its old message after a success.
  if (error) error->clear();
  return 1;
}

// Runs a fuzz target's corpus as an ordinary test, without libFuzzer: each
// argument is a file or a directory, and every file of it (in name order,
// subdirectories left out) goes once through the target's
// LLVMFuzzerTestOneInput.  A target reports a fault by aborting or through
// the sanitizers, so the run passes when every input returns.  A corpus
// with no input fails: a test that feeds nothing proves nothing.  A target
// that makes a private program-data directory (QUOR_HOME) must have removed
// it by the end of the run; one left behind fails the run too.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

// The inputs an argument names, in name order.
std::vector<std::filesystem::path> InputsOf(const std::filesystem::path& argument) {
  std::vector<std::filesystem::path> inputs;
  std::error_code error;
  if (std::filesystem::is_directory(argument, error)) {
    for (const auto& entry : std::filesystem::directory_iterator(argument, error)) {
      if (entry.is_regular_file(error)) inputs.push_back(entry.path());
    }
    std::sort(inputs.begin(), inputs.end());
  } else if (std::filesystem::is_regular_file(argument, error)) {
    inputs.push_back(argument);
  }
  return inputs;
}

std::string gHomeAtStart;  // QUOR_HOME as the run found it

// Runs after every exit handler a target registers (they come later, so they
// run first): the QUOR_HOME a target set must be gone by now.
void CheckTargetHomeRemoved() {
  const char* home = std::getenv("QUOR_HOME");
  if (!home || gHomeAtStart == home) return;
  std::error_code error;
  if (std::filesystem::exists(home, error)) {
    std::fprintf(stderr, "the target left its directory %s behind\n", home);
    _exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (const char* home = std::getenv("QUOR_HOME")) gHomeAtStart = home;
  std::atexit(CheckTargetHomeRemoved);
  size_t fed = 0;
  for (int i = 1; i < argc; ++i) {
    for (const std::filesystem::path& input : InputsOf(argv[i])) {
      std::ifstream in(input, std::ios::binary);
      std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                 std::istreambuf_iterator<char>());
      if (!in.good() && !in.eof()) {
        std::fprintf(stderr, "cannot read %s\n", input.c_str());
        return 1;
      }
      std::fprintf(stderr, "input %s (%zu bytes)\n", input.c_str(), bytes.size());
      // Exactly the input's bytes in a block of their own, as libFuzzer
      // hands them: reading one byte past them is a fault the sanitizer sees.
      LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
      ++fed;
    }
  }
  if (fed == 0) {
    std::fprintf(stderr, "no input in the corpus named\n");
    return 1;
  }
  std::fprintf(stderr, "%zu inputs passed\n", fed);
  return 0;
}

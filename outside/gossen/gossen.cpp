// Gossen: compiles a header file (the text form of an MMS) into the binary
// MMS beside it, "<name>.MMS".  Both services run it with the header file's
// path as the last argument; the gateway puts the words of its
// `GossenParameters` setting in front.
//
//   gossen [--max-parts=N] [--max-bytes=N] header-file
//
// Exit 0: the ".MMS" is written.  Exit 1: nothing is written; standard
// error says why.  Exit 2: the command line is wrong (an unknown option
// too, so that a mistyped setting is seen at once rather than ignored).
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "core/mms/mms_compile.h"

namespace {

constexpr const char* kUsage = "usage: gossen [--max-parts=N] [--max-bytes=N] header-file\n";

bool ParseCount(std::string_view text, uint64_t& out) {
  if (text.empty() || text.size() > 19) return false;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  out = value;
  return true;
}

// Reads one option into `options`; false for one this program does not know.
bool ReadOption(std::string_view option, MmsCompileOptions& options) {
  uint64_t value = 0;
  if (option.rfind("--max-parts=", 0) == 0 && ParseCount(option.substr(12), value)) {
    options.maxParts = static_cast<size_t>(value);
    return true;
  }
  if (option.rfind("--max-bytes=", 0) == 0 && ParseCount(option.substr(12), value)) {
    options.maxPartBytes = value;
    return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  MmsCompileOptions options;
  for (int i = 1; i < argc - 1; ++i) {
    if (!ReadOption(argv[i], options)) {
      std::fprintf(stderr, "gossen: unknown option \"%s\"\n%s", argv[i], kUsage);
      return 2;
    }
  }
  const std::string headerPath = argv[argc - 1];
  if (headerPath.empty() || headerPath[0] == '-') {
    std::fputs(kUsage, stderr);
    return 2;
  }
  std::string error;
  if (!CompileMmsHeaderFile(headerPath, options, error)) {
    std::fprintf(stderr, "gossen: %s\n", error.c_str());
    return 1;
  }
  return 0;
}

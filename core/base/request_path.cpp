// Request paths as file names (request_path.h).
#include "core/base/request_path.h"

// A ".." step is dropped without removing the step before it, so "/a/../b\c" gives "a/b/c", and
// `out` never starts with a separator. A path with no steps left gives an empty `out` and still 1.
int CleanPathSteps(std::string_view path, std::string& out, bool dropDotSteps) {
  out.clear();
  size_t at = 0;
  while (at <= path.size()) {
    size_t next = path.find_first_of("/\\", at);
    if (next == std::string_view::npos) next = path.size();
    const std::string_view step = path.substr(at, next - at);
    if (step.find('\0') != std::string_view::npos) {
      out.clear();
      return 0;
    }
    const bool dots = step.find_first_not_of('.') == std::string_view::npos;
    if (!step.empty() && step != "." && step != ".." && !(dropDotSteps && dots)) {
      if (!out.empty()) out += '/';
      out.append(step);
    }
    at = next + 1;
  }
  return 1;
}

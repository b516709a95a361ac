// Small helpers of tests that look at what the services wrote: the files
// below a directory, and a text as the upper-case hexadecimal digits SMPP
// peers print.  Header-only.
#pragma once

#include <algorithm>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

// Every regular file below `dir` (all levels) whose path ends in `suffix`
// ("" for all), in path order; none when `dir` does not exist.
inline std::vector<std::string> FilesBelow(const std::string& dir, const std::string& suffix = "") {
  namespace fs = std::filesystem;
  std::vector<std::string> found;
  std::error_code ignored;
  for (auto it = fs::recursive_directory_iterator(dir, ignored);
       it != fs::recursive_directory_iterator(); it.increment(ignored)) {
    const std::string path = it->path().string();
    if (it->is_regular_file() && path.size() >= suffix.size() &&
        path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0)
      found.push_back(path);
  }
  std::sort(found.begin(), found.end());
  return found;
}

// `text` as two upper-case hexadecimal digits an octet.
inline std::string TextToHex(const std::string& text) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string hex;
  hex.reserve(text.size() * 2);
  for (unsigned char c : text) {
    hex += kDigits[c >> 4];
    hex += kDigits[c & 15];
  }
  return hex;
}

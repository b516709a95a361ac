// Small helpers of tests that look at what the services wrote: the files
// below a directory, the part files a stored MMS's header file names, and a
// text as the upper-case hexadecimal digits SMPP peers print.  Header-only.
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

// The part files that the header file of a stored MMS ("<dir>/<stem>.hdr",
// whose text is `headerText`) names, in the order of its "X-Quormedia-Content-Location:
// <stem>\<name>" lines (a ";" and the content type may follow the name): each as the path
// "<dir>/<stem>/<name>"; "" in the place of a line that names another stem.
inline std::vector<std::string> HeaderFileParts(const std::string& headerPath,
                                                const std::string& headerText) {
  const std::string tag = "X-Quormedia-Content-Location: ";
  const std::string dir = headerPath.substr(0, headerPath.rfind('/') + 1);
  const std::string stem =
      headerPath.substr(dir.size(), headerPath.size() - dir.size() - 4);  // less ".hdr"
  std::vector<std::string> parts;
  for (size_t at = headerText.find(tag); at != std::string::npos;
       at = headerText.find(tag, at + 1)) {
    const size_t start = at + tag.size();
    std::string location = headerText.substr(start, headerText.find("\r\n", start) - start);
    location = location.substr(0, location.find(';'));
    parts.push_back(location.rfind(stem + "\\", 0) == 0
                        ? dir + stem + "/" + location.substr(stem.size() + 1)
                        : "");
  }
  return parts;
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

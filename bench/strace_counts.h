// The table `strace -c -f -o FILE` writes, read back for the benchmarks'
// system-call rows.
#pragma once

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

// Per system call its count, most called first; `total` gets the table's
// "total" row (0 without one).  An unreadable file gives an empty list.
inline std::vector<std::pair<std::string, long>> ReadStraceCounts(const std::string& path,
                                                                  long& total) {
  std::vector<std::pair<std::string, long>> calls;
  total = 0;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::vector<std::string> w;
    for (std::string word; words >> word;) w.push_back(word);
    // "% time  seconds  usecs/call  calls  [errors]  syscall"
    if (w.size() < 5 || !std::isdigit(static_cast<unsigned char>(w[0][0]))) continue;
    const long n = std::atol(w[3].c_str());
    if (w.back() == "total") {
      total = n;
    } else {
      calls.emplace_back(w.back(), n);
    }
  }
  std::sort(calls.begin(), calls.end(),
            [](const auto& a, const auto& b) { return a.second > b.second; });
  return calls;
}

// A shell command's standard output, for tests that let an outside tool
// (tshark, decode_emimsg, curl, node) read what the code wrote.
// Header-only.
#pragma once

#include <cstdio>
#include <string>

// The output of `command` run by the shell; `*ok`, when given, tells
// whether it ended with status 0.
inline std::string RunCommand(const std::string& command, bool* ok = nullptr) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) {
    if (ok != nullptr) *ok = false;
    return out;
  }
  char buffer[4096];
  for (size_t got; (got = fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, got);
  const int status = pclose(pipe);
  if (ok != nullptr) *ok = status == 0;
  return out;
}

// What libxml2's xmllint reads at `expression` (an XPath) in `file`, without
// its last line break; "" when nothing matches.
inline std::string XmllintXpath(const std::string& file, const std::string& expression) {
  std::string value =
      RunCommand("xmllint --nonet --xpath '" + expression + "' '" + file + "' 2>/dev/null");
  while (!value.empty() && value.back() == '\n') value.pop_back();
  return value;
}

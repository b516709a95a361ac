// curl as a test's independent HTTP client of a service run as a process:
// one `curl -s -i` request, the status of the answer's status line, its
// header block and its body.  Header-only.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/process.h"

struct CurlAnswer {
  int status = 0;    // of the status line, 0 without one
  std::string text;  // status line, headers and body as curl printed them

  // The status line and headers, without the blank line that ends them.
  std::string Head() const { return text.substr(0, text.find("\r\n\r\n")); }
  // What follows the header block, "" without one.
  std::string Body() const {
    const size_t blank = text.find("\r\n\r\n");
    return blank == std::string::npos ? "" : text.substr(blank + 4);
  }
};

// curl -s -i with `args` (the URL among them), at most `seconds`.
inline CurlAnswer CurlWithHeaders(const std::vector<std::string>& args, int seconds = 30) {
  std::vector<std::string> argv = {"curl", "-s", "-i", "--max-time", std::to_string(seconds)};
  argv.insert(argv.end(), args.begin(), args.end());
  CurlAnswer answer;
  int code = 0;
  const uint32_t limitMs = static_cast<uint32_t>(seconds) * 1000 + 10000;
  if (RunProcessCapture(argv, "", answer.text, limitMs, &code) != 1) return answer;
  const size_t blank = answer.text.find(' ');
  if (answer.text.rfind("HTTP/", 0) == 0 && blank != std::string::npos)
    answer.status = std::atoi(answer.text.c_str() + blank + 1);
  return answer;
}

// curl as the tests' independent HTTP client of the gateway as a process:
// one request, the answer with its status and header block.  Header-only.
#pragma once

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/process.h"

struct Answer {
  int status = 0;
  std::string text;  // status line, headers and body
};

// curl with `args` and the URL; the answer with its header block.
inline Answer Curl(const std::string& url, const std::vector<std::string>& args = {}) {
  std::vector<std::string> argv = {"curl", "-s", "-i", "--max-time", "30"};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back(url);
  Answer answer;
  int code = 0;
  if (RunProcessCapture(argv, "", answer.text, 40000, &code) != 1) return answer;
  const size_t blank = answer.text.find(' ');
  if (answer.text.rfind("HTTP/", 0) == 0 && blank != std::string::npos)
    answer.status = std::atoi(answer.text.c_str() + blank + 1);
  return answer;
}

// The body of an answer: what follows its header block, "" without one.
inline std::string AnswerBody(const Answer& answer) {
  const size_t blank = answer.text.find("\r\n\r\n");
  return blank == std::string::npos ? "" : answer.text.substr(blank + 4);
}

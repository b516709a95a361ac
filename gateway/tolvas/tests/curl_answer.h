// curl as the tests' independent HTTP client of the gateway as a process:
// one request, the answer with its status and header block.  Header-only.
#pragma once

#include <string>
#include <vector>

#include "testing/curl_with_headers.h"

using Answer = CurlAnswer;

// curl with `args` and the URL; the answer with its header block.
inline Answer Curl(const std::string& url, const std::vector<std::string>& args = {}) {
  std::vector<std::string> argv = args;
  argv.push_back(url);
  return CurlWithHeaders(argv);
}

// The body of an answer: what follows its header block, "" without one.
inline std::string AnswerBody(const Answer& answer) {
  return answer.Body();
}

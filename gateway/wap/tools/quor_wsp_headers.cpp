// quor-wsp-headers [FILE]: a developer's view of push header encoding.
// Reads HTTP-style header lines from FILE, or from standard input, and
// writes the binary WSP header fields the push PDU builder would put in a
// push (encoding version 3) to standard output.  Dates are read as UTC, so
// the output does not depend on the host's time zone.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/wsp/bounded_output.h"
#include "gateway/wap/wsp_push_headers.h"

namespace {

constexpr int kPushEncodingVersion = 3;

bool ReadAll(std::FILE* in, std::string& text) {
  char buffer[4096];
  for (size_t got; (got = std::fread(buffer, 1, sizeof buffer, in)) > 0;) text.append(buffer, got);
  return std::ferror(in) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2 ||
      (argc == 2 && (std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0))) {
    std::fprintf(stderr, "usage: quor-wsp-headers [FILE]\n");
    return 2;
  }
  std::string text;
  std::FILE* in = argc == 2 ? std::fopen(argv[1], "rb") : stdin;
  if (in == nullptr) {
    std::fprintf(stderr, "quor-wsp-headers: cannot open %s: %s\n", argv[1], std::strerror(errno));
    return 1;
  }
  const bool read = ReadAll(in, text);
  if (in != stdin) std::fclose(in);
  if (!read) {
    std::fprintf(stderr, "quor-wsp-headers: cannot read the header lines\n");
    return 1;
  }
  // No field is longer than its line and a few bytes of length; every line
  // ends in at least one byte.
  std::vector<unsigned char> buffer(text.size() * 2 + 64);
  BoundedOutput out(buffer.data(), buffer.size());
  EncodeWspPushHeaders(text, out, kPushEncodingVersion);
  std::fwrite(out.data(), 1, out.size(), stdout);
  return std::fflush(stdout) == 0 ? 0 : 1;
}

// libFuzzer target for the parser of a Digest challenge: any
// WWW-Authenticate or Proxy-Authenticate value an MM7 server answers with.
// Each parameter is looked for in an exact-size copy, so a read past the
// value is caught; every value found keeps its bound and lies within the
// text.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "relay/connections/vasp_auth.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<char> text(data, data + size);
  const std::string_view challenge(text.data(), text.size());
  for (const char* name : {"realm", "nonce", "qop", "opaque", "algorithm", "stale", ""}) {
    for (size_t limit : {size_t{1}, size_t{8}, size_t{250}}) {
      std::string value;
      const bool found = GetAuthHeaderParam(challenge, name, value, limit);
      if (value.size() > limit - 1) abort();
      if (!found && !value.empty()) abort();
      if (!value.empty() && challenge.find(value) == std::string_view::npos) abort();
    }
  }
  return 0;
}

// libFuzzer target for the telnet loop of IP modems: whatever a terminal
// server sends first, the loop takes whole commands only from the front,
// never grows the data, answers in three-byte replies, and leaves the tail
// of the input as it came, starting with data or a command not yet whole.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "gateway/links/modem_device.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<char> buffer(reinterpret_cast<const char*>(data),
                           reinterpret_cast<const char*>(data) + size);
  std::string replies;
  bool sawDo = false;
  const size_t left = TakeTelnetCommands(buffer.data(), buffer.size(), replies, sawDo);
  if (left > size) abort();
  if (replies.size() % 3 != 0) abort();
  if (left > 0 && memcmp(buffer.data(), data + (size - left), left) != 0) {
    // An unfinished sub-negotiation takes the rest; anything else left is
    // the tail of the input as it came.
    abort();
  }
  // What is left starts with data, or with a command not yet whole.
  const auto* rest = reinterpret_cast<const unsigned char*>(buffer.data());
  if (left >= 3 && rest[0] == 255 && rest[1] >= 240) abort();
  return 0;
}

// libFuzzer target for the MX query's answer parser: any datagram a name
// server (or anyone who can send to the relay's port) returns.  The input
// is copied into a block of its exact size, so a read past the datagram is
// caught; the results keep their bounds and sort by preference.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "relay/connections/dns_mx.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<uint8_t> packet(data, data + size);
  MxAnswer answer = ParseMXAnswer(packet.data(), packet.size());
  if (answer.mx.size() > kMaxMxResults) abort();
  for (const MxResult& mx : answer.mx)
    if (mx.host.empty() || mx.host.size() > kMaxDnsNameLength) abort();
  if (answer.canonicalName.size() > kMaxDnsNameLength) abort();
  SortMxResults(answer.mx);
  for (size_t i = 1; i < answer.mx.size(); ++i)
    if (answer.mx[i].preference < answer.mx[i - 1].preference) abort();
  return 0;
}

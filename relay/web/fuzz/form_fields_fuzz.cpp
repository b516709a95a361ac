// libFuzzer target for the relay's form and parameter readers: a field name
// and size taken from the input, the rest as a request, copied into a block
// of its exact size so that a read past its end is caught.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "relay/web/form_fields.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  const std::string name = input.ConsumeRandomLengthString(20);
  const size_t limit = input.ConsumeIntegralInRange<size_t>(0, 1200);
  const int occurrence = input.ConsumeIntegralInRange<int>(-1, 5);
  const std::string rest = input.ConsumeRemainingBytesAsString();
  auto block = std::make_unique<char[]>(rest.size());
  std::copy(rest.begin(), rest.end(), block.get());
  const std::string_view request(block.get(), rest.size());

  std::string value;
  const size_t cap = std::min(limit, kFormValueMax);
  if (ParsePostValue(request, name, value, limit) != (value.empty() ? 0 : 1)) abort();
  if (value.size() > cap) abort();
  ParsePostValueMulti(request, name, occurrence, value, limit);
  if (value.size() > cap) abort();
  if (GetRelayRequestParameter(request, name, value, limit) == 0 && !value.empty()) abort();
  if (value.size() > cap) abort();
  std::string user, password;
  ParseBasicAuthorization(request, user, password);
  if (user.size() > 250 || password.size() > 250) abort();
  std::string address(request.substr(0, 300));
  if (NormalizeIPAddress(address) == 1) {
    // The normal form is a fixed point.
    std::string again = address;
    if (NormalizeIPAddress(again) != 1 || again != address) abort();
  }
  return 0;
}

// libFuzzer target for the WAP header and MSISDN readers: the formats and
// the prefix rewrites chosen by the input, the rest as a request in a block
// of its exact size.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "relay/core/relay_settings.h"
#include "relay/web/wap_headers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  gRelaySettings.msisdnHeaderNokiaFormat = input.ConsumeBool() ? 1 : 0;
  gRelaySettings.msisdnHeaderEricssonFormat = input.ConsumeBool() ? 1 : 0;
  gRelaySettings.msisdnHeaderPrefixConvert = input.ConsumeRandomLengthString(40);
  gRelaySettings.msisdnHeaderDefaultCountryCode = input.ConsumeRandomLengthString(4);
  gRelaySettings.msisdnHeaderLocalPrefix = input.ConsumeRandomLengthString(3);
  const std::string names = input.ConsumeRandomLengthString(40);
  const size_t limit = input.ConsumeIntegralInRange<size_t>(1, 500);
  const std::string rest = input.ConsumeRemainingBytesAsString();
  auto block = std::make_unique<char[]>(rest.size());
  std::copy(rest.begin(), rest.end(), block.get());
  const std::string_view request(block.get(), rest.size());

  if (ReadHostHeader(request).size() > 100) abort();
  if (ReadProfileHeader(request).size() > 250) abort();
  if (ReadUserAgentHeader(request).size() > 250) abort();
  std::string number;
  const int first = ParseMsisdnHeader(request, names, number, limit);
  if (number.size() > limit) abort();
  if (first != (number.empty() ? 0 : static_cast<unsigned char>(number[0]))) abort();
  // The country code must not be one that reads the settings file.
  gRelaySettings.msisdnHeaderDefaultCountryCode.clear();
  ConvertMsisdnToInternational(number);
  return 0;
}

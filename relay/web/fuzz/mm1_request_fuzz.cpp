// libFuzzer target for MM1 posts: the input's first byte picks the sender
// (subscriber login, MSISDN header, internal account, an application on
// "mm1/", a remote client naming the internal account) and the rest is the
// binary PDU.  A forward's rebuild is also run on the input split in two,
// as a request and a stored message, and its location read as a store URL.
#include <cstdint>
#include <string>
#include <vector>

#include "relay/web/fuzz/mm1_fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  SetUpMm1FuzzHome();
  if (size == 0) return 0;
  const std::string pdu(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 5) {
    case 0:
      RunMm1FuzzPost("/", Mm1FuzzBasic("+447700900001", "pw"), pdu, "10.0.0.7");
      break;
    case 1:
      RunMm1FuzzPost("/", "X-MSISDN: +447700900001\r\n", pdu, "127.0.0.1");
      break;
    case 2:
      RunMm1FuzzPost("/?MMWAPURLOnly=Yes&x%41=1", Mm1FuzzBasic("localsystem", "fuzzpw"), pdu,
                     "127.0.0.1");
      break;
    case 3:
      RunMm1FuzzPost("http://relay/mm1/", Mm1FuzzBasic("app", "pw"), pdu, "10.0.0.7");
      break;
    default:
      RunMm1FuzzPost("/mm1", "", pdu, "127.0.0.1");
      break;
  }
  const size_t half = pdu.size() / 2;
  std::vector<unsigned char> out;
  std::string error;
  const uint8_t status =
      BuildForwardedSendRequest(reinterpret_cast<const unsigned char*>(pdu.data()), half,
                                reinterpret_cast<const unsigned char*>(pdu.data()) + half,
                                pdu.size() - half, std::string("T\0", 2), 0x92, out, error);
  if (status == 0 && out.size() > pdu.size() + 1024) abort();
  if (status != 0 && !out.empty()) abort();
  const std::string name = StoreNameOfForwardLocation(pdu);
  if (name.find("..") != std::string::npos || (!name.empty() && name[0] == '/')) abort();
  return 0;
}

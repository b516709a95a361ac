// libFuzzer target for EAIF posts: the input up to its first NUL is the
// header block an application sends (X-Nokia-MMSC-To and -From lines and
// whatever else), the rest the binary PDU, posted on "eaif/" by the
// application account.
#include <cstdint>
#include <string>

#include "relay/web/fuzz/mm1_fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  SetUpMm1FuzzHome();
  const std::string input(reinterpret_cast<const char*>(data), size);
  const size_t split = input.find('\0');
  std::string headers = split == std::string::npos ? input : input.substr(0, split);
  const std::string pdu = split == std::string::npos ? "" : input.substr(split + 1);
  // The header block ends at its first empty line: keep the fuzzer's
  // lines inside it.
  for (size_t at = headers.find("\r\n\r\n"); at != std::string::npos;
       at = headers.find("\r\n\r\n")) {
    headers.erase(at, 2);
  }
  if (!headers.empty() && headers.back() != '\n') headers += "\r\n";
  RunMm1FuzzPost("/eaif", Mm1FuzzBasic("app", "pw") + headers, pdu, "10.0.0.7");
  RunMm1FuzzPost("/eaif/", headers, pdu, "127.0.0.1");
  return 0;
}

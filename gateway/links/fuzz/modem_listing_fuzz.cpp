// libFuzzer target for the replies a modem gives the storage poll: the
// "+CPMS:" line and "+CMGL:" listings in PDU and text mode.  Every field
// keeps its limit, a PDU holds hex digits only, and a "+CPMS:" reply has
// at most three groups.
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "gateway/links/modem_receive.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const CpmsReply cpms = ParseCpmsReply(text.c_str());
  if (cpms.groups.size() > 3) abort();
  if (!cpms.found && cpms.supported) abort();
  for (const CpmsGroup& g : cpms.groups)
    if (g.storage.size() > 2) abort();
  for (const bool textMode : {false, true}) {
    for (const CmglEntry& e : ParseCmglListing(text.data(), text.size(), textMode)) {
      if (e.sender.size() > 512 || e.text.size() > 1023) abort();
      for (const char c : e.pdu)
        if (!isxdigit(static_cast<unsigned char>(c))) abort();
    }
  }
  return 0;
}

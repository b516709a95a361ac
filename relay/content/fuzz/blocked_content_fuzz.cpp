// libFuzzer target for the blocked-content scan: the first byte splits the
// input into a block list ("MMSBLOCK.TXT") and a binary MMS.  The scan reads
// only the PDU's own bytes (an exact-size copy) and answers 1 only when a
// part the core decoder lists has a listed type.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/fuzz/fuzz_home.h"
#include "core/mms/mms_decode.h"
#include "relay/content/blocked_content.h"
#include "relay/content/blocked_content_testing.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& home = UseFuzzHome();
  if (size == 0) return 0;
  const size_t listLength = data[0] < size - 1 ? data[0] : size - 1;
  const std::string list(reinterpret_cast<const char*>(data + 1), listLength);
  if (!WriteWholeFile(home + kBlockedContentFileName, list)) abort();
  ExpireBlockedContentCheckForTests();
  const size_t pduLength = size - 1 - listLength;
  std::unique_ptr<unsigned char[]> pdu(new unsigned char[pduLength ? pduLength : 1]);
  if (pduLength) std::memcpy(pdu.get(), data + 1 + listLength, pduLength);
  const int blocked = CheckMMSBlockedContent(pdu.get(), pduLength);
  const size_t body = FindMmsBody(pdu.get(), pduLength);
  bool listed = false;
  if (body < pduLength) {
    for (const std::string& type :
         ListMmsPartContentTypes(kRelayMmsProfile, pdu.get() + body, pdu.get() + pduLength))
      if (!type.empty() && IsContentTypeBlocked(type)) listed = true;
  }
  if ((blocked == 1) != listed) abort();
  return 0;
}

// libFuzzer target for the readers of what an MM7 dialect's peer answers:
// any bytes a server returns, read as each of the four dialects reads
// them.  The input is copied into a block of its exact size, so a read
// past the reply is caught; the texts the readers keep stay within their
// bounds.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "relay/connections/mm7_dialects.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string reply(reinterpret_cast<const char*>(data), size);
  for (VaspClientKind kind :
       {VaspClientKind::kEricssonMM7, VaspClientKind::kMM7AnnyWay, VaspClientKind::kMM7LogicaCMG,
        VaspClientKind::kMM7PHPMultipartPost}) {
    for (const bool deliver : {false, true}) {
      DialectRequest request;
      request.kind = kind;
      request.deliver = deliver;
      const DialectReplyReading reading = ReadDialectReply(request, reply, "1100", "2001,4000");
      if (reading.remoteId.size() > 2047 || reading.errorText.size() > 500 ||
          reading.statusText.size() > 1023)
        abort();
      if (reading.outcome != DialectReplyOutcome::kSent &&
          reading.outcome != DialectReplyOutcome::kRejected && reading.errorText.empty())
        abort();
    }
  }
  if (DialectElementText(reply, "StatusCode", 99).size() > 99) abort();
  return 0;
}

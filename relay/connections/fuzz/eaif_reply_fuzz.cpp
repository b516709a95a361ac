// libFuzzer target for the readers of what an EAIF or MM1 peer answers to
// a post: any bytes a server returns.  The input is copied into a block of
// its exact size, so a read past the reply is caught; the first byte picks
// a report or a message, a direct post or one through a gateway.  Every
// reading ends in one outcome with bounded texts.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "relay/connections/eaif_client.h"
#include "relay/connections/mm1_client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool flag = (data[0] & 1) != 0;
  const std::string reply(reinterpret_cast<const char*>(data) + 1, size - 1);
  const EAIFReplyReading eaif = ReadEAIFReply(reply, flag);
  if (eaif.remoteId.size() > 249 || eaif.errorText.size() > 600) abort();
  if (eaif.outcome == EAIFReplyOutcome::kRejected && eaif.errorText.empty() && flag) abort();
  const MM1ReplyReading mm1 = ReadMM1Reply(reply, flag);
  if (mm1.remoteId.size() > 249 || mm1.status.size() > 500) abort();
  if (mm1.outcome == MM1ReplyOutcome::kMessageFailure && mm1.errorText.empty()) abort();
  // The same bytes as a queued PDU: the fields found lie inside it.
  const QueuedPduFields fields =
      IndexQueuedPdu(reinterpret_cast<const unsigned char*>(reply.data()), reply.size());
  for (int code = 0; code < 256; ++code)
    if (fields.Has(static_cast<uint8_t>(code)) &&
        (fields.end[code] > reply.size() || fields.start[code] >= fields.end[code]))
      abort();
  if (fields.bodyOffset > reply.size()) abort();
  if (DecodeQueuedSubject(fields).size() > 149 * 4) abort();
  return 0;
}

// libFuzzer target for Emberly's frame reader and decoders: arbitrary bytes
// arrive on a UCP connection, the library cuts them into frames, decodes
// them, hands deliveries and notifications to a callback and answers
// everything, as a yield does.  The same bytes are also cut and decoded
// directly, and every frame that decodes must encode again to a frame that
// decodes to the same fields.  The writing end is shut down after the bytes,
// so the yield ends when they are used up.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/fuzz/fuzz_home.h"
#include "outside/emberly/emberly.h"
#include "outside/emberly/ucp_frame.h"
#include "outside/emberly/ucp_messages.h"
#include "outside/emberly/ucp_reader.h"

namespace {

int gTake = 1;

int TouchReceive(const char* connection, const char* sender, const char* recipient, int, int,
                 const char* udh, const char* data, uint32_t, int, const char* messageId,
                 char* extras) {
  // Every text must be terminated; reading them through is the check.
  const size_t total = std::strlen(connection) + std::strlen(sender) + std::strlen(recipient) +
                       std::strlen(udh) + std::strlen(data) + std::strlen(messageId) +
                       std::strlen(extras);
  if (total > (1u << 20) || std::strlen(extras) > 249) abort();
  gTake ^= 1;
  return gTake;
}

void CheckRoundTrip(const UcpFrame& frame) {
  const std::string wire = EncodeUcpFrame(frame);
  if (wire.empty()) abort();
  UcpFrame again;
  if (DecodeUcpFrame(wire.substr(1, wire.size() - 2), again, nullptr, nullptr) != 0) abort();
  if (again.trn != frame.trn || again.type != frame.type || again.ot != frame.ot ||
      again.fields != frame.fields)
    abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  UseFuzzHome("[UCP - fuzz:1]\r\nCommandTimeout=1\r\n");
  static const bool once = [] {
    UCPSetReceiveMessageCallback(TouchReceive);
    return true;
  }();
  (void)once;
  if (size > 60000) return 0;

  std::string buffer(reinterpret_cast<const char*>(data), size);
  for (int guard = 0; guard < 100000; ++guard) {
    UcpCut cut = CutUcpFrame(buffer);
    if (cut.kind == UcpCutKind::kNeedMore) break;
    if (cut.kind == UcpCutKind::kDropped && cut.dropped == 0) abort();  // no progress
    if (cut.kind != UcpCutKind::kFrame) continue;
    UcpFrame frame;
    bool header = false;
    if (DecodeUcpFrame(cut.body, frame, &header, nullptr) != 0) continue;
    CheckRoundTrip(frame);
    ReceivedMessage message;
    std::string why;
    if (frame.ot == kUcpDeliver) DecodeDelivery(frame, message, why);
    if (frame.ot == kUcpNotification) DecodeNotification("UCP - fuzz:1", frame, message, why);
  }
  if (buffer.size() > kMaxUcpFrameLength + 2) abort();

  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) abort();
  const int big = 1 << 20;
  setsockopt(pair[0], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  setsockopt(pair[0], SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  setsockopt(pair[1], SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  if (size > 0 && send(pair[0], data, size, MSG_NOSIGNAL) != static_cast<ssize_t>(size)) abort();
  shutdown(pair[0], SHUT_WR);
  UCPYield(pair[1], "UCP - fuzz:1", 0);
  UCPYield(pair[1], "UCP - fuzz:1", 0);
  if (UCPCheckLinkStatus(pair[1], "UCP - fuzz:1") != 0) abort();
  close(pair[0]);
  close(pair[1]);
  return 0;
}

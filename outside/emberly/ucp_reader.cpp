// The frame cutter of UCP connections.
#include "outside/emberly/ucp_reader.h"

UcpCut CutUcpFrame(std::string& buffer) {
  UcpCut cut;
  if (buffer.empty()) return cut;
  const size_t stx = buffer.find(kUcpStx);
  if (stx != 0) {
    // Nothing before the next STX can belong to a frame.
    cut.kind = UcpCutKind::kDropped;
    cut.dropped = stx == std::string::npos ? buffer.size() : stx;
    buffer.erase(0, cut.dropped);
    return cut;
  }
  const size_t limit = std::min(buffer.size(), kMaxUcpFrameLength + 2);
  for (size_t i = 1; i < limit; ++i) {
    if (buffer[i] == kUcpEtx) {
      cut.kind = UcpCutKind::kFrame;
      cut.body = buffer.substr(1, i - 1);
      buffer.erase(0, i + 1);
      return cut;
    }
    if (buffer[i] == kUcpStx) {
      // A frame cut short: a new one begins here.
      cut.kind = UcpCutKind::kDropped;
      cut.body = buffer.substr(1, i - 1);
      cut.dropped = i;
      buffer.erase(0, i);
      return cut;
    }
  }
  if (buffer.size() >= kMaxUcpFrameLength + 2) {
    // No ETX where one must have come: the frame is too long.
    cut.kind = UcpCutKind::kDropped;
    cut.body = buffer.substr(1, kMinUcpFrameLength);
    cut.dropped = limit;
    buffer.erase(0, limit);
  }
  return cut;
}

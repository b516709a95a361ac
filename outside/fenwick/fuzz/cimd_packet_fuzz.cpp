// Bytes from an SMSC through the frame reader and the decoder, and the text
// form of every parameter to UTF-8.  A packet that decodes must encode to a
// frame that decodes again to the same parameters.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "outside/fenwick/cimd_packet.h"
#include "outside/fenwick/cimd_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CimdFrameReader reader;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  // Fed in two pieces, as reads cut a stream anywhere.
  reader.Feed(bytes.substr(0, size / 2));
  reader.Feed(bytes.substr(size / 2));
  reader.TakeDiscarded();
  std::string frame;
  while (reader.Next(frame)) {
    if (frame.size() > kMaxPacketBytes) std::abort();
    const CimdDecodeResult result = DecodeCimdFrame(frame);
    if (result.status != CimdDecodeStatus::kOk) continue;
    for (const auto& [code, value] : result.packet.parameters) {
      const std::string text = CimdTextToUtf8(value);
      (void)Utf8ToCimdText(text.c_str());
      (void)code;
    }
    const CimdDecodeResult again = DecodeCimdFrame(EncodeCimdPacket(result.packet));
    if (again.status != CimdDecodeStatus::kOk ||
        again.packet.parameters != result.packet.parameters)
      std::abort();
  }
  return 0;
}

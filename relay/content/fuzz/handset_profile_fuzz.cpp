// libFuzzer target for the UAProf document reader and the Accept header
// reader: any bytes as a profile document (both variants, both image-size
// orders) and as a request's header text, from an exact-size copy so that a
// read past the end is caught.  Every list stays within its bounds.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include "relay/content/handset_profiles.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::unique_ptr<char[]> copy(new char[size ? size : 1]);
  if (size) std::memcpy(copy.get(), data, size);
  const std::string_view text(copy.get(), size);
  const bool scale = size > 0 && (data[0] & 1) != 0;

  HandsetCapabilities message;
  ReadHandsetCapabilities(text, ProfileVariant::kMessage, scale, message);
  HandsetCapabilities content;
  ParseAcceptHeaderToArray(text, content.accept);
  if (content.accept.size() > kMaxAcceptEntries) abort();
  ReadHandsetCapabilities(text, ProfileVariant::kContentFile, !scale, content);
  for (const HandsetCapabilities* caps : {&message, &content}) {
    if (caps->accept.size() > kMaxAcceptEntries) abort();
    for (const std::string& entry : caps->accept) {
      if (entry.empty() || entry.size() > kMaxAcceptEntryLength) abort();
      // Every entry it read is one it accepts.
      if (IsContentTypeAccepted(entry, caps->accept) != 1) abort();
    }
  }
  if (content.maxMessageSize != 0) abort();
  for (size_t at = 0; at < size; ++at) IsClosingTag(text.substr(at), "MmsCcppAccept");
  return 0;
}

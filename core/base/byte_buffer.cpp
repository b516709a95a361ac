// ByteBuffer: the growth rule.
#include "core/base/byte_buffer.h"

#include <algorithm>
#include <new>

namespace {

// Grows a std::string by a capacity recorded beside it, so that many small appends seldom
// reallocate.
constexpr size_t kFirstCapacity = 4096;
constexpr size_t kSlack = 256;

}  // namespace

size_t ByteBufferAppend(ByteBuffer& buffer, const void* data, size_t length) {
  const size_t oldCapacity = buffer.capacity;
  if (buffer.capacity == 0) {
    buffer.capacity = std::max(kFirstCapacity, length + kSlack);
  } else if (buffer.capacity - buffer.bytes.size() < length + 2) {
    // With 4096 granted and 4000 used, 100 more bytes need 102 but find 96, so the grant becomes
    // max(6144, 4452) = 6144.
    buffer.capacity =
        std::max(buffer.capacity + buffer.capacity / 2, buffer.capacity + length + kSlack);
  }
  try {
    buffer.bytes.reserve(buffer.capacity);
    if (length > 0) buffer.bytes.append(static_cast<const char*>(data), length);
  } catch (const std::bad_alloc&) {
    // Nothing was appended, so the old grant is restored for the next append to reckon from.
    buffer.capacity = oldCapacity;
    return 0;
  }
  return buffer.bytes.size();
}

size_t ByteBufferAppendString(ByteBuffer& buffer, std::string_view text) {
  return ByteBufferAppend(buffer, text.data(), text.size());
}

void ByteBufferClear(ByteBuffer& buffer) {
  buffer = ByteBuffer();
}

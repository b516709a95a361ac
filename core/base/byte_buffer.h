// Growable byte buffer used to assemble queue files, web pages and HTTP
// requests whose size is not known beforehand.  The data is always followed
// by a NUL, so a buffer of text can be used as a string.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

struct ByteBuffer {
  std::string bytes;    // the data; bytes.c_str() adds the NUL after it
  size_t capacity = 0;  // bytes granted by the growth rule; 0 = never used
};

// Appends `length` bytes (none when 0).  Result the new length, or 0 when
// memory runs out; the buffer then keeps its data.
size_t ByteBufferAppend(ByteBuffer& buffer, const void* data, size_t length);
// ByteBufferAppend with the text's length.
size_t ByteBufferAppendString(ByteBuffer& buffer, std::string_view text);

inline const char* ByteBufferData(const ByteBuffer& buffer) {
  return buffer.bytes.c_str();
}
inline size_t ByteBufferLength(const ByteBuffer& buffer) {
  return buffer.bytes.size();
}
void ByteBufferClear(ByteBuffer& buffer);

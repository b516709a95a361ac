// A bounded output (see bounded_output.h).
#include "core/wsp/bounded_output.h"

#include <cstring>

#include "core/wsp/wsp_primitives.h"

// Every write is checked in full before a byte is stored, so a refused write leaves the buffer and
// size_ as they were. The first refusal sets failed_, which nothing here clears, and each writer
// tests it first.
bool BoundedOutput::Put(unsigned char byte) {
  if (failed_ || size_ >= capacity_) {
    failed_ = true;
    return false;
  }
  data_[size_++] = byte;
  return true;
}

bool BoundedOutput::Append(const void* bytes, size_t count) {
  // size_ never passes capacity_, so this subtraction cannot wrap, whereas size_ + count could for
  // a huge count.
  if (failed_ || count > capacity_ - size_) {
    failed_ = true;
    return false;
  }
  if (count > 0) std::memcpy(data_ + size_, bytes, count);
  size_ += count;
  return true;
}

bool BoundedOutput::Insert(size_t offset, const void* bytes, size_t count) {
  if (failed_ || offset > size_ || count > capacity_ - size_) {
    failed_ = true;
    return false;
  }
  if (count == 0) return true;
  // The tail moves first, or the copy would overwrite it; source and target may overlap, hence
  // memmove.
  std::memmove(data_ + offset + count, data_ + offset, size_ - offset);
  std::memcpy(data_ + offset, bytes, count);
  size_ += count;
  return true;
}

bool BoundedOutput::AppendTerminated(std::string_view text) {
  // The >= keeps a byte for the NUL: with 3 bytes free, "ab" fits and "abc" does not.
  if (failed_ || text.size() >= capacity_ - size_) {
    failed_ = true;
    return false;
  }
  Append(text);
  return Put(0);
}

bool BoundedOutput::PutUintvar(uint32_t value) {
  unsigned char encoded[5];
  uint32_t length = 0;
  EncodeWspUintvar(value, encoded, &length);
  return Append(encoded, length);
}

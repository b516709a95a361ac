// A bounded output for the encoders that build WBXML documents, WSP header
// fields and push PDUs from outside input.  The caller gives the capacity;
// a write that would pass it writes nothing and marks the output failed, and
// every later write fails too, so an encoder can write on and test once at
// the end.  The bytes written so far stay readable either way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

class BoundedOutput {
 public:
  // Writes into `buffer`, which must hold `capacity` bytes and outlive this.
  BoundedOutput(unsigned char* buffer, size_t capacity) : data_(buffer), capacity_(capacity) {}
  BoundedOutput(const BoundedOutput&) = delete;
  BoundedOutput& operator=(const BoundedOutput&) = delete;

  // Each returns false, writing nothing, when the bytes do not fit or an
  // earlier write failed.
  bool Put(unsigned char byte);
  bool Append(const void* bytes, size_t count);
  bool Append(std::string_view text) { return Append(text.data(), text.size()); }
  // The text and its terminating NUL.
  bool AppendTerminated(std::string_view text);
  // A WSP uintvar (WBXML's mb_u_int32).
  bool PutUintvar(uint32_t value);

  // Inserts the bytes at `offset` (at most size()), moving the bytes behind
  // it up: a header whose length is known only at the end goes in front of
  // the body.  Fails like a write when they do not fit.
  bool Insert(size_t offset, const void* bytes, size_t count);

  // Overwrites a byte already written (a length or flag fixed up later).
  void SetAt(size_t offset, unsigned char byte) {
    if (offset < size_) data_[offset] = byte;
  }

  size_t size() const { return size_; }
  size_t capacity() const { return capacity_; }
  size_t room() const { return failed_ ? 0 : capacity_ - size_; }
  bool failed() const { return failed_; }
  const unsigned char* data() const { return data_; }
  std::span<const unsigned char> bytes() const { return {data_, size_}; }

 private:
  unsigned char* data_;  // not owned
  size_t capacity_;
  size_t size_ = 0;
  bool failed_ = false;  // sticky: once a write did not fit, all fail
};

// A BoundedOutput over a vector of its own, for callers that want the
// bytes as a value: the capacity is fixed at construction.
class BoundedBuffer {
 public:
  explicit BoundedBuffer(size_t capacity) : storage_(capacity), out_(storage_.data(), capacity) {}
  BoundedOutput& out() { return out_; }
  // The bytes written, as a vector of their own.
  std::vector<unsigned char> Take() const {
    return {storage_.begin(), storage_.begin() + static_cast<std::ptrdiff_t>(out_.size())};
  }

 private:
  std::vector<unsigned char> storage_;
  BoundedOutput out_;
};

// Named shared memory for the services' status blocks.  A block belongs to
// the process that created it: while that process lives a second create
// reports kBlockExists; once it has died (even killed) the block counts as
// free and the next create takes it over, zero-filled.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

inline constexpr int kBlockCreated = 1;
inline constexpr int kBlockExists = 2;
inline constexpr int kBlockCreateFailed = -1;
inline constexpr int kBlockMapFailed = -2;

class SharedBlock {
 public:
  SharedBlock() = default;
  ~SharedBlock();
  SharedBlock(SharedBlock&& other) noexcept;
  SharedBlock& operator=(SharedBlock&& other) noexcept;
  SharedBlock(const SharedBlock&) = delete;
  SharedBlock& operator=(const SharedBlock&) = delete;

  volatile uint8_t* Bytes() const { return bytes_; }
  size_t Size() const { return size_; }
  bool IsOpen() const { return bytes_ != nullptr; }
  // Unmaps; the owner also removes the name.
  void Close();

 private:
  friend int CreateSharedBlock(const std::string&, size_t, SharedBlock&, int*);
  friend int OpenSharedBlock(const std::string&, size_t, SharedBlock&, int*);
  volatile uint8_t* bytes_ = nullptr;
  size_t size_ = 0;
  int fd_ = -1;
  bool owner_ = false;
  std::string name_;
};

// Creates the block `name` of `size` bytes for this process.  Results:
// kBlockCreated, kBlockExists (a live process owns it), kBlockCreateFailed
// or kBlockMapFailed with `*error`.
int CreateSharedBlock(const std::string& name, size_t size, SharedBlock& out, int* error = nullptr);
// The name of the block `base` for the program-data directory `dataDir`:
// the base name, "_" and 16 hexadecimal digits of the 64-bit FNV-1a hash of
// the directory's canonical path (found ignoring case, links resolved, no
// trailing "/").  One gateway and one relay run per program-data directory,
// so services on two homes run side by side, and every spelling of one home
// gives the same name.  A directory that does not exist (yet) is made
// absolute and normalised as written.
std::string SharedBlockNameFor(const std::string& base, const std::string& dataDir);

// Opens an existing block of another process.  Result 1, or 0 when there is
// none or its owner has died (a dead owner's block counts as gone).
int OpenSharedBlock(const std::string& name, size_t size, SharedBlock& out, int* error = nullptr);

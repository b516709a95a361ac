// The relay's heap blocks: the shared allocator of core/base (zero-filled,
// 64 spare bytes after every request), under the names the relay's code
// calls.  Resize with GWrealloc.
#pragma once

#include <cstddef>

#include "core/base/memory.h"

// A zero-filled block of size + 64 bytes, or null; release with FreeBlock.
inline void* AllocBlock(size_t size) {
  return GWmalloc(size);
}
inline void FreeBlock(void* block) {
  GWfree(block);
}

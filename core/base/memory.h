// Heap blocks for large buffers: zeroed, with 64 spare bytes after every
// request so that code writing a terminator or a little past a counted
// length stays inside the block.  A process-wide count of live blocks is
// kept for the `Debug2` trace.
#pragma once

#include <cstddef>
#include <cstdint>

// A zeroed block of size + 64 bytes, or null when the heap refuses.
// Release it with GWfree.
void* GWmalloc(size_t size);

// Resizes a GWmalloc block to size + 64 bytes; the bytes beyond the old
// block are zeroed.  Null when the heap refuses, and the old block then stays
// valid and owned by the caller.  A null block is allocated as by GWmalloc.
void* GWrealloc(void* block, size_t size);

// Returns a GWmalloc block to the heap.  Result 1, or 0 for a null block.
int GWfree(void* block);

// The number of blocks GWmalloc handed out and GWfree has not taken back.
uint32_t GetMemoryBlockCount();

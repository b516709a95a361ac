// Zeroed heap blocks with 64 spare bytes and a live-block count.
//
// Each block carries a small header in front with the size the caller asked
// for, so that GWrealloc knows which bytes are new and must be zeroed.
#include "core/base/memory.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "core/base/base_settings.h"
#include "core/base/debug_log.h"

namespace {

constexpr size_t kSpareBytes = 64;
constexpr size_t kHeaderBytes = alignof(std::max_align_t) > sizeof(size_t)
                                    ? alignof(std::max_align_t)
                                    : sizeof(size_t);

std::atomic<uint32_t> gLiveBlocks{0};

void TraceBlockCount(const char* realm) {
  if (gBaseSettings.debug2) DebugLog(realm, "Memory blocks = %u", gLiveBlocks.load());
}

unsigned char* BaseOf(void* block) {
  return static_cast<unsigned char*>(block) - kHeaderBytes;
}

}  // namespace

void* GWmalloc(size_t size) {
  if (size > SIZE_MAX - kHeaderBytes - kSpareBytes) return nullptr;
  void* base = std::calloc(1, kHeaderBytes + size + kSpareBytes);
  if (base == nullptr) return nullptr;
  std::memcpy(base, &size, sizeof size);
  gLiveBlocks.fetch_add(1);
  TraceBlockCount("GWmalloc");
  return static_cast<unsigned char*>(base) + kHeaderBytes;
}

void* GWrealloc(void* block, size_t size) {
  if (block == nullptr) return GWmalloc(size);
  if (size > SIZE_MAX - kHeaderBytes - kSpareBytes) return nullptr;
  size_t oldSize = 0;
  std::memcpy(&oldSize, BaseOf(block), sizeof oldSize);
  void* base = std::realloc(BaseOf(block), kHeaderBytes + size + kSpareBytes);
  if (base == nullptr) return nullptr;
  unsigned char* data = static_cast<unsigned char*>(base) + kHeaderBytes;
  // The old block's spare bytes belong to the caller's data; zero only what
  // lies beyond them.
  if (size > oldSize) std::memset(data + oldSize + kSpareBytes, 0, size - oldSize);
  std::memcpy(base, &size, sizeof size);
  return data;
}

int GWfree(void* block) {
  int result = 0;
  if (block == nullptr) {
    WriteDebugLog("GWfree", "Error");
  } else {
    std::free(BaseOf(block));
    uint32_t count = gLiveBlocks.load();
    while (count > 0 && !gLiveBlocks.compare_exchange_weak(count, count - 1)) {
    }
    result = 1;
  }
  TraceBlockCount("GWfree");
  return result;
}

uint32_t GetMemoryBlockCount() {
  return gLiveBlocks.load();
}

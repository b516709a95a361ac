// Slots of open files behind the handle blocks (handle_table.h).
#include "outside/ardent/handle_table.h"

#include <cstdint>
#include <cstring>

#include "outside/ardent/ardent.h"

namespace {

// What a filled handle block holds.
struct HandleBlock {
  uint32_t magic;
  uint32_t slot;
  uint32_t generation;
};
static_assert(sizeof(HandleBlock) == kArdentHandleSize);

constexpr uint32_t kHandleMagic = 0x41524448;  // "ARDH"

struct Slot {
  // Raised on each reuse of the slot, before the block is filled. A slot's first file therefore
  // gets generation 1.
  uint32_t generation = 0;
  std::shared_ptr<ArdentOpenFile> file;
};

std::mutex gSlotsMutex;
std::vector<Slot> gSlots;

HandleBlock ReadBlock(const void* handle) {
  HandleBlock block{};
  std::memcpy(&block, handle, sizeof block);
  return block;
}

}  // namespace

// Takes the first slot without a file, so the table grows only when every slot is in use.
int StoreOpenFile(void* handle, std::shared_ptr<ArdentOpenFile> file) {
  if (!handle || !file) return 0;
  std::lock_guard<std::mutex> lock(gSlotsMutex);
  size_t index = 0;
  while (index < gSlots.size() && gSlots[index].file) ++index;
  if (index == gSlots.size()) gSlots.emplace_back();
  Slot& slot = gSlots[index];
  // A block kept from an earlier file of this slot stops matching here: if slot 0 was closed at
  // generation 1, its next file gets 2, and a copied block still saying 1 is refused.
  ++slot.generation;
  slot.file = std::move(file);
  HandleBlock block{kHandleMagic, static_cast<uint32_t>(index), slot.generation};
  std::memcpy(handle, &block, sizeof block);
  return 1;
}

// The shared pointer keeps the file alive for the caller's whole call, even if another thread
// releases the handle meanwhile.
std::shared_ptr<ArdentOpenFile> FindOpenFile(const void* handle, ArdentOpenFile::Kind kind) {
  if (!handle) return nullptr;
  HandleBlock block = ReadBlock(handle);
  std::lock_guard<std::mutex> lock(gSlotsMutex);
  if (block.magic != kHandleMagic || block.slot >= gSlots.size()) return nullptr;
  Slot& slot = gSlots[block.slot];
  if (slot.generation != block.generation || !slot.file || slot.file->kind != kind) return nullptr;
  return slot.file;
}

void ReleaseOpenFile(void* handle) {
  if (!handle) return;
  HandleBlock block = ReadBlock(handle);
  std::memset(handle, 0, kArdentHandleSize);
  // Declared before the lock and so destroyed after it: if this is the last reference, the file is
  // closed with the slot table already unlocked.
  std::shared_ptr<ArdentOpenFile> closing;
  std::lock_guard<std::mutex> lock(gSlotsMutex);
  if (block.magic != kHandleMagic || block.slot >= gSlots.size()) return;
  Slot& slot = gSlots[block.slot];
  if (slot.generation == block.generation) closing = std::move(slot.file);
}

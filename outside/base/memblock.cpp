// memblock.cpp: memory blocks (MemBlockAlloc, MemBlockFree) for the temporary records
// handed to other libraries: zero-filled, with a small header that lets MemBlockFree
// recognise what is not a block.
#include <stdlib.h>
#include <string.h>

#include "base.h"

namespace {

constexpr uint32_t kBlockMagic = 0x4B4C424Du;  // "MBLK"
constexpr uint32_t kAcceptedFlags = GMEM_MOVEABLE | GMEM_NOCOMPACT | GMEM_NODISCARD | GMEM_ZEROINIT |
                                    GMEM_DISCARDABLE | GMEM_NOT_BANKED | GMEM_DDESHARE | GMEM_NOTIFY;

// Sits just before the caller's bytes; 16 bytes keep those bytes aligned as malloc's.
struct alignas(16) BlockHeader {
  uint32_t magic;
  uint32_t flags;
  uint64_t size;
};
static_assert(sizeof(BlockHeader) == 16, "header keeps the block aligned");

}  // namespace

extern "C" void* MemBlockAlloc(uint32_t flags, uint32_t size) {
  if ((flags & ~kAcceptedFlags) != 0) return nullptr;
  if (size == 0 || size > MEM_BLOCK_MAX_SIZE) return nullptr;
  auto* header = static_cast<BlockHeader*>(calloc(1, sizeof(BlockHeader) + size));
  if (header == nullptr) return nullptr;
  header->magic = kBlockMagic;
  header->flags = flags;
  header->size = size;
  return header + 1;
}

extern "C" uint16_t MemBlockFree(void* block) {
  if (block == nullptr) return BASE_OK;
  BlockHeader* header = static_cast<BlockHeader*>(block) - 1;
  if (header->magic != kBlockMagic) return BASE_FAILED;
  header->magic = 0;  // a second free of the same block is then refused, not a double free
  free(header);
  return BASE_OK;
}

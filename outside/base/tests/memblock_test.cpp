// memblock_test.cpp: memory blocks: zero-filled whatever the flags, usable directly,
// and refused for sizes and flags the platform would not give.
#include <gtest/gtest.h>
#include <string.h>

#include <vector>

#include "base.h"

namespace {

class MemBlockFlags : public ::testing::TestWithParam<uint32_t> {};

// Blocks are handed out again after they are freed; each must come back zero-filled,
// never with what the last owner left in it.
TEST_P(MemBlockFlags, BlocksAreZeroFilledAndUsable) {
  for (uint32_t size : {20u, 326u, 4096u}) {
    for (int round = 0; round < 8; ++round) {
      auto* bytes = static_cast<unsigned char*>(MemBlockAlloc(GetParam(), size));
      ASSERT_NE(bytes, nullptr);
      EXPECT_EQ(reinterpret_cast<uintptr_t>(bytes) % alignof(max_align_t), 0u);
      for (uint32_t i = 0; i < size; ++i) ASSERT_EQ(bytes[i], 0) << "byte " << i << " of " << size;
      memset(bytes, 0xCC, size);
      EXPECT_EQ(MemBlockFree(bytes), BASE_OK);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(MemBlock, MemBlockFlags,
                         ::testing::Values(0x42u, 0x2042u, GMEM_FIXED, GMEM_MOVEABLE, GMEM_ZEROINIT));

TEST(MemBlock, RefusesWhatThePlatformWouldNotGive) {
  EXPECT_EQ(MemBlockAlloc(0x42, 0), nullptr);
  EXPECT_EQ(MemBlockAlloc(0x42, MEM_BLOCK_MAX_SIZE + 1), nullptr);
  EXPECT_EQ(MemBlockAlloc(0x42, 0xFFFFFFFFu), nullptr);
  EXPECT_EQ(MemBlockAlloc(GMEM_MODIFY | GMEM_MOVEABLE, 16), nullptr);
  EXPECT_EQ(MemBlockAlloc(0x8000 | 0x42, 16), nullptr);
}

TEST(MemBlock, FreeOfNothingSucceedsAndAForeignPointerIsRefused) {
  EXPECT_EQ(MemBlockFree(nullptr), BASE_OK);
  auto* block = static_cast<unsigned char*>(MemBlockAlloc(0x42, 64));
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(MemBlockFree(block + 32), BASE_FAILED);  // inside a block, not a block
  EXPECT_EQ(MemBlockFree(block), BASE_OK);
}

}  // namespace

// Heap blocks: zeroed, 64 spare bytes, growth zeroed, live-block count.
#include "core/base/memory.h"

#include <gtest/gtest.h>

#include <cstring>

TEST(Memory, BlocksAreZeroedWithSpareBytesAndCounted) {
  const uint32_t before = GetMemoryBlockCount();
  unsigned char* block = static_cast<unsigned char*>(GWmalloc(100));
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(GetMemoryBlockCount(), before + 1);
  for (size_t i = 0; i < 164; ++i) ASSERT_EQ(block[i], 0) << i;  // ASan checks the 64 spare
  EXPECT_EQ(GWfree(block), 1);
  EXPECT_EQ(GetMemoryBlockCount(), before);
}

TEST(Memory, ReallocKeepsDataZeroesGrowthAndLeavesCountAlone) {
  unsigned char* block = static_cast<unsigned char*>(GWmalloc(10));
  ASSERT_NE(block, nullptr);
  std::memset(block, 0xAB, 74);  // data and spare bytes alike
  const uint32_t count = GetMemoryBlockCount();
  block = static_cast<unsigned char*>(GWrealloc(block, 5000));
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(GetMemoryBlockCount(), count);
  for (size_t i = 0; i < 74; ++i) ASSERT_EQ(block[i], 0xAB) << i;
  for (size_t i = 74; i < 5064; ++i) ASSERT_EQ(block[i], 0) << i;
  block = static_cast<unsigned char*>(GWrealloc(block, 4));
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(block[3], 0xAB);
  block[67] = 0;  // the shrunk block still has its 64 spare bytes (ASan checks)
  EXPECT_EQ(GWfree(block), 1);
}

TEST(Memory, RefusedRequestsAndNullFreeFailWithoutTouchingTheCount) {
  const uint32_t before = GetMemoryBlockCount();
  EXPECT_EQ(GWmalloc(SIZE_MAX - 8), nullptr);
  void* block = GWmalloc(1);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(GWrealloc(block, SIZE_MAX - 8), nullptr);  // the old block stays valid
  static_cast<unsigned char*>(block)[0] = 1;
  EXPECT_EQ(GWfree(block), 1);
  EXPECT_EQ(GWfree(nullptr), 0);
  EXPECT_EQ(GetMemoryBlockCount(), before);
}

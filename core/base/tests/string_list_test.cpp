// StringList and ByteBuffer: the growth rule, the cursor walk and the NUL
// layout callers rely on.
#include "core/base/string_list.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/base/byte_buffer.h"

// Drives StringList and ByteBuffer through their add, get and clear calls and checks the capacity
// after each growth as well as the contents. Both keep their bytes in one block that ends in a
// NUL, so each length check has to leave room for it. Reading a StringList by index uses a cursor
// kept in the list, which is why one test walks in order and then jumps about. Each test builds
// its own objects, so nothing carries over.
TEST(StringListTest, GrowsByHalfOrByTheTextWhicheverIsMore) {
  StringList list;
  ASSERT_EQ(StringListAdd(list, std::string(10, 'a')), 1);
  EXPECT_EQ(list.capacity, 2048u);
  ASSERT_EQ(StringListAdd(list, std::string(3000, 'b')), 1);
  // Half of 2048 is 1024, less than the 3002 the new text asks for, so the text decides: 5050.
  EXPECT_EQ(list.capacity, 2048u + 3000u + 2u);
  // A small add that no longer fits grows by half.
  StringList small;
  // 186 entries of 11 bytes, NUL included, fill 2046 of the 2048 bytes.
  for (int i = 0; i < 2046 / 11; ++i) StringListAdd(small, "0123456789");
  size_t before = small.capacity;
  StringListAdd(small, "0123456789");
  StringListAdd(small, "0123456789");
  EXPECT_EQ(small.capacity, before + before / 2);

  StringList big;
  StringListAdd(big, std::string(5000, 'c'));
  // A first text too long for 2048 gets its own length plus 256.
  EXPECT_EQ(big.capacity, 5256u);
}

TEST(StringListTest, GetPastTheEndGivesEmptyTextThenNone) {
  StringList list;
  EXPECT_EQ(StringListGet(list, 0), std::string(""));
  EXPECT_EQ(StringListGet(list, 1), nullptr);
  StringListAdd(list, "one");
  StringListAdd(list, "two");
  EXPECT_EQ(StringListCount(list), 2);
  // Index 2 equals the count: it lands on the final NUL and reads as an empty text.
  EXPECT_STREQ(StringListGet(list, 2), "");
  EXPECT_EQ(StringListGet(list, 3), nullptr);
  EXPECT_EQ(StringListGet(list, -1), nullptr);
}

TEST(StringListTest, CursorWalkForwardAndBackGivesEveryEntry) {
  StringList list;
  const int kCount = 5000;
  for (int i = 0; i < kCount; ++i) ASSERT_EQ(StringListAdd(list, "+49" + std::to_string(i)), 1);
  for (int i = 0; i < kCount; ++i) ASSERT_EQ(StringListGet(list, i), "+49" + std::to_string(i));
  // Jumps backwards and forwards past the cursor still land right.
  for (int i : {4999, 3, 3, 0, 2500, 2501, 10}) {
    EXPECT_EQ(StringListGet(list, i), "+49" + std::to_string(i)) << i;
  }
}

TEST(StringListTest, TextsAreNulSeparatedWithAFinalNul) {
  StringList list;
  StringListAdd(list, "a");
  StringListAdd(list, "");
  StringListAdd(list, std::string_view("bc\0hidden", 9));  // cut at the NUL
  ASSERT_EQ(StringListCount(list), 3);
  // The seven bytes are "a" and its NUL, the empty text's NUL, "bc" and its NUL, then the closing
  // one.
  EXPECT_EQ(std::memcmp(list.texts.c_str(), "a\0\0bc\0\0", 7), 0);
  EXPECT_STREQ(StringListGet(list, 1), "");
  EXPECT_STREQ(StringListGet(list, 2), "bc");
  StringListClear(list);
  EXPECT_EQ(StringListCount(list), 0);
  EXPECT_STREQ(StringListGet(list, 0), "");
}

TEST(ByteBufferTest, AppendsKeepTheDataAndATrailingNul) {
  ByteBuffer buffer;
  // Adding nothing still allocates the first block.
  EXPECT_EQ(ByteBufferAppend(buffer, nullptr, 0), 0u);
  EXPECT_EQ(buffer.capacity, 4096u);
  EXPECT_EQ(ByteBufferAppendString(buffer, "[SMS]\r\n"), 7u);
  const char binary[] = {'\0', '\x01', '\xFF'};
  EXPECT_EQ(ByteBufferAppend(buffer, binary, 3), 10u);
  EXPECT_EQ(std::memcmp(ByteBufferData(buffer), "[SMS]\r\n\0\x01\xFF\0", 11), 0);

  ASSERT_EQ(ByteBufferAppendString(buffer, std::string(5000, 'x')), 5010u);
  EXPECT_EQ(buffer.capacity, 4096u + 5000u + 256u);
  size_t before = buffer.capacity;
  // This brings the length to 9351, which with the NUL is exactly the old capacity of 9352, yet
  // the buffer is still expected to grow, by 4676.
  ByteBufferAppendString(buffer, std::string(before - ByteBufferLength(buffer) - 1, 'y'));
  EXPECT_EQ(buffer.capacity, before + before / 2);
  EXPECT_EQ(ByteBufferData(buffer)[ByteBufferLength(buffer)], '\0');

  ByteBuffer first;
  ByteBufferAppendString(first, std::string(4000, 'z'));
  EXPECT_EQ(first.capacity, 4256u);
}

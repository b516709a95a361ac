/*
 * Tests the bounded output at its limits: writes that fill it exactly, writes that do not fit, and
 * inserts within and behind the written bytes. The raw buffers are larger than the capacity passed
 * in and filled with 0xEE, so a byte stored past the capacity shows in the comparison.
 */
#include "core/wsp/bounded_output.h"

#include <gtest/gtest.h>

TEST(BoundedOutput, AWriteThatDoesNotFitWritesNothingAndEveryLaterWriteFails) {
  unsigned char buffer[6] = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
  BoundedOutput out(buffer, 4);
  EXPECT_TRUE(out.Put(0x01));
  EXPECT_TRUE(out.PutUintvar(16384));  // 81 80 00
  EXPECT_FALSE(out.AppendTerminated("a"));
  EXPECT_TRUE(out.failed());
  EXPECT_FALSE(out.Put(0x02));  // would fit, but the output has failed
  EXPECT_EQ(out.size(), 4u);
  EXPECT_EQ(out.room(), 0u);
  const unsigned char expected[6] = {0x01, 0x81, 0x80, 0x00, 0xEE, 0xEE};
  EXPECT_EQ(0, memcmp(buffer, expected, 6));
}

TEST(BoundedOutput, FillsExactlyToItsCapacity) {
  BoundedBuffer buffer(3);
  // Two characters and the NUL take exactly the three bytes.
  EXPECT_TRUE(buffer.out().AppendTerminated("ab"));
  EXPECT_FALSE(buffer.out().failed());
  buffer.out().SetAt(0, 'x');
  buffer.out().SetAt(7, 'y');  // beyond what was written: ignored
  EXPECT_EQ(buffer.Take(), (std::vector<unsigned char>{'x', 'b', 0}));
}

TEST(BoundedOutput, InsertMovesTheBodyUpOrFailsWithoutTouchingIt) {
  unsigned char buffer[6] = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
  BoundedOutput out(buffer, 5);
  out.Append("abc");
  // "bc" moves from offset 1 to 3, and 3 + 2 bytes fill the capacity of 5.
  EXPECT_TRUE(out.Insert(1, "XY", 2));
  EXPECT_EQ(out.size(), 5u);
  EXPECT_EQ(0, memcmp(buffer, "aXYbc\xEE", 6));
  EXPECT_FALSE(out.Insert(0, "Z", 1));  // full
  EXPECT_TRUE(out.failed());
  EXPECT_EQ(0, memcmp(buffer, "aXYbc\xEE", 6));

  BoundedBuffer other(4);
  other.out().Append("ab");
  // Two bytes are still free, so the refusal comes from offset 3 lying past size 2.
  EXPECT_FALSE(other.out().Insert(3, "x", 1));  // behind the end
}

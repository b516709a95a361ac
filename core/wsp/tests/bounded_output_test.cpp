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
  EXPECT_TRUE(buffer.out().AppendTerminated("ab"));
  EXPECT_FALSE(buffer.out().failed());
  buffer.out().SetAt(0, 'x');
  buffer.out().SetAt(7, 'y');  // beyond what was written: ignored
  EXPECT_EQ(buffer.Take(), (std::vector<unsigned char>{'x', 'b', 0}));
}

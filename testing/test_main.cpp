// The main() of every test program.  GoogleTest ends a run with skipped
// tests as a pass; CTest only shows a skip when the program says so.  So a
// run without failures but with a skipped test ends with kSkipExitCode,
// which quor_test names to CTest as its skip code; a failure always wins.
#include <gtest/gtest.h>

#include "testing/peers.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  const int result = RUN_ALL_TESTS();
  if (result != 0) return result;
  return ::testing::UnitTest::GetInstance()->skipped_test_count() > 0 ? kSkipExitCode : 0;
}

// Base-62 digits of the compact retrieval URLs.
#include "relay/core/base62_digits.h"

// Converts digits to values and back by matching ranges, so a range changed in one function must
// change in the other.
int Base62DigitValue(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  if (c >= 'a' && c <= 'z') return c - 'a' + 36;
  return 0;
}

char Base62DigitChar(int value) {
  if (value >= 0 && value <= 9) return static_cast<char>('0' + value);
  if (value >= 10 && value <= 35) return static_cast<char>('A' + value - 10);
  // 61 becomes 'a' + 25, which is 'z', the last digit.
  if (value >= 36 && value <= 61) return static_cast<char>('a' + value - 36);
  return '0';
}

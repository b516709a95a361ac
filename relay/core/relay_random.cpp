// The relay's random numbers from the system's random source.
#include "relay/core/relay_random.h"

#include <random>

#include "core/base/password_hash.h"

namespace {

uint32_t RandomWord() {
  uint32_t value = 0;
  if (FillRandomBytes(&value, sizeof value) == 1) return value;
  // getrandom() does not fail once the pool is ready; should it ever, the
  // C++ library's device (also the kernel's source) stands in.
  std::random_device device;
  return static_cast<uint32_t>(device());
}

}  // namespace

uint32_t NextRandom() {
  return RandomWord();
}

uint32_t NextAccessCode() {
  // 4294967296 is not a multiple of 10000: values from the last incomplete
  // run are drawn again so that no code is likelier than another.
  constexpr uint32_t kLimit = 4294960000u;  // 429496 * 10000
  for (;;) {
    const uint32_t value = RandomWord();
    if (value < kLimit) return value % 10000;
  }
}

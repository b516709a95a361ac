// Independent peers the tests compare with (python3 and its email package,
// node with npm's gsm7 in tools/peers ...).  On a developer's machine a test
// whose peer is missing ends skipped, and CTest shows it as skipped.  Under
// CI (the environment variable CI set to "true" or "1", as CI services and
// .ci/run set it) the install script has put every peer in place, so a
// missing peer fails the test: a CI run must never pass by skipping.
#pragma once

#include <gtest/gtest.h>
#include <strings.h>

#include <cstdlib>
#include <cstring>

// The exit code of a test program whose run had skips and no failure.
inline constexpr int kSkipExitCode = 77;

// True when missing peers are failures.
inline bool PeersRequired() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && (strcasecmp(ci, "true") == 0 || std::strcmp(ci, "1") == 0);
}

// Ends the current test because `peer` (a text naming what is missing) is
// not there: skipped, or failed under CI.  A statement in a test body or a
// fixture's SetUp, which it returns from.
#define SKIP_WITHOUT_PEER(peer)                                                   \
  do {                                                                            \
    if (PeersRequired()) GTEST_FAIL() << (peer) << " is missing; CI needs it";    \
    GTEST_SKIP() << (peer) << " is missing";                                      \
  } while (0)

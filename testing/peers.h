// Independent peers the tests compare with (python3 and its email package,
// node with npm's gsm7 in tools/peers ...).  On a developer's machine a test
// whose peer is missing ends skipped, and CTest shows it as skipped.  Under
// CI (the environment variable CI set to "true" or "1", as CI services and
// .ci/run set it) the install script has put every peer in place, so a
// missing peer fails the test: a CI run must never pass by skipping.
#pragma once

#include <gtest/gtest.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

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
#define SKIP_WITHOUT_PEER(peer)                                                \
  do {                                                                         \
    if (PeersRequired()) GTEST_FAIL() << (peer) << " is missing; CI needs it"; \
    GTEST_SKIP() << (peer) << " is missing";                                   \
  } while (0)

// True when the program `name` is on PATH, as "command -v" would find it:
// the one probe for "is this peer installed".
inline bool PeerInstalled(const char* name) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  for (;;) {
    const size_t colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    const std::string file = (dir.empty() ? std::string(".") : std::string(dir)) + "/" + name;
    struct stat st {};
    if (stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(file.c_str(), X_OK) == 0)
      return true;
    if (colon == std::string_view::npos) return false;
    rest.remove_prefix(colon + 1);
  }
}

// SKIP_WITHOUT_PEER(name) unless the program `name` is on PATH.
#define REQUIRE_PEER(name)                             \
  do {                                                 \
    if (!PeerInstalled(name)) SKIP_WITHOUT_PEER(name); \
  } while (0)

// True when python3 is on PATH and imports `module` ("email", "http.server").
inline bool PythonModuleInstalled(const char* module) {
  if (!PeerInstalled("python3")) return false;
  const std::string command = std::string("python3 -c 'import ") + module + "' > /dev/null 2>&1";
  return std::system(command.c_str()) == 0;
}

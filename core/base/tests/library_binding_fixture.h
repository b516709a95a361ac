// The fixture of the library binding tests: each case runs in a forked
// child (a library binds at most once per process, so every child starts
// unbound) with QUOR_LIB_DIR at one case directory of the stand-ins of
// core/base/tests/testlibs, whose entry points log their calls to a file.
// The child reports the checks that failed.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace binding_fixture {

const std::string kLibRoot = std::string(QUOR_TEST_BIN_DIR) + "/testlibs/";

// Failed checks of one child, one line each.
struct Checks {
  std::string failures;
  void Expect(bool ok, const std::string& what) {
    if (!ok) failures += what + "\n";
  }
};

inline std::string MakeTempDir() {
  char pattern[] = "/tmp/quor-binding-XXXXXX";
  const char* dir = mkdtemp(pattern);
  return dir != nullptr ? dir : "";
}

class LibraryBindingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = MakeTempDir();
    ASSERT_FALSE(home_.empty());
    callLog_ = home_ + "/calls.log";
  }
  void TearDown() override { std::system(("rm -rf '" + home_ + "'").c_str()); }

  // Runs `body` in a child with QUOR_LIB_DIR at the case's directory.
  // Result the failed checks, "" when all held.
  std::string InChild(const std::string& libraryCase, const std::function<void(Checks&)>& body) {
    int fds[2];
    if (pipe(fds) != 0) return "pipe failed";
    const pid_t pid = fork();
    if (pid == 0) {
      close(fds[0]);
      setenv("QUOR_HOME", home_.c_str(), 1);
      setenv("QUOR_LIB_DIR", (kLibRoot + libraryCase).c_str(), 1);
      setenv("QUOR_FAKE_CALL_LOG", callLog_.c_str(), 1);
      Checks checks;
      body(checks);
      const std::string& out = checks.failures;
      ssize_t written = write(fds[1], out.data(), out.size());
      _exit(written == static_cast<ssize_t>(out.size()) ? 0 : 1);
    }
    close(fds[1]);
    std::string result;
    char buffer[512];
    for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) result.append(buffer, n);
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) result += "child ended abnormally\n";
    return result;
  }

  // The entry points the stand-ins saw called, in order.
  std::vector<std::string> Calls() const {
    std::vector<std::string> calls;
    std::ifstream in(callLog_);
    for (std::string line; std::getline(in, line);) calls.push_back(line);
    return calls;
  }

  std::string home_;
  std::string callLog_;
};

}  // namespace binding_fixture

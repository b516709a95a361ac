// Kannel's test_cimd2 (Debian's kannel-extras) as a CIMD2 SMSC of tests: in
// the background on a free loopback port, login "foo" with password "bar",
// its output in a log file.  It serves one client and ends.  Header-only.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "testing/wait_for.h"

constexpr char kTestCimd2[] = "/usr/lib/kannel/test/test_cimd2";

inline bool TestCimd2Available() {
  return access(kTestCimd2, X_OK) == 0;
}

// True when a socket listens on the loopback `port`, read from the
// kernel's table: a probe connection would use test_cimd2 up.
inline bool LoopbackListening(uint16_t port) {
  std::ifstream in("/proc/net/tcp");
  char wanted[32];
  std::snprintf(wanted, sizeof wanted, ":%04X 00000000:0000 0A", port);
  for (std::string line; std::getline(in, line);)
    if (line.find(wanted) != std::string::npos) return true;
  return false;
}

struct TestCimd2 {
  pid_t pid = -1;
  uint16_t port = 0;

  TestCimd2() = default;
  TestCimd2(const TestCimd2&) = delete;
  TestCimd2& operator=(const TestCimd2&) = delete;
  ~TestCimd2() { Stop(); }

  // Starts it with `extra` arguments, standard output and error into `log`.
  void Start(const std::vector<std::string>& extra, const std::string& log) {
    port = FreeLoopbackPort();
    pid = fork();
    if (pid == 0) {
      if (freopen(log.c_str(), "w", stdout) == nullptr) _exit(126);
      dup2(fileno(stdout), 2);
      std::vector<std::string> words = {
          kTestCimd2, "--port", std::to_string(port), "--user", "foo", "--password", "bar"};
      words.insert(words.end(), extra.begin(), extra.end());
      std::vector<char*> argv;
      for (std::string& w : words) argv.push_back(w.data());
      argv.push_back(nullptr);
      execv(kTestCimd2, argv.data());
      _exit(127);
    }
  }
  bool Listening() const { return LoopbackListening(port); }
  void Stop() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
    pid = -1;
  }
};

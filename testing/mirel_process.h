// The relay program run as a process by a test or a benchmark: started on a
// program-data directory that holds its MIREL.INI, its output in a file the
// caller names, and stopped the way the service manager stops it.
// Header-only; the including target defines QUOR_BIN_DIR.
#pragma once

#include <signal.h>
#include <stdlib.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/process.h"

// Starts mirel on `home` (ending in "/"), which becomes this process's
// QUOR_HOME, with its standard output and error in `outputPath`; a
// `wrapper` (a benchmark's strace and its options) goes in front.  Result
// the process id (the wrapper's when there is one), or 0 or less when it
// did not start.
inline int StartMirel(const std::string& home, const std::string& outputPath,
                      const std::vector<std::string>& wrapper = {}) {
  ProcessOptions options;
  options.stdoutPath = outputPath;
  options.stderrToStdout = true;
  setenv("QUOR_HOME", home.c_str(), 1);
  std::vector<std::string> argv = wrapper;
  argv.push_back(std::string(QUOR_BIN_DIR) + "/mirel");
  return StartProcess(argv, options);
}

// SIGINT to `*pid` and the wait of up to `limitMs` for its stop, after which
// it is killed.  Result its exit code, -1000 when it had to be killed;
// `*pid` becomes 0.  Nothing happens when `*pid` is 0.
inline int StopMirel(int* pid, uint32_t limitMs = 20000) {
  if (*pid <= 0) return 0;
  kill(*pid, SIGINT);
  int code = 0;
  if (WaitProcess(*pid, limitMs, &code) != 1) {
    KillProcess(*pid);
    code = -1000;
  }
  *pid = 0;
  return code;
}

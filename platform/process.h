// Starting outside programs: always an argument vector, never a shell line.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct ProcessOptions {
  std::string stdinPath;      // empty: the parent's standard input
  std::string stdoutPath;     // empty: the parent's; else created anew
  bool stderrToStdout = false;
  std::string workingDirectory;  // empty: the parent's
};

// Starts argv[0] (a path, or a name found on PATH) with the arguments.
// Result the process id, or -1 when it could not be started.
int StartProcess(const std::vector<std::string>& argv, const ProcessOptions& options);
// Waits for the process at most `milliseconds`.  Results: 1 ended
// (`*exitCode` set), 0 time-out, -1 failure.
int WaitProcess(int pid, uint32_t milliseconds, int* exitCode);
// Ends a process that outlived its wait.
void KillProcess(int pid);

// Runs a program to its end, standard output (and error) captured, at most
// `milliseconds`.  Result 1 when it ran and ended (`*exitCode` set), 0 when
// it could not start or timed out (it is killed then).
int RunProcessCapture(const std::vector<std::string>& argv, const std::string& input,
                      std::string& output, uint32_t milliseconds, int* exitCode);

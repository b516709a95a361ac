// Starting outside programs: always an argument vector, never a shell line.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct ProcessOptions {
  std::string stdinPath;   // empty: the parent's standard input
  std::string stdoutPath;  // empty: the parent's; else created anew
  bool stderrToStdout = false;
  std::string workingDirectory;  // empty: the parent's
  // The child leads a process group of its own, so that KillProcessGroup
  // also reaches whatever it starts.
  bool newProcessGroup = false;
  // "NAME=value" entries the child's environment has on top of the
  // parent's (an entry replaces a parent variable of the same name).
  std::vector<std::string> environment;
};

// Splits a command line into arguments the way Windows programs read their
// own: blanks and tabs separate arguments outside double quotes, a double
// quote starts or ends a quoted run, 2n backslashes before a double quote
// are n backslashes (the quote then counts as a quote), 2n+1 are n and a
// literal double quote, and backslashes before anything else stay as they
// are.  A quoted empty run ("") is an empty argument.
std::vector<std::string> SplitCommandLine(std::string_view line);
// One argument written so that SplitCommandLine reads it back unchanged:
// as it stands when it holds no blank, tab or double quote and is not
// empty, else in double quotes with its quotes and the backslashes before
// them (and before the closing quote) escaped.
std::string QuoteCommandLineArgument(std::string_view argument);
// The arguments joined by blanks, each quoted as above.
std::string JoinCommandLine(const std::vector<std::string>& arguments);

// Starts argv[0] (a path, or a name found on PATH) with the arguments.
// Result the process id, or -1 when it could not be started.
int StartProcess(const std::vector<std::string>& argv, const ProcessOptions& options);
// Waits for the process at most `milliseconds`.  Results: 1 ended
// (`*exitCode` set), 0 time-out, -1 failure.
int WaitProcess(int pid, uint32_t milliseconds, int* exitCode);
// Ends a process that outlived its wait.
void KillProcess(int pid);
// Ends a process started with `newProcessGroup` and every process still in
// its group, and collects the exit of the process itself.
void KillProcessGroup(int pid);

// Runs a program to its end, standard output (and error) captured, at most
// `milliseconds`.  Result 1 when it ran and ended (`*exitCode` set), 0 when
// it could not start or timed out (it is killed then).
int RunProcessCapture(const std::vector<std::string>& argv, const std::string& input,
                      std::string& output, uint32_t milliseconds, int* exitCode);

// Starting a python3 program with its standard output into a pipe, without
// GoogleTest, so that benchmarks start the same peers the tests use.
// Header-only.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

// Starts python3 on `script` with `args`, its standard output into a pipe.
// Result the process id (-1 when it could not start); `out` gets the
// pipe's reading end.
inline pid_t SpawnPython(const std::string& script, const std::vector<std::string>& args,
                         int& out) {
  int pipeEnds[2];
  if (pipe(pipeEnds) != 0) return -1;
  std::vector<std::string> words = {"python3", script};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(pipeEnds[1], 1);
    close(pipeEnds[0]);
    close(pipeEnds[1]);
    execvp("python3", argv.data());
    _exit(127);
  }
  close(pipeEnds[1]);
  if (pid < 0) {
    close(pipeEnds[0]);
    return -1;
  }
  out = pipeEnds[0];
  return pid;
}

// True when python3 runs at all (the scripted peers need nothing beyond it).
inline bool PythonAvailable() {
  return std::system("python3 -c 1 > /dev/null 2>&1") == 0;
}

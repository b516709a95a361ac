// A python3 program as a test's independent peer: started with its
// arguments, it prints the port it listens on (on 127.0.0.1) as its first
// line, and is ended with SIGTERM.  Header-only.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

struct PythonPeer {
  pid_t pid = -1;
  uint16_t port = 0;
};

// Starts `script` with `args`; call through ASSERT_NO_FATAL_FAILURE.  A
// peer that does not print a port is a fatal failure naming `script`.
inline void StartPythonPeer(const std::string& script, const std::vector<std::string>& args,
                            PythonPeer& peer) {
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  std::vector<std::string> words = {"python3", script};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  peer.pid = fork();
  ASSERT_GE(peer.pid, 0);
  if (peer.pid == 0) {
    dup2(out[1], 1);
    close(out[0]);
    execvp("python3", argv.data());
    _exit(127);
  }
  close(out[1]);
  FILE* reader = fdopen(out[0], "r");
  ASSERT_NE(reader, nullptr);
  const int read = fscanf(reader, "%hu", &peer.port);
  fclose(reader);
  ASSERT_EQ(read, 1) << "python3 " << script << " did not start";
}

inline void StopPythonPeer(PythonPeer& peer) {
  if (peer.pid > 0) {
    kill(peer.pid, SIGTERM);
    waitpid(peer.pid, nullptr, 0);
  }
  peer = PythonPeer();
}

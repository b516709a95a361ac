// A python3 program as a test's independent peer: a server started with its
// arguments prints the port it listens on (on 127.0.0.1) as its first line
// and is ended with SIGTERM; a reader (testing/data/parse_mail.py) runs to
// its end and its output is the answer.  Header-only.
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

#include "testing/python_spawn.h"

struct PythonPeer {
  pid_t pid = -1;
  uint16_t port = 0;
};

// Starts `script` with `args`; call through ASSERT_NO_FATAL_FAILURE.  A
// peer that does not print a port is a fatal failure naming `script`.
inline void StartPythonPeer(const std::string& script, const std::vector<std::string>& args,
                            PythonPeer& peer) {
  int out = -1;
  peer.pid = SpawnPython(script, args, out);
  ASSERT_GE(peer.pid, 0);
  FILE* reader = fdopen(out, "r");
  ASSERT_NE(reader, nullptr);
  const int read = fscanf(reader, "%hu", &peer.port);
  fclose(reader);
  ASSERT_EQ(read, 1) << "python3 " << script << " did not start";
}

// Runs `script` with `args` to its end.  Result what it printed ("" when
// it could not start).
inline std::string PythonOutput(const std::string& script, const std::vector<std::string>& args) {
  int out = -1;
  const pid_t pid = SpawnPython(script, args, out);
  if (pid < 0) return "";
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = read(out, buffer, sizeof buffer)) > 0;)
    text.append(buffer, static_cast<size_t>(n));
  close(out);
  waitpid(pid, nullptr, 0);
  return text;
}

inline void StopPythonPeer(PythonPeer& peer) {
  if (peer.pid > 0) {
    kill(peer.pid, SIGTERM);
    waitpid(peer.pid, nullptr, 0);
  }
  peer = PythonPeer();
}

// The relay program run as a process by a test or a benchmark: started on a
// program-data directory that holds its MIREL.INI, its output in a file the
// caller names, and stopped the way the service manager stops it.
// Header-only; the including target defines QUOR_BIN_DIR.
#pragma once

#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/process.h"

// A free TCP port of 127.0.0.1 (0 when none could be had).
inline uint16_t FreeMirelTestPort() {
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  uint16_t port = 0;
  if (s >= 0 && bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) == 0)
    port = ntohs(address.sin_port);
  if (s >= 0) close(s);
  return port;
}

// A relay started by a test listens for SMTP on a free port unless its
// MIREL.INI names one: the product's default, port 25 of every address,
// would have every relay of a test run contend for it.
inline void GiveMirelAFreeSmtpPort(const std::string& home) {
  const std::string path = home + "MIREL.INI";
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  std::string ini = text.str();
  if (ini.find("SMTPPort=") != std::string::npos) return;
  const std::string line = "SMTPPort=" + std::to_string(FreeMirelTestPort()) + "\r\n";
  const size_t section = ini.find("[MIREL]");
  if (section == std::string::npos) {
    if (!ini.empty() && ini.back() != '\n') ini += "\r\n";
    ini += "[MIREL]\r\n" + line;
  } else {
    const size_t end = ini.find('\n', section);
    ini.insert(end == std::string::npos ? ini.size() : end + 1,
               end == std::string::npos ? "\r\n" + line : line);
  }
  std::ofstream(path, std::ios::binary | std::ios::trunc) << ini;
}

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
  GiveMirelAFreeSmtpPort(home);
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

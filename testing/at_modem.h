// The scripted AT modem of testing/at_modem.py run for a test: on a
// pseudo-terminal of its own behind a link in the test's home (the device
// map names the link), or on a loopback TCP port behind socat as a
// terminal server.  The scenario is the JSON text the script documents;
// the log holds every command, PDU, telnet reply and login line it saw.
// Header-only.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/process.h"
#include "testing/pdu_peers.h"
#include "testing/wait_for.h"

// python3 with python3-gammu (the Debian package's interpreter), which the
// modem uses to encode the PDUs it stores and pushes.
inline constexpr char kAtModemPython[] = "/usr/bin/python3";

inline bool AtModemAvailable() {
  return GammuAvailable();
}
inline bool SocatAvailable() {
  return std::filesystem::exists("/usr/bin/socat");
}

class AtModem {
 public:
  AtModem() = default;
  AtModem(const AtModem&) = delete;
  AtModem& operator=(const AtModem&) = delete;
  ~AtModem() { Stop(); }

  // The modem on a pseudo-terminal behind `link`.  False when the link did
  // not appear within five seconds.
  bool StartOnPty(const std::string& home, const std::string& scenario, const std::string& link) {
    Prepare(home, scenario);
    std::filesystem::remove(link);
    pid_ = StartProcess(
        {kAtModemPython, Script(), "--scenario", scenarioPath_, "--log", logPath_, "--pty", link},
        Options());
    return pid_ > 0 && WaitFor([&] { return std::filesystem::exists(link); }, 5000);
  }

  // The modem behind socat listening on 127.0.0.1:`port`, one modem per
  // connection.  False when nothing listened within five seconds.
  bool StartOnTcp(const std::string& home, const std::string& scenario, uint16_t port) {
    Prepare(home, scenario);
    const std::string exec = std::string("EXEC:") + kAtModemPython + " " + Script() +
                             " --stdio --scenario " + scenarioPath_ + " --log " + logPath_;
    pid_ = StartProcess(
        {"socat", "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr,fork", exec},
        Options());
    return pid_ > 0 && WaitFor([&] { return LoopbackPortListening(port); }, 5000);
  }

  std::string Log() const { return ReadTextFile(logPath_); }
  // True once the log holds `text` (waiting at most `ms`).
  bool Saw(const std::string& text, int ms = 5000) const {
    return WaitFor([&] { return Log().find(text) != std::string::npos; }, ms);
  }
  std::string Output() const { return ReadTextFile(outputPath_); }

  void Stop() {
    if (pid_ <= 0) return;
    KillProcessGroup(pid_);
    pid_ = -1;
  }

 private:
  static std::string Script() { return std::string(QUOR_SOURCE_DIR) + "/testing/at_modem.py"; }
  void Prepare(const std::string& home, const std::string& scenario) {
    const std::string base = home + (home.back() == '/' ? "" : "/") + "at_modem";
    scenarioPath_ = base + ".json";
    logPath_ = base + ".log";
    outputPath_ = base + ".out";
    std::ofstream(scenarioPath_) << scenario;
    std::ofstream(logPath_, std::ios::trunc).flush();
  }
  ProcessOptions Options() const {
    ProcessOptions options;
    options.stdoutPath = outputPath_;
    options.stderrToStdout = true;
    options.newProcessGroup = true;
    return options;
  }

  int pid_ = -1;
  std::string scenarioPath_, logPath_, outputPath_;
};

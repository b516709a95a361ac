// tshark capturing one TCP port on the loopback interface into a file, for
// tests that let tshark's dissectors judge what went over the wire.
// Header-only.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>

#include "testing/wait_for.h"

inline bool TsharkAvailable() {
  return std::system("tshark --version > /dev/null 2>&1") == 0;
}

class TsharkCapture {
 public:
  TsharkCapture() = default;
  TsharkCapture(const TsharkCapture&) = delete;
  TsharkCapture& operator=(const TsharkCapture&) = delete;
  ~TsharkCapture() { Stop(); }

  // Starts capturing `port` into `file`; false when tshark did not say it
  // captures within ten seconds.
  bool Start(const std::string& file, uint16_t port) {
    const std::string said = file + ".err";
    pid_ = fork();
    if (pid_ == 0) {
      const int err = open(said.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(err, 2);
      const std::string filter = "tcp port " + std::to_string(port);
      execlp("tshark", "tshark", "-i", "lo", "-f", filter.c_str(), "-w", file.c_str(), nullptr);
      _exit(127);
    }
    // tshark says so on its error output once it captures; its capture
    // child may take a moment more.
    if (!WaitFor([&] { return ReadTextFile(said).find("Capture started") != std::string::npos; },
                 10000))
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return true;
  }
  // Stops the capture.  dumpcap hands its packets on in batches and drops
  // what it still holds when tshark is interrupted, so the packets of the
  // last moments (a gateway that submits at once: the whole exchange) are
  // given a second to reach the file first.
  void Stop() {
    if (pid_ <= 0) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    kill(pid_, SIGINT);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

// smsc_sink (bench/smsc_sink.cpp) as a child process of a benchmark.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

// smsc_sink run as a child: Start waits for the port it prints, Stop ends
// it with SIGTERM and reads the count it prints last.  With Watch, a thread
// reads every "submits=" line as it comes (so that a sink run with a short
// --report never fills its pipe) and Submits tells the latest count.
class SinkProcess {
 public:
  SinkProcess() = default;
  SinkProcess(const SinkProcess&) = delete;
  SinkProcess& operator=(const SinkProcess&) = delete;
  ~SinkProcess() { Stop(); }

  // `options` go before the port ("--record", FILE, ...).
  bool Start(const std::string& program, const std::vector<std::string>& options = {}) {
    int out[2];
    if (pipe(out) != 0) return false;
    pid_ = fork();
    if (pid_ < 0) {
      close(out[0]);
      close(out[1]);
      return false;
    }
    if (pid_ == 0) {
      dup2(out[1], 1);
      close(out[0]);
      close(out[1]);
      std::vector<char*> argv{const_cast<char*>(program.c_str())};
      for (const std::string& option : options) argv.push_back(const_cast<char*>(option.c_str()));
      argv.push_back(const_cast<char*>("0"));
      argv.push_back(nullptr);
      execv(program.c_str(), argv.data());
      _exit(127);
    }
    close(out[1]);
    output_ = fdopen(out[0], "r");
    unsigned port = 0;
    if (output_ == nullptr || std::fscanf(output_, "%u", &port) != 1 || port == 0 || port > 65535)
      return false;
    port_ = static_cast<uint16_t>(port);
    return true;
  }

  // After a successful Start only.
  void Watch() {
    watcher_ = std::thread([this] {
      long n = 0;
      while (std::fscanf(output_, " submits=%ld%*[^\n]", &n) == 1) submits_ = n;
    });
  }
  // The latest count a watched sink reported, -1 before its first report.
  long Submits() const { return submits_; }

  // The submits the sink counted, -1 when it did not say.
  long Stop() {
    long counted = -1;
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      if (watcher_.joinable()) {
        watcher_.join();  // ends at the end of the sink's output
        counted = submits_;
      } else if (output_ != nullptr && std::fscanf(output_, " submits=%ld", &counted) != 1) {
        counted = -1;
      }
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    if (output_ != nullptr) std::fclose(output_);
    output_ = nullptr;
    return counted;
  }

  uint16_t port() const { return port_; }

 private:
  pid_t pid_ = -1;
  FILE* output_ = nullptr;
  uint16_t port_ = 0;
  std::thread watcher_;
  std::atomic<long> submits_{-1};
};


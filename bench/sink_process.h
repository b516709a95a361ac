// smsc_sink (bench/smsc_sink.cpp) as a child process of a benchmark, and
// the check of its --record file against what a load sent.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <unordered_map>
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

// What a sink's record (one short_message a line) holds against what was
// sent: an accepted text must be there once, a refused one not at all.
struct RecordCheck {
  long arrivedOnce = 0, missing = 0, twice = 0, notAccepted = 0, foreign = 0;
  bool ok() const { return missing == 0 && twice == 0 && notAccepted == 0 && foreign == 0; }
};

// `sent` maps every text the load sent to whether it was accepted; a
// recorded line that is none of them counts as foreign.
inline RecordCheck CheckSinkRecord(const std::string& path,
                                   const std::unordered_map<std::string, bool>& sent) {
  std::unordered_map<std::string, int> seen;
  std::ifstream in(path, std::ios::binary);
  for (std::string line; std::getline(in, line);) ++seen[line];
  RecordCheck check;
  for (const auto& [line, times] : seen) {
    auto found = sent.find(line);
    if (found == sent.end()) {
      check.foreign += times;
      continue;
    }
    if (times > 1) ++check.twice;
    if (found->second && times == 1) ++check.arrivedOnce;
    if (!found->second) ++check.notAccepted;
  }
  for (const auto& [text, accepted] : sent)
    if (accepted && seen.find(text) == seen.end()) ++check.missing;
  return check;
}
